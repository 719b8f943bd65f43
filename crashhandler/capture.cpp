// capture.cpp - gathers what a dump is made of (see capture.h): the /proc
// files, the mappings, the threads, the modules, the environment texts and
// the plan of memory ranges. Async-signal-safe throughout: no heap, no
// locks, no stdio.
#include "capture.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sigsafe.h"

namespace crashhandler {

std::atomic<Arena*> g_pArena{nullptr};

namespace {

long SysPtrace(long request, pid_t pid, void* addr, void* data) {
  return syscall(SYS_ptrace, request, pid, addr, data);
}
pid_t SysGetpid() { return static_cast<pid_t>(syscall(SYS_getpid)); }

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
  ssize_t len = ReadFull(fd, p, cap);
  close(fd);
  return len < 0 ? 0 : len;  // opened but unreadable: an empty file
}

// Copies memory of process pid; never faults. Returns bytes copied.
size_t ReadRemote(pid_t pid, uint64_t addr, void* p, size_t n) {
  iovec local{p, n};
  iovec remote{reinterpret_cast<void*>(addr), n};
  ssize_t r = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  return r > 0 ? static_cast<size_t>(r) : 0;
}

}  // namespace

// Reads the caller's memory: from the live process first (its threads are
// stopped), else from this helper's own frozen copy.
size_t ReadTarget(pid_t pid, uint64_t addr, void* p, size_t n) {
  size_t got = ReadRemote(pid, addr, p, n);
  if (got == n) return got;
  pid_t self = SysGetpid();
  if (self != pid) {
    size_t more = ReadRemote(self, addr + got, static_cast<uint8_t*>(p) + got, n - got);
    got += more;
  }
  return got;
}

namespace {

// Anonymous memory for one dump; null when the system has none. mmap is a
// plain system call, safe in a signal handler.
void* MapScratch(size_t n) {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Reads the maps file whole: a process with many mappings has more text than
// the arena holds, so the file is read again into a larger buffer mapped for
// this dump until it fits (up to kMapsMaxBytes).
void ReadMaps(Gather& g) {
  Arena& a = *g.m_pArena;
  for (;;) {
    // A process that is not dumpable hides the file even from its own
    // helper; the helper's own copy then serves (same address space).
    ssize_t n = ReadProcFile(g.m_pid, "maps", a.m_pMaps, a.m_mapsCap);
    if (n <= 0 && g.m_bHelper) n = ReadProcFile(0, "maps", a.m_pMaps, a.m_mapsCap);
    a.m_mapsLen = n > 0 ? static_cast<size_t>(n) : 0;
    if (a.m_mapsLen < a.m_mapsCap || a.m_mapsCap >= kMapsMaxBytes) return;
    size_t cap = a.m_mapsCap * 4 < kMapsMaxBytes ? a.m_mapsCap * 4 : kMapsMaxBytes;
    char* p = static_cast<char*>(MapScratch(cap));
    if (!p) return;  // keep what fitted
    if (a.m_pMaps != a.m_mapsInline) munmap(a.m_pMaps, a.m_mapsCap);
    a.m_pMaps = p;
    a.m_mapsCap = cap;
  }
}

void ParseMaps(Arena& a) {
  a.m_nMaps = 0;
  const char* p = a.m_pMaps;
  const char* end = a.m_pMaps + a.m_mapsLen;
  size_t nLines = 1;
  for (const char* q = p; q < end; ++q) nLines += *q == '\n' ? 1 : 0;
  if (nLines > a.m_mapRecsCap) {
    MapRec* pRecs = static_cast<MapRec*>(MapScratch(nLines * sizeof(MapRec)));
    if (pRecs) {
      a.m_pMapRecs = pRecs;
      a.m_mapRecsCap = nLines;
    }
  }
  while (p < end && static_cast<size_t>(a.m_nMaps) < a.m_mapRecsCap) {
    const char* eol = p;
    while (eol < end && *eol != '\n') ++eol;
    MapRec& m = a.m_pMapRecs[a.m_nMaps];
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
    m.m_dev = (maj << 16) | (min & 0xFFFF);
    while (q < eol && *q == ' ') ++q;
    m.m_inode = ParseDec(q, eol);
    while (q < eol && *q == ' ') ++q;
    m.m_nameOff = static_cast<uint32_t>(q - a.m_pMaps);
    m.m_nameLen = static_cast<uint32_t>(eol - q);
    if (m.m_end > m.m_start) ++a.m_nMaps;
    p = eol < end ? eol + 1 : end;
  }
}

const MapRec* FindMap(const Arena& a, uint64_t addr) {
  for (int i = 0; i < a.m_nMaps; ++i) {
    if (addr >= a.m_pMapRecs[i].m_start && addr < a.m_pMapRecs[i].m_end) return &a.m_pMapRecs[i];
  }
  return nullptr;
}

}  // namespace

// Field n (1-based, as in proc(5)) of /proc/<pid>/stat; 0 when missing.
uint64_t StatField(const Arena& a, int n) {
  const char* end = a.m_stat + a.m_statLen;
  const char* p = end;
  while (p > a.m_stat && p[-1] != ')') --p;  // the name may hold blanks and ')'
  if (p == a.m_stat) return 0;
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

namespace {

// Stops a thread of the caller without sending it a signal.
bool AttachThread(ThreadRec& t) {
  if (SysPtrace(PTRACE_SEIZE, t.m_tid, nullptr, nullptr) != 0) return false;
  if (SysPtrace(PTRACE_INTERRUPT, t.m_tid, nullptr, nullptr) != 0) {
    SysPtrace(PTRACE_DETACH, t.m_tid, nullptr, nullptr);
    return false;
  }
  for (;;) {
    int status = 0;
    if (WaitNoInt(t.m_tid, &status, __WALL) < 0) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
    if (!WIFSTOPPED(status)) continue;
    if ((status >> 16) == PTRACE_EVENT_STOP) break;
    // A signal arrived first: keep it to be delivered at detach, and wait
    // for the interrupt stop.
    t.m_nPendingSig = WSTOPSIG(status);
    break;
  }
  t.m_bAttached = true;
  return true;
}

}  // namespace

void DetachThreads(Arena& a) {
  for (int i = 0; i < a.m_nThreads; ++i) {
    ThreadRec& t = a.m_threads[i];
    if (!t.m_bAttached) continue;
    SysPtrace(PTRACE_DETACH, t.m_tid, nullptr, reinterpret_cast<void*>(static_cast<long>(t.m_nPendingSig)));
    t.m_bAttached = false;
  }
}

namespace {

// Registers of the calling thread from its ucontext, in ptrace layout.
void RegsFromContext(const ucontext_t& uc, ThreadRec& t) {
  const greg_t* g = uc.uc_mcontext.gregs;
  user_regs_struct& r = t.m_regs;
  memset(&r, 0, sizeof(r));
  r.r8 = static_cast<uint64_t>(g[REG_R8]);
  r.r9 = static_cast<uint64_t>(g[REG_R9]);
  r.r10 = static_cast<uint64_t>(g[REG_R10]);
  r.r11 = static_cast<uint64_t>(g[REG_R11]);
  r.r12 = static_cast<uint64_t>(g[REG_R12]);
  r.r13 = static_cast<uint64_t>(g[REG_R13]);
  r.r14 = static_cast<uint64_t>(g[REG_R14]);
  r.r15 = static_cast<uint64_t>(g[REG_R15]);
  r.rdi = static_cast<uint64_t>(g[REG_RDI]);
  r.rsi = static_cast<uint64_t>(g[REG_RSI]);
  r.rbp = static_cast<uint64_t>(g[REG_RBP]);
  r.rbx = static_cast<uint64_t>(g[REG_RBX]);
  r.rdx = static_cast<uint64_t>(g[REG_RDX]);
  r.rax = static_cast<uint64_t>(g[REG_RAX]);
  r.rcx = static_cast<uint64_t>(g[REG_RCX]);
  r.rsp = static_cast<uint64_t>(g[REG_RSP]);
  r.rip = static_cast<uint64_t>(g[REG_RIP]);
  r.eflags = static_cast<uint64_t>(g[REG_EFL]);
  uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  r.cs = csgsfs & 0xFFFF;
  r.gs = (csgsfs >> 16) & 0xFFFF;
  r.fs = (csgsfs >> 32) & 0xFFFF;
  r.ss = (uc.uc_flags & 0x2) ? ((csgsfs >> 48) & 0xFFFF) : 0;
  t.m_bRegs = true;
  if (uc.uc_mcontext.fpregs) {
    memcpy(t.m_fp, uc.uc_mcontext.fpregs, 512);
    t.m_bFp = true;
  }
}

void GatherThreads(Gather& g) {
  Arena& a = *g.m_pArena;
  a.m_nThreads = 0;
  // The calling thread comes first, so readers that pick thread #1 show it.
  ThreadRec& self = a.m_threads[a.m_nThreads++];
  memset(&self, 0, sizeof(self));
  self.m_tid = g.m_pReq->m_tid;
  RegsFromContext(*g.m_pReq->m_pContext, self);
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
      memcpy(&reclen, rec + 16, 2);
      const char* name = reinterpret_cast<const char*>(rec + 19);
      off += reclen;
      if (!IsDigit(name[0])) continue;
      const char* q = name;
      pid_t tid = static_cast<pid_t>(ParseDec(q, name + 32));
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

bool AddRange(Arena& a, uint64_t start, uint64_t len) {
  if (len == 0 || a.m_nRanges >= kMaxRanges) return false;
  for (int i = 0; i < a.m_nRanges; ++i) {
    const RangeRec& r = a.m_ranges[i];
    if (start < r.m_start + r.m_len && r.m_start < start + len) return false;  // overlap
  }
  a.m_ranges[a.m_nRanges++] = RangeRec{start, len, 0};
  return true;
}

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

void PlanStacks(Gather& g) {
  Arena& a = *g.m_pArena;
  for (int i = 0; i < a.m_nThreads; ++i) {
    ThreadRec& t = a.m_threads[i];
    uint64_t sp = t.m_regs.rsp;
    uint64_t start = (sp - 128) & ~(kPage - 1);  // keep the red zone below rsp
    const MapRec* m = FindMap(a, sp);
    if (!m || !m->m_r) {
      // An overflowed stack faults in the guard area just below its
      // mapping: keep the lowest part of the stack above it.
      m = nullptr;
      for (int j = 0; j < a.m_nMaps && !m; ++j) {
        const MapRec& c = a.m_pMapRecs[j];
        if (c.m_r && c.m_start > sp && c.m_start - sp <= 1024 * 1024) m = &c;
      }
      if (!m) continue;
    }
    if (start < m->m_start) start = m->m_start;
    uint64_t end = m->m_end;
    if (end - start > kStackCap) end = start + kStackCap;
    t.m_stackStart = start;
    t.m_stackLen = end - start;
    AddRange(a, start, end - start);
  }
}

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
    if (mincore(reinterpret_cast<void*>(w), wEnd - w, vec) != 0) memset(vec, 1, nPages);
    size_t i = 0;
    while (i < nPages && *pTotal < kFullMemoryCap) {
      if (!(vec[i] & 1)) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < nPages && (vec[j] & 1)) ++j;
      uint64_t runStart = w + i * kPage;
      uint64_t runEnd = w + j * kPage < wEnd ? w + j * kPage : wEnd;
      uint64_t len = runEnd - runStart;
      if (*pTotal + len > kFullMemoryCap) len = kFullMemoryCap - *pTotal;
      if (a.m_nRanges >= kMaxRanges) return;
      a.m_ranges[a.m_nRanges++] = RangeRec{runStart, len, 0};  // disjoint by construction
      *pTotal += len;
      i = j;
    }
  }
}

void PlanFullMemory(Gather& g) {
  Arena& a = *g.m_pArena;
  SortRanges(a);
  int nFixed = a.m_nRanges;
  uint64_t total = 0;
  uint64_t arenaStart = reinterpret_cast<uint64_t>(&a);
  uint64_t arenaEnd = arenaStart + sizeof(Arena);
  for (int i = 0; i < a.m_nMaps && total < kFullMemoryCap; ++i) {
    const MapRec& m = a.m_pMapRecs[i];
    if (!m.m_r || !m.m_w || !m.m_private) continue;
    if (m.m_start >= arenaStart && m.m_end <= arenaEnd + kPage) continue;  // our own buffers
    uint64_t scratch = reinterpret_cast<uint64_t>(a.m_pMaps);
    if (a.m_pMaps != a.m_mapsInline && m.m_start <= scratch && scratch < m.m_end) continue;
    // Beyond a TiB a mapping is an address-space reservation (sanitizer
    // shadow, say) whose page-by-page walk would take far too long.
    if (m.m_end - m.m_start > (1ull << 40)) continue;
    const char* name = a.m_pMaps + m.m_nameOff;
    if (m.m_nameLen >= 5 && memcmp(name, "[vvar", 5) == 0) continue;
    if (m.m_nameLen >= 9 && memcmp(name, "[vsyscall", 9) == 0) continue;
    uint64_t cur = m.m_start;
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
  if (phentsize < 56 || phnum == 0 || phnum > 256) return;
  uint64_t minVaddr = ~0ull;
  uint8_t ph[56];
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
      if (type != 4 || memsz > 8192) continue;  // PT_NOTE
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
        size_t descAt = nameAt + ((namesz + 3u) & ~3u);
        size_t next = descAt + ((descsz + 3u) & ~3u);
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

void GatherModules(Gather& g) {
  Arena& a = *g.m_pArena;
  a.m_nModules = 0;
  for (int i = 0; i < a.m_nMaps && a.m_nModules < kMaxModules; ++i) {
    const MapRec& m = a.m_pMapRecs[i];
    const char* name = a.m_pMaps + m.m_nameOff;
    if (m.m_offset != 0 || m.m_nameLen == 0 || name[0] != '/' || !m.m_r) continue;
    // Skip a file already listed (it may be mapped twice).
    bool bSeen = false;
    for (int j = 0; j < a.m_nModules && !bSeen; ++j) {
      const ModuleRec& o = a.m_modules[j];
      bSeen = o.m_nameLen == m.m_nameLen && memcmp(a.m_pMaps + o.m_nameOff, name, m.m_nameLen) == 0;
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
      const MapRec& n = a.m_pMapRecs[j];
      if (n.m_inode != m.m_inode || n.m_dev != m.m_dev || n.m_offset == 0) break;
      mod.m_end = n.m_end;
    }
    if (mod.m_end - mod.m_base > 0xFFFFFFFFull) mod.m_end = mod.m_base + 0xFFFFFFFFull;
    ReadBuildId(g, mod);
    ++a.m_nModules;
  }
}

// Lists what must stay out of captured memory: where the environment
// lies (the initial block, and every string environ points to now, which
// setenv and putenv place elsewhere) and its texts, searched for anywhere:
// each "NAME=VALUE" entry and each value, when 8 bytes or longer (shorter
// ones would blank unrelated bytes).
void CollectSecrets(Gather& g) {
  Arena& a = *g.m_pArena;
  a.m_nSecrets = 0;
  a.m_nEnvRanges = 0;
  size_t used = 0;  // bytes of m_env taken
  auto add = [&](size_t off, size_t k) {
    if (k >= 8 && k <= kLookahead && a.m_nSecrets < kMaxSecrets) {
      a.m_secretOff[a.m_nSecrets] = static_cast<uint32_t>(off);
      a.m_secretLen[a.m_nSecrets++] = static_cast<uint32_t>(k);
    }
  };
  // Texts in m_env[from, to): NUL-separated entries.
  auto addEntries = [&](size_t from, size_t to) {
    size_t i = from;
    while (i < to) {
      size_t j = i;
      while (j < to && a.m_env[j]) ++j;
      add(i, j - i);
      const char* eq = static_cast<const char*>(memchr(a.m_env + i, '=', j - i));
      if (eq) add(static_cast<size_t>(eq + 1 - a.m_env), j - static_cast<size_t>(eq + 1 - a.m_env));
      i = j + 1;
    }
  };
  if (g.m_envEnd > g.m_envStart) {
    a.m_envRanges[a.m_nEnvRanges++] = RangeRec{g.m_envStart, g.m_envEnd - g.m_envStart, 0};
    uint64_t len = g.m_envEnd - g.m_envStart;
    if (len > kEnvBytes / 2) len = kEnvBytes / 2;
    used = ReadTarget(g.m_pid, g.m_envStart, a.m_env, static_cast<size_t>(len));
    addEntries(0, used);
  }
  // The environment as it is now. environ has the same address in the
  // helper as in the caller; its value and the strings are read from the
  // caller.
  uint64_t envp = 0;
  if (ReadTarget(g.m_pid, reinterpret_cast<uint64_t>(&environ), &envp, 8) != 8) return;
  for (int i = 0; envp && i < kMaxEnvStrings && a.m_nEnvRanges < kMaxEnvStrings; ++i) {
    uint64_t ptr = 0;
    if (ReadTarget(g.m_pid, envp + 8 * static_cast<uint64_t>(i), &ptr, 8) != 8 || ptr == 0) break;
    if (ptr >= g.m_envStart && ptr < g.m_envEnd) continue;  // in the initial block
    // Its length, read piece by piece (up to 1 MiB).
    uint64_t len = 0;
    bool bEnd = false;
    while (!bEnd && len < (1u << 20)) {
      size_t got = ReadTarget(g.m_pid, ptr + len, a.m_chunk, kLookahead);
      if (got == 0) break;
      const void* nul = memchr(a.m_chunk, 0, got);
      if (nul) {
        len += static_cast<size_t>(static_cast<const uint8_t*>(nul) - a.m_chunk);
        bEnd = true;
      } else {
        len += got;
      }
    }
    if (len == 0 && !bEnd) continue;  // unreadable
    a.m_envRanges[a.m_nEnvRanges++] = RangeRec{ptr, len + (bEnd ? 1 : 0), 0};
    if (len <= kLookahead && used + len + 1 <= kEnvBytes) {
      size_t got = ReadTarget(g.m_pid, ptr, a.m_env + used, static_cast<size_t>(len));
      a.m_env[used + got] = 0;
      addEntries(used, used + got);
      used += got + 1;
    }
  }
}

}  // namespace

void CaptureProcess(Gather& g) {
  Arena& a = *g.m_pArena;
  a.m_nRanges = 0;
  a.m_pMaps = a.m_mapsInline;
  a.m_mapsCap = sizeof(a.m_mapsInline);
  a.m_pMapRecs = a.m_mapRecsInline;
  a.m_mapRecsCap = kMaxMaps;
  ReadMaps(g);
  ParseMaps(a);
  // As with the maps, the helper's own files stand in for hidden ones.
  ssize_t n = ReadProcFile(g.m_pid, "stat", a.m_stat, kStatBytes);
  a.m_bStatIsOwn = false;
  if (n <= 0 && g.m_bHelper) {
    n = ReadProcFile(0, "stat", a.m_stat, kStatBytes);  // right memory layout, wrong times
    a.m_bStatIsOwn = true;
  }
  a.m_statLen = n > 0 ? static_cast<size_t>(n) : 0;
  g.m_envStart = StatField(a, 50);
  g.m_envEnd = StatField(a, 51);
  CollectSecrets(g);
  n = ReadProcFile(g.m_pid, "status", a.m_status, kStatusBytes);
  a.m_bStatus = n >= 0;
  a.m_statusLen = n > 0 ? static_cast<size_t>(n) : 0;
  n = ReadProcFile(g.m_pid, "cmdline", a.m_cmdline, kCmdlineBytes);
  if (n <= 0 && g.m_bHelper) n = ReadProcFile(0, "cmdline", a.m_cmdline, kCmdlineBytes);
  a.m_bCmdline = n >= 0;
  a.m_cmdlineLen = n > 0 ? static_cast<size_t>(n) : 0;

  GatherThreads(g);
  GatherModules(g);
  PlanStacks(g);
  PlanCodeAroundCrash(g);
  if (g.m_pReq->m_pIdentity->m_bFullMemory) PlanFullMemory(g);
}

void ReleaseCapture(Arena& a) {
  if (a.m_pMaps && a.m_pMaps != a.m_mapsInline) munmap(a.m_pMaps, a.m_mapsCap);
  if (a.m_pMapRecs && a.m_pMapRecs != a.m_mapRecsInline)
    munmap(a.m_pMapRecs, a.m_mapRecsCap * sizeof(MapRec));
  a.m_pMaps = a.m_mapsInline;
  a.m_mapsCap = sizeof(a.m_mapsInline);
  a.m_mapsLen = 0;
  a.m_pMapRecs = a.m_mapRecsInline;
  a.m_mapRecsCap = kMaxMaps;
  a.m_nMaps = 0;
}

}  // namespace crashhandler
