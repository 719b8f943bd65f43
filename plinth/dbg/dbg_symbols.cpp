// dbg_symbols.cpp - names for code addresses: the module list, each module's
// function symbols read from its ELF file, demangling, file and line through
// libdw when it can be loaded, and the text of one frame.
//
// Divisions, in order: the build lock; anonymous-memory helpers; the text
// writer; the module cache (list, ELF reading, symbol lookup); libdw; the
// entry points.
//
// Readers that may run in a signal handler see only published, immutable
// data: a module entry is filled before the module count that covers it is
// raised (release), its symbol table before its state says "read", and a
// demangled name before its pointer is stored. Nothing is ever freed.
#include "dbg/dbg_symbols_internal.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "plinth/threadtools.h"
#include "base/base_decimal.h"
#include "base/base_sys.h"

namespace {

const int kMaxModules = 256;
const size_t kPathSize = 256;
const size_t kMaxFunctionText = 512;  // longer names are cut with "..."
const size_t kMaxBuildId = 32;
const int64 kLockPatienceNs = 2000000000;  // then answer from the cache
const size_t kArenaChunk = 1 << 20;

// ===========================================================================
// Build lock: owner thread id, 0 when free. Never waited for by its owner.
// ===========================================================================
int32 s_nBuildOwner;

int64 MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// True when this thread now holds the lock; false when it already did (a
// signal handler interrupted it) or the lock stayed busy too long.
bool TryLockBuild() {
  const int32 nSelf = static_cast<int32>(ThreadGetCurrentId());
  if (__atomic_load_n(&s_nBuildOwner, __ATOMIC_RELAXED) == nSelf) return false;
  int64 nsGiveUp = 0;
  for (;;) {
    int32 nFree = 0;
    if (__atomic_compare_exchange_n(&s_nBuildOwner, &nFree, nSelf, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return true;
    const int64 nsNow = MonotonicNs();
    if (nsGiveUp == 0)
      nsGiveUp = nsNow + kLockPatienceNs;
    else if (nsNow > nsGiveUp)
      return false;
    sched_yield();
  }
}
void UnlockBuild() { __atomic_store_n(&s_nBuildOwner, 0, __ATOMIC_RELEASE); }

class CBuildLock {
 public:
  CBuildLock() : m_bHeld(TryLockBuild()) {}
  ~CBuildLock() {
    if (m_bHeld) UnlockBuild();
  }
  CBuildLock(const CBuildLock&) = delete;
  CBuildLock& operator=(const CBuildLock&) = delete;
  bool Held() const { return m_bHeld; }

 private:
  bool m_bHeld;
};

// ===========================================================================
// Anonymous memory (never the process allocator), never given back.
// ===========================================================================
void* MapAnonymous(size_t cb) {
  if (cb == 0) cb = 1;
  void* pv = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pv == MAP_FAILED ? nullptr : pv;
}

// Append-only store of demangled names, under the build lock.
char* s_pArena;
size_t s_cbArenaLeft;

const char* ArenaCopy(const char* psz, size_t cch) {
  if (cch + 1 > s_cbArenaLeft) {
    size_t cbChunk = cch + 1 > kArenaChunk ? cch + 1 : kArenaChunk;
    char* pNew = static_cast<char*>(MapAnonymous(cbChunk));
    if (!pNew) return nullptr;
    s_pArena = pNew;
    s_cbArenaLeft = cbChunk;
  }
  char* pOut = s_pArena;
  memcpy(pOut, psz, cch);
  pOut[cch] = '\0';
  s_pArena += cch + 1;
  s_cbArenaLeft -= cch + 1;
  return pOut;
}

// ===========================================================================
// Text writer: bounded, always terminated, no formatting library (so that it
// may run in a signal handler).
// ===========================================================================
struct CTextOut {
  char* m_pszBuf;
  size_t m_cbBuf;
  size_t m_cch;

  CTextOut(char* pszBuf, size_t cbBuf) : m_pszBuf(pszBuf), m_cbBuf(cbBuf), m_cch(0) {
    if (m_cbBuf) m_pszBuf[0] = '\0';
  }
  void Put(const char* pch, size_t cch) {
    if (!m_cbBuf) return;
    size_t cbRoom = m_cbBuf - 1 - m_cch;
    if (cch > cbRoom) cch = cbRoom;
    memcpy(m_pszBuf + m_cch, pch, cch);
    m_cch += cch;
    m_pszBuf[m_cch] = '\0';
  }
  void Put(const char* psz) { Put(psz, strlen(psz)); }
  void PutHex(uint64 ul) {
    char sz[19];
    int i = sizeof(sz);
    do {
      sz[--i] = "0123456789abcdef"[ul & 0xf];
      ul >>= 4;
    } while (ul);
    sz[--i] = 'x';
    sz[--i] = '0';
    Put(sz + i, sizeof(sz) - i);
  }
  void PutDecimal(uint64 ul) {
    char sz[kPlinthDecimalMaxDigits];
    Put(sz, PlinthFormatDecimal(sz, ul));
  }
  // A function name, cut at kMaxFunctionText characters with "...".
  void PutName(const char* psz) {
    size_t cch = strnlen(psz, kMaxFunctionText + 1);
    if (cch > kMaxFunctionText) {
      Put(psz, kMaxFunctionText - 3);
      Put("...");
    } else {
      Put(psz, cch);
    }
  }
};

// ===========================================================================
// Module cache.
// ===========================================================================
struct CSymbol {
  uint64 m_ulStart;            // st_value: link-time address
  uint64 m_ulSize;             // st_size, never 0
  const char* m_pszName;       // as stored in the file (mangled)
  const char* m_pszDemangled;  // null until demangled; == m_pszName when it needs none
};

enum ESymbolState { SYMBOLS_UNREAD = 0, SYMBOLS_READ = 1 };
enum EDwarfState { DWARF_UNTRIED = 0, DWARF_OPEN = 1, DWARF_NONE = 2 };

struct CModule {
  uintp m_ulBias;            // load address: link-time address + bias = run-time address
  uintp m_ulStart, m_ulEnd;  // run-time range of its loaded segments
  char m_szName[kPathSize];  // as printed
  char m_szFile[kPathSize];  // as opened
  uint8 m_rgbBuildId[kMaxBuildId];
  uint32 m_cbBuildId;
  int32 m_bLoaded;   // mapped at the last refresh (atomic)
  int32 m_eSymbols;  // ESymbolState (atomic)
  uint32 m_nSymbols;
  CSymbol* m_pSymbols;  // sorted by start, one per start
  int32 m_eDwarf;       // EDwarfState, under the build lock
  int m_fdDwarf;
  void* m_pDwarf;
};

CModule s_rgModules[kMaxModules];
int32 s_nModules;  // entries below this are published (atomic)

int ModuleCount() { return __atomic_load_n(&s_nModules, __ATOMIC_ACQUIRE); }

void CopyPath(char* pszDst, const char* pszSrc) {
  size_t cch = strnlen(pszSrc, kPathSize - 1);
  memcpy(pszDst, pszSrc, cch);
  pszDst[cch] = '\0';
}

// The GNU build id among a note area's notes; 0 when there is none.
uint32 FindBuildId(const uint8* pNotes, size_t cbNotes, uint8* pbOut) {
  size_t off = 0;
  while (off + sizeof(Elf64_Nhdr) <= cbNotes) {
    const Elf64_Nhdr* pNote = reinterpret_cast<const Elf64_Nhdr*>(pNotes + off);
    size_t cbName = (pNote->n_namesz + 3) & ~size_t(3);
    size_t cbDesc = (pNote->n_descsz + 3) & ~size_t(3);
    size_t offDesc = off + sizeof(Elf64_Nhdr) + cbName;
    if (offDesc > cbNotes || cbDesc > cbNotes - offDesc) return 0;
    if (pNote->n_type == NT_GNU_BUILD_ID && pNote->n_namesz == 4 &&
        memcmp(pNotes + off + sizeof(Elf64_Nhdr), "GNU", 4) == 0) {
      uint32 cb = pNote->n_descsz < kMaxBuildId ? pNote->n_descsz : kMaxBuildId;
      memcpy(pbOut, pNotes + offDesc, cb);
      return cb;
    }
    off = offDesc + cbDesc;
  }
  return 0;
}

struct CRefreshContext {
  bool m_bFirst;
  int m_nSeen;
  bool m_rgbSeen[kMaxModules];
};

int RefreshCallback(struct dl_phdr_info* pInfo, size_t, void* pvContext) {
  CRefreshContext* pContext = static_cast<CRefreshContext*>(pvContext);
  const bool bMain = pContext->m_bFirst;
  pContext->m_bFirst = false;

  uintp ulStart = ~uintp(0), ulEnd = 0;
  uint8 rgbBuildId[kMaxBuildId];
  uint32 cbBuildId = 0;
  for (int i = 0; i < pInfo->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = pInfo->dlpi_phdr[i];
    if (phdr.p_type == PT_LOAD) {
      uintp ulSegStart = pInfo->dlpi_addr + phdr.p_vaddr;
      if (ulSegStart < ulStart) ulStart = ulSegStart;
      if (ulSegStart + phdr.p_memsz > ulEnd) ulEnd = ulSegStart + phdr.p_memsz;
    } else if (phdr.p_type == PT_NOTE && cbBuildId == 0) {
      cbBuildId = FindBuildId(reinterpret_cast<const uint8*>(pInfo->dlpi_addr + phdr.p_vaddr), phdr.p_memsz,
                              rgbBuildId);
    }
  }
  if (ulEnd <= ulStart) return 0;

  const char* pszName = pInfo->dlpi_name ? pInfo->dlpi_name : "";
  const char* pszFile = pszName;
  if (bMain && !pszName[0]) {
    pszName = program_invocation_name ? program_invocation_name : "";
    pszFile = "/proc/self/exe";
  }

  const int nModules = ModuleCount();
  for (int i = 0; i < nModules; ++i) {
    CModule& module = s_rgModules[i];
    if (module.m_ulBias == pInfo->dlpi_addr && module.m_ulStart == ulStart && module.m_ulEnd == ulEnd &&
        strncmp(module.m_szFile, pszFile, kPathSize - 1) == 0 && module.m_cbBuildId == cbBuildId &&
        memcmp(module.m_rgbBuildId, rgbBuildId, cbBuildId) == 0) {
      pContext->m_rgbSeen[i] = true;
      return 0;
    }
  }
  if (nModules == kMaxModules) return 0;
  CModule& module = s_rgModules[nModules];
  memset(&module, 0, sizeof(module));
  module.m_ulBias = pInfo->dlpi_addr;
  module.m_ulStart = ulStart;
  module.m_ulEnd = ulEnd;
  CopyPath(module.m_szName, pszName);
  CopyPath(module.m_szFile, pszFile);
  memcpy(module.m_rgbBuildId, rgbBuildId, cbBuildId);
  module.m_cbBuildId = cbBuildId;
  module.m_bLoaded = 1;
  module.m_fdDwarf = -1;
  pContext->m_rgbSeen[nModules] = true;
  __atomic_store_n(&s_nModules, nModules + 1, __ATOMIC_RELEASE);
  return 0;
}

// Under the build lock.
void RefreshModulesLocked() {
  static CRefreshContext s_context;  // large; the lock serialises its use
  memset(&s_context, 0, sizeof(s_context));
  s_context.m_bFirst = true;
  dl_iterate_phdr(RefreshCallback, &s_context);
  const int nModules = ModuleCount();
  for (int i = 0; i < nModules; ++i)
    __atomic_store_n(&s_rgModules[i].m_bLoaded, s_context.m_rgbSeen[i] ? 1 : 0, __ATOMIC_RELEASE);
}

CModule* FindModule(uintp ulAddress) {
  const int nModules = ModuleCount();
  for (int i = 0; i < nModules; ++i) {
    CModule& module = s_rgModules[i];
    if (__atomic_load_n(&module.m_bLoaded, __ATOMIC_ACQUIRE) && ulAddress >= module.m_ulStart &&
        ulAddress < module.m_ulEnd)
      return &module;
  }
  return nullptr;
}

// --- Reading one module's ELF file --------------------------------------

bool ReadAt(int fd, void* pv, size_t cb, uint64 off) { return plinth::PreadFull(fd, pv, cb, off) == cb; }

// A section's bytes copied into fresh anonymous memory; null on failure.
void* ReadSection(int fd, uint64 cbFile, const Elf64_Shdr& shdr) {
  if (shdr.sh_type == SHT_NOBITS || shdr.sh_offset > cbFile || shdr.sh_size > cbFile - shdr.sh_offset)
    return nullptr;
  void* pv = MapAnonymous(shdr.sh_size + 1);  // +1: a terminator after a string table
  if (pv && !ReadAt(fd, pv, shdr.sh_size, shdr.sh_offset)) {
    munmap(pv, shdr.sh_size + 1);
    return nullptr;
  }
  return pv;
}

int BindingRank(unsigned char info) {
  switch (ELF64_ST_BIND(info)) {
    case STB_GLOBAL:
      return 0;
    case STB_WEAK:
      return 1;
    default:
      return 2;
  }
}

// Orders by start address, the preferred alias (global, weak, local) first.
bool SymbolBefore(const CSymbol& a, int nRankA, const CSymbol& b, int nRankB) {
  if (a.m_ulStart != b.m_ulStart) return a.m_ulStart < b.m_ulStart;
  return nRankA < nRankB;
}

// Heap sort of the symbols with their ranks (no allocation, no recursion).
void SortSymbols(CSymbol* pSymbols, uint8* pRanks, size_t n) {
  auto swap = [&](size_t i, size_t j) {
    CSymbol t = pSymbols[i];
    pSymbols[i] = pSymbols[j];
    pSymbols[j] = t;
    uint8 r = pRanks[i];
    pRanks[i] = pRanks[j];
    pRanks[j] = r;
  };
  auto sift = [&](size_t iRoot, size_t nEnd) {
    for (;;) {
      size_t iChild = 2 * iRoot + 1;
      if (iChild >= nEnd) return;
      if (iChild + 1 < nEnd &&
          SymbolBefore(pSymbols[iChild], pRanks[iChild], pSymbols[iChild + 1], pRanks[iChild + 1]))
        ++iChild;
      if (!SymbolBefore(pSymbols[iRoot], pRanks[iRoot], pSymbols[iChild], pRanks[iChild])) return;
      swap(iRoot, iChild);
      iRoot = iChild;
    }
  };
  for (size_t i = n / 2; i-- > 0;) sift(i, n);
  for (size_t nEnd = n; nEnd > 1; --nEnd) {
    swap(0, nEnd - 1);
    sift(0, nEnd - 1);
  }
}

// Reads the function symbols of .symtab (else .dynsym) into the module's
// table. Under the build lock; publishes SYMBOLS_READ whatever the outcome.
void ReadSymbolsLocked(CModule& module) {
  if (__atomic_load_n(&module.m_eSymbols, __ATOMIC_ACQUIRE) == SYMBOLS_READ) return;
  int fd = open(module.m_szFile, O_RDONLY | O_CLOEXEC);
  struct stat st;
  Elf64_Ehdr ehdr;
  Elf64_Shdr* pShdrs = nullptr;
  size_t cbShdrs = 0;
  void* pvSyms = nullptr;
  size_t cbSyms = 0;
  const Elf64_Shdr* pSymShdr = nullptr;
  if (fd < 0 || fstat(fd, &st) != 0 || !ReadAt(fd, &ehdr, sizeof(ehdr), 0) ||
      memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64 ||
      ehdr.e_shentsize != sizeof(Elf64_Shdr) || ehdr.e_shnum == 0 ||
      ehdr.e_shoff > static_cast<uint64>(st.st_size) ||
      static_cast<uint64>(ehdr.e_shnum) * sizeof(Elf64_Shdr) > static_cast<uint64>(st.st_size) - ehdr.e_shoff)
    goto done;
  cbShdrs = ehdr.e_shnum * sizeof(Elf64_Shdr);
  pShdrs = static_cast<Elf64_Shdr*>(MapAnonymous(cbShdrs));
  if (!pShdrs || !ReadAt(fd, pShdrs, cbShdrs, ehdr.e_shoff)) goto done;

  // The file must be the image that is loaded: compare build ids when the
  // image has one.
  if (module.m_cbBuildId) {
    bool bMatch = false;
    for (int i = 0; i < ehdr.e_shnum && !bMatch; ++i) {
      if (pShdrs[i].sh_type != SHT_NOTE || pShdrs[i].sh_size > (1 << 16)) continue;
      void* pvNotes = ReadSection(fd, st.st_size, pShdrs[i]);
      if (!pvNotes) continue;
      uint8 rgb[kMaxBuildId];
      uint32 cb = FindBuildId(static_cast<const uint8*>(pvNotes), pShdrs[i].sh_size, rgb);
      bMatch = cb == module.m_cbBuildId && memcmp(rgb, module.m_rgbBuildId, cb) == 0;
      munmap(pvNotes, pShdrs[i].sh_size + 1);
    }
    if (!bMatch) goto done;
  }

  for (int i = 0; i < ehdr.e_shnum; ++i)
    if (pShdrs[i].sh_type == SHT_SYMTAB) pSymShdr = &pShdrs[i];
  if (!pSymShdr)
    for (int i = 0; i < ehdr.e_shnum; ++i)
      if (pShdrs[i].sh_type == SHT_DYNSYM) pSymShdr = &pShdrs[i];
  if (pSymShdr && pSymShdr->sh_entsize == sizeof(Elf64_Sym) && pSymShdr->sh_link < ehdr.e_shnum) {
    const Elf64_Shdr& strShdr = pShdrs[pSymShdr->sh_link];
    char* pszStrings = static_cast<char*>(ReadSection(fd, st.st_size, strShdr));
    pvSyms = ReadSection(fd, st.st_size, *pSymShdr);
    cbSyms = pSymShdr->sh_size + 1;
    if (pszStrings && pvSyms) {
      pszStrings[strShdr.sh_size] = '\0';
      const Elf64_Sym* pSyms = static_cast<const Elf64_Sym*>(pvSyms);
      const size_t nSyms = pSymShdr->sh_size / sizeof(Elf64_Sym);
      size_t nFunctions = 0;
      auto usable = [&](const Elf64_Sym& sym) {
        const int nType = ELF64_ST_TYPE(sym.st_info);
        return (nType == STT_FUNC || nType == STT_GNU_IFUNC) && sym.st_shndx != SHN_UNDEF && sym.st_size &&
               sym.st_value && sym.st_name < strShdr.sh_size && pszStrings[sym.st_name];
      };
      for (size_t i = 0; i < nSyms; ++i)
        if (usable(pSyms[i])) ++nFunctions;
      CSymbol* pTable = static_cast<CSymbol*>(MapAnonymous(nFunctions * sizeof(CSymbol)));
      uint8* pRanks = static_cast<uint8*>(MapAnonymous(nFunctions));
      if (pTable && pRanks) {
        size_t n = 0;
        for (size_t i = 0; i < nSyms; ++i) {
          if (!usable(pSyms[i])) continue;
          pTable[n] = {pSyms[i].st_value, pSyms[i].st_size, pszStrings + pSyms[i].st_name, nullptr};
          pRanks[n++] = static_cast<uint8>(BindingRank(pSyms[i].st_info));
        }
        SortSymbols(pTable, pRanks, n);
        size_t nKept = 0;  // one symbol per start: the preferred alias
        for (size_t i = 0; i < n; ++i)
          if (nKept == 0 || pTable[nKept - 1].m_ulStart != pTable[i].m_ulStart) pTable[nKept++] = pTable[i];
        module.m_pSymbols = pTable;
        module.m_nSymbols = static_cast<uint32>(nKept);
      }
      if (pRanks) munmap(pRanks, nFunctions ? nFunctions : 1);
    }
  }

done:
  if (pvSyms) munmap(pvSyms, cbSyms);
  if (pShdrs) munmap(pShdrs, cbShdrs);
  if (fd >= 0) close(fd);
  __atomic_store_n(&module.m_eSymbols, SYMBOLS_READ, __ATOMIC_RELEASE);
}

// The function holding a link-time address, or null.
CSymbol* FindSymbol(const CModule& module, uint64 ulKey) {
  if (__atomic_load_n(&module.m_eSymbols, __ATOMIC_ACQUIRE) != SYMBOLS_READ || !module.m_nSymbols)
    return nullptr;
  CSymbol* pSymbols = module.m_pSymbols;
  size_t lo = 0, hi = module.m_nSymbols;  // first symbol starting after the key
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (pSymbols[mid].m_ulStart <= ulKey)
      lo = mid + 1;
    else
      hi = mid;
  }
  // A few earlier symbols may still cover the key (one nested in another).
  for (size_t i = lo, nLook = 0; i > 0 && nLook < 8; --i, ++nLook) {
    CSymbol& sym = pSymbols[i - 1];
    if (ulKey - sym.m_ulStart < sym.m_ulSize) return &sym;
  }
  return nullptr;
}

// Under the build lock: the demangled name, stored for the next reader.
const char* DemangleLocked(CSymbol& sym) {
  const char* pszDone = __atomic_load_n(&sym.m_pszDemangled, __ATOMIC_ACQUIRE);
  if (pszDone) return pszDone;
  const char* pszResult = sym.m_pszName;
  if (sym.m_pszName[0] == '_' && sym.m_pszName[1] == 'Z') {
    int nStatus = 0;
    char* pszDemangled = abi::__cxa_demangle(sym.m_pszName, nullptr, nullptr, &nStatus);
    if (pszDemangled && nStatus == 0) {
      const char* pszCopy = ArenaCopy(pszDemangled, strlen(pszDemangled));
      if (pszCopy) pszResult = pszCopy;
    }
    free(pszDemangled);
  }
  __atomic_store_n(&sym.m_pszDemangled, pszResult, __ATOMIC_RELEASE);
  return pszResult;
}

const char* NameOf(CSymbol& sym, bool bMayBuild) {
  const char* pszDone = __atomic_load_n(&sym.m_pszDemangled, __ATOMIC_ACQUIRE);
  if (pszDone) return pszDone;
  return bMayBuild ? DemangleLocked(sym) : sym.m_pszName;
}

// ===========================================================================
// libdw, loaded on first need. Only the few calls used are declared here, as
// the library's C interface defines them; the handle types stay opaque.
// ===========================================================================
struct CDwarfDie {
  alignas(8) unsigned char m_rgb[64];  // Dwarf_Die is four words; room to spare
};
struct CLibDw {
  int m_eState;  // EDwarfState, under the build lock
  void* (*m_pfnBegin)(int fd, int cmd);
  void* (*m_pfnAddrDie)(void* pDwarf, uint64 ulAddress, CDwarfDie* pResult);
  void* (*m_pfnGetSrcDie)(CDwarfDie* pCuDie, uint64 ulAddress);
  const char* (*m_pfnLineSrc)(void* pLine, uint64* pulMtime, uint64* pulLength);
  int (*m_pfnLineNo)(void* pLine, int* pnLine);
};
CLibDw s_libdw;
const int kDwarfCmdRead = 0;

bool LoadLibDwLocked() {
  if (s_libdw.m_eState == DWARF_UNTRIED) {
    s_libdw.m_eState = DWARF_NONE;
    void* pHandle = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (pHandle) {
      s_libdw.m_pfnBegin = reinterpret_cast<decltype(s_libdw.m_pfnBegin)>(dlsym(pHandle, "dwarf_begin"));
      s_libdw.m_pfnAddrDie =
          reinterpret_cast<decltype(s_libdw.m_pfnAddrDie)>(dlsym(pHandle, "dwarf_addrdie"));
      s_libdw.m_pfnGetSrcDie =
          reinterpret_cast<decltype(s_libdw.m_pfnGetSrcDie)>(dlsym(pHandle, "dwarf_getsrc_die"));
      s_libdw.m_pfnLineSrc =
          reinterpret_cast<decltype(s_libdw.m_pfnLineSrc)>(dlsym(pHandle, "dwarf_linesrc"));
      s_libdw.m_pfnLineNo = reinterpret_cast<decltype(s_libdw.m_pfnLineNo)>(dlsym(pHandle, "dwarf_lineno"));
      if (s_libdw.m_pfnBegin && s_libdw.m_pfnAddrDie && s_libdw.m_pfnGetSrcDie && s_libdw.m_pfnLineSrc &&
          s_libdw.m_pfnLineNo)
        s_libdw.m_eState = DWARF_OPEN;
      // A library without these calls stays loaded but unused: closing it
      // could run its destructors while another module still uses it.
    }
  }
  return s_libdw.m_eState == DWARF_OPEN;
}

// Appends " at file:line" for a link-time address. Under the build lock.
void PutLineLocked(CModule& module, uint64 ulKey, CTextOut& out) {
  if (!LoadLibDwLocked()) return;
  if (module.m_eDwarf == DWARF_UNTRIED) {
    module.m_eDwarf = DWARF_NONE;
    int fd = open(module.m_szFile, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      void* pDwarf = s_libdw.m_pfnBegin(fd, kDwarfCmdRead);
      if (pDwarf) {
        module.m_pDwarf = pDwarf;
        module.m_fdDwarf = fd;  // libdw reads through it for the life of the handle
        module.m_eDwarf = DWARF_OPEN;
      } else {
        close(fd);
      }
    }
  }
  if (module.m_eDwarf != DWARF_OPEN) return;
  CDwarfDie cuDie;
  if (!s_libdw.m_pfnAddrDie(module.m_pDwarf, ulKey, &cuDie)) return;
  void* pLine = s_libdw.m_pfnGetSrcDie(&cuDie, ulKey);
  if (!pLine) return;
  int nLine = 0;
  const char* pszFile = s_libdw.m_pfnLineSrc(pLine, nullptr, nullptr);
  if (!pszFile || !*pszFile || s_libdw.m_pfnLineNo(pLine, &nLine) != 0 || nLine <= 0) return;
  out.Put(" at ");
  out.Put(pszFile);
  out.Put(":");
  out.PutDecimal(static_cast<uint64>(nLine));
}

// ===========================================================================
// One lookup: module, symbol and (optionally) line, with or without building.
// ===========================================================================
struct CResolved {
  CModule* m_pModule;
  const char* m_pszFunction;  // null when no function holds the address
  uint64 m_ulFunctionStart;   // run-time address
};

// With the lock held (bMayBuild), reads what is missing; without it, uses the
// cache only.
CResolved Resolve(uintp ulAddress, unsigned fFlags, bool bMayBuild) {
  CResolved resolved = {nullptr, nullptr, 0};
  const uintp ulLookup = (fFlags & DBGSYM_RETURN_ADDRESS) && ulAddress ? ulAddress - 1 : ulAddress;
  CModule* pModule = FindModule(ulLookup);
  if (!pModule && bMayBuild) {
    RefreshModulesLocked();
    pModule = FindModule(ulLookup);
  }
  if (!pModule) return resolved;
  resolved.m_pModule = pModule;
  if (bMayBuild) ReadSymbolsLocked(*pModule);
  CSymbol* pSymbol = FindSymbol(*pModule, ulLookup - pModule->m_ulBias);
  if (pSymbol) {
    resolved.m_pszFunction = NameOf(*pSymbol, bMayBuild);
    resolved.m_ulFunctionStart = pSymbol->m_ulStart + pModule->m_ulBias;
  }
  return resolved;
}

}  // namespace

// ===========================================================================
// Entry points.
// ===========================================================================
namespace {

size_t PutFrame(CTextOut& out, uintp ulAddress, unsigned fFlags, bool bMayBuild) {
  CResolved resolved = Resolve(ulAddress, fFlags, bMayBuild);
  if (!resolved.m_pModule) {
    out.Put("[");
    out.PutHex(ulAddress);
    out.Put("]");
    return 0;
  }
  out.Put(resolved.m_pModule->m_szName);
  out.Put("(");
  if (resolved.m_pszFunction) {
    out.PutName(resolved.m_pszFunction);
    out.Put("+");
    out.PutHex(ulAddress - resolved.m_ulFunctionStart);
  } else {
    out.Put("+");
    out.PutHex(ulAddress - resolved.m_pModule->m_ulBias);
  }
  out.Put(") [");
  out.PutHex(ulAddress);
  out.Put("]");
  if ((fFlags & DBGSYM_LINES) && bMayBuild) {
    const uintp ulLookup = (fFlags & DBGSYM_RETURN_ADDRESS) && ulAddress ? ulAddress - 1 : ulAddress;
    PutLineLocked(*resolved.m_pModule, ulLookup - resolved.m_pModule->m_ulBias, out);
  }
  return out.m_cch;
}

}  // namespace

size_t DbgSymbols_FormatFrame(const void* pAddress, unsigned fFlags, char* pszBuf, size_t cbBuf) {
  CTextOut out(pszBuf, cbBuf);
  const uintp ulAddress = reinterpret_cast<uintp>(pAddress);
  if (fFlags & DBGSYM_SIGNAL_SAFE) return PutFrame(out, ulAddress, fFlags, false);
  CBuildLock lock;
  return PutFrame(out, ulAddress, fFlags, lock.Held());
}

size_t DbgSymbols_FrameName(const void* pAddress, unsigned fFlags, char* pszBuf, size_t cbBuf) {
  CTextOut out(pszBuf, cbBuf);
  const uintp ulAddress = reinterpret_cast<uintp>(pAddress);
  CResolved resolved;
  if (fFlags & DBGSYM_SIGNAL_SAFE) {
    resolved = Resolve(ulAddress, fFlags, false);
  } else {
    CBuildLock lock;
    resolved = Resolve(ulAddress, fFlags, lock.Held());
  }
  if (resolved.m_pszFunction) {
    out.PutName(resolved.m_pszFunction);
  } else if (resolved.m_pModule) {
    out.Put(resolved.m_pModule->m_szName);
    out.Put("+");
    out.PutHex(ulAddress - resolved.m_pModule->m_ulBias);
  } else {
    out.PutHex(ulAddress);
  }
  return out.m_cch;
}

void DbgSymbols_Refresh() {
  CBuildLock lock;
  if (lock.Held()) RefreshModulesLocked();
}

void DbgSymbols_Prepare() {
  CBuildLock lock;
  if (!lock.Held()) return;
  RefreshModulesLocked();
  const int nModules = ModuleCount();
  for (int i = 0; i < nModules; ++i) {
    CModule& module = s_rgModules[i];
    if (!__atomic_load_n(&module.m_bLoaded, __ATOMIC_ACQUIRE)) continue;
    ReadSymbolsLocked(module);
    for (uint32 iSym = 0; iSym < module.m_nSymbols; ++iSym) DemangleLocked(module.m_pSymbols[iSym]);
  }
}
