// crashhandler.cpp - the crash handler module (crashhandler.so).
//
// The module exports CreateInterface; asked for "crashhandler002" it answers
// the ICrashHandler below, asked for "IVALIDATE001" the IGlobalsValidator.
// The interface tables and the settings block are declared in
// iface/crashhandler_iface.h; libplinth.so loads this module from its own
// directory.
//
// Behaviour a host can rely on:
// - WriteDump writes one minidump (see dumpwriter.h for the contents) into
//   the dump directory and prints its path on standard error; a failure is
//   reported there too, the partial file is removed and the process goes on.
// - While at least one handle is held (AcquireHandle .. ReleaseHandle), the
//   module catches SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an
//   alternate signal stack, writes a dump with an exception stream, restores
//   the dispositions it replaced and raises the signal again, so the process
//   ends as it would have without the module. Releasing the last handle
//   restores the previous dispositions.
// - Dumps are written one at a time: a crash that arrives while a requested
//   dump is being written waits for it (at most 20 s, then it writes its
//   own beside it, saying so on standard error), and a requested dump waits
//   for a crash dump in progress. A crash inside the thread's own requested
//   dump is written at once. No helper process outlives the process.
// - Dump directory: the environment variable CRASHHANDLER_DUMP_DIR when it is
//   set and not empty; otherwise $XDG_CACHE_HOME/plinth/crashdumps,
//   ~/.cache/plinth/crashdumps, or, without a home directory,
//   /tmp/plinth-crashdumps-<uid> (which must then be owned by the user and
//   closed to others). Missing directories are created with mode 0700; dump
//   files are created with mode 0600 and never replace an existing file.
//   File name: <app>_<pid>_<YYYYMMDD>-<HHMMSS>-<random>.dmp (UTC), the app
//   name reduced to letters, digits, '.', '-' and '_', the random part eight
//   lower-case hex digits drawn from the kernel (names others planted in the
//   directory cannot block a dump).
//
// Choices made here:
// - A handle is a number that is never reused (0 means none). Up to 256
//   handles may be held at once; AcquireHandle answers 0 beyond that.
// - A crash dump carries the identifiers of the newest handle held by the
//   crashing thread, else of the newest handle held at all. A requested dump
//   with an unknown or zero handle is written with the executable's name and
//   empty identifiers, and says so on standard error.
// - Null texts count as empty. Unknown handles given to SetReportInfo or
//   ReleaseHandle are ignored with a line on standard error.
// - The account id of SetAccountId is stored in the dump; when it was never
//   set, the one in the settings block is used.
// - The always-zero arguments of SetReportInfo and WriteDump, and slots 6
//   and 7, are ignored.
// - The directory is looked up at each requested dump and, for crashes, when
//   the first handle is acquired. A relative CRASHHANDLER_DUMP_DIR is taken
//   from the current directory of that moment. A directory that exists
//   already is used as it is (only the /tmp fallback is checked for owner
//   and mode, since others can create names there).
// - "IVALIDATE001" claims, under one node, the bytes the module mapped for
//   itself (the dump arena and the alternate stacks) as untracked memory;
//   the module makes no heap allocations of its own.
// - An alternate signal stack is installed on each thread that acquires a
//   handle and has none; it is removed when that thread releases its last
//   handle, or at thread exit.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "crashhandler_iface.h"
#include "dumpwriter.h"
#include "sigsafe.h"
#include "plinth/validator.h"
#include "retention.h"

#define CRASHHANDLER_EXPORT __attribute__((visibility("default")))

namespace crashhandler {
namespace {

constexpr int kMaxHandles = 256;
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr const char* kDumpDirVariable = "CRASHHANDLER_DUMP_DIR";
const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// ===========================================================================
// Async-signal-safe output
// ===========================================================================

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

struct Line {
  char m_sz[1536];
  size_t m_len = 0;
  Line() { m_sz[0] = 0; }
  Line& Add(const char* s) {
    if (!s) s = "(null)";
    while (*s && m_len + 1 < sizeof(m_sz)) m_sz[m_len++] = *s++;
    m_sz[m_len] = 0;
    return *this;
  }
  Line& AddDec(uint64_t v) {
    char digits[24];
    digits[FormatDec(v, digits)] = 0;
    return Add(digits);
  }
  void Print() {
    Add("\n");
    WriteFull(STDERR_FILENO, m_sz, m_len);
  }
};

const char* ErrorText(int e) {
  switch (e) {
    case ENOSPC:
      return "No space left on device";
    case EDQUOT:
      return "Disk quota exceeded";
    case EFBIG:
      return "File too large";
    case EACCES:
      return "Permission denied";
    case EPERM:
      return "Operation not permitted";
    case EROFS:
      return "Read-only file system";
    case ENOENT:
      return "No such file or directory";
    case ENOTDIR:
      return "Not a directory";
    case EEXIST:
      return "File exists";
    case EIO:
      return "Input/output error";
    case ENOMEM:
      return "Cannot allocate memory";
    case EBUSY:
      return "Device or resource busy";
    case ELOOP:
      return "Too many levels of symbolic links";
    case ENAMETOOLONG:
      return "File name too long";
    default:
      return "error";
  }
}

const char* SignalName(int sig) {
  switch (sig) {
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
    default:
      return "signal";
  }
}

void CopyText(char* pDst, size_t cap, const char* pszSrc) {
  size_t i = 0;
  if (pszSrc) {
    for (; pszSrc[i] && i + 1 < cap; ++i) pDst[i] = pszSrc[i];
  }
  pDst[i] = 0;
}

// ===========================================================================
// Dump files
// ===========================================================================

// 32 random bits from the kernel; without getrandom, the clock, the cycle
// counter and the thread id, mixed. Async-signal-safe.
uint64_t RandomBits() {
  uint32_t v = 0;
  if (syscall(SYS_getrandom, &v, sizeof(v), GRND_NONBLOCK) == static_cast<long>(sizeof(v))) return v;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
               __builtin_ia32_rdtsc() ^ (static_cast<uint64_t>(CurrentTid()) << 40);
  x ^= x >> 33;  // splitmix64 finaliser
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x & 0xFFFFFFFFull;
}

// Builds <app>_<pid>_<YYYYMMDD>-<HHMMSS>-<random>.dmp and creates it (0600,
// exclusive). Async-signal-safe. Returns the fd or -errno; the name goes to
// pszName.
int CreateDumpFile(int dirFd, const char* pszApp, char* pszName, size_t cbName) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t secs = now.tv_sec;
  int64_t days = secs / 86400, rem = secs % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char stamp[16];
  int64_t parts[6] = {year, month, day, rem / 3600, (rem / 60) % 60, rem % 60};
  int widths[6] = {4, 2, 2, 2, 2, 2};
  int pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) stamp[pos++] = '-';
    int64_t v = parts[i];
    for (int k = widths[i] - 1; k >= 0; --k) {
      stamp[pos + k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    pos += widths[i];
  }
  stamp[pos] = 0;

  char app[64];
  size_t n = 0;
  for (const char* p = pszApp; p && *p && n + 1 < sizeof(app); ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    app[n++] = ok ? c : '_';
  }
  app[n] = 0;
  if (n == 0 || (n <= 2 && app[0] == '.' && app[n - 1] == '.')) CopyText(app, sizeof(app), "app");

  // A random part that no other user can guess: names planted in the
  // directory cannot block the dump, and each attempt draws a new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char szRandom[24];
    Text random(szRandom, sizeof(szRandom));
    random.AddHex(RandomBits(), 8);
    Line name;
    name.Add(app).Add("_").AddDec(static_cast<uint64_t>(getpid())).Add("_").Add(stamp);
    name.Add("-").Add(szRandom).Add(".dmp");
    CopyText(pszName, cbName, name.m_sz);
    int fd = OpenAtNoInt(dirFd, pszName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

// Creates every missing directory of pszPath with mode 0700.
int MakeDirs(const char* pszPath) {
  char buf[4096];
  size_t len = strlen(pszPath);
  if (len == 0 || len >= sizeof(buf)) return ENAMETOOLONG;
  memcpy(buf, pszPath, len + 1);
  for (size_t i = 1; i <= len; ++i) {
    if (buf[i] != '/' && buf[i] != 0) continue;
    char save = buf[i];
    buf[i] = 0;
    if (mkdir(buf, 0700) != 0 && errno != EEXIST) {
      int e = errno;
      buf[i] = save;
      return e;
    }
    buf[i] = save;
  }
  return 0;
}

// Finds, creates and opens the dump directory. Not async-signal-safe.
// Returns the directory fd, or -1 with a message in pszError.
int OpenDumpDir(char* pszPath, size_t cbPath, char* pszError, size_t cbError) {
  pszError[0] = 0;
  bool bShared = false;  // the directory sits in a place others can write to
  const char* pszEnv = secure_getenv(kDumpDirVariable);
  const char* pszXdg = secure_getenv("XDG_CACHE_HOME");
  const char* pszHome = secure_getenv("HOME");
  char pwBuf[2048];
  passwd pw, *pPw = nullptr;
  if (pszEnv && *pszEnv) {
    snprintf(pszPath, cbPath, "%s", pszEnv);
  } else if (pszXdg && pszXdg[0] == '/') {
    snprintf(pszPath, cbPath, "%s/plinth/crashdumps", pszXdg);
  } else if (pszHome && pszHome[0] == '/') {
    snprintf(pszPath, cbPath, "%s/.cache/plinth/crashdumps", pszHome);
  } else if (getpwuid_r(geteuid(), &pw, pwBuf, sizeof(pwBuf), &pPw) == 0 && pPw && pPw->pw_dir &&
             pPw->pw_dir[0] == '/' && strcmp(pPw->pw_dir, "/") != 0) {
    snprintf(pszPath, cbPath, "%s/.cache/plinth/crashdumps", pPw->pw_dir);
  } else {
    snprintf(pszPath, cbPath, "/tmp/plinth-crashdumps-%u", static_cast<unsigned>(geteuid()));
    bShared = true;
  }
  int e = bShared ? (mkdir(pszPath, 0700) == 0 || errno == EEXIST ? 0 : errno) : MakeDirs(pszPath);
  if (e) {
    snprintf(pszError, cbError, "cannot create dump directory '%s': %s", pszPath, strerror(e));
    return -1;
  }
  int fd = open(pszPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (bShared ? O_NOFOLLOW : 0));
  if (fd < 0) {
    snprintf(pszError, cbError, "cannot open dump directory '%s': %s", pszPath, strerror(errno));
    return -1;
  }
  struct stat st;
  if (bShared && (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
    snprintf(pszError, cbError, "dump directory '%s' is not a private directory of this user; not using it",
             pszPath);
    close(fd);
    return -1;
  }
  return fd;
}

void ExecutableName(char* psz, size_t cb) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    CopyText(psz, cb, "app");
    return;
  }
  buf[n] = 0;
  const char* p = strrchr(buf, '/');
  CopyText(psz, cb, p ? p + 1 : buf);
}

// ===========================================================================
// Handles, identifiers and arming
// ===========================================================================

struct HandleSlot {
  uint64_t m_hHandle;  // 0: free
  pid_t m_tidOwner;
  char m_szAppName[128];
  char m_szBuildID[64];
  char m_szBuildTime[32];
  bool m_bFullMemory;
};

struct ThreadAltStack {
  int m_nHeld = 0;
  void* m_pMap = nullptr;  // our stack, guard page first
  ~ThreadAltStack();
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;  // handles, comment, arming, writes
HandleSlot g_handles[kMaxHandles];
uint64_t g_nextHandle = 1;
// Handles held. Changed only under g_mutex; atomic because a thread that is
// cancelled while it sleeps in an intercepted call can leave ThreadSanitizer
// blind to that thread's later lock operations, and the release it makes
// while unwinding would then look like a race with the exit-time check.
std::atomic<int> g_nHeld{0};
char g_szComment[1024];
uint64_t g_ulAccountID = 0;
CrashHandlerSettings g_settings = {0, 0, 0};
bool g_bReserveWarned = false;
bool g_bUnloading = false;
// The host catches the fatal signals (TakeOverSignals): Arm installs no
// handlers and the dump directory stays open for WriteCrashDump.
bool g_bHostOwnsSignals = false;
CrashHandlerHostHooks g_hostHooks = {0, nullptr, nullptr};
char g_szLastDump[4096 + 256];  // path of the last dump written

// Crash-path state, prepared by Arm.
struct sigaction g_prevActions[NSIG];
bool g_bSaved[NSIG];
int g_crashDirFd = -1;
char g_szCrashDir[4096];
char g_szCrashDirError[1024];
char g_szExeName[128];
std::atomic<pid_t> g_crashingTid{0};
// The thread writing a dump now, requested or crash (0: none). A requested
// dump waits for a crash dump to finish; a crash waits a bounded time for a
// requested dump, then writes its own beside it.
std::atomic<pid_t> g_writerTid{0};
constexpr int kCrashWaitForRequestMs = 20000;
DumpIdentity g_crashIdentity;

thread_local ThreadAltStack t_altStack;
std::atomic<uint64_t> g_cubAltStacks{0};  // bytes of alternate stacks we mapped

void DisableOwnAltStack(void* pMap) {
  stack_t cur;
  if (sigaltstack(nullptr, &cur) != 0) return;
  if (cur.ss_sp != static_cast<char*>(pMap) + getpagesize() || (cur.ss_flags & SS_ONSTACK)) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (sigaltstack(&off, nullptr) == 0) {
    munmap(pMap, kAltStackBytes + getpagesize());
    g_cubAltStacks.fetch_sub(kAltStackBytes + getpagesize(), std::memory_order_relaxed);
  }
}

ThreadAltStack::~ThreadAltStack() {
  if (m_pMap) DisableOwnAltStack(m_pMap);
  m_pMap = nullptr;
}

void HoldThreadAltStack() {
  ThreadAltStack& s = t_altStack;
  if (s.m_nHeld++ > 0) return;
  stack_t cur;
  if (sigaltstack(nullptr, &cur) != 0 || !(cur.ss_flags & SS_DISABLE)) return;  // has one
  size_t page = static_cast<size_t>(getpagesize());
  void* p = mmap(nullptr, kAltStackBytes + page, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return;
  mprotect(p, page, PROT_NONE);  // guard: an overflow of the handler faults cleanly
  stack_t st{};
  st.ss_sp = static_cast<char*>(p) + page;
  st.ss_size = kAltStackBytes;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(p, kAltStackBytes + page);
    return;
  }
  s.m_pMap = p;
  g_cubAltStacks.fetch_add(kAltStackBytes + page, std::memory_order_relaxed);
}

void DropThreadAltStack() {
  ThreadAltStack& s = t_altStack;
  if (s.m_nHeld <= 0 || --s.m_nHeld > 0) return;
  if (s.m_pMap) DisableOwnAltStack(s.m_pMap);
  s.m_pMap = nullptr;
}

void CrashSignalHandler(int sig, siginfo_t* pInfo, void* pvContext);

// Entry points hold g_mutex across calls that are cancellation points
// (open, close, write); a thread cancelled there would leave the lock held
// for good. Cancellation waits until the entry point returns.
class CNoCancel {
 public:
  CNoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_nOld); }
  ~CNoCancel() { pthread_setcancelstate(m_nOld, nullptr); }
  CNoCancel(const CNoCancel&) = delete;
  CNoCancel& operator=(const CNoCancel&) = delete;

 private:
  int m_nOld = PTHREAD_CANCEL_ENABLE;
};

// Puts back the dispositions we replaced, for signals still routed to us.
// Async-signal-safe.
void RestorePreviousActions() {
  for (int sig : kCrashSignals) {
    if (!g_bSaved[sig]) continue;
    struct sigaction cur;
    if (sigaction(sig, nullptr, &cur) == 0 && (cur.sa_flags & SA_SIGINFO) &&
        cur.sa_sigaction == CrashSignalHandler) {
      sigaction(sig, &g_prevActions[sig], nullptr);
    }
    g_bSaved[sig] = false;
  }
}

// Called with g_mutex held when the first handle is acquired.
void Arm() {
  if (g_bHostOwnsSignals) return;  // directory open since TakeOverSignals; no handlers
  if (g_crashDirFd >= 0) close(g_crashDirFd);
  g_crashDirFd =
      OpenDumpDir(g_szCrashDir, sizeof(g_szCrashDir), g_szCrashDirError, sizeof(g_szCrashDirError));
  ExecutableName(g_szExeName, sizeof(g_szExeName));
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = CrashSignalHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCrashSignals) {
    if (sigaction(sig, &sa, &g_prevActions[sig]) == 0) g_bSaved[sig] = true;
  }
}

// Called with g_mutex held when the last handle is released.
void Disarm() {
  RestorePreviousActions();
  if (g_bHostOwnsSignals) return;
  if (g_crashDirFd >= 0) close(g_crashDirFd);
  g_crashDirFd = -1;
}

HandleSlot* FindHandle(uint64_t hHandle) {
  if (hHandle == 0) return nullptr;
  for (HandleSlot& s : g_handles) {
    if (s.m_hHandle == hHandle) return &s;
  }
  return nullptr;
}

// The handle whose identity a crash dump of thread tid carries: the newest
// handle that thread made, else the newest of all (nullptr when there is
// none). Reads the slots without the lock: it runs on the crash path.
const HandleSlot* CrashHandleFor(pid_t tid) {
  const HandleSlot* pBest = nullptr;
  for (const HandleSlot& s : g_handles) {
    if (!s.m_hHandle) continue;
    bool bMine = s.m_tidOwner == tid;
    bool bBestMine = pBest && pBest->m_tidOwner == tid;
    if (!pBest || (bMine && !bBestMine) || (bMine == bBestMine && s.m_hHandle > pBest->m_hHandle)) pBest = &s;
  }
  return pBest;
}

// Fills the dump identity from a handle (or defaults). Reads shared state
// without the lock on the crash path; every text stays terminated.
void FillIdentity(DumpIdentity& id, const HandleSlot* pSlot, const char* pszExeName) {
  memset(&id, 0, sizeof(id));
  if (pSlot) {
    CopyText(id.m_szAppName, sizeof(id.m_szAppName), pSlot->m_szAppName);
    CopyText(id.m_szBuildID, sizeof(id.m_szBuildID), pSlot->m_szBuildID);
    CopyText(id.m_szBuildTime, sizeof(id.m_szBuildTime), pSlot->m_szBuildTime);
    id.m_bFullMemory = pSlot->m_bFullMemory;
  }
  if (!id.m_szAppName[0]) CopyText(id.m_szAppName, sizeof(id.m_szAppName), pszExeName);
  CopyText(id.m_szComment, sizeof(id.m_szComment), g_szComment);
  id.m_ulAccountID = g_ulAccountID ? g_ulAccountID : g_settings.m_ulAccountID;
  id.m_unAppID = g_settings.m_unAppID;
  id.m_unBuildID = g_settings.m_unBuildID;
}

// Writes one dump into dirFd and reports the outcome on stderr.
// Async-signal-safe.
void WriteDumpInto(int dirFd, const char* pszDir, const DumpIdentity& id, pid_t tid,
                   const ucontext_t* pContext, const siginfo_t* pSignal) {
  char szName[256];
  int fd = CreateDumpFile(dirFd, id.m_szAppName, szName, sizeof(szName));
  if (fd < 0) {
    Line()
        .Add("crashhandler: could not create a minidump in '")
        .Add(pszDir)
        .Add("': ")
        .Add(ErrorText(-fd))
        .Add(" (errno ")
        .AddDec(static_cast<uint64_t>(-fd))
        .Add(")")
        .Print();
    return;
  }
  DumpRequest req{fd, tid, pContext, pSignal, &id};
  req.m_pfnExtraStream = g_hostHooks.m_pfnExtraStream;
  const char* pszWhat = "";
  int err = WriteMinidump(req, &pszWhat);
  if (close(fd) != 0 && !err && errno != EINTR) {
    err = errno;
    pszWhat = "closing the dump file";
  }
  if (err) {
    unlinkat(dirFd, szName, 0);
    Line()
        .Add("crashhandler: failed to write minidump ")
        .Add(pszDir)
        .Add("/")
        .Add(szName)
        .Add(" while ")
        .Add(pszWhat)
        .Add(": ")
        .Add(ErrorText(err))
        .Add(" (errno ")
        .AddDec(static_cast<uint64_t>(err))
        .Add("); no dump kept")
        .Print();
    return;
  }
  Line().Add("crashhandler: wrote minidump ").Add(pszDir).Add("/").Add(szName).Print();
  Line path;
  path.Add(pszDir).Add("/").Add(szName);
  CopyText(g_szLastDump, sizeof(g_szLastDump), path.m_sz);
  PruneDumpDir(dirFd, szName);
}

void SleepMs(int ms) {
  timespec ts{0, ms * 1000L * 1000L};
  nanosleep(&ts, nullptr);
}

// Requested dumps: waits until no other dump is being written. Not for the
// crash path.
void AcquireWriterForRequest(pid_t tid) {
  pid_t expected = 0;
  while (!g_writerTid.compare_exchange_strong(expected, tid)) {
    expected = 0;
    SleepMs(5);
  }
}

// The crash path: true when this thread became the writer (and must release
// it); false when it holds it already (it crashed inside its own requested
// dump) or the other writer did not finish in time. Async-signal-safe.
bool AcquireWriterForCrash(pid_t tid) {
  for (int waited = 0;; waited += 5) {
    pid_t expected = 0;
    if (g_writerTid.compare_exchange_strong(expected, tid)) return true;
    if (expected == tid) return false;
    if (waited >= kCrashWaitForRequestMs) {
      Line()
          .Add("crashhandler: a requested dump is still being written after ")
          .AddDec(kCrashWaitForRequestMs / 1000)
          .Add(" s; writing the crash dump beside it")
          .Print();
      return false;
    }
    SleepMs(5);
  }
}

void CrashSignalHandler(int sig, siginfo_t* pInfo, void* pvContext) {
  int savedErrno = errno;
  pid_t tid = CurrentTid();
  pid_t expected = 0;
  bool bReRaise = pInfo->si_code <= 0 || sig == SIGABRT;  // sent, not a fault
  if (!g_crashingTid.compare_exchange_strong(expected, tid)) {
    if (expected == tid) {
      // We crashed while writing the dump: let the old dispositions have it.
      RestorePreviousActions();
      errno = savedErrno;
      return;
    }
    // Another thread is writing a dump; once it is done the old dispositions
    // are back, and this fault happens again there.
    while (g_crashingTid.load() != 0) {
      timespec ts{0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  } else {
    // The host's buffers and readable report come before the dump.
    if (g_hostHooks.m_pfnCrashReport) g_hostHooks.m_pfnCrashReport(sig, pInfo, pvContext);
    Line()
        .Add("crashhandler: caught ")
        .Add(SignalName(sig))
        .Add(" (signal ")
        .AddDec(static_cast<uint64_t>(sig))
        .Add(") in thread ")
        .AddDec(static_cast<uint64_t>(tid))
        .Add("; writing a minidump")
        .Print();
    if (!ReservedDumpBytes()) {
      Line().Add("crashhandler: no memory was set aside for dumps; none written").Print();
    } else if (g_crashDirFd < 0) {
      Line().Add("crashhandler: no minidump written: ").Add(g_szCrashDirError).Print();
    } else {
      const HandleSlot* pBest = CrashHandleFor(tid);
      bool bWriter = AcquireWriterForCrash(tid);
      FillIdentity(g_crashIdentity, pBest, g_szExeName);
      WriteDumpInto(g_crashDirFd, g_szCrashDir, g_crashIdentity, tid,
                    static_cast<const ucontext_t*>(pvContext), pInfo);
      if (bWriter) g_writerTid.store(0);
    }
    RestorePreviousActions();
    g_crashingTid.store(0);
  }
  if (bReRaise) syscall(SYS_tgkill, getpid(), tid, sig);  // delivered once we return
  errno = savedErrno;
}

// ===========================================================================
// The interfaces
// ===========================================================================

class CCrashHandler final : public ICrashHandler003 {
 public:
  constexpr CCrashHandler() = default;

  uint64_t AcquireHandle() override {
    CNoCancel noCancel;
    pthread_mutex_lock(&g_mutex);
    if (!ReserveDumpMemory() && !g_bReserveWarned) {
      g_bReserveWarned = true;
      Line().Add("crashhandler: cannot set aside memory for dumps; crashes will not be dumped").Print();
    }
    HandleSlot* pSlot = nullptr;
    for (HandleSlot& s : g_handles) {
      if (!s.m_hHandle) {
        pSlot = &s;
        break;
      }
    }
    if (!pSlot) {
      pthread_mutex_unlock(&g_mutex);
      Line().Add("crashhandler: too many handles held (").AddDec(kMaxHandles).Add("); none given").Print();
      return 0;
    }
    memset(pSlot, 0, sizeof(*pSlot));
    pSlot->m_tidOwner = CurrentTid();
    uint64_t h = g_nextHandle++;
    if (++g_nHeld == 1 && !g_bUnloading) Arm();
    pSlot->m_hHandle = h;
    HoldThreadAltStack();
    pthread_mutex_unlock(&g_mutex);
    return h;
  }

  void SetReportInfo(uint64_t hHandle, const char* pszAppName, const char* pszBuildID,
                     const char* pszBuildTime, bool bFullMemory, int, int) override {
    CNoCancel noCancel;
    pthread_mutex_lock(&g_mutex);
    HandleSlot* pSlot = FindHandle(hHandle);
    if (pSlot) {
      CopyText(pSlot->m_szAppName, sizeof(pSlot->m_szAppName), pszAppName);
      CopyText(pSlot->m_szBuildID, sizeof(pSlot->m_szBuildID), pszBuildID);
      CopyText(pSlot->m_szBuildTime, sizeof(pSlot->m_szBuildTime), pszBuildTime);
      pSlot->m_bFullMemory = bFullMemory;
    }
    pthread_mutex_unlock(&g_mutex);
    if (!pSlot) {
      Line().Add("crashhandler: SetReportInfo with unknown handle ").AddDec(hHandle).Add(" ignored").Print();
    }
  }

  void ReleaseHandle(uint64_t hHandle) override {
    CNoCancel noCancel;
    if (hHandle == 0) return;
    pthread_mutex_lock(&g_mutex);
    HandleSlot* pSlot = FindHandle(hHandle);
    if (pSlot) {
      if (pSlot->m_tidOwner == CurrentTid()) DropThreadAltStack();
      pSlot->m_hHandle = 0;
      if (--g_nHeld == 0) Disarm();
    }
    pthread_mutex_unlock(&g_mutex);
    if (!pSlot) {
      Line().Add("crashhandler: ReleaseHandle with unknown handle ").AddDec(hHandle).Add(" ignored").Print();
    }
  }

  __attribute__((noinline)) void WriteDump(uint64_t hHandle, int, int) override {
    CNoCancel noCancel;
    ucontext_t uc;
    getcontext(&uc);  // the state shown for this thread: here, inside WriteDump
    pthread_mutex_lock(&g_mutex);
    if (!ReserveDumpMemory()) {
      pthread_mutex_unlock(&g_mutex);
      Line().Add("crashhandler: cannot set aside memory for the dump; none written").Print();
      return;
    }
    const HandleSlot* pSlot = FindHandle(hHandle);
    if (!pSlot) {
      Line()
          .Add("crashhandler: WriteDump with unknown handle ")
          .AddDec(hHandle)
          .Add("; writing the dump without report info")
          .Print();
    }
    char szExe[128];
    ExecutableName(szExe, sizeof(szExe));
    DumpIdentity id;
    FillIdentity(id, pSlot, szExe);
    char szDir[4096], szError[1024];
    int dirFd = OpenDumpDir(szDir, sizeof(szDir), szError, sizeof(szError));
    if (dirFd < 0) {
      Line().Add("crashhandler: no minidump written: ").Add(szError).Print();
    } else {
      pid_t tid = CurrentTid();
      AcquireWriterForRequest(tid);
      WriteDumpInto(dirFd, szDir, id, tid, &uc, nullptr);
      g_writerTid.store(0);
      close(dirFd);
    }
    pthread_mutex_unlock(&g_mutex);
  }

  void SetComment(const char* pszComment) override {
    CNoCancel noCancel;
    pthread_mutex_lock(&g_mutex);
    CopyText(g_szComment, sizeof(g_szComment), pszComment);
    pthread_mutex_unlock(&g_mutex);
  }

  void SetAccountId(uint64_t ulAccountID) override {
    CNoCancel noCancel;
    pthread_mutex_lock(&g_mutex);
    g_ulAccountID = ulAccountID;
    pthread_mutex_unlock(&g_mutex);
  }

  void Reserved6() override {}
  void Reserved7() override {}

  CrashHandlerSettings* GetSettings() override { return &g_settings; }

  // ---- crashhandler003 ----

  void SetHostHooks(const CrashHandlerHostHooks* pHooks) override {
    CNoCancel noCancel;
    pthread_mutex_lock(&g_mutex);
    CrashHandlerHostHooks hooks = {sizeof(CrashHandlerHostHooks), nullptr, nullptr};
    if (pHooks) {
      size_t cb = pHooks->m_cbSize < sizeof(hooks) ? pHooks->m_cbSize : sizeof(hooks);
      memcpy(&hooks, pHooks, cb);
      hooks.m_cbSize = sizeof(hooks);
    }
    g_hostHooks = hooks;
    pthread_mutex_unlock(&g_mutex);
  }

  bool TakeOverSignals() override {
    CNoCancel noCancel;
    pthread_mutex_lock(&g_mutex);
    bool bMemory = ReserveDumpMemory();
    if (!g_bHostOwnsSignals) {
      if (g_nHeld > 0) RestorePreviousActions();  // ours go; the host's come after
      if (g_crashDirFd >= 0) close(g_crashDirFd);
      g_crashDirFd =
          OpenDumpDir(g_szCrashDir, sizeof(g_szCrashDir), g_szCrashDirError, sizeof(g_szCrashDirError));
      ExecutableName(g_szExeName, sizeof(g_szExeName));
      g_bHostOwnsSignals = true;
    }
    bool bOk = bMemory && g_crashDirFd >= 0;
    pthread_mutex_unlock(&g_mutex);
    return bOk;
  }

  int WriteCrashDump(int nSignal, const siginfo_t* pInfo, const void* pvContext, char* pszPath,
                     size_t cbPath) override {
    if (pszPath && cbPath) pszPath[0] = 0;
    if (!g_bHostOwnsSignals || !pvContext) return EINVAL;
    if (!ReservedDumpBytes()) {
      Line().Add("crashhandler: no memory was set aside for dumps; none written").Print();
      return ENOMEM;
    }
    if (g_crashDirFd < 0) {
      Line().Add("crashhandler: no minidump written: ").Add(g_szCrashDirError).Print();
      return ENOENT;
    }
    (void)nSignal;  // the siginfo carries it
    pid_t tid = CurrentTid();
    const HandleSlot* pBest = CrashHandleFor(tid);
    g_szLastDump[0] = 0;
    FillIdentity(g_crashIdentity, pBest, g_szExeName);
    WriteDumpInto(g_crashDirFd, g_szCrashDir, g_crashIdentity, tid, static_cast<const ucontext_t*>(pvContext),
                  pInfo);
    if (!g_szLastDump[0]) return EIO;
    if (pszPath && cbPath) CopyText(pszPath, cbPath, g_szLastDump);
    return 0;
  }

  void SetDumpRetention(uint32_t nMaxFiles, uint64_t cbMaxBytes) override {
    SetRetentionLimits(nMaxFiles, cbMaxBytes);
  }
};

CCrashHandler g_crashHandler;

// The module's memory lies outside the heap: the mapped dump arena and the
// alternate signal stacks. Both are claimed as untracked bytes under one
// node; the static tables are part of the module's image.
class CGlobalsValidator final : public IGlobalsValidator {
 public:
  constexpr CGlobalsValidator() = default;
  void Validate(CValidator& validator) override {
    validator.Push("CCrashHandler", &g_crashHandler, "crashhandler.so");
    uint64_t cub = ReservedDumpBytes() + g_cubAltStacks.load(std::memory_order_relaxed);
    if (cub) validator.ClaimUntrackedMemory(static_cast<unsigned long>(cub));
    validator.Pop();
  }
};

CGlobalsValidator g_globalsValidator;

// Unloading the module while armed would leave handlers pointing at
// unmapped code: put the old dispositions back first.
__attribute__((destructor)) void DisarmAtUnload() {
  CNoCancel noCancel;
  pthread_mutex_lock(&g_mutex);
  if (g_nHeld > 0) Disarm();
  g_bUnloading = true;  // handles still held are released later without re-arming
  pthread_mutex_unlock(&g_mutex);
}

}  // namespace
}  // namespace crashhandler

extern "C" CRASHHANDLER_EXPORT void* CreateInterface(const char* pszVersion, int* pReturnCode) {
  void* pInterface = nullptr;
  if (pszVersion && strcmp(pszVersion, CRASHHANDLER_INTERFACE_VERSION) == 0) {
    pInterface = static_cast<ICrashHandler*>(&crashhandler::g_crashHandler);
  } else if (pszVersion && strcmp(pszVersion, CRASHHANDLER_INTERFACE_VERSION_3) == 0) {
    pInterface = static_cast<ICrashHandler003*>(&crashhandler::g_crashHandler);
  } else if (pszVersion && strcmp(pszVersion, GLOBALS_VALIDATOR_INTERFACE_VERSION) == 0) {
    pInterface = static_cast<IGlobalsValidator*>(&crashhandler::g_globalsValidator);
  }
  if (pReturnCode) *pReturnCode = pInterface ? 0 : 1;
  return pInterface;
}
