// helper.cpp - the helper process and the writer's entry points (see
// dumpwriter.h).
//
// WriteMinidump starts a helper with clone (no shared memory: it works on a
// frozen copy of the caller's address space) which may ptrace the caller's
// other threads; the caller lets it trace, waits for its result on a pipe
// and reaps it. Without a helper the caller captures its own thread only,
// in process.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "dumpwriter.h"
#include "sigsafe.h"
#include "streams.h"

namespace crashhandler {
namespace {

std::atomic<bool> g_bInProcessBusy{false};

pid_t SysGetpid() { return static_cast<pid_t>(syscall(SYS_getpid)); }

// Each helper gets its arguments and its stack to itself: clone stores the
// entry function and argument at the top of the child stack in the caller's
// memory before the system call, so two writers starting helpers on one
// stack at once could start the first helper with the second's arguments.
std::atomic<bool> g_stackBusy[kHelperStacks];
// Helpers running now; the last one to end withdraws the tracing permission
// (there is one per process), so an earlier writer does not take it from a
// later one's helper.
std::atomic<int> g_nHelpers{0};

struct HelperArgs {
  const DumpRequest* m_pReq;
  pid_t m_pid;         // the caller, the helper's parent
  int m_goFd;          // read end: the parent has allowed tracing
  int m_goWriteFd;     // the parent's end of that pipe, closed in the helper
  int m_resultFd;      // write end: result code and step
  int m_resultReadFd;  // the parent's end, closed in the helper
};

struct HelperResult {
  int32_t m_err;
  int32_t m_what;  // index into kStepTexts
};

// Gathers everything and writes the file. Returns 0 or an errno value.
int Produce(Gather& g, const char** ppszWhat) {
  CaptureProcess(g);
  int err = WriteDumpFile(g, ppszWhat);
  ReleaseCapture(*g.m_pArena);
  return err;
}

// Closes every descriptor but the three the helper works with, so that a
// helper holds no copy of another writer's pipes (whose parent would then
// not see its own helper end) nor of the host's files. Best effort: kernels
// without close_range keep them.
void CloseAllBut(int a, int b, int c) {
  int keep[3] = {a, b, c};
  for (int i = 1; i < 3; ++i) {  // sort the three
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  }
  unsigned first = 0;
  for (int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < first) continue;
    if (static_cast<unsigned>(fd) > first) syscall(SYS_close_range, first, static_cast<unsigned>(fd) - 1, 0);
    first = static_cast<unsigned>(fd) + 1;
  }
  syscall(SYS_close_range, first, ~0u, 0);
}

int HelperMain(void* pv) {
  HelperArgs& h = *static_cast<HelperArgs*>(pv);
  // A fault in here must end the helper, not run the parent's crash handler.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
  for (int s : kSignals) sigaction(s, &dfl, nullptr);
  // The helper never outlives its parent: it dies with the thread that
  // started it, and gives up when the parent was gone before that took
  // effect, or does not say go within a bounded time (its pipe then reads
  // end of file, since the helper keeps no copy of the write end).
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (static_cast<pid_t>(syscall(SYS_getppid)) != h.m_pid) syscall(SYS_exit_group, 1);
  close(h.m_goWriteFd);
  close(h.m_resultReadFd);
  CloseAllBut(h.m_goFd, h.m_resultFd, h.m_pReq->m_fd);
  char go = 0;
  if (PollNoInt(h.m_goFd, POLLIN, kHelperGoWaitMs) <= 0 || ReadNoInt(h.m_goFd, &go, 1) != 1 || go != 'g') {
    syscall(SYS_exit_group, 1);
  }
  Gather g{g_pArena.load(std::memory_order_acquire), h.m_pReq, h.m_pid, true, 0, 0};
  const char* pszWhat = nullptr;
  int err = Produce(g, &pszWhat);
  HelperResult res{err, err ? StepIndex(pszWhat) : kStepNone};
  WriteFull(h.m_resultFd, &res, sizeof(res));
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
  if (!g_pArena.compare_exchange_strong(pExpected, pArena)) munmap(p, sizeof(Arena));
  return true;
}

size_t ReservedDumpBytes() { return g_pArena.load() ? sizeof(Arena) : 0; }

int WriteMinidump(const DumpRequest& req, const char** ppszWhat) {
  *ppszWhat = "";
  Arena* pArena = g_pArena.load(std::memory_order_acquire);
  if (!pArena) {
    *ppszWhat = "setting aside memory for the dump";
    return ENOMEM;
  }
  pid_t pid = SysGetpid();
  int goPipe[2], resPipe[2];
  if (pipe2(goPipe, O_CLOEXEC) != 0) goPipe[0] = goPipe[1] = -1;
  if (goPipe[0] >= 0 && pipe2(resPipe, O_CLOEXEC) != 0) {
    close(goPipe[0]);
    close(goPipe[1]);
    goPipe[0] = goPipe[1] = -1;
  }
  pid_t child = -1;
  HelperArgs args{
      &req, pid, goPipe[0], goPipe[1], goPipe[0] >= 0 ? resPipe[1] : -1, goPipe[0] >= 0 ? resPipe[0] : -1};
  int nStack = -1;
  for (int i = 0; i < kHelperStacks && nStack < 0 && goPipe[0] >= 0; ++i) {
    bool bExpected = false;
    if (g_stackBusy[i].compare_exchange_strong(bExpected, true)) nStack = i;
  }
  if (nStack >= 0) {
    // No exit signal: a host SIGCHLD handler that reaps children with
    // waitpid(-1) does not see the helper, and we reap it with __WALL.
    child = clone(HelperMain, pArena->m_helperStacks[nStack] + kHelperStackBytes, CLONE_UNTRACED, &args);
    if (child <= 0) g_stackBusy[nStack].store(false);
  }
  if (child > 0) {
    close(goPipe[0]);
    close(resPipe[1]);
    g_nHelpers.fetch_add(1);
    prctl(PR_SET_PTRACER, child, 0, 0, 0);  // Yama: let the helper trace us
    char go = 'g';
    WriteFull(goPipe[1], &go, 1);
    close(goPipe[1]);
    HelperResult res{EIO, kStepOther};
    size_t got = 0;
    int waitedMs = 0;
    while (got < sizeof(res)) {
      int pr = PollNoInt(resPipe[0], POLLIN, 1000);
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
    WaitNoInt(child, &status, __WALL);
    g_stackBusy[nStack].store(false);
    if (g_nHelpers.fetch_sub(1) == 1) prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    if (got < sizeof(res)) {
      *ppszWhat = "running the dump helper (it died)";
      return EIO;
    }
    if (res.m_err) {
      int idx = res.m_what >= kStepNone && res.m_what < kStepCount ? res.m_what : kStepOther;
      *ppszWhat = kStepTexts[idx];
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
