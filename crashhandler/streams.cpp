// streams.cpp - the file writer and every stream of the dump (see
// streams.h). Async-signal-safe throughout: no heap, no locks, no stdio.
#include "streams.h"

#include <cpuid.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "minidump_records.h"
#include "sigsafe.h"

namespace crashhandler {

// Turns the data collected in Gather and its Arena into one dump file. WriteDumpFile reserves
// zeroed room for the header and directory, then appends contexts, memory and streams through
// FileOut, which tracks the offset and holds the first error. Contexts and memory come first
// because the thread, memory and exception records store their offsets. Each stream writer fills
// its directory slot in memory, and directory and header are patched in at the end. The arena's
// chunk buffer serves contexts, then memory copies, then the host's streams, so those phases must
// not overlap.
const char* const kStepTexts[kStepCount] = {"", "writing the dump file", "writing the dump header",
                                            "laying out the dump (over 4 GiB)", "writing the dump"};

// The pointer comparison settles texts taken straight from kStepTexts; strcmp catches an equal
// text stored elsewhere. A null or unknown text ends as kStepOther.
int StepIndex(const char* pszWhat) {
  for (int i = kStepFile; i < kStepOther; ++i) {
    if (pszWhat == kStepTexts[i] || (pszWhat && strcmp(pszWhat, kStepTexts[i]) == 0)) return i;
  }
  return kStepOther;
}

namespace {

// One directory slot per stream, in file order. A slot that is not written
// stays a null entry (type 0, size 0).
enum EStreamSlot {
  kSlotSystemInfo,
  kSlotThreadList,
  kSlotModuleList,
  kSlotMemoryList,
  kSlotException,
  kSlotMiscInfo,
  kSlotStatus,
  kSlotCmdline,
  kSlotMaps,
  kSlotDumpInfo,
  kSlotThreadNames,
  kSlotExtra0,  // the host's extra streams, as many as fit
  kSlotExtraEnd = kSlotExtra0 + 4,
  kSlotCount = kSlotExtraEnd
};

// Buffered sequential writer with a sticky first error.
struct FileOut {
  int m_fd;
  uint64_t m_off;  // bytes accepted so far (file offset of the next byte)
  uint8_t* m_buf;
  size_t m_used;
  int m_err;
  const char* m_pszWhat;

  void Fail(int e, const char* pszWhat) {
    // Later failures are usually consequences of the first, so only the first is kept. Code 0
    // becomes EIO, since m_err == 0 means no error.
    if (!m_err) {
      m_err = e ? e : EIO;
      m_pszWhat = pszWhat;
    }
  }
  void Flush() {
    if (m_used && !m_err) {
      int e = WriteFull(m_fd, m_buf, m_used);
      if (e) Fail(e, kStepTexts[kStepFile]);
    }
    // The buffer is emptied even after an error; its content is then dropped, as the dump has
    // already failed.
    m_used = 0;
  }
  void Write(const void* p, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(p);
    while (n && !m_err) {
      // Offsets in the format are 32-bit, so a write that would carry the file past 0xFFFFFFFF is
      // refused before any of its bytes are buffered.
      if (m_off + n > 0xFFFFFFFFull) {
        Fail(EFBIG, kStepTexts[kStepLayout]);
        return;
      }
      size_t k = kIoBytes - m_used;
      if (k > n) k = n;
      memcpy(m_buf + m_used, s, k);
      m_used += k;
      m_off += k;
      s += k;
      n -= k;
      // Flushing as soon as the buffer is full leaves room for the next round, so k is never 0 and
      // the loop keeps moving.
      if (m_used == kIoBytes) Flush();
    }
  }
  void Zero(size_t n) {
    static const uint8_t kZeros[64] = {};
    // Counts down on its own, so it ends even when Write has stopped accepting bytes after an
    // error.
    while (n) {
      size_t k = n < sizeof(kZeros) ? n : sizeof(kZeros);
      Write(kZeros, k);
      n -= k;
    }
  }
  void Align(size_t a) {
    // At offset 40, Align(16) adds 16 - 8 = 8 zero bytes; an offset already aligned adds none.
    if (m_off % a) Zero(a - m_off % a);
  }
  // The cast loses nothing because Write keeps m_off within 32 bits. Buffered bytes are counted,
  // so the offset is right before they reach the file.
  uint32_t Rva() const { return static_cast<uint32_t>(m_off); }
  void PWrite(uint64_t off, const void* p, size_t n) {
    // The bytes to patch may still sit in the buffer, and a later flush would write the old ones
    // over the patch. pwrite leaves the file position alone, so sequential writing continues where
    // it was, and m_off does not change.
    Flush();
    if (m_err) return;
    int e = PWriteFull(m_fd, p, n, off);
    if (e) Fail(e, kStepTexts[kStepHeader]);
  }
};

// Writes a MINIDUMP_STRING (UTF-16LE) from UTF-8 bytes; returns its RVA.
uint32_t WriteString(FileOut& f, const char* s, size_t n) {
  f.Align(4);
  uint32_t rva = f.Rva();
  // First pass counts code units, second writes them.
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t units = 0;
    size_t i = 0;
    while (i < n) {
      uint32_t c = static_cast<uint8_t>(s[i]);
      // The replacement character stands for whatever fails to decode. A malformed lead or a
      // cut-off sequence consumes one byte and decoding resumes at the next; a well-shaped but
      // overlong, surrogate or out-of-range sequence is consumed whole.
      uint32_t cp = 0xFFFD;
      size_t len = 1;
      if (c < 0x80) {
        cp = c;
      } else if ((c & 0xE0) == 0xC0 && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
        // Bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9. A result below 0x80 would have fitted in one
        // byte and is rejected as overlong.
        cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        len = 2;
        if (cp < 0x80) cp = 0xFFFD;
      } else if ((c & 0xF0) == 0xE0 && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
        cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        len = 3;
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      } else if ((c & 0xF8) == 0xF0 && i + 3 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80 &&
                 (s[i + 3] & 0xC0) == 0x80) {
        cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        len = 4;
        if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
      }
      i += len;
      uint16_t out[2];
      int k = 1;
      if (cp >= 0x10000) {
        // Code points above 0xFFFF need a surrogate pair: 0x1F600 becomes 0xF600, whose upper ten
        // bits give 0xD83D and lower ten 0xDE00.
        cp -= 0x10000;
        out[0] = static_cast<uint16_t>(0xD800 + (cp >> 10));
        out[1] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
        k = 2;
      } else {
        out[0] = static_cast<uint16_t>(cp);
      }
      units += static_cast<uint32_t>(k);
      if (pass == 1) f.Write(out, 2 * static_cast<size_t>(k));
    }
    if (pass == 0) {
      // The length prefix is in bytes and leaves out the terminator: three code units give 6. Both
      // passes must decode alike or the prefix would not match the text.
      uint32_t bytes = units * 2;
      f.Write(&bytes, 4);
    }
  }
  uint16_t nul = 0;
  f.Write(&nul, 2);
  return rva;
}

// Copies target memory into the file. The environment is zeroed where it
// lies, and copies of its texts are zeroed wherever found.
void WriteMemory(Gather& g, FileOut& f, uint64_t start, uint64_t len) {
  Arena& a = *g.m_pArena;
  uint64_t done = 0;
  size_t carry = 0;  // bytes of a match that ran past the previous chunk
  while (done < len && !f.m_err) {
    size_t n = static_cast<size_t>(len - done < kChunkBytes ? len - done : kChunkBytes);
    // Looks past the n bytes that will be written, so a text crossing the chunk edge is still
    // found here. The extra bytes are read again as the start of the next chunk. This works only
    // while no text in m_secretLen is longer than the lookahead can complete.
    size_t window = n + static_cast<size_t>(len - done - n < kLookahead ? len - done - n : kLookahead);
    uint64_t addr = start + done;
    size_t got = ReadTarget(g.m_pid, addr, a.m_chunk, window);
    // Unreadable memory becomes zeros. The file must hold exactly len bytes for the range's
    // descriptor to be right, and leftovers of the previous chunk must not get into it.
    if (got < window) memset(a.m_chunk + got, 0, window - got);
    for (int e = 0; e < a.m_nEnvRanges; ++e) {
      const RangeRec& r = a.m_envRanges[e];
      if (addr >= r.m_start + r.m_len || r.m_start >= addr + n) continue;
      // Clips the environment range to this chunk. With a chunk at 0x1000 of 0x1000 bytes and a
      // range at 0x1800 of the same length, offsets 0x800 to 0xFFF are zeroed now and the rest
      // with the next chunk.
      uint64_t lo = addr > r.m_start ? addr : r.m_start;
      uint64_t hi = addr + n < r.m_start + r.m_len ? addr + n : r.m_start + r.m_len;
      memset(a.m_chunk + (lo - addr), 0, static_cast<size_t>(hi - lo));
    }
    size_t nextCarry = 0;
    for (int s = 0; s < a.m_nSecrets; ++s) {
      const char* pat = a.m_env + a.m_secretOff[s];
      size_t k = a.m_secretLen[s];
      uint8_t* p = a.m_chunk;
      uint8_t* end = a.m_chunk + window;
      while (p < a.m_chunk + n) {
        void* hit = memmem(p, static_cast<size_t>(end - p), pat, k);
        if (!hit) break;
        size_t at = static_cast<size_t>(static_cast<uint8_t*>(hit) - a.m_chunk);
        // A match that starts in the lookahead belongs to the next chunk, which will find it at
        // its own start.
        if (at >= n) break;
        size_t stop = at + k < n ? at + k : n;
        // With n = 4096, a 10-byte match at 4090 has 6 bytes zeroed here and carries 4 into the
        // next chunk. The longest overhang of all matches is kept, which covers the shorter ones.
        if (at + k > n && at + k - n > nextCarry) nextCarry = at + k - n;
        memset(a.m_chunk + at, 0, stop - at);
        p = a.m_chunk + at + 1;
      }
    }
    // Done after the search, not before it: zeroing the carried bytes first could hide another
    // match that begins inside them.
    if (carry) memset(a.m_chunk, 0, carry < n ? carry : n);
    carry = nextCarry;
    f.Write(a.m_chunk, n);
    done += n;
  }
}

void BuildContext(const ThreadRec& t, MdContextAmd64& c) {
  // The record is built in a reused buffer, so clearing it keeps the previous thread's values out
  // of fields that are not set below, such as the debug and vector registers.
  memset(&c, 0, sizeof(c));
  const user_regs_struct& r = t.m_regs;
  uint32_t flags = kMdContextControl | kMdContextInteger;
  if (t.m_bFp) flags |= kMdContextFloatingPoint;
  // For a thread that was not attached, segments are claimed only when ds or es holds something.
  if (t.m_bAttached || r.ds || r.es) flags |= kMdContextSegments;  // ptrace gives every segment register
  c.m_contextFlags = flags;
  c.m_segCs = static_cast<uint16_t>(r.cs);
  c.m_segDs = static_cast<uint16_t>(r.ds);
  c.m_segEs = static_cast<uint16_t>(r.es);
  c.m_segFs = static_cast<uint16_t>(r.fs);
  c.m_segGs = static_cast<uint16_t>(r.gs);
  c.m_segSs = static_cast<uint16_t>(r.ss);
  c.m_eflags = static_cast<uint32_t>(r.eflags);
  c.m_rax = r.rax;
  c.m_rcx = r.rcx;
  c.m_rdx = r.rdx;
  c.m_rbx = r.rbx;
  c.m_rsp = r.rsp;
  c.m_rbp = r.rbp;
  c.m_rsi = r.rsi;
  c.m_rdi = r.rdi;
  c.m_r8 = r.r8;
  c.m_r9 = r.r9;
  c.m_r10 = r.r10;
  c.m_r11 = r.r11;
  c.m_r12 = r.r12;
  c.m_r13 = r.r13;
  c.m_r14 = r.r14;
  c.m_r15 = r.r15;
  c.m_rip = r.rip;
  if (t.m_bFp) {
    memcpy(c.m_fltSave, t.m_fp, sizeof(c.m_fltSave));
    uint32_t mxcsr;
    // Copied with memcpy because m_fp is a byte image. The value then appears twice in the
    // context, here and inside m_fltSave.
    memcpy(&mxcsr, t.m_fp + kFxsaveMxCsrOffset, 4);
    c.m_mxCsr = mxcsr;
  }
}

void SetEntry(MdDirectory* dir, int slot, uint32_t type, size_t size, uint32_t rva) {
  // Changes only the in-memory directory. Callers align first and pass f.Rva() before writing the
  // payload, so the entry points at its first byte.
  dir[slot] = MdDirectory{type, static_cast<uint32_t>(size), rva};
}

void WriteSystemInfo(Gather& g, FileOut& f, MdDirectory* dir) {
  MdSystemInfo si;
  memset(&si, 0, sizeof(si));
  si.m_processorArchitecture = kMdArchAmd64;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    // CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX, not in register order.
    memcpy(si.m_vendorId, &ebx, 4);
    memcpy(si.m_vendorId + 4, &edx, 4);
    memcpy(si.m_vendorId + 8, &ecx, 4);
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    // The extended family counts only when the base family is 0xF, and the extended model supplies
    // the upper four bits of the model. For eax = 0x000906EA: family 6, model 0x9E, stepping 0xA,
    // hence a revision of 0x9E0A.
    unsigned family = (eax >> 8) & 0xF, model = (eax >> 4) & 0xF, stepping = eax & 0xF;
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family >= 6) model |= ((eax >> 16) & 0xF) << 4;
    si.m_processorLevel = static_cast<uint16_t>(family);
    si.m_processorRevision = static_cast<uint16_t>((model << 8) | stepping);
    si.m_versionInformation = eax;
    si.m_featureInformation = edx;
  }
  int nCpus = g.m_pArena->m_nCpus;
  // The field is one byte, so 256 processors would wrap to 0 without the upper bound.
  si.m_numberOfProcessors = static_cast<uint8_t>(nCpus > 255 ? 255 : (nCpus < 1 ? 1 : nCpus));
  si.m_platformId = kMdPlatformLinux;
  utsname u;
  memset(&u, 0, sizeof(u));
  uname(&u);
  const char* p = u.release;
  const char* end = u.release + strnlen(u.release, sizeof(u.release));
  // ParseDec moves p along, so a release of "1.2.3-x" yields 1, 2 and 3 and the rest is ignored. A
  // missing part reads as 0.
  si.m_majorVersion = static_cast<uint32_t>(ParseDec(p, end));
  if (p < end && *p == '.') ++p;
  si.m_minorVersion = static_cast<uint32_t>(ParseDec(p, end));
  if (p < end && *p == '.') ++p;
  si.m_buildNumber = static_cast<uint32_t>(ParseDec(p, end));
  // The string goes first so the record can point at it.
  char csd[4 * 65 + 4];
  Text t(csd, sizeof(csd));
  // Four fields of at most 64 characters, three spaces and a terminator need 260 bytes, so csd
  // holds them uncut.
  t.Add(u.sysname).Add(" ").Add(u.release).Add(" ").Add(u.version).Add(" ").Add(u.machine);
  si.m_csdVersionRva = WriteString(f, csd, t.m_len);
  f.Align(8);
  SetEntry(dir, kSlotSystemInfo, kMdStreamSystemInfo, sizeof(si), f.Rva());
  f.Write(&si, sizeof(si));
}

void WriteThreadList(Gather& g, FileOut& f, MdDirectory* dir) {
  Arena& a = *g.m_pArena;
  f.Align(8);
  uint32_t rva = f.Rva();
  uint32_t n = static_cast<uint32_t>(a.m_nThreads);
  f.Write(&n, 4);
  for (int i = 0; i < a.m_nThreads; ++i) {
    const ThreadRec& t = a.m_threads[i];
    MdThread e;
    memset(&e, 0, sizeof(e));
    e.m_threadId = static_cast<uint32_t>(t.m_tid);
    // Offset 0 lies in the file header and can never be stack data, so it marks a thread without a
    // stored stack; its descriptor stays zero.
    if (t.m_stackRva) {
      e.m_stack.m_start = t.m_stackStart;
      e.m_stack.m_memory = MdLocation{static_cast<uint32_t>(t.m_stackLen), t.m_stackRva};
    }
    e.m_context = MdLocation{sizeof(MdContextAmd64), t.m_ctxRva};
    f.Write(&e, sizeof(e));
  }
  SetEntry(dir, kSlotThreadList, kMdStreamThreadList, 4 + sizeof(MdThread) * n, rva);
}

void WriteModuleList(Gather& g, FileOut& f, MdDirectory* dir) {
  Arena& a = *g.m_pArena;
  for (int i = 0; i < a.m_nModules; ++i) {
    ModuleRec& m = a.m_modules[i];
    // Names and build ids are written ahead of the list because its entries must be contiguous and
    // need these offsets. The name is a slice of the maps text, hence the explicit length.
    m.m_nameRva = WriteString(f, a.m_pMaps + m.m_nameOff, m.m_nameLen);
    if (m.m_buildIdLen) {
      // The string ends with a 2-byte terminator, which can leave the offset off a 4-byte
      // boundary.
      f.Align(4);
      m.m_cvRva = f.Rva();
      uint32_t sig = kMdCvSignatureElf;
      f.Write(&sig, 4);
      f.Write(m.m_buildId, m.m_buildIdLen);
    }
  }
  f.Align(8);
  uint32_t rva = f.Rva();
  uint32_t n = static_cast<uint32_t>(a.m_nModules);
  f.Write(&n, 4);
  for (int i = 0; i < a.m_nModules; ++i) {
    const ModuleRec& m = a.m_modules[i];
    MdModule e;
    memset(&e, 0, sizeof(e));
    e.m_baseOfImage = m.m_base;
    e.m_sizeOfImage = static_cast<uint32_t>(m.m_end - m.m_base);
    e.m_moduleNameRva = m.m_nameRva;
    // The size includes the 4-byte signature: a 20-byte build id gives 24. Without a build id the
    // location stays zero.
    if (m.m_buildIdLen) e.m_cvRecord = MdLocation{4 + m.m_buildIdLen, m.m_cvRva};
    f.Write(&e, sizeof(e));
  }
  SetEntry(dir, kSlotModuleList, kMdStreamModuleList, 4 + sizeof(MdModule) * n, rva);
}

void WriteMemoryList(Gather& g, FileOut& f, MdDirectory* dir) {
  Arena& a = *g.m_pArena;
  f.Align(8);
  uint32_t rva = f.Rva();
  uint32_t n = 0;
  // Must apply the same test as the loop below, or the count would disagree with the entries that
  // follow it.
  for (int i = 0; i < a.m_nRanges; ++i) n += a.m_ranges[i].m_rva ? 1 : 0;
  f.Write(&n, 4);
  for (int i = 0; i < a.m_nRanges; ++i) {
    const RangeRec& r = a.m_ranges[i];
    if (!r.m_rva) continue;
    MdMemoryDescriptor e;
    e.m_start = r.m_start;
    e.m_memory = MdLocation{static_cast<uint32_t>(r.m_len), r.m_rva};
    f.Write(&e, sizeof(e));
  }
  SetEntry(dir, kSlotMemoryList, kMdStreamMemoryList, 4 + sizeof(MdMemoryDescriptor) * n, rva);
}

void WriteException(Gather& g, FileOut& f, MdDirectory* dir) {
  const siginfo_t* si = g.m_pReq->m_pSignal;
  // A dump made on request has no signal, so its exception slot stays a null entry.
  if (!si) return;
  MdException e;
  memset(&e, 0, sizeof(e));
  e.m_threadId = static_cast<uint32_t>(g.m_pReq->m_tid);
  e.m_exceptionCode = static_cast<uint32_t>(si->si_signo);
  e.m_exceptionFlags = static_cast<uint32_t>(si->si_code);
  int s = si->si_signo;
  // si_addr shares a union with other fields of siginfo_t and carries an address only for these
  // signals. For others, such as SIGABRT, the address stays 0.
  if (s == SIGSEGV || s == SIGBUS || s == SIGILL || s == SIGFPE || s == SIGTRAP) {
    e.m_exceptionAddress = reinterpret_cast<uint64_t>(si->si_addr);
  }
  // The thread id comes from the request but the context from entry 0, so the crashing thread has
  // to be first in m_threads.
  e.m_threadContext = MdLocation{sizeof(MdContextAmd64), g.m_pArena->m_threads[0].m_ctxRva};
  f.Align(8);
  SetEntry(dir, kSlotException, kMdStreamException, sizeof(e), f.Rva());
  f.Write(&e, sizeof(e));
}

void WriteMiscInfo(Gather& g, FileOut& f, MdDirectory* dir) {
  Arena& a = *g.m_pArena;
  MdMiscInfo m;
  memset(&m, 0, sizeof(m));
  m.m_sizeOfInfo = sizeof(m);
  uint32_t flags = kMdMiscProcessId;
  m.m_processId = static_cast<uint32_t>(g.m_pid);
  long tck = a.m_clkTck > 0 ? a.m_clkTck : 100;
  // Without usable times the flag below stays clear, which tells readers to ignore the zero time
  // fields.
  if (a.m_statLen && !a.m_bStatIsOwn) {
    timespec now{}, boot{};
    clock_gettime(CLOCK_REALTIME, &now);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    // Field 22 is the start time in ticks since boot, and wall clock minus uptime gives the time
    // of boot. With now = 1000000, uptime 5000 and 250000 ticks at 100 per second: 995000 + 2500 =
    // 997500. Fields 14 and 15 are user and kernel ticks.
    uint64_t startSinceBoot = StatField(a, 22) / static_cast<uint64_t>(tck);
    uint64_t bootAt = static_cast<uint64_t>(now.tv_sec - boot.tv_sec);
    m.m_processCreateTime = static_cast<uint32_t>(bootAt + startSinceBoot);
    m.m_processUserTime = static_cast<uint32_t>(StatField(a, 14) / static_cast<uint64_t>(tck));
    m.m_processKernelTime = static_cast<uint32_t>(StatField(a, 15) / static_cast<uint64_t>(tck));
    flags |= kMdMiscProcessTimes;
  }
  m.m_flags1 = flags;
  f.Align(8);
  SetEntry(dir, kSlotMiscInfo, kMdStreamMiscInfo, sizeof(m), f.Rva());
  f.Write(&m, sizeof(m));
}

// A Linux text stream: the bytes as read; an unreadable file leaves the
// slot a null entry.
void WriteRawStream(FileOut& f, MdDirectory* dir, int slot, uint32_t type, const char* p, size_t n,
                    bool bOk) {
  if (!bOk) return;
  // A source that was read but is empty still gets its type here, with size 0.
  f.Align(8);
  SetEntry(dir, slot, type, n, f.Rva());
  f.Write(p, n);
}

void InfoField(FileOut& f, uint32_t tag, const void* p, uint32_t n, uint32_t* pCount) {
  // Each field is tag, length, then the bytes without padding, so a reader steps by 8 + n and
  // later fields may be unaligned.
  f.Write(&tag, 4);
  f.Write(&n, 4);
  f.Write(p, n);
  ++*pCount;
}

void WriteDumpInfo(Gather& g, FileOut& f, MdDirectory* dir) {
  const DumpIdentity& id = *g.m_pReq->m_pIdentity;
  f.Align(8);
  uint32_t rva = f.Rva();
  uint32_t magic = kDumpInfoMagic, count = 0;
  f.Write(&magic, 4);
  // The number of fields is known only at the end, as the comment is optional; a zero holds the
  // place until PWrite fills it in.
  uint64_t countAt = f.m_off;
  f.Write(&count, 4);
  auto text = [&](uint32_t tag, const char* s, size_t cap) {
    // strnlen stops at the array's size, so a text that fills its array without a terminator is
    // still bounded.
    InfoField(f, tag, s, static_cast<uint32_t>(strnlen(s, cap)), &count);
  };
  text(kTagAppName, id.m_szAppName, sizeof(id.m_szAppName));
  text(kTagBuildID, id.m_szBuildID, sizeof(id.m_szBuildID));
  text(kTagBuildTime, id.m_szBuildTime, sizeof(id.m_szBuildTime));
  if (id.m_szComment[0]) text(kTagComment, id.m_szComment, sizeof(id.m_szComment));
  InfoField(f, kTagAccountID, &id.m_ulAccountID, 8, &count);
  InfoField(f, kTagAppID, &id.m_unAppID, 4, &count);
  InfoField(f, kTagBuildNumber, &id.m_unBuildID, 4, &count);
  const char* pszReason = g.m_pReq->m_pSignal ? "crash" : "request";
  InfoField(f, kTagReason, pszReason, static_cast<uint32_t>(strlen(pszReason)), &count);
  uint8_t full = id.m_bFullMemory ? 1 : 0;
  InfoField(f, kTagFullMemory, &full, 1, &count);
  uint32_t size = static_cast<uint32_t>(f.m_off - rva);
  f.PWrite(countAt, &count, 4);
  SetEntry(dir, kSlotDumpInfo, kStreamDumpInfo, size, rva);
}

// Thread names (type 24): the kernel's name of every listed thread from
// /proc/<pid>/task/<tid>/comm, without its newline; a name that cannot be
// read is written empty. Entries are 12 bytes (the name's 64-bit RVA sits
// at offset 4), so they are built byte by byte.
uint32_t g_nameRvas[kMaxThreads];

void WriteThreadNames(Gather& g, FileOut& f, MdDirectory* dir) {
  Arena& a = *g.m_pArena;
  for (int i = 0; i < a.m_nThreads; ++i) {
    char szPath[64];
    Text path(szPath, sizeof(szPath));
    path.Add("/proc/").AddDec(static_cast<uint64_t>(g.m_pid)).Add("/task/");
    path.AddDec(static_cast<uint64_t>(a.m_threads[i].m_tid)).Add("/comm");
    char szName[64];
    ssize_t n = 0;
    // The threads are running again by now, so one may have exited; the open then fails and the
    // name stays empty.
    int fd = OpenNoInt(szPath, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      n = ReadNoInt(fd, szName, sizeof(szName));
      close(fd);
    }
    if (n < 0) n = 0;
    while (n > 0 && (szName[n - 1] == '\n' || szName[n - 1] == '\0')) --n;
    // Offsets are kept by thread index for the list below. The array is static, so two dumps in
    // one process must not run this at once, and m_nThreads must stay within kMaxThreads.
    g_nameRvas[i] = WriteString(f, szName, static_cast<size_t>(n));
  }
  f.Align(8);
  uint32_t rva = f.Rva();
  uint32_t count = static_cast<uint32_t>(a.m_nThreads);
  f.Write(&count, 4);
  for (int i = 0; i < a.m_nThreads; ++i) {
    uint8_t entry[12];
    Put32(entry, static_cast<uint32_t>(a.m_threads[i].m_tid));
    Put64(entry + 4, g_nameRvas[i]);
    f.Write(entry, sizeof(entry));
  }
  SetEntry(dir, kSlotThreadNames, kMdStreamThreadNames, 4 + 12 * static_cast<size_t>(count), rva);
}

// The host's streams, built in the chunk buffer (free once memory is
// copied). A type the dump already has, or a repeated one, is dropped:
// readers refuse a file with two streams of one type.
void WriteExtraStreams(Gather& g, FileOut& f, MdDirectory* dir) {
  auto pfn = g.m_pReq->m_pfnExtraStream;
  if (!pfn) return;
  Arena& a = *g.m_pArena;
  int slot = kSlotExtra0;
  // Asks for at most 16 indices, stopping earlier when the callback returns false or the slots are
  // full. A rejected stream uses up an index but no slot.
  for (uint32_t i = 0; i < 16 && slot < kSlotExtraEnd; ++i) {
    uint32_t type = 0;
    size_t cb = 0;
    if (!pfn(i, &type, a.m_chunk, kChunkBytes, &cb)) break;
    if (type == 0 || cb > kChunkBytes) continue;
    bool bTaken = false;
    // Earlier extra streams are in dir too, so repeats are caught as well. A built-in stream whose
    // slot stayed null does not block its type.
    for (int k = 0; k < kSlotCount; ++k) bTaken |= dir[k].m_streamType == type;
    if (bTaken) continue;
    f.Align(8);
    SetEntry(dir, slot++, type, cb, f.Rva());
    f.Write(a.m_chunk, cb);
  }
}

}  // namespace

int WriteDumpFile(Gather& g, const char** ppszWhat) {
  Arena& a = *g.m_pArena;
  // The offset starts at 0 and sequential writes use the descriptor's own position, so m_fd must
  // arrive positioned at the start of the file.
  FileOut f{g.m_pReq->m_fd, 0, a.m_io, 0, 0, nullptr};
  MdDirectory dir[kSlotCount];
  memset(dir, 0, sizeof(dir));
  // Holds the place of the header and 15 directory entries, 32 + 15 * 12 = 212 bytes, so that
  // payload offsets are final from the start.
  f.Zero(sizeof(MdHeader) + sizeof(dir));
  WriteSystemInfo(g, f, dir);

  static_assert(sizeof(MdContextAmd64) <= sizeof(a.m_chunk), "context built in the chunk buffer");
  MdContextAmd64* pCtx = reinterpret_cast<MdContextAmd64*>(a.m_chunk);  // free until memory is copied
  for (int i = 0; i < a.m_nThreads; ++i) {
    f.Align(16);
    a.m_threads[i].m_ctxRva = f.Rva();
    BuildContext(a.m_threads[i], *pCtx);
    f.Write(pCtx, sizeof(*pCtx));
  }
  for (int i = 0; i < a.m_nRanges && !f.m_err; ++i) {
    RangeRec& r = a.m_ranges[i];
    f.Align(16);
    r.m_rva = f.Rva();
    WriteMemory(g, f, r.m_start, r.m_len);
  }
  // Placed before the error return so that the threads are released on both paths.
  DetachThreads(a);  // the rest needs no stopped threads
  if (f.m_err) {
    *ppszWhat = f.m_pszWhat;
    return f.m_err;
  }
  // Each thread's stack descriptor shares the bytes of its memory range.
  for (int i = 0; i < a.m_nThreads; ++i) {
    ThreadRec& t = a.m_threads[i];
    // A stack at 0x7010 in a range at 0x7000 of 0x100 bytes stored at offset 0x500 gets offset
    // 0x510 and at most 0xF0 bytes. A stack that starts in no range keeps its offset as it was.
    for (int j = 0; j < a.m_nRanges && t.m_stackLen; ++j) {
      const RangeRec& r = a.m_ranges[j];
      if (t.m_stackStart >= r.m_start && t.m_stackStart < r.m_start + r.m_len) {
        uint64_t delta = t.m_stackStart - r.m_start;
        if (t.m_stackLen > r.m_len - delta) t.m_stackLen = r.m_len - delta;
        t.m_stackRva = r.m_rva + static_cast<uint32_t>(delta);
      }
    }
  }
  WriteThreadList(g, f, dir);
  WriteModuleList(g, f, dir);
  WriteMemoryList(g, f, dir);
  WriteException(g, f, dir);
  WriteMiscInfo(g, f, dir);
  WriteRawStream(f, dir, kSlotStatus, kMdStreamLinuxProcStatus, a.m_status, a.m_statusLen, a.m_bStatus);
  WriteRawStream(f, dir, kSlotCmdline, kMdStreamLinuxCmdLine, a.m_cmdline, a.m_cmdlineLen, a.m_bCmdline);
  WriteRawStream(f, dir, kSlotMaps, kMdStreamLinuxMaps, a.m_pMaps, a.m_mapsLen, a.m_mapsLen > 0);
  WriteDumpInfo(g, f, dir);
  WriteThreadNames(g, f, dir);
  WriteExtraStreams(g, f, dir);
  f.Flush();

  MdHeader hdr;
  memset(&hdr, 0, sizeof(hdr));
  hdr.m_signature = kMdSignature;
  hdr.m_version = kMdVersion;
  // Unused slots are counted too, since the directory is written at its full, fixed size.
  hdr.m_streamCount = kSlotCount;
  hdr.m_directoryRva = sizeof(MdHeader);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  hdr.m_timeDateStamp = static_cast<uint32_t>(now.tv_sec);
  // The header goes last: until then the file begins with zeros, so a dump cut short carries no
  // signature.
  f.PWrite(sizeof(MdHeader), dir, sizeof(dir));
  f.PWrite(0, &hdr, sizeof(hdr));
  // One check is enough for all the writers above, because the first error sticks and turns later
  // writes into no-ops.
  if (f.m_err) {
    *ppszWhat = f.m_pszWhat;
    return f.m_err;
  }
  return 0;
}

}  // namespace crashhandler
