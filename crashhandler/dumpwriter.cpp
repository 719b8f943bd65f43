// dumpwriter.cpp - writes minidumps of the calling process (see dumpwriter.h).
//
// Divisions, in order:
//   raw system calls and small async-signal-safe helpers
//   the reserved arena and its records
//   reading /proc and the address space
//   gathering threads (ptrace), modules and memory ranges
//   the file writer and the streams
//   the helper process and WriteMinidump
//
// Everything from the helpers down runs on the crash path: no heap, no
// locks, no stdio, only system calls and the memory of the arena.
#include "dumpwriter.h"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace crashhandler {
namespace {

// ===========================================================================
// Raw system calls and small helpers
// ===========================================================================

static_assert(sizeof(user_regs_struct) == 27 * 8, "x86-64 ptrace register block");
// The literal 512 recurs in ThreadRec::m_fp and in the copies made by RegsFromContext and
// BuildContext, and PTRACE_GETFPREGS fills m_fp with this structure. All of them depend on this
// size holding.
static_assert(sizeof(user_fpregs_struct) == 512, "x86-64 FXSAVE image");

// Returns the raw result of the system call: 0 on success for the requests used here, -1 with
// errno set on failure.
long SysPtrace(long request, pid_t pid, void* addr, void* data) {
  return syscall(SYS_ptrace, request, pid, addr, data);
}
// ReadTarget compares this id with the caller's to tell whether it runs in the helper, so the
// answer must come from the kernel for the process that is asking.
pid_t SysGetpid() { return static_cast<pid_t>(syscall(SYS_getpid)); }

// Close-on-exec is added for all callers, so a descriptor opened during a crash does not leak into
// a program another thread may be starting.
int OpenNoInt(const char* pszPath, int flags) {
  int fd;
  do {
    fd = open(pszPath, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Retries only when a signal interrupts the call. A short count is returned as it is, so a caller
// that wants a full buffer has to loop, as ReadProcFile does.
ssize_t ReadNoInt(int fd, void* p, size_t n) {
  ssize_t r;
  do {
    r = read(fd, p, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

pid_t WaitNoInt(pid_t pid, int* pStatus, int options) {
  pid_t r;
  do {
    r = waitpid(pid, pStatus, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Bounded text building without stdio.
struct Text {
  // The buffer belongs to the caller. With a nonzero capacity it is NUL-terminated from
  // construction on, and m_len excludes the terminator.
  char* m_p;
  size_t m_cap;
  size_t m_len;
  Text(char* p, size_t cap) : m_p(p), m_cap(cap), m_len(0) {
    if (cap) p[0] = 0;
  }
  // Text that does not fit is cut off without a report: the test m_len + 1 < m_cap keeps one byte
  // for the terminator, so a 64-byte buffer holds at most 63 characters. A null s adds nothing.
  void Add(const char* s) {
    while (s && *s && m_len + 1 < m_cap) m_p[m_len++] = *s++;
    if (m_cap) m_p[m_len] = 0;
  }
  void AddDec(uint64_t v) {
    // The largest 64-bit value has 20 decimal digits, so 24 bytes leave room for the terminator.
    char tmp[24];
    int n = 0;
    // Digits come out lowest first and are reversed below. The do-while form makes 0 print as "0"
    // and not as an empty text.
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
    Add(out);
  }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Advances p past the digits it used and stops at the first other character or at end, so the
// caller can go on from there. With no digit at all it returns 0 and leaves p alone. For "1f-" it
// returns 31 with p on the '-'.
uint64_t ParseHex(const char*& p, const char* end) {
  uint64_t v = 0;
  while (p < end) {
    char c = *p;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = (v << 4) | static_cast<uint64_t>(d);
    ++p;
  }
  return v;
}

// Same contract as ParseHex, in base ten. A minus sign is not a digit, so a negative number yields
// 0 and p stays on the sign.
uint64_t ParseDec(const char*& p, const char* end) {
  uint64_t v = 0;
  while (p < end && IsDigit(*p)) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  return v;
}

// These store values in host byte order, which on x86-64 is the little-endian order of the dump.
// Going through memcpy makes them valid at offsets that are not aligned for the type.
void Put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// ===========================================================================
// The reserved arena
// ===========================================================================

constexpr size_t kHelperStackBytes = 256 * 1024;
constexpr size_t kMapsBytes = 2 * 1024 * 1024;
constexpr size_t kStatusBytes = 16 * 1024;
constexpr size_t kCmdlineBytes = 32 * 1024;
constexpr size_t kStatBytes = 4096;
constexpr size_t kIoBytes = 64 * 1024;
// Doubles as the number of pages one mincore call covers in AddResidentPages, because its answer
// takes one byte per page in the same buffer: 65536 pages of 4096 bytes are 256 MiB.
constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kLookahead = 4096;  // longest environment text searched for
constexpr size_t kEnvBytes = 128 * 1024;
constexpr int kMaxSecrets = 1024;
constexpr int kMaxThreads = 1024;
constexpr int kMaxMaps = 16384;
constexpr int kMaxModules = 2048;
constexpr int kMaxRanges = 8192;
constexpr uint64_t kStackCap = 256 * 1024;          // bytes of stack kept per thread
// File offsets in a minidump are 32 bits wide. Full stacks for 1024 threads take 256 MiB, and with
// this 1 GiB the memory stays near 1.25 GiB, well below the 4 GiB limit that FileOut::Write
// enforces.
constexpr uint64_t kFullMemoryCap = 1024ull << 20;  // writable memory kept in full mode
// Size of the AMD64 CONTEXT record, which BuildContext fills by byte offsets.
constexpr uint32_t kContextBytes = 1232;
constexpr uint64_t kPage = 4096;

// One line of the maps text. Names are kept as offset and length into Arena::m_maps and have no
// terminator, so that text must stay unchanged until the last stream that uses it has been
// written.
struct MapRec {
  uint64_t m_start, m_end, m_offset, m_inode;
  uint32_t m_dev;
  uint32_t m_nameOff, m_nameLen;  // path inside the maps text
  bool m_r, m_w, m_x, m_private;
};

// A thread's record fills up in stages: registers while gathering, the stack range while planning,
// then the file offsets while writing. An m_stackRva of 0 means no stack was written for it, which
// is unambiguous because the header occupies offset 0.
struct ThreadRec {
  pid_t m_tid;
  bool m_bAttached;   // stopped by the helper, to be detached
  bool m_bRegs;       // registers known
  int m_nPendingSig;  // signal intercepted while stopping, re-sent at detach
  user_regs_struct m_regs;
  uint8_t m_fp[512];
  bool m_bFp;
  uint64_t m_stackStart, m_stackLen;
  uint32_t m_stackRva, m_ctxRva;
};

// The address range is half-open. m_buildIdLen of 0 means no build id was found, and
// WriteModuleList then leaves the debug record out.
struct ModuleRec {
  uint64_t m_base, m_end;
  uint32_t m_nameOff, m_nameLen;
  uint8_t m_buildId[64];
  uint32_t m_buildIdLen;
  uint32_t m_nameRva, m_cvRva;
};

// Ranges do not overlap. AddRange checks this for stacks and code, and PlanFullMemory fills only
// the gaps between them. m_rva stays 0 until the bytes are being written.
struct RangeRec {
  uint64_t m_start, m_len;
  uint32_t m_rva;
};

// One block holding all the working storage of a dump. The helper gets a private copy of it
// through clone, so what it stores here does not show up in the calling process; the path without
// a helper works on the original.
struct Arena {
  // The x86-64 calling convention wants a 16-byte aligned stack. The stack grows down, so
  // WriteMinidump passes the end of this array, which has the same alignment since 256 KiB is a
  // multiple of 16.
  alignas(16) uint8_t m_helperStack[kHelperStackBytes];
  char m_maps[kMapsBytes];
  size_t m_mapsLen;
  char m_status[kStatusBytes];
  size_t m_statusLen;
  char m_cmdline[kCmdlineBytes];
  size_t m_cmdlineLen;
  char m_stat[kStatBytes];
  size_t m_statLen;
  bool m_bStatIsOwn;  // m_stat is the helper's, not the caller's
  uint8_t m_io[kIoBytes];
  // Scratch space shared by several steps in turn: directory entries, ELF notes, the mincore
  // vector, thread contexts and finally captured memory. A step may not expect its contents to
  // survive a call to another user of it.
  uint8_t m_chunk[kChunkBytes + kLookahead];
  char m_env[kEnvBytes];              // the environment block, to keep out of the dump
  uint32_t m_secretOff[kMaxSecrets];  // texts of it searched for in captured memory
  uint32_t m_secretLen[kMaxSecrets];
  int m_nSecrets;
  MapRec m_mapRecs[kMaxMaps];
  int m_nMaps;
  ThreadRec m_threads[kMaxThreads];
  int m_nThreads;
  ModuleRec m_modules[kMaxModules];
  int m_nModules;
  RangeRec m_ranges[kMaxRanges];
  int m_nRanges;
  // Facts gathered in normal context when the arena was made.
  long m_clkTck;
  int m_nCpus;
};

// Set once by ReserveDumpMemory and not released afterwards, so a crash handler can load the
// pointer at any time without a lock.
std::atomic<Arena*> g_pArena{nullptr};
// Guards the arena while Produce runs inside the calling process itself.
std::atomic<bool> g_bInProcessBusy{false};

// ===========================================================================
// Reading /proc and the address space
// ===========================================================================

// Reads a whole /proc file (they report size 0) into p; returns the length
// or -1 when it cannot be opened.
// pid 0 reads this process's own file.
ssize_t ReadProcFile(pid_t pid, const char* pszLeaf, char* p, size_t cap) {
  char szPath[64];
  Text t(szPath, sizeof(szPath));
  t.Add("/proc/");
  if (pid) {
    t.AddDec(static_cast<uint64_t>(pid));
  } else {
    t.Add("self");
  }
  t.Add("/");
  t.Add(pszLeaf);
  int fd = OpenNoInt(szPath, O_RDONLY);
  if (fd < 0) return -1;
  size_t len = 0;
  // The kernel may hand out these files in pieces, so reading goes on until it reports the end or
  // the buffer is full.
  while (len < cap) {
    ssize_t r = ReadNoInt(fd, p + len, cap - len);
    if (r <= 0) break;
    len += static_cast<size_t>(r);
  }
  close(fd);
  return static_cast<ssize_t>(len);
}

// Copies memory of process pid; never faults. Returns bytes copied.
size_t ReadRemote(pid_t pid, uint64_t addr, void* p, size_t n) {
  iovec local{p, n};
  iovec remote{reinterpret_cast<void*>(addr), n};
  ssize_t r = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  return r > 0 ? static_cast<size_t>(r) : 0;
}

// Reads the caller's memory: from the live process first (its threads are
// stopped), else from this helper's own frozen copy.
size_t ReadTarget(pid_t pid, uint64_t addr, void* p, size_t n) {
  size_t got = ReadRemote(pid, addr, p, n);
  if (got == n) return got;
  pid_t self = SysGetpid();
  // Without a helper, self equals pid and a second attempt would only repeat the first. In the
  // helper the fallback resumes at addr + got, so bytes already read from the live process are
  // kept.
  if (self != pid) {
    size_t more = ReadRemote(self, addr + got, static_cast<uint8_t*>(p) + got, n - got);
    got += more;
  }
  return got;
}

// Splits lines such as "7f10-7f20 r-xp 00001000 08:01 42 /lib/a", with hexadecimal addresses,
// offset and device numbers but a decimal inode. Lines beyond kMaxMaps are not recorded. The
// kernel lists mappings by rising address, and PlanStacks and GatherModules rely on that order.
void ParseMaps(Arena& a) {
  a.m_nMaps = 0;
  const char* p = a.m_maps;
  const char* end = a.m_maps + a.m_mapsLen;
  while (p < end && a.m_nMaps < kMaxMaps) {
    const char* eol = p;
    while (eol < end && *eol != '\n') ++eol;
    MapRec& m = a.m_mapRecs[a.m_nMaps];
    memset(&m, 0, sizeof(m));
    const char* q = p;
    m.m_start = ParseHex(q, eol);
    if (q < eol && *q == '-') ++q;
    m.m_end = ParseHex(q, eol);
    if (q < eol && *q == ' ') ++q;
    if (eol - q >= 4) {
      m.m_r = q[0] == 'r';
      m.m_w = q[1] == 'w';
      m.m_x = q[2] == 'x';
      m.m_private = q[3] == 'p';
      q += 4;
    }
    while (q < eol && *q == ' ') ++q;
    m.m_offset = ParseHex(q, eol);
    while (q < eol && *q == ' ') ++q;
    uint32_t maj = static_cast<uint32_t>(ParseHex(q, eol));
    if (q < eol && *q == ':') ++q;
    uint32_t min = static_cast<uint32_t>(ParseHex(q, eol));
    // Packs the device into one number for comparison: 08:01 becomes 0x80001.
    m.m_dev = (maj << 16) | (min & 0xFFFF);
    while (q < eol && *q == ' ') ++q;
    m.m_inode = ParseDec(q, eol);
    while (q < eol && *q == ' ') ++q;
    m.m_nameOff = static_cast<uint32_t>(q - a.m_maps);
    m.m_nameLen = static_cast<uint32_t>(eol - q);
    // The slot is kept only for a non-empty range. Otherwise the count stays and the next line
    // overwrites the record.
    if (m.m_end > m.m_start) ++a.m_nMaps;
    p = eol < end ? eol + 1 : end;
  }
}

// Ranges are half-open, so an address equal to a mapping's end belongs to the next mapping, if
// there is one. Null means the address is not mapped.
const MapRec* FindMap(const Arena& a, uint64_t addr) {
  for (int i = 0; i < a.m_nMaps; ++i) {
    if (addr >= a.m_mapRecs[i].m_start && addr < a.m_mapRecs[i].m_end) return &a.m_mapRecs[i];
  }
  return nullptr;
}

// Field n (1-based, as in proc(5)) of /proc/<pid>/stat; 0 when missing.
uint64_t StatField(const Arena& a, int n) {
  const char* end = a.m_stat + a.m_statLen;
  const char* p = end;
  while (p > a.m_stat && p[-1] != ')') --p;  // the name may hold blanks and ')'
  if (p == a.m_stat) return 0;
  // The name in parentheses is field 2, so the first word after it counts as 3. For "42 (a b) S
  // 7", asking for field 4 skips "S" and returns 7.
  int field = 2;
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    if (p >= end) break;
    ++field;
    if (field == n) return ParseDec(p, end);
    while (p < end && *p != ' ') ++p;
  }
  return 0;
}

// ===========================================================================
// Gathering threads, modules and memory
// ===========================================================================

struct Gather {
  Arena* m_pArena;
  const DumpRequest* m_pReq;
  pid_t m_pid;
  bool m_bHelper;  // running in the helper process (may ptrace)
  // Address range of the environment block in the caller, half-open.
  uint64_t m_envStart, m_envEnd;
};

// Stops a thread of the caller without sending it a signal.
bool AttachThread(ThreadRec& t) {
  if (SysPtrace(PTRACE_SEIZE, t.m_tid, nullptr, nullptr) != 0) return false;
  if (SysPtrace(PTRACE_INTERRUPT, t.m_tid, nullptr, nullptr) != 0) {
    SysPtrace(PTRACE_DETACH, t.m_tid, nullptr, nullptr);
    return false;
  }
  for (;;) {
    int status = 0;
    // __WALL is needed because the threads waited for were created by clone and belong to another
    // process. A thread that exits before it stops is reported here and counts as not attached.
    if (WaitNoInt(t.m_tid, &status, __WALL) < 0) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
    if (!WIFSTOPPED(status)) continue;
    // A stop caused by the interrupt carries PTRACE_EVENT_STOP in the bits above the usual 16
    // status bits. A stop for an arriving signal has nothing there.
    if ((status >> 16) == PTRACE_EVENT_STOP) break;
    // A signal arrived first: keep it to be delivered at detach, and wait
    // for the interrupt stop.
    t.m_nPendingSig = WSTOPSIG(status);
    break;
  }
  t.m_bAttached = true;
  return true;
}

// The data argument of PTRACE_DETACH is the signal to deliver on resuming, and 0 delivers none.
// Clearing m_bAttached makes a second call harmless, and the calling thread's record, which was
// not attached, is skipped.
void DetachThreads(Arena& a) {
  for (int i = 0; i < a.m_nThreads; ++i) {
    ThreadRec& t = a.m_threads[i];
    if (!t.m_bAttached) continue;
    SysPtrace(PTRACE_DETACH, t.m_tid, nullptr, reinterpret_cast<void*>(static_cast<long>(t.m_nPendingSig)));
    t.m_bAttached = false;
  }
}

// Registers of the calling thread from its ucontext, in ptrace layout.
void RegsFromContext(const ucontext_t& uc, ThreadRec& t) {
  const greg_t* g = uc.uc_mcontext.gregs;
  user_regs_struct& r = t.m_regs;
  memset(&r, 0, sizeof(r));
  r.r8 = g[REG_R8];
  r.r9 = g[REG_R9];
  r.r10 = g[REG_R10];
  r.r11 = g[REG_R11];
  r.r12 = g[REG_R12];
  r.r13 = g[REG_R13];
  r.r14 = g[REG_R14];
  r.r15 = g[REG_R15];
  r.rdi = g[REG_RDI];
  r.rsi = g[REG_RSI];
  r.rbp = g[REG_RBP];
  r.rbx = g[REG_RBX];
  r.rdx = g[REG_RDX];
  r.rax = g[REG_RAX];
  r.rcx = g[REG_RCX];
  r.rsp = g[REG_RSP];
  r.rip = g[REG_RIP];
  r.eflags = g[REG_EFL];
  // One 64-bit slot holds four 16-bit selectors: cs lowest, then gs, fs and ss. The ss part is
  // used only when the context's flags say it was saved.
  uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  r.cs = csgsfs & 0xFFFF;
  r.gs = (csgsfs >> 16) & 0xFFFF;
  r.fs = (csgsfs >> 32) & 0xFFFF;
  r.ss = (uc.uc_flags & 0x2) ? ((csgsfs >> 48) & 0xFFFF) : 0;
  t.m_bRegs = true;
  // The pointer can be null when no floating-point state was saved. m_bFp then stays false and
  // BuildContext leaves that part of the record unmarked.
  if (uc.uc_mcontext.fpregs) {
    memcpy(t.m_fp, uc.uc_mcontext.fpregs, 512);
    t.m_bFp = true;
  }
}

// Fills slot 0 from the saved context and then, in the helper, stops the other threads one by one
// and reads their registers. They stay stopped until DetachThreads, so that stacks and registers
// in the dump agree. PlanCodeAroundCrash and WriteException rely on slot 0 being the calling
// thread.
void GatherThreads(Gather& g) {
  Arena& a = *g.m_pArena;
  a.m_nThreads = 0;
  // The calling thread comes first, so readers that pick thread #1 show it.
  ThreadRec& self = a.m_threads[a.m_nThreads++];
  memset(&self, 0, sizeof(self));
  self.m_tid = g.m_pReq->m_tid;
  RegsFromContext(*g.m_pReq->m_pContext, self);
  // A thread cannot trace others in its own thread group, so without a helper the dump has this
  // one thread.
  if (!g.m_bHelper) return;

  char szPath[64];
  Text t(szPath, sizeof(szPath));
  t.Add("/proc/");
  t.AddDec(static_cast<uint64_t>(g.m_pid));
  t.Add("/task");
  int fd = OpenNoInt(szPath, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  // getdents64 records go into the chunk buffer, which is free at this point.
  for (;;) {
    long n = syscall(SYS_getdents64, fd, a.m_chunk, sizeof(a.m_chunk));
    if (n <= 0) break;
    long off = 0;
    while (off < n) {
      const uint8_t* rec = a.m_chunk + off;
      uint16_t reclen;
      // In a linux_dirent64 record the length is at byte 16, after two 8-byte fields, and the name
      // at byte 19, after the 2-byte length and a type byte.
      memcpy(&reclen, rec + 16, 2);
      const char* name = reinterpret_cast<const char*>(rec + 19);
      off += reclen;
      // Skips "." and "..", the entries of a task directory that are not thread ids.
      if (!IsDigit(name[0])) continue;
      const char* q = name;
      pid_t tid = static_cast<pid_t>(ParseDec(q, name + 32));
      // The calling thread already has slot 0, and it must keep running: it waits for this
      // helper's result. Threads past the table's capacity are left running and do not appear in
      // the dump.
      if (tid == g.m_pReq->m_tid || a.m_nThreads >= kMaxThreads) continue;
      ThreadRec& r = a.m_threads[a.m_nThreads];
      memset(&r, 0, sizeof(r));
      r.m_tid = tid;
      if (!AttachThread(r)) continue;  // gone, or not ours to trace
      if (SysPtrace(PTRACE_GETREGS, tid, nullptr, &r.m_regs) == 0) r.m_bRegs = true;
      if (SysPtrace(PTRACE_GETFPREGS, tid, nullptr, r.m_fp) == 0) r.m_bFp = true;
      ++a.m_nThreads;
      if (!r.m_bRegs) {
        // A thread without registers cannot be shown; let it go.
        SysPtrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(r.m_nPendingSig)));
        --a.m_nThreads;
      }
    }
  }
  close(fd);
}

// Refuses a range that is empty, overlaps an earlier one or finds the table full. The ranges are
// half-open, so [0x1000, 0x2000) and [0x2000, 0x3000) may both be added. PlanStacks ignores a
// refusal because Produce later looks for whichever range covers the start of the stack.
bool AddRange(Arena& a, uint64_t start, uint64_t len) {
  if (len == 0 || a.m_nRanges >= kMaxRanges) return false;
  for (int i = 0; i < a.m_nRanges; ++i) {
    const RangeRec& r = a.m_ranges[i];
    if (start < r.m_start + r.m_len && r.m_start < start + len) return false;  // overlap
  }
  a.m_ranges[a.m_nRanges++] = RangeRec{start, len, 0};
  return true;
}

// An insertion sort needs no extra memory. When PlanFullMemory calls it there is at most one range
// per thread plus one for the code, so the quadratic cost is bounded.
void SortRanges(Arena& a) {
  for (int i = 1; i < a.m_nRanges; ++i) {
    RangeRec v = a.m_ranges[i];
    int j = i - 1;
    while (j >= 0 && a.m_ranges[j].m_start > v.m_start) {
      a.m_ranges[j + 1] = a.m_ranges[j];
      --j;
    }
    a.m_ranges[j + 1] = v;
  }
}

// Chooses for each thread the readable bytes from just below its stack pointer upwards, at most
// kStackCap of them. The part nearest the stack pointer holds the innermost frames, so the cap
// drops the oldest ones.
void PlanStacks(Gather& g) {
  Arena& a = *g.m_pArena;
  for (int i = 0; i < a.m_nThreads; ++i) {
    ThreadRec& t = a.m_threads[i];
    uint64_t sp = t.m_regs.rsp;
    // For rsp 0x7ffd1040, subtracting 128 gives 0x7ffd0fc0, and rounding down to a page gives
    // 0x7ffd0000. The page below the pointer is thus included when the red zone reaches into it.
    uint64_t start = (sp - 128) & ~(kPage - 1);  // keep the red zone below rsp
    const MapRec* m = FindMap(a, sp);
    if (!m || !m->m_r) {
      // An overflowed stack faults in the guard area just below its
      // mapping: keep the lowest part of the stack above it.
      m = nullptr;
      // Mappings rise in address, so the first readable one that starts within 1 MiB above rsp is
      // also the nearest. With none, the thread keeps a stack length of 0 and is listed without a
      // stack.
      for (int j = 0; j < a.m_nMaps && !m; ++j) {
        const MapRec& c = a.m_mapRecs[j];
        if (c.m_r && c.m_start > sp && c.m_start - sp <= 1024 * 1024) m = &c;
      }
      if (!m) continue;
    }
    // The rounding above can reach below the mapping, and in the overflow case start always lies
    // below it.
    if (start < m->m_start) start = m->m_start;
    uint64_t end = m->m_end;
    if (end - start > kStackCap) end = start + kStackCap;
    t.m_stackStart = start;
    t.m_stackLen = end - start;
    AddRange(a, start, end - start);
  }
}

// Keeps up to 128 bytes on either side of the faulting instruction, cut to its mapping, so that a
// reader can disassemble there without the binary. After a jump to an unmapped address there is
// nothing to keep.
void PlanCodeAroundCrash(Gather& g) {
  if (!g.m_pReq->m_pSignal) return;
  Arena& a = *g.m_pArena;
  uint64_t rip = a.m_threads[0].m_regs.rip;
  const MapRec* m = FindMap(a, rip);
  if (!m || !m->m_r) return;
  uint64_t start = rip >= m->m_start + 128 ? rip - 128 : m->m_start;
  uint64_t end = rip + 128 <= m->m_end ? rip + 128 : m->m_end;
  AddRange(a, start, end - start);
}

// Adds the pages of [start, end) that hold data: pages never touched read as
// zero and are left out, which keeps huge reservations (sanitizer shadow,
// allocator arenas) from filling the dump. Residency is read in this
// process, whose address space mirrors the caller's.
void AddResidentPages(Arena& a, uint64_t start, uint64_t end, uint64_t* pTotal) {
  uint8_t* vec = a.m_chunk;
  const uint64_t kWindow = uint64_t(kChunkBytes) * kPage;
  for (uint64_t w = start; w < end && *pTotal < kFullMemoryCap; w += kWindow) {
    uint64_t wEnd = end - w > kWindow ? w + kWindow : end;
    size_t nPages = static_cast<size_t>((wEnd - w + kPage - 1) / kPage);
    // If residency cannot be read, for instance because w is not page-aligned, the whole window
    // counts as present: the dump may grow but no data is lost.
    if (mincore(reinterpret_cast<void*>(w), wEnd - w, vec) != 0) memset(vec, 1, nPages);
    size_t i = 0;
    while (i < nPages && *pTotal < kFullMemoryCap) {
      if (!(vec[i] & 1)) {
        ++i;
        continue;
      }
      // Joins neighbouring resident pages into one range to save table slots. With residency
      // 1,1,0,1 the window gives two ranges, one of two pages and one of a single page.
      size_t j = i;
      while (j < nPages && (vec[j] & 1)) ++j;
      uint64_t runStart = w + i * kPage;
      uint64_t runEnd = w + j * kPage < wEnd ? w + j * kPage : wEnd;
      uint64_t len = runEnd - runStart;
      // The last run is shortened so that the total ends exactly at the cap.
      if (*pTotal + len > kFullMemoryCap) len = kFullMemoryCap - *pTotal;
      if (a.m_nRanges >= kMaxRanges) return;
      a.m_ranges[a.m_nRanges++] = RangeRec{runStart, len, 0};  // disjoint by construction
      *pTotal += len;
      i = j;
    }
  }
}

// Adds the readable, writable, private mappings, leaving out what the stack and code ranges
// already cover. It has to run after PlanStacks and PlanCodeAroundCrash, because the ranges it
// adds are not checked for overlap.
void PlanFullMemory(Gather& g) {
  Arena& a = *g.m_pArena;
  SortRanges(a);
  // AddResidentPages appends to the same table. Only the first nFixed entries are sorted, so the
  // walk below must not go past them.
  int nFixed = a.m_nRanges;
  uint64_t total = 0;
  uint64_t arenaStart = reinterpret_cast<uint64_t>(&a);
  uint64_t arenaEnd = arenaStart + sizeof(Arena);
  for (int i = 0; i < a.m_nMaps && total < kFullMemoryCap; ++i) {
    const MapRec& m = a.m_mapRecs[i];
    if (!m.m_r || !m.m_w || !m.m_private) continue;
    // The arena changes while the dump is being written and would take up room with the dump's own
    // working data.
    if (m.m_start >= arenaStart && m.m_end <= arenaEnd + kPage) continue;  // our own buffers
    // Beyond a TiB a mapping is an address-space reservation (sanitizer
    // shadow, say) whose page-by-page walk would take far too long.
    if (m.m_end - m.m_start > (1ull << 40)) continue;
    const char* name = a.m_maps + m.m_nameOff;
    if (m.m_nameLen >= 5 && memcmp(name, "[vvar", 5) == 0) continue;
    if (m.m_nameLen >= 9 && memcmp(name, "[vsyscall", 9) == 0) continue;
    uint64_t cur = m.m_start;
    // Walks the sorted fixed ranges and emits the gaps. A mapping [0x10000, 0x50000) with a stack
    // range at [0x20000, 0x30000) gives [0x10000, 0x20000) and [0x30000, 0x50000).
    for (int j = 0; j < nFixed && cur < m.m_end; ++j) {
      const RangeRec& r = a.m_ranges[j];
      if (r.m_start + r.m_len <= cur) continue;
      if (r.m_start >= m.m_end) break;
      if (r.m_start > cur) AddResidentPages(a, cur, r.m_start, &total);
      cur = r.m_start + r.m_len;
    }
    if (cur < m.m_end) AddResidentPages(a, cur, m.m_end, &total);
  }
}

// Reads the GNU build id of the ELF image mapped at base.
void ReadBuildId(Gather& g, ModuleRec& mod) {
  uint8_t ehdr[64];
  if (ReadTarget(g.m_pid, mod.m_base, ehdr, sizeof(ehdr)) != sizeof(ehdr)) return;
  if (memcmp(ehdr,
             "\x7f"
             "ELF",
             4) != 0 ||
      ehdr[4] != 2)
    return;
  uint64_t phoff;
  uint16_t phentsize, phnum;
  memcpy(&phoff, ehdr + 0x20, 8);
  memcpy(&phentsize, ehdr + 0x36, 2);
  memcpy(&phnum, ehdr + 0x38, 2);
  // An ELF64 program header has 56 bytes, which is what the loop reads for each entry. Larger
  // entries are stepped over by phentsize.
  if (phentsize < 56 || phnum == 0 || phnum > 256) return;
  uint64_t minVaddr = ~0ull;
  uint8_t ph[56];
  // The first pass finds the lowest PT_LOAD address, the second reads the notes. Two passes are
  // needed because a note segment may be listed before the lowest load address is known.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint16_t i = 0; i < phnum; ++i) {
      if (ReadTarget(g.m_pid, mod.m_base + phoff + uint64_t(i) * phentsize, ph, 56) != 56) return;
      uint32_t type;
      uint64_t vaddr, memsz;
      memcpy(&type, ph, 4);
      memcpy(&vaddr, ph + 16, 8);
      memcpy(&memsz, ph + 40, 8);
      if (pass == 0) {
        if (type == 1 && vaddr < minVaddr) minVaddr = vaddr;  // PT_LOAD
        continue;
      }
      // The notes are read into the chunk buffer, so larger segments are passed over.
      if (type != 4 || memsz > 8192) continue;  // PT_NOTE
      // The bias is what the loader added to the addresses in the file. For a library linked at 0
      // it equals the base; for a program linked at 0x400000 and mapped there it is 0.
      uint64_t bias = mod.m_base - (minVaddr & ~(kPage - 1));
      uint8_t* notes = g.m_pArena->m_chunk;
      size_t n = ReadTarget(g.m_pid, bias + vaddr, notes, memsz);
      size_t off = 0;
      while (off + 12 <= n) {
        uint32_t namesz, descsz, ntype;
        memcpy(&namesz, notes + off, 4);
        memcpy(&descsz, notes + off + 4, 4);
        memcpy(&ntype, notes + off + 8, 4);
        size_t nameAt = off + 12;
        // Name and descriptor are each padded to 4 bytes. A GNU build-id note with a 20-byte id
        // has its name at off + 12, its descriptor at off + 16 and the next note at off + 36.
        size_t descAt = nameAt + ((namesz + 3u) & ~3u);
        size_t next = descAt + ((descsz + 3u) & ~3u);
        // Ends the scan when a note claims more than was read. Requiring next to exceed off keeps
        // the loop moving forward.
        if (next > n || next <= off) break;
        if (ntype == 3 && namesz == 4 && memcmp(notes + nameAt, "GNU", 4) == 0 && descsz > 0 &&
            descsz <= sizeof(mod.m_buildId)) {
          memcpy(mod.m_buildId, notes + descAt, descsz);
          mod.m_buildIdLen = descsz;
          return;
        }
        off = next;
      }
    }
    if (minVaddr == ~0ull) return;
  }
}

// Builds the module list from the maps text. A module starts at a readable mapping of file offset
// 0 with an absolute path and an ELF header in memory.
void GatherModules(Gather& g) {
  Arena& a = *g.m_pArena;
  a.m_nModules = 0;
  for (int i = 0; i < a.m_nMaps && a.m_nModules < kMaxModules; ++i) {
    const MapRec& m = a.m_mapRecs[i];
    const char* name = a.m_maps + m.m_nameOff;
    if (m.m_offset != 0 || m.m_nameLen == 0 || name[0] != '/' || !m.m_r) continue;
    // Skip a file already listed (it may be mapped twice).
    bool bSeen = false;
    for (int j = 0; j < a.m_nModules && !bSeen; ++j) {
      const ModuleRec& o = a.m_modules[j];
      bSeen = o.m_nameLen == m.m_nameLen && memcmp(a.m_maps + o.m_nameOff, name, m.m_nameLen) == 0;
    }
    if (bSeen) continue;
    uint8_t magic[4];
    if (ReadTarget(g.m_pid, m.m_start, magic, 4) != 4 || memcmp(magic,
                                                                "\x7f"
                                                                "ELF",
                                                                4) != 0) {
      continue;  // a mapped data file
    }
    ModuleRec& mod = a.m_modules[a.m_nModules];
    memset(&mod, 0, sizeof(mod));
    mod.m_base = m.m_start;
    mod.m_end = m.m_end;
    mod.m_nameOff = m.m_nameOff;
    mod.m_nameLen = m.m_nameLen;
    // The file's later mappings (same device and inode) extend the image.
    for (int j = i + 1; j < a.m_nMaps; ++j) {
      const MapRec& n = a.m_mapRecs[j];
      // Stops at the first mapping that belongs to something else. A mapping with offset 0 would
      // be the start of another copy of the file. Anonymous memory following the image has inode 0
      // and is not counted in.
      if (n.m_inode != m.m_inode || n.m_dev != m.m_dev || n.m_offset == 0) break;
      mod.m_end = n.m_end;
    }
    // The module record in the dump has a 32-bit size field.
    if (mod.m_end - mod.m_base > 0xFFFFFFFFull) mod.m_end = mod.m_base + 0xFFFFFFFFull;
    ReadBuildId(g, mod);
    ++a.m_nModules;
  }
}

// ===========================================================================
// The file writer and the streams
// ===========================================================================

enum EStream {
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
  kSlotCount
};

struct DirEntry {
  uint32_t m_type, m_size, m_rva;
};

// Buffered sequential writer whose first error sticks: afterwards Write, Flush and PWrite do
// nothing, so the stream writers need not check and Produce tests m_err at a few points. Offsets
// count from 0, so the descriptor has to be positioned at the start of the file.
struct FileOut {
  int m_fd;
  uint64_t m_off;  // bytes accepted so far (file offset of the next byte)
  uint8_t* m_buf;
  size_t m_used;
  int m_err;
  const char* m_pszWhat;

  void Fail(int e, const char* pszWhat) {
    // The first failure is the cause; later ones would only hide it. An error value of 0 becomes
    // EIO so that m_err cannot look like success.
    if (!m_err) {
      m_err = e ? e : EIO;
      m_pszWhat = pszWhat;
    }
  }
  void Flush() {
    size_t done = 0;
    while (done < m_used && !m_err) {
      ssize_t w = write(m_fd, m_buf + done, m_used - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write that accepts no bytes sets no errno, so it is reported as a full disk and not
        // retried without end.
        Fail(w < 0 ? errno : ENOSPC, "writing the dump file");
        break;
      }
      done += static_cast<size_t>(w);
    }
    m_used = 0;
  }
  void Write(const void* p, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(p);
    while (n && !m_err) {
      // Checked before anything is buffered, so the 32-bit offsets returned by Rva cannot wrap.
      if (m_off + n > 0xFFFFFFFFull) {
        Fail(EFBIG, "laying out the dump (over 4 GiB)");
        return;
      }
      size_t k = kIoBytes - m_used;
      if (k > n) k = n;
      memcpy(m_buf + m_used, s, k);
      m_used += k;
      m_off += k;
      s += k;
      n -= k;
      if (m_used == kIoBytes) Flush();
    }
  }
  void Zero(size_t n) {
    static const uint8_t kZeros[64] = {};
    while (n) {
      size_t k = n < sizeof(kZeros) ? n : sizeof(kZeros);
      Write(kZeros, k);
      n -= k;
    }
  }
  // Pads with zeros up to the next multiple of a. At offset 154 with a = 8 the remainder is 2, so
  // 6 bytes follow and the next record starts at 160.
  void Align(size_t a) {
    if (m_off % a) Zero(a - m_off % a);
  }
  uint32_t Rva() const { return static_cast<uint32_t>(m_off); }
  // Overwrites bytes already laid out, without moving the position at which Flush continues or
  // changing m_off. The flush comes first because the old bytes may still be in the buffer and
  // would otherwise be written over the new ones later.
  void PWrite(uint64_t off, const void* p, size_t n) {
    Flush();
    size_t done = 0;
    while (done < n && !m_err) {
      ssize_t w =
          pwrite(m_fd, static_cast<const uint8_t*>(p) + done, n - done, static_cast<off_t>(off + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        Fail(w < 0 ? errno : ENOSPC, "writing the dump header");
        break;
      }
      done += static_cast<size_t>(w);
    }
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
      // Input that is not valid UTF-8 becomes U+FFFD. A stray or cut-off byte uses up one byte; an
      // overlong form, a surrogate or a value past U+10FFFF uses up its whole sequence. Paths may
      // contain any bytes, so this has to cope with all of them.
      uint32_t cp = 0xFFFD;
      size_t len = 1;
      if (c < 0x80) {
        cp = c;
      } else if ((c & 0xE0) == 0xC0 && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
        // The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9, one unit. A result below 0x80 would have
        // fitted one byte and is refused as overlong.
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
        // Makes a surrogate pair. For U+1F600 the remainder is 0xF600: its upper bits 0x3D give
        // D83D and its lower ten bits 0x200 give DE00.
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
      uint32_t bytes = units * 2;
      f.Write(&bytes, 4);
    }
  }
  uint16_t nul = 0;
  f.Write(&nul, 2);
  return rva;
}

// Converts ptrace-style registers into the AMD64 CONTEXT layout. c must have kContextBytes of
// room. Parts with no source stay zero, and the flags tell a reader which groups are filled in.
void BuildContext(const ThreadRec& t, uint8_t* c) {
  memset(c, 0, kContextBytes);
  const user_regs_struct& r = t.m_regs;
  uint32_t flags = 0x00100000 | 0x1 | 0x2;  // AMD64 | CONTROL | INTEGER
  if (t.m_bFp) flags |= 0x8;
  if (t.m_bAttached || r.ds || r.es) flags |= 0x4;  // ptrace gives every segment register
  Put32(c + 0x30, flags);
  Put16(c + 0x38, static_cast<uint16_t>(r.cs));
  Put16(c + 0x3A, static_cast<uint16_t>(r.ds));
  Put16(c + 0x3C, static_cast<uint16_t>(r.es));
  Put16(c + 0x3E, static_cast<uint16_t>(r.fs));
  Put16(c + 0x40, static_cast<uint16_t>(r.gs));
  Put16(c + 0x42, static_cast<uint16_t>(r.ss));
  Put32(c + 0x44, static_cast<uint32_t>(r.eflags));
  // The order is that of the CONTEXT record, not of ptrace. The 17 values run from offset 0x78 to
  // 0x100, so rip lands at 0xF8 and the floating-point area follows directly.
  const uint64_t gp[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8,
                         r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  for (size_t i = 0; i < sizeof(gp) / sizeof(gp[0]); ++i) Put64(c + 0x78 + 8 * i, gp[i]);
  if (t.m_bFp) {
    memcpy(c + 0x100, t.m_fp, 512);
    memcpy(c + 0x34, t.m_fp + 24, 4);  // MXCSR
  }
}

// Reads the environment block and lists the texts to keep out of captured
// memory: each "NAME=VALUE" entry and each value, when 8 bytes or longer
// (shorter ones would blank unrelated bytes).
void CollectSecrets(Gather& g) {
  Arena& a = *g.m_pArena;
  a.m_nSecrets = 0;
  if (g.m_envEnd <= g.m_envStart) return;
  uint64_t len = g.m_envEnd - g.m_envStart;
  if (len > kEnvBytes) len = kEnvBytes;
  size_t n = ReadTarget(g.m_pid, g.m_envStart, a.m_env, static_cast<size_t>(len));
  // Texts longer than kLookahead are not listed, because WriteMemory can see at most that far
  // beyond a chunk and a longer match could be cut short.
  auto add = [&](size_t off, size_t k) {
    if (k >= 8 && k <= kLookahead && a.m_nSecrets < kMaxSecrets) {
      a.m_secretOff[a.m_nSecrets] = static_cast<uint32_t>(off);
      a.m_secretLen[a.m_nSecrets++] = static_cast<uint32_t>(k);
    }
  };
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && a.m_env[j]) ++j;
    add(i, j - i);
    const char* eq = static_cast<const char*>(memchr(a.m_env + i, '=', j - i));
    // The value is listed apart from the whole entry because programs often copy it without its
    // name. For "TOKEN=abcdefgh" both the 14-byte entry and the 8-byte value are listed.
    if (eq) add(static_cast<size_t>(eq + 1 - a.m_env), j - static_cast<size_t>(eq + 1 - a.m_env));
    i = j + 1;
  }
}

// Copies target memory into the file. The environment block is zeroed
// where it lies, and copies of its texts are zeroed wherever found.
void WriteMemory(Gather& g, FileOut& f, uint64_t start, uint64_t len) {
  Arena& a = *g.m_pArena;
  uint64_t done = 0;
  size_t carry = 0;  // bytes of a match that ran past the previous chunk
  while (done < len && !f.m_err) {
    size_t n = static_cast<size_t>(len - done < kChunkBytes ? len - done : kChunkBytes);
    size_t window = n + static_cast<size_t>(len - done - n < kLookahead ? len - done - n : kLookahead);
    uint64_t addr = start + done;
    size_t got = ReadTarget(g.m_pid, addr, a.m_chunk, window);
    // Memory that cannot be read is written as zeros, so the range keeps its planned length and
    // the offsets in the lists stay right.
    if (got < window) memset(a.m_chunk + got, 0, window - got);
    if (g.m_envEnd > g.m_envStart && addr < g.m_envEnd && g.m_envStart < addr + n) {
      uint64_t lo = addr > g.m_envStart ? addr : g.m_envStart;
      uint64_t hi = addr + n < g.m_envEnd ? addr + n : g.m_envEnd;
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
        // A match that starts in the lookahead part is left to the next chunk, where it is seen
        // from its start.
        if (at >= n) break;
        size_t stop = at + k < n ? at + k : n;
        // With n = 65536, a 20-byte text found at 65530 has 6 bytes blanked here and leaves 14 for
        // the next chunk. The largest such remainder over all texts is the one that counts.
        if (at + k > n && at + k - n > nextCarry) nextCarry = at + k - n;
        memset(a.m_chunk + at, 0, stop - at);
        p = a.m_chunk + at + 1;
      }
    }
    // Done after the search, so that blanking the tail of one match does not spoil another that
    // begins inside it.
    if (carry) memset(a.m_chunk, 0, carry < n ? carry : n);
    carry = nextCarry;
    f.Write(a.m_chunk, n);
    done += n;
  }
}

void WriteSystemInfo(Gather& g, FileOut& f, DirEntry* dir) {
  uint8_t si[56];
  memset(si, 0, sizeof(si));
  Put16(si + 0x00, 9);  // AMD64
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  char vendor[12] = {};
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    // CPUID returns the vendor text in the order ebx, edx, ecx.
    memcpy(vendor, &ebx, 4);
    memcpy(vendor + 4, &edx, 4);
    memcpy(vendor + 8, &ecx, 4);
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    unsigned family = (eax >> 8) & 0xF, model = (eax >> 4) & 0xF, stepping = eax & 0xF;
    // The extended fields count only for certain families. For eax 0x906EA the family is 6, the
    // model is 0xE with 9 put above it, giving 0x9E, and the stepping is 0xA, so 0x9E0A is stored.
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family >= 6) model |= ((eax >> 16) & 0xF) << 4;
    Put16(si + 0x02, static_cast<uint16_t>(family));
    Put16(si + 0x04, static_cast<uint16_t>((model << 8) | stepping));
    Put32(si + 0x2C, eax);
    Put32(si + 0x30, edx);
  }
  memcpy(si + 0x20, vendor, 12);
  int nCpus = g.m_pArena->m_nCpus;
  // The field is a single byte, so the count is held between 1 and 255.
  si[6] = static_cast<uint8_t>(nCpus > 255 ? 255 : (nCpus < 1 ? 1 : nCpus));
  Put32(si + 0x14, 0x8201);  // Linux
  utsname u;
  memset(&u, 0, sizeof(u));
  uname(&u);
  const char* p = u.release;
  const char* end = u.release + strnlen(u.release, sizeof(u.release));
  // Takes the leading numbers of the release text: "6.1.0-13-amd64" gives 6, 1 and 0. A missing
  // part becomes 0.
  Put32(si + 0x08, static_cast<uint32_t>(ParseDec(p, end)));
  if (p < end && *p == '.') ++p;
  Put32(si + 0x0C, static_cast<uint32_t>(ParseDec(p, end)));
  if (p < end && *p == '.') ++p;
  Put32(si + 0x10, static_cast<uint32_t>(ParseDec(p, end)));
  // The string goes first so the record can point at it.
  char csd[4 * 65 + 4];
  Text t(csd, sizeof(csd));
  t.Add(u.sysname);
  t.Add(" ");
  t.Add(u.release);
  t.Add(" ");
  t.Add(u.version);
  t.Add(" ");
  t.Add(u.machine);
  uint32_t csdRva = WriteString(f, csd, t.m_len);
  Put32(si + 0x18, csdRva);
  f.Align(8);
  dir[kSlotSystemInfo] = DirEntry{7, sizeof(si), f.Rva()};
  f.Write(si, sizeof(si));
}

void WriteThreadList(Gather& g, FileOut& f, DirEntry* dir) {
  Arena& a = *g.m_pArena;
  f.Align(8);
  uint32_t rva = f.Rva();
  uint32_t n = static_cast<uint32_t>(a.m_nThreads);
  f.Write(&n, 4);
  for (int i = 0; i < a.m_nThreads; ++i) {
    const ThreadRec& t = a.m_threads[i];
    uint8_t e[48];
    memset(e, 0, sizeof(e));
    Put32(e + 0x00, static_cast<uint32_t>(t.m_tid));
    // Without a written stack the descriptor stays zero. The thread is still listed with its
    // registers.
    if (t.m_stackRva) {
      Put64(e + 0x18, t.m_stackStart);
      Put32(e + 0x20, static_cast<uint32_t>(t.m_stackLen));
      Put32(e + 0x24, t.m_stackRva);
    }
    Put32(e + 0x28, kContextBytes);
    Put32(e + 0x2C, t.m_ctxRva);
    f.Write(e, sizeof(e));
  }
  dir[kSlotThreadList] = DirEntry{3, 4 + 48 * n, rva};
}

void WriteModuleList(Gather& g, FileOut& f, DirEntry* dir) {
  Arena& a = *g.m_pArena;
  // Names and build ids are written first because the records that follow must be contiguous and
  // need their offsets.
  for (int i = 0; i < a.m_nModules; ++i) {
    ModuleRec& m = a.m_modules[i];
    m.m_nameRva = WriteString(f, a.m_maps + m.m_nameOff, m.m_nameLen);
    if (m.m_buildIdLen) {
      f.Align(4);
      m.m_cvRva = f.Rva();
      uint32_t sig = 0x4270454C;  // "LEpB": ELF build id follows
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
    uint8_t e[108];
    memset(e, 0, sizeof(e));
    Put64(e + 0x00, m.m_base);
    Put32(e + 0x08, static_cast<uint32_t>(m.m_end - m.m_base));
    Put32(e + 0x14, m.m_nameRva);
    if (m.m_buildIdLen) {
      Put32(e + 0x4C, 4 + m.m_buildIdLen);
      Put32(e + 0x50, m.m_cvRva);
    }
    f.Write(e, sizeof(e));
  }
  dir[kSlotModuleList] = DirEntry{4, 4 + 108 * n, rva};
}

void WriteMemoryList(Gather& g, FileOut& f, DirEntry* dir) {
  Arena& a = *g.m_pArena;
  f.Align(8);
  uint32_t rva = f.Rva();
  uint32_t n = 0;
  // The count uses the same test as the loop below; they have to agree or the list would not match
  // its size.
  for (int i = 0; i < a.m_nRanges; ++i) n += a.m_ranges[i].m_rva ? 1 : 0;
  f.Write(&n, 4);
  for (int i = 0; i < a.m_nRanges; ++i) {
    const RangeRec& r = a.m_ranges[i];
    if (!r.m_rva) continue;
    // A range's length fits the 32-bit field: stacks are capped at 256 KiB, and a run of resident
    // pages cannot exceed its 256 MiB window.
    uint8_t e[16];
    Put64(e, r.m_start);
    Put32(e + 8, static_cast<uint32_t>(r.m_len));
    Put32(e + 12, r.m_rva);
    f.Write(e, sizeof(e));
  }
  dir[kSlotMemoryList] = DirEntry{5, 4 + 16 * n, rva};
}

// Written only when a signal caused the dump; otherwise the slot stays empty. It points at the
// context record already written for thread 0.
void WriteException(Gather& g, FileOut& f, DirEntry* dir) {
  const siginfo_t* si = g.m_pReq->m_pSignal;
  if (!si) return;
  uint8_t e[168];
  memset(e, 0, sizeof(e));
  Put32(e + 0x00, static_cast<uint32_t>(g.m_pReq->m_tid));
  Put32(e + 0x08, static_cast<uint32_t>(si->si_signo));
  Put32(e + 0x0C, static_cast<uint32_t>(si->si_code));
  int s = si->si_signo;
  // Only these signals define a fault address. For others, such as SIGABRT sent by kill, the same
  // bytes of siginfo_t hold data about the sender.
  if (s == SIGSEGV || s == SIGBUS || s == SIGILL || s == SIGFPE || s == SIGTRAP) {
    Put64(e + 0x18, reinterpret_cast<uint64_t>(si->si_addr));
  }
  Put32(e + 0xA0, kContextBytes);
  Put32(e + 0xA4, g.m_pArena->m_threads[0].m_ctxRva);
  f.Align(8);
  dir[kSlotException] = DirEntry{6, sizeof(e), f.Rva()};
  f.Write(e, sizeof(e));
}

void WriteMiscInfo(Gather& g, FileOut& f, DirEntry* dir) {
  Arena& a = *g.m_pArena;
  uint8_t m[24];
  memset(m, 0, sizeof(m));
  Put32(m + 0, sizeof(m));
  uint32_t flags = 0x1;
  Put32(m + 8, static_cast<uint32_t>(g.m_pid));
  long tck = a.m_clkTck > 0 ? a.m_clkTck : 100;
  // The helper's own stat file would give the helper's start and run times, so the times are then
  // left out and flag 0x2 stays unset.
  if (a.m_statLen && !a.m_bStatIsOwn) {
    timespec now{}, boot{};
    clock_gettime(CLOCK_REALTIME, &now);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    // Field 22 counts clock ticks from boot to process start. With 100 ticks a second, 12345 is
    // 123 seconds; adding the wall-clock time of the boot gives the start time. Fields 14 and 15
    // are user and system time in the same unit.
    uint64_t startSinceBoot = StatField(a, 22) / static_cast<uint64_t>(tck);
    uint64_t bootAt = static_cast<uint64_t>(now.tv_sec - boot.tv_sec);
    Put32(m + 12, static_cast<uint32_t>(bootAt + startSinceBoot));
    Put32(m + 16, static_cast<uint32_t>(StatField(a, 14) / static_cast<uint64_t>(tck)));
    Put32(m + 20, static_cast<uint32_t>(StatField(a, 15) / static_cast<uint64_t>(tck)));
    flags |= 0x2;
  }
  Put32(m + 4, flags);
  f.Align(8);
  dir[kSlotMiscInfo] = DirEntry{15, sizeof(m), f.Rva()};
  f.Write(m, sizeof(m));
}

// An empty but readable file still gets an entry, of size 0, which a reader can tell from one that
// could not be read.
void WriteRawStream(FileOut& f, DirEntry& d, uint32_t type, const char* p, size_t n, bool bOk) {
  if (!bOk) return;  // unreadable: the slot stays a null entry
  f.Align(8);
  d = DirEntry{type, static_cast<uint32_t>(n), f.Rva()};
  f.Write(p, n);
}

// A field is a tag, a byte length and the bytes, with no padding after them. The count goes up
// here so that it matches what was written.
void InfoField(FileOut& f, uint32_t tag, const void* p, uint32_t n, uint32_t* pCount) {
  f.Write(&tag, 4);
  f.Write(&n, 4);
  f.Write(p, n);
  ++*pCount;
}

void WriteDumpInfo(Gather& g, FileOut& f, DirEntry* dir) {
  const DumpIdentity& id = *g.m_pReq->m_pIdentity;
  f.Align(8);
  uint32_t rva = f.Rva();
  uint32_t magic = kDumpInfoMagic, count = 0;
  f.Write(&magic, 4);
  // The number of fields is known only at the end, since the comment is optional. A zero is
  // written now and patched through PWrite.
  uint64_t countAt = f.m_off;
  f.Write(&count, 4);
  auto text = [&](uint32_t tag, const char* s, size_t cap) {
    // strnlen bounds the length by the array, so a text that fills it without a terminator is
    // still handled.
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
  dir[kSlotDumpInfo] = DirEntry{kStreamDumpInfo, size, rva};
}

// Gathers everything and writes the file. Returns 0 or an errno value.
int Produce(Gather& g, const char** ppszWhat) {
  Arena& a = *g.m_pArena;
  a.m_nRanges = 0;
  // A process that is not dumpable hides these files even from its own
  // helper; the helper's own copies then serve (same address space).
  ssize_t n = ReadProcFile(g.m_pid, "maps", a.m_maps, kMapsBytes);
  if (n <= 0 && g.m_bHelper) n = ReadProcFile(0, "maps", a.m_maps, kMapsBytes);
  a.m_mapsLen = n > 0 ? static_cast<size_t>(n) : 0;
  ParseMaps(a);
  n = ReadProcFile(g.m_pid, "stat", a.m_stat, kStatBytes);
  a.m_bStatIsOwn = false;
  if (n <= 0 && g.m_bHelper) {
    n = ReadProcFile(0, "stat", a.m_stat, kStatBytes);  // right memory layout, wrong times
    a.m_bStatIsOwn = true;
  }
  a.m_statLen = n > 0 ? static_cast<size_t>(n) : 0;
  g.m_envStart = StatField(a, 50);
  g.m_envEnd = StatField(a, 51);
  CollectSecrets(g);
  ssize_t nStatus = ReadProcFile(g.m_pid, "status", a.m_status, kStatusBytes);
  a.m_statusLen = nStatus > 0 ? static_cast<size_t>(nStatus) : 0;
  ssize_t nCmdline = ReadProcFile(g.m_pid, "cmdline", a.m_cmdline, kCmdlineBytes);
  if (nCmdline <= 0 && g.m_bHelper) nCmdline = ReadProcFile(0, "cmdline", a.m_cmdline, kCmdlineBytes);
  a.m_cmdlineLen = nCmdline > 0 ? static_cast<size_t>(nCmdline) : 0;

  GatherThreads(g);
  GatherModules(g);
  PlanStacks(g);
  PlanCodeAroundCrash(g);
  if (g.m_pReq->m_pIdentity->m_bFullMemory) PlanFullMemory(g);

  FileOut f{g.m_pReq->m_fd, 0, a.m_io, 0, 0, nullptr};
  DirEntry dir[kSlotCount];
  memset(dir, 0, sizeof(dir));
  // Reserves the header and the directory, 32 + 10 * 12 = 152 bytes, so offset 0 is not given to
  // any record and can mean "absent".
  f.Zero(32 + sizeof(dir));
  WriteSystemInfo(g, f, dir);

  uint8_t* ctx = a.m_chunk;  // free until memory is copied
  for (int i = 0; i < a.m_nThreads; ++i) {
    f.Align(16);
    a.m_threads[i].m_ctxRva = f.Rva();
    BuildContext(a.m_threads[i], ctx);
    // Contexts come before the lists because the thread list and the exception record refer to
    // them by offset.
    f.Write(ctx, kContextBytes);
  }
  for (int i = 0; i < a.m_nRanges && !f.m_err; ++i) {
    RangeRec& r = a.m_ranges[i];
    f.Align(16);
    r.m_rva = f.Rva();
    WriteMemory(g, f, r.m_start, r.m_len);
  }
  // Also reached when writing failed, so the caller's threads are released on that path too.
  DetachThreads(a);  // the rest needs no stopped threads
  if (f.m_err) {
    *ppszWhat = f.m_pszWhat;
    return f.m_err;
  }
  // Each thread's stack descriptor shares the bytes of its memory range.
  for (int i = 0; i < a.m_nThreads; ++i) {
    ThreadRec& t = a.m_threads[i];
    for (int j = 0; j < a.m_nRanges && t.m_stackLen; ++j) {
      const RangeRec& r = a.m_ranges[j];
      // The stack may lie inside a range added for another thread, in which case AddRange refused
      // it. The offset within that range gives its place in the file, and the length is cut to
      // what the range holds.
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
  WriteRawStream(f, dir[kSlotStatus], 0x47670004, a.m_status, a.m_statusLen, nStatus >= 0);
  WriteRawStream(f, dir[kSlotCmdline], 0x47670006, a.m_cmdline, a.m_cmdlineLen, nCmdline >= 0);
  WriteRawStream(f, dir[kSlotMaps], 0x47670009, a.m_maps, a.m_mapsLen, a.m_mapsLen > 0);
  WriteDumpInfo(g, f, dir);
  f.Flush();

  uint8_t hdr[32];
  memset(hdr, 0, sizeof(hdr));
  Put32(hdr + 0x00, 0x504D444D);  // "MDMP"
  Put32(hdr + 0x04, 0xA793);
  Put32(hdr + 0x08, kSlotCount);
  Put32(hdr + 0x0C, 32);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  Put32(hdr + 0x14, static_cast<uint32_t>(now.tv_sec));
  // The directory goes in before the header. After an earlier error neither write happens, so an
  // incomplete file is left without the "MDMP" signature.
  f.PWrite(32, dir, sizeof(dir));
  f.PWrite(0, hdr, sizeof(hdr));
  if (f.m_err) {
    *ppszWhat = f.m_pszWhat;
    return f.m_err;
  }
  return 0;
}

// ===========================================================================
// The helper process
// ===========================================================================

struct HelperArgs {
  const DumpRequest* m_pReq;
  pid_t m_pid;
  int m_goFd;      // read end: the parent has allowed tracing
  int m_resultFd;  // write end: result code and step
};

// Sent through the pipe as raw bytes. The step travels as an index, since a pointer from one
// process is not something to pass to another.
struct HelperResult {
  int32_t m_err;
  int32_t m_what;  // index into kWhatTexts
};

const char* const kWhatTexts[] = {"", "writing the dump file", "writing the dump header",
                                  "laying out the dump (over 4 GiB)", "writing the dump"};

// Maps a step text back to its index, comparing pointers first and then contents. Null or an
// unlisted text gives 4, the general entry. The order of kWhatTexts and the bound 4 in
// WriteMinidump must change together with this.
int WhatIndex(const char* p) {
  for (int i = 1; i < 4; ++i) {
    if (p == kWhatTexts[i] || (p && strcmp(p, kWhatTexts[i]) == 0)) return i;
  }
  return 4;
}

// Runs in a separate process with a copy of the caller's memory, so the pointers in the arguments
// remain valid here. The result leaves by the pipe alone.
int HelperMain(void* pv) {
  HelperArgs& h = *static_cast<HelperArgs*>(pv);
  // A fault in here must end the helper, not run the parent's crash handler.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
  // Signal handlers are not shared with the parent, because clone is called without CLONE_SIGHAND;
  // resetting them here leaves the parent's in place.
  for (int s : kSignals) sigaction(s, &dfl, nullptr);
  char go = 0;
  // Waits until the parent has named this process as its tracer. Attaching earlier could be
  // refused where Yama restricts ptrace.
  ReadNoInt(h.m_goFd, &go, 1);
  Gather g{g_pArena.load(std::memory_order_acquire), h.m_pReq, h.m_pid, true, 0, 0};
  const char* pszWhat = nullptr;
  int err = Produce(g, &pszWhat);
  HelperResult res{err, err ? WhatIndex(pszWhat) : 0};
  ssize_t w;
  do {
    w = write(h.m_resultFd, &res, sizeof(res));
  } while (w < 0 && errno == EINTR);
  // Ends at once, without running the host program's exit handlers or flushing its copied stdio
  // buffers, which would write that output twice.
  syscall(SYS_exit_group, 0);
  return 0;
}

}  // namespace

// ===========================================================================
// Entry points
// ===========================================================================

bool ReserveDumpMemory() {
  if (g_pArena.load(std::memory_order_acquire)) return true;
  void* p = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  Arena* pArena = static_cast<Arena*>(p);
  pArena->m_clkTck = sysconf(_SC_CLK_TCK);
  long nCpus = sysconf(_SC_NPROCESSORS_ONLN);
  pArena->m_nCpus = nCpus > 0 ? static_cast<int>(nCpus) : 1;
  // Touch the buffers the parent side may use in process so they are backed
  // now rather than at crash time.
  memset(pArena->m_io, 0, sizeof(pArena->m_io));
  memset(pArena->m_chunk, 0, sizeof(pArena->m_chunk));
  Arena* pExpected = nullptr;
  // If two threads get here together, one publishes its arena and the other unmaps its own. Both
  // return true since an arena is in place.
  if (!g_pArena.compare_exchange_strong(pExpected, pArena)) munmap(p, sizeof(Arena));
  return true;
}

size_t ReservedDumpBytes() { return g_pArena.load() ? sizeof(Arena) : 0; }

// Tries a helper process first, which can stop and read all threads, and falls back to writing in
// this process when pipes or clone fail. Returns 0 or an errno value, with the failed step in
// *ppszWhat.
int WriteMinidump(const DumpRequest& req, const char** ppszWhat) {
  *ppszWhat = "";
  Arena* pArena = g_pArena.load(std::memory_order_acquire);
  if (!pArena) {
    *ppszWhat = "setting aside memory for the dump";
    return ENOMEM;
  }
  pid_t pid = SysGetpid();
  int goPipe[2], resPipe[2];
  // Descriptors of -1 mark the pipes as unavailable, and the tests of goPipe[0] below cover both
  // pipes.
  if (pipe2(goPipe, O_CLOEXEC) != 0) goPipe[0] = goPipe[1] = -1;
  if (goPipe[0] >= 0 && pipe2(resPipe, O_CLOEXEC) != 0) {
    close(goPipe[0]);
    close(goPipe[1]);
    goPipe[0] = goPipe[1] = -1;
  }
  pid_t child = -1;
  HelperArgs args{&req, pid, goPipe[0], goPipe[0] >= 0 ? resPipe[1] : -1};
  if (goPipe[0] >= 0) {
    // No exit signal: a host SIGCHLD handler that reaps children with
    // waitpid(-1) does not see the helper, and we reap it with __WALL.
    child = clone(HelperMain, pArena->m_helperStack + kHelperStackBytes, CLONE_UNTRACED, &args);
  }
  if (child > 0) {
    close(goPipe[0]);
    // With the parent's copy of the write end closed, the helper's death shows up as end of file
    // on the result pipe.
    close(resPipe[1]);
    prctl(PR_SET_PTRACER, child, 0, 0, 0);  // Yama: let the helper trace us
    char go = 'g';
    ssize_t w;
    do {
      w = write(goPipe[1], &go, 1);
    } while (w < 0 && errno == EINTR);
    close(goPipe[1]);
    // Filled in beforehand with a general failure, then overwritten by the helper's answer.
    HelperResult res{EIO, 4};
    size_t got = 0;
    int waitedMs = 0;
    while (got < sizeof(res)) {
      pollfd pfd{resPipe[0], POLLIN, 0};
      int pr = poll(&pfd, 1, 1000);
      if (pr < 0 && errno == EINTR) continue;
      // Only full timeouts of one second count towards the limit. An interrupted poll is repeated
      // without being counted.
      if (pr == 0) {
        waitedMs += 1000;
        if (waitedMs >= 60000) {  // a helper stuck for a minute is given up
          kill(child, SIGKILL);
          break;
        }
        continue;
      }
      ssize_t r = ReadNoInt(resPipe[0], reinterpret_cast<char*>(&res) + got, sizeof(res) - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    close(resPipe[0]);
    int status = 0;
    // Needed after a kill as well as after a normal end, so that no zombie remains. A child
    // without an exit signal is found by waitpid only with __WALL or __WCLONE.
    WaitNoInt(child, &status, __WALL);
    // Withdraws the permission to trace given above.
    prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    if (got < sizeof(res)) {
      *ppszWhat = "running the dump helper (it died)";
      return EIO;
    }
    if (res.m_err) {
      int idx = res.m_what >= 0 && res.m_what <= 4 ? res.m_what : 4;
      *ppszWhat = kWhatTexts[idx];
    }
    return res.m_err;
  }
  if (goPipe[0] >= 0) {
    close(goPipe[0]);
    close(goPipe[1]);
    close(resPipe[0]);
    close(resPipe[1]);
  }
  // No helper: write the calling thread only, here.
  bool bExpected = false;
  // Here Produce fills the shared arena itself, so a second writer in this process is turned away
  // with EBUSY. It does not wait, since the thread holding the flag might be the one that crashed.
  if (!g_bInProcessBusy.compare_exchange_strong(bExpected, true)) {
    *ppszWhat = "writing the dump (another write is running)";
    return EBUSY;
  }
  Gather g{pArena, &req, pid, false, 0, 0};
  int err = Produce(g, ppszWhat);
  g_bInProcessBusy.store(false);
  return err;
}

}  // namespace crashhandler
