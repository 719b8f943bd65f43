// minidump_capture.cpp - process-wide crash capture: the fatal-signal
// handler, the readable crash report, the retention limits handed to the
// crash handler module, and the switch for assertion dumps.
//
// Once armed (ArmCrashCapture, or PLINTH_CRASH_DUMPS=1 at start-up) the
// library catches SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGSYS on an
// alternate signal stack. The first thread to crash:
//   1. writes out what the ready-made outputs and stdio still buffer;
//   2. prints the report on standard error (signal and code, fault address,
//      thread id and name, the crashing thread's frames);
//   3. has the module write a dump (when the module offers that);
//   4. puts back the dispositions it replaced and lets the same signal end
//      the process (a fault happens again on return; a sent signal, and
//      SIGABRT, is sent again to the thread).
// A second thread that crashes meanwhile waits (bounded) for the first to
// end the process; a crash inside the handler ends the process at once by
// its signal. Nothing here allocates or takes a lock that could be held:
// the report works in static buffers guarded by the crashing-thread word.
//
// Signal-safety: every helper below the "crash path" heading makes only
// async-signal-safe calls (open, read, pread, write, close, prctl, gettid,
// process_vm_readv, sigaction, tgkill, nanosleep).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <elf.h>

#include "base/base.h"
#include "base/base_decimal.h"
#include "base/base_sys.h"
#include "dbg/dbg_logtail_internal.h"
#include "minidump/minidump_private.h"
#include "plinth/minidump.h"
#include "spewout/spewout_internal.h"
#include "threadtools/threadtools_crash_internal.h"

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
const int kMaxFrames = 48;
// A second crashing thread waits this long for the first to end the process.
const int kSecondCrashWaitMs = 30000;

// 0: not armed; 1: arming or armed.
int s_nArmState;
struct sigaction s_prevActions[NSIG];
bool s_bSaved[NSIG];
pid_t s_tidCrashing;  // the thread handling a crash, 0 when none

// Retention limits; the module's defaults until the environment or a call
// changes them.
uint32 s_nRetainFiles = 50;
uint64 s_cbRetainBytes = 500ull << 20;

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ===========================================================================
// Crash path: output in a fixed buffer, written with write(2).
// ===========================================================================
class CLine {
 public:
  CLine() : m_cch(0) {}
  CLine& Add(const char* psz) {
    if (!psz) psz = "(null)";
    while (*psz && m_cch + 1 < sizeof(m_sz)) m_sz[m_cch++] = *psz++;
    return *this;
  }
  CLine& AddN(const char* pch, size_t cch) {
    for (size_t i = 0; i < cch && pch[i] && m_cch + 1 < sizeof(m_sz); ++i) m_sz[m_cch++] = pch[i];
    return *this;
  }
  CLine& Dec(uint64 n) {
    char ach[kPlinthDecimalMaxDigits];
    return AddN(ach, PlinthFormatDecimal(ach, n));
  }
  CLine& Hex(uint64 n, int nMinDigits = 1) {
    char ach[20];
    int i = 0;
    do {
      ach[i++] = "0123456789abcdef"[n & 15];
      n >>= 4;
    } while (n || i < nMinDigits);
    Add("0x");
    while (i && m_cch + 1 < sizeof(m_sz)) m_sz[m_cch++] = ach[--i];
    return *this;
  }
  void Print() {
    if (m_cch + 1 < sizeof(m_sz) + 1) m_sz[m_cch++] = '\n';
    plinth::WriteFull(STDERR_FILENO, m_sz, m_cch);
    m_cch = 0;
  }

 private:
  char m_sz[640];
  size_t m_cch;
};

const char* SignalName(int nSignal) {
  switch (nSignal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGSYS:
      return "SIGSYS";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return "signal";
  }
}

// The name of si_code, or null when it has none worth printing.
const char* SignalCodeName(int nSignal, int nCode) {
  switch (nCode) {
    case SI_USER:
      return "SI_USER: sent by kill";
    case SI_TKILL:
      return "SI_TKILL: sent by tgkill or raise";
    case SI_QUEUE:
      return "SI_QUEUE: sent by sigqueue";
    default:
      break;
  }
  switch (nSignal) {
    case SIGSEGV:
      if (nCode == SEGV_MAPERR) return "SEGV_MAPERR: address not mapped";
      if (nCode == SEGV_ACCERR) return "SEGV_ACCERR: access not permitted";
      break;
    case SIGBUS:
      if (nCode == BUS_ADRALN) return "BUS_ADRALN: misaligned address";
      if (nCode == BUS_ADRERR) return "BUS_ADRERR: no such physical address";
      if (nCode == BUS_OBJERR) return "BUS_OBJERR: object-specific hardware error";
      break;
    case SIGILL:
      if (nCode == ILL_ILLOPC) return "ILL_ILLOPC: illegal opcode";
      if (nCode == ILL_ILLOPN) return "ILL_ILLOPN: illegal operand";
      if (nCode == ILL_PRVOPC) return "ILL_PRVOPC: privileged opcode";
      break;
    case SIGFPE:
      if (nCode == FPE_INTDIV) return "FPE_INTDIV: integer divide by zero";
      if (nCode == FPE_INTOVF) return "FPE_INTOVF: integer overflow";
      if (nCode == FPE_FLTDIV) return "FPE_FLTDIV: floating-point divide by zero";
      if (nCode == FPE_FLTINV) return "FPE_FLTINV: invalid floating-point operation";
      break;
    case SIGSYS:
      if (nCode == 1) return "SYS_SECCOMP: system call refused by seccomp";
      break;
    default:
      break;
  }
  return nullptr;
}

bool HasFaultAddress(int nSignal, int nCode) {
  return nCode > 0 && (nSignal == SIGSEGV || nSignal == SIGBUS || nSignal == SIGILL || nSignal == SIGFPE);
}

// Reads memory of this process without risking a fault: false when any byte
// of the range is not readable.
bool SafeRead(uint64 ulAddress, void* pvOut, size_t cb) {
  struct iovec local = {pvOut, cb};
  struct iovec remote = {reinterpret_cast<void*>(ulAddress), cb};
  return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) == static_cast<long>(cb);
}

// ---------------------------------------------------------------------------
// Executable mappings, read from /proc/self/maps at the crash.
// ---------------------------------------------------------------------------
struct ExecMapping {
  uint64 m_ulStart, m_ulEnd, m_ulOffset;
  uint32 m_iPath;  // into s_achPaths
};
const int kMaxExecMappings = 512;
ExecMapping s_rgMappings[kMaxExecMappings];
int s_nMappings;
char s_achPaths[64 * 1024];
size_t s_cbPaths;
char s_achMapsChunk[16 * 1024];

uint64 ParseHex(const char*& p, const char* pEnd) {
  uint64 n = 0;
  for (; p < pEnd; ++p) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    n = n * 16 + static_cast<uint64>(d);
  }
  return n;
}

void ParseMapsLine(const char* p, const char* pEnd) {
  if (s_nMappings >= kMaxExecMappings) return;
  ExecMapping m;
  m.m_ulStart = ParseHex(p, pEnd);
  if (p >= pEnd || *p != '-') return;
  ++p;
  m.m_ulEnd = ParseHex(p, pEnd);
  if (pEnd - p < 6 || p[3] != 'x') return;  // " rwxp": only executable ones
  p += 6;
  m.m_ulOffset = ParseHex(p, pEnd);
  // Skip device and inode to the path.
  for (int nField = 0; nField < 2; ++nField) {
    while (p < pEnd && *p == ' ') ++p;
    while (p < pEnd && *p != ' ') ++p;
  }
  while (p < pEnd && *p == ' ') ++p;
  size_t cchPath = static_cast<size_t>(pEnd - p);
  if (cchPath == 0 || s_cbPaths + cchPath + 1 > sizeof(s_achPaths)) {
    m.m_iPath = UINT32_MAX;
  } else {
    memcpy(s_achPaths + s_cbPaths, p, cchPath);
    m.m_iPath = static_cast<uint32>(s_cbPaths);
    s_cbPaths += cchPath;
    s_achPaths[s_cbPaths++] = '\0';
  }
  s_rgMappings[s_nMappings++] = m;
}

void ReadExecMappings() {
  s_nMappings = 0;
  s_cbPaths = 0;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t cbHave = 0;
  for (;;) {
    const ssize_t n = plinth::ReadNoInt(fd, s_achMapsChunk + cbHave, sizeof(s_achMapsChunk) - cbHave);
    if (n <= 0) break;
    cbHave += static_cast<size_t>(n);
    size_t iLine = 0;
    for (size_t i = 0; i < cbHave; ++i) {
      if (s_achMapsChunk[i] != '\n') continue;
      ParseMapsLine(s_achMapsChunk + iLine, s_achMapsChunk + i);
      iLine = i + 1;
    }
    if (iLine == 0 && cbHave == sizeof(s_achMapsChunk)) iLine = cbHave;  // an absurd line: drop it
    memmove(s_achMapsChunk, s_achMapsChunk + iLine, cbHave - iLine);
    cbHave -= iLine;
  }
  close(fd);
}

const ExecMapping* MappingAt(uint64 ulAddress) {
  for (int i = 0; i < s_nMappings; ++i)
    if (ulAddress >= s_rgMappings[i].m_ulStart && ulAddress < s_rgMappings[i].m_ulEnd)
      return &s_rgMappings[i];
  return nullptr;
}

const char* MappingPath(const ExecMapping& m) {
  return m.m_iPath == UINT32_MAX ? "" : s_achPaths + m.m_iPath;
}

const char* BaseName(const char* pszPath) {
  const char* pszName = pszPath;
  for (const char* p = pszPath; *p; ++p)
    if (*p == '/') pszName = p + 1;
  return pszName;
}

// ---------------------------------------------------------------------------
// ELF symbols, read from the file on disk with pread.
// ---------------------------------------------------------------------------
bool PreadAll(int fd, void* pv, size_t cb, uint64 ulOffset) {
  return plinth::PreadFull(fd, pv, cb, ulOffset) == cb;
}

Elf64_Phdr s_rgPhdrs[64];
Elf64_Shdr s_rgShdrs[128];
Elf64_Sym s_rgSyms[256];

// The address of a file offset as the module's own (unrelocated) address:
// what symbol tables and addr2line use.
bool FileOffsetToVaddr(int fd, const Elf64_Ehdr& ehdr, uint64 ulFileOffset, uint64* pulVaddr) {
  size_t nPh = ehdr.e_phnum < 64 ? ehdr.e_phnum : 64;
  if (ehdr.e_phentsize != sizeof(Elf64_Phdr) ||
      !PreadAll(fd, s_rgPhdrs, nPh * sizeof(Elf64_Phdr), ehdr.e_phoff))
    return false;
  for (size_t i = 0; i < nPh; ++i) {
    const Elf64_Phdr& ph = s_rgPhdrs[i];
    if (ph.p_type == PT_LOAD && ulFileOffset >= ph.p_offset && ulFileOffset < ph.p_offset + ph.p_filesz) {
      *pulVaddr = ulFileOffset - ph.p_offset + ph.p_vaddr;
      return true;
    }
  }
  return false;
}

// Finds the function symbol covering ulVaddr in .symtab (else .dynsym).
// pszName gets its (mangled) name and *pulSymOffset the distance into it.
bool LookupSymbol(int fd, const Elf64_Ehdr& ehdr, uint64 ulVaddr, char* pszName, size_t cbName,
                  uint64* pulSymOffset) {
  size_t nSh = ehdr.e_shnum < 128 ? ehdr.e_shnum : 128;
  if (nSh == 0 || ehdr.e_shentsize != sizeof(Elf64_Shdr) ||
      !PreadAll(fd, s_rgShdrs, nSh * sizeof(Elf64_Shdr), ehdr.e_shoff))
    return false;
  static const uint32 s_rgnWanted[] = {SHT_SYMTAB, SHT_DYNSYM};
  for (uint32 nWanted : s_rgnWanted) {
    for (size_t iSec = 0; iSec < nSh; ++iSec) {
      const Elf64_Shdr& sec = s_rgShdrs[iSec];
      if (sec.sh_type != nWanted || sec.sh_entsize != sizeof(Elf64_Sym) || sec.sh_link >= nSh) continue;
      const Elf64_Shdr strtab = s_rgShdrs[sec.sh_link];
      uint64 nSyms = sec.sh_size / sizeof(Elf64_Sym);
      bool bFound = false;
      Elf64_Sym best = {};
      for (uint64 iSym = 0; iSym < nSyms;) {
        uint64 nChunk = nSyms - iSym < 256 ? nSyms - iSym : 256;
        if (!PreadAll(fd, s_rgSyms, nChunk * sizeof(Elf64_Sym), sec.sh_offset + iSym * sizeof(Elf64_Sym)))
          break;
        for (uint64 k = 0; k < nChunk; ++k) {
          const Elf64_Sym& sym = s_rgSyms[k];
          int nType = ELF64_ST_TYPE(sym.st_info);
          if ((nType != STT_FUNC && nType != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF) continue;
          if (ulVaddr < sym.st_value) continue;
          bool bInside = ulVaddr < sym.st_value + (sym.st_size ? sym.st_size : 1);
          if (bInside && (!bFound || sym.st_value >= best.st_value)) {
            best = sym;
            bFound = true;
          }
        }
        iSym += nChunk;
      }
      if (!bFound) continue;
      if (best.st_name >= strtab.sh_size) return false;
      size_t cbRead = cbName - 1;
      if (strtab.sh_size - best.st_name < cbRead) cbRead = strtab.sh_size - best.st_name;
      if (!PreadAll(fd, pszName, cbRead, strtab.sh_offset + best.st_name)) return false;
      pszName[cbRead] = '\0';
      *pulSymOffset = ulVaddr - best.st_value;
      return pszName[0] != '\0';
    }
  }
  return false;
}

char s_szSymbol[256];

// "  #N 0xADDR module+0xOFF function+0xOFF"
void PrintFrame(int iFrame, uint64 ulAddress, bool bReturnAddress, const char* pszHow) {
  CLine line;
  line.Add("plinth:   #").Dec(static_cast<uint64>(iFrame)).Add(" ").Hex(ulAddress, 16);
  const ExecMapping* pMap = MappingAt(ulAddress);
  if (!pMap) {
    line.Add(" ??");
  } else {
    const char* pszPath = MappingPath(*pMap);
    // A return address points after the call; look up the call itself.
    uint64 ulLookup = bReturnAddress && ulAddress > pMap->m_ulStart ? ulAddress - 1 : ulAddress;
    uint64 ulFileOffset = ulLookup - pMap->m_ulStart + pMap->m_ulOffset;
    uint64 ulVaddr = ulFileOffset;
    bool bNamed = false;
    uint64 ulSymOffset = 0;
    int fd = pszPath[0] == '/' ? open(pszPath, O_RDONLY | O_CLOEXEC) : -1;
    Elf64_Ehdr ehdr;
    if (fd >= 0 && PreadAll(fd, &ehdr, sizeof(ehdr), 0) && memcmp(ehdr.e_ident, ELFMAG, SELFMAG) == 0 &&
        ehdr.e_ident[EI_CLASS] == ELFCLASS64) {
      FileOffsetToVaddr(fd, ehdr, ulFileOffset, &ulVaddr);
      bNamed = LookupSymbol(fd, ehdr, ulVaddr, s_szSymbol, sizeof(s_szSymbol), &ulSymOffset);
    }
    if (fd >= 0) close(fd);
    if (bReturnAddress) {
      ++ulVaddr;
      ++ulSymOffset;
    }
    line.Add(" ").Add(pszPath[0] ? BaseName(pszPath) : "[anonymous]").Add("+").Hex(ulVaddr);
    if (bNamed) line.Add(" ").Add(s_szSymbol).Add("+").Hex(ulSymOffset);
  }
  if (pszHow) line.Add(" ").Add(pszHow);
  line.Print();
}

// True when the bytes before ulReturn end in a call instruction: e8 rel32,
// or ff /2 with any of its operand lengths.
bool FollowsCall(uint64 ulReturn) {
  unsigned char ach[8];
  if (ulReturn < 8 || !SafeRead(ulReturn - 8, ach, sizeof(ach))) return false;
  if (ach[3] == 0xe8) return true;  // call rel32 (5 bytes)
  for (int nLen = 2; nLen <= 7; ++nLen) {
    unsigned char op = ach[8 - nLen];
    unsigned char modrm = ach[8 - nLen + 1];
    if (op == 0xff && ((modrm >> 3) & 7) == 2) return true;
  }
  return false;
}

// Frame 0 from the registers; then the frame-pointer chain while it stays
// plausible; where it gives nothing, a scan of the stack for words that
// follow a call instruction (such frames are marked: they may be stale).
void PrintFrames(const ucontext_t* pContext) {
  const greg_t* gregs = pContext->uc_mcontext.gregs;
  const uint64 ulRip = static_cast<uint64>(gregs[REG_RIP]);
  const uint64 ulRsp = static_cast<uint64>(gregs[REG_RSP]);
  uint64 ulRbp = static_cast<uint64>(gregs[REG_RBP]);
  CLine().Add("plinth: frames of the crashing thread:").Print();
  PrintFrame(0, ulRip, false, nullptr);
  int nFrames = 1;

  // Frame pointers: [rbp] = caller's rbp, [rbp + 8] = return address.
  while (nFrames < kMaxFrames && ulRbp >= ulRsp && ulRbp - ulRsp < (64u << 20) && (ulRbp & 7) == 0) {
    uint64 rgul[2];
    if (!SafeRead(ulRbp, rgul, sizeof(rgul))) break;
    if (!MappingAt(rgul[1]) || !FollowsCall(rgul[1])) break;
    PrintFrame(nFrames++, rgul[1], true, nullptr);
    if (rgul[0] <= ulRbp) break;
    ulRbp = rgul[0];
  }
  if (nFrames > 2) return;

  // No usable chain: scan the first 16 KiB above the stack pointer.
  const uint64 kScanBytes = 16 * 1024;
  uint64 rgulWords[64];
  for (uint64 ulAt = ulRsp & ~7ull; ulAt < ulRsp + kScanBytes && nFrames < kMaxFrames;
       ulAt += sizeof(rgulWords)) {
    if (!SafeRead(ulAt, rgulWords, sizeof(rgulWords))) {
      // The end of the stack may fall inside this block: word by word.
      bool bAny = false;
      for (int i = 0; i < 64; ++i) {
        bAny = SafeRead(ulAt + 8 * static_cast<uint64>(i), &rgulWords[i], 8);
        if (!bAny) break;
      }
      if (!bAny) break;
    }
    for (int i = 0; i < 64 && nFrames < kMaxFrames; ++i) {
      uint64 ulWord = rgulWords[i];
      if (ulWord == 0 || !MappingAt(ulWord) || !FollowsCall(ulWord)) continue;
      PrintFrame(nFrames++, ulWord, true, "(from a stack scan)");
    }
  }
}

void PrintReportBody(int nSignal, const siginfo_t* pInfo, const void* pvContext) {
  const int nCode = pInfo ? pInfo->si_code : 0;
  CLine line;
  line.Add("plinth: fatal signal ").Add(SignalName(nSignal)).Add(" (").Dec(static_cast<uint64>(nSignal));
  if (const char* pszCode = SignalCodeName(nSignal, nCode)) {
    line.Add(", ").Add(pszCode).Add(")");
  } else {
    line.Add(", code ").Dec(static_cast<uint64>(static_cast<int64>(nCode) & 0xffffffff)).Add(")");
  }
  if (pInfo && HasFaultAddress(nSignal, nCode))
    line.Add(" at address ").Hex(reinterpret_cast<uint64>(pInfo->si_addr));
  else if (pInfo && nCode <= 0)
    line.Add(" from process ").Dec(static_cast<uint64>(pInfo->si_pid));
  line.Print();

  const pid_t tid = CurrentTid();
  char szName[17] = {};
  prctl(PR_GET_NAME, szName, 0, 0, 0);
  line.Add("plinth: in thread ").Dec(static_cast<uint64>(tid)).Add(" \"").AddN(szName, 16).Add("\"");
  if (tid == getpid()) line.Add(" (main thread)");
  line.Print();

  if (pvContext) {
    ReadExecMappings();
    PrintFrames(static_cast<const ucontext_t*>(pvContext));
  }
}

// Puts back what ArmCrashCapture replaced, for every fatal signal.
void RestorePreviousActions() {
  for (int nSignal : kFatalSignals)
    if (s_bSaved[nSignal]) sigaction(nSignal, &s_prevActions[nSignal], nullptr);
}

void NapMs(long nMs) {
  struct timespec ts = {nMs / 1000, (nMs % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

// Ends the process by nSignal after the handler returns: the old
// disposition is back, so a fault happens again, and a sent signal (or
// SIGABRT, which abort raises itself) is sent once more.
void EndBySignal(int nSignal, const siginfo_t* pInfo, pid_t tid) {
  RestorePreviousActions();
  const bool bSent = !pInfo || pInfo->si_code <= 0 || nSignal == SIGABRT;
  if (bSent) syscall(SYS_tgkill, getpid(), tid, nSignal);  // blocked until we return
}

void CrashSignalHandler(int nSignal, siginfo_t* pInfo, void* pvContext) {
  const int nSavedErrno = errno;
  const pid_t tid = CurrentTid();
  pid_t tidExpected = 0;
  if (!__atomic_compare_exchange_n(&s_tidCrashing, &tidExpected, tid, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    if (tidExpected == tid) {
      CLine().Add("plinth: crashed again while handling the crash; ending the process").Print();
    } else {
      // Another thread is handling a crash and will end the process.
      for (int nWaited = 0; nWaited < kSecondCrashWaitMs && __atomic_load_n(&s_tidCrashing, __ATOMIC_ACQUIRE);
           nWaited += 10)
        NapMs(10);
    }
    EndBySignal(nSignal, pInfo, tid);
    errno = nSavedErrno;
    return;
  }

  SpewOut_FlushAtCrash();
  PrintReportBody(nSignal, pInfo, pvContext);

  ICrashHandler003* pHandler3 = CrashHandler_Get3();
  if (pHandler3) {
    static char s_szPath[4352];
    int nError = pHandler3->WriteCrashDump(nSignal, pInfo, pvContext, s_szPath, sizeof(s_szPath));
    if (nError == 0)
      CLine().Add("plinth: minidump ").Add(s_szPath).Print();
    else
      CLine().Add("plinth: no minidump written (error ").Dec(static_cast<uint64>(nError)).Add(")").Print();
  } else if (CrashHandler_Get()) {
    CLine()
        .Add("plinth: no minidump written: the crash handler module cannot write crash dumps on request")
        .Print();
  } else {
    CLine().Add("plinth: no minidump written: crashhandler.so is not loaded").Print();
  }

  EndBySignal(nSignal, pInfo, tid);
  errno = nSavedErrno;
  // s_tidCrashing stays set: the process ends with this signal, and a
  // second crashing thread must not start a report of its own meanwhile.
}

// The module's own crash path (a crash under a catch-and-write wrapper while
// capture is not armed): the buffers and the report, no dump (the module
// writes it next).
void ReportFromModule(int nSignal, const siginfo_t* pInfo, const void* pvContext) {
  SpewOut_FlushAtCrash();
  PrintReportBody(nSignal, pInfo, pvContext);
}

// The extra streams of every dump: 0 the annotations, 1 the log tail. May
// run in the module's helper process, on a frozen copy of this one.
bool ExtraStream(uint32_t nIndex, uint32_t* pnType, void* pvBuffer, size_t cbBuffer, size_t* pcbWritten) {
  char* pOut = static_cast<char*>(pvBuffer);
  switch (nIndex) {
    case 0:
      *pnType = MINIDUMP_STREAM_ANNOTATIONS;
      *pcbWritten = CrashCapture_CopyAnnotations(pOut, cbBuffer);
      return true;
    case 1:
      *pnType = MINIDUMP_STREAM_LOG_TAIL;
      *pcbWritten = SpewLogTail_Copy(pOut, cbBuffer);
      return true;
    default:
      return false;
  }
}

uint64 ParseUnsigned(const char* psz, bool* pbOk) {
  *pbOk = false;
  if (!psz || !*psz) return 0;
  uint64 n = 0;
  for (; *psz; ++psz) {
    if (*psz < '0' || *psz > '9' || n > (UINT64_MAX - 9) / 10) return 0;
    n = n * 10 + static_cast<uint64>(*psz - '0');
  }
  *pbOk = true;
  return n;
}

void ReadRetentionEnvironment() {
  bool bOk;
  uint64 n = ParseUnsigned(getenv("PLINTH_DUMP_MAX_FILES"), &bOk);
  if (bOk) s_nRetainFiles = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32>(n);
  n = ParseUnsigned(getenv("PLINTH_DUMP_MAX_MB"), &bOk);
  if (bOk) s_cbRetainBytes = n > (UINT64_MAX >> 20) ? UINT64_MAX : n << 20;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal.
// ---------------------------------------------------------------------------
void CrashCapture_ConnectModule(ICrashHandler003* pHandler3) {
  static const CrashHandlerHostHooks s_hooks = {sizeof(CrashHandlerHostHooks), ReportFromModule, ExtraStream};
  pHandler3->SetHostHooks(&s_hooks);
  uint32 nFiles;
  uint64 cbBytes;
  CrashCapture_RetentionLimits(&nFiles, &cbBytes);
  pHandler3->SetDumpRetention(nFiles, cbBytes);
}

void CrashCapture_RetentionLimits(uint32* pnMaxFiles, uint64* pcbMaxBytes) {
  static bool s_bRead = [] {
    ReadRetentionEnvironment();
    return true;
  }();
  (void)s_bRead;
  *pnMaxFiles = __atomic_load_n(&s_nRetainFiles, __ATOMIC_RELAXED);
  *pcbMaxBytes = __atomic_load_n(&s_cbRetainBytes, __ATOMIC_RELAXED);
}

void CrashCapture_PrintReport(int nSignal, const siginfo_t* pInfo, const void* pvContext) {
  PrintReportBody(nSignal, pInfo, pvContext);
}

bool MiniDump_AssertDumpsEnabled() {
  const char* psz = getenv("PLINTH_ASSERT_DUMPS");
  return !(psz && strcmp(psz, "0") == 0);
}

void PlinthInit_CrashCapture() {
  const char* psz = getenv("PLINTH_CRASH_DUMPS");
  if (psz && strcmp(psz, "1") == 0) ArmCrashCapture();
}

// ---------------------------------------------------------------------------
// Exported.
// ---------------------------------------------------------------------------
extern "C" {

bool ArmCrashCapture(void) {
  int nExpected = 0;
  if (!__atomic_compare_exchange_n(&s_nArmState, &nExpected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return true;  // armed already (or being armed by another thread)

  ThreadCrashStacks_SetArmed();
  ThreadSetCrashSignalStack();

  // The module's share first: it removes any handler of its own before ours
  // goes in, so ours never hands a crash on to it.
  BindCrashHandler();
  if (ICrashHandler003* pHandler3 = CrashHandler_Get3()) {
    if (!pHandler3->TakeOverSignals())
      CLine()
          .Add("plinth: crash capture armed, but the crash handler module cannot write crash dumps")
          .Print();
  }
  MiniDump_EnsureIdentifierTexts();

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = CrashSignalHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int nSignal : kFatalSignals) sigaddset(&sa.sa_mask, nSignal);
  for (int nSignal : kFatalSignals) {
    if (sigaction(nSignal, &sa, &s_prevActions[nSignal]) == 0) s_bSaved[nSignal] = true;
  }
  return true;
}

bool IsCrashCaptureArmed(void) { return __atomic_load_n(&s_nArmState, __ATOMIC_ACQUIRE) != 0; }

void SetMiniDumpRetention(uint32 nMaxFiles, uint64 cbMaxBytes) {
  uint32 nOld;
  uint64 cbOld;
  CrashCapture_RetentionLimits(&nOld, &cbOld);  // the environment is read first, then overridden
  __atomic_store_n(&s_nRetainFiles, nMaxFiles, __ATOMIC_RELAXED);
  __atomic_store_n(&s_cbRetainBytes, cbMaxBytes, __ATOMIC_RELAXED);
  BindCrashHandler();
  if (ICrashHandler003* pHandler3 = CrashHandler_Get3()) pHandler3->SetDumpRetention(nMaxFiles, cbMaxBytes);
}

}  // extern "C"
