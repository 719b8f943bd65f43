// CThread: start handshake, Init failing or throwing, results, Stop, Join,
// names, the current-thread slot, restart, and the destructor's checks.
#include <plinth/threadtools.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/sanitizers.h"
#include "sync_testutil.h"

using namespace QuarlThreadTools;
using synctest::AssertCapture;

namespace {

// A thread whose pieces are supplied by the test.
class CTestThread : public CThread {
 public:
  std::function<bool()> fnInit = [] { return true; };
  std::function<int(CTestThread&)> fnRun = [](CTestThread&) { return 0; };
  std::atomic<int> nRuns{0}, nExits{0};
  std::atomic<CThread*> pSeenCurrent{nullptr};
  std::atomic<size_t> cbStack{0};

  ~CTestThread() override {
    // Join here, while the derived part still exists, as hosts should.
    Join();
  }
  bool Init() override { return fnInit(); }
  int Run() override {
    ++nRuns;
    pSeenCurrent = GetCurrentCThread();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t cb = 0;
      pthread_attr_getstacksize(&attr, &cb);
      cbStack = cb;
      pthread_attr_destroy(&attr);
    }
    return fnRun(*this);
  }
  void OnExit() override { ++nExits; }
  uint32 KernelId() const { return m_kernelThreadId; }
};

// Waits (bounded) until pfn answers true.
template <class TPred>
bool Eventually(TPred pfn) {
  for (int i = 0; i < 2000; ++i) {
    if (pfn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pfn();
}

}  // namespace

TEST(CThread, RunsBodyAndJoinsWithItsResult) {
  CTestThread th;
  EXPECT_TRUE(th.Join());  // never started
  EXPECT_FALSE(th.BHasValidThreadID());
  th.fnRun = [](CTestThread&) { return 7; };
  ASSERT_TRUE(th.Start());
  EXPECT_TRUE(th.BHasValidThreadID());
  EXPECT_TRUE(th.Join());
  EXPECT_EQ(th.GetResult(), 7);
  EXPECT_FALSE(th.BHasValidThreadID());
  EXPECT_EQ(th.nRuns.load(), 1);
  EXPECT_EQ(th.nExits.load(), 1);
  EXPECT_EQ(th.pSeenCurrent.load(), &th);
  EXPECT_EQ(CThread::GetCurrentCThread(), nullptr);  // the main thread

  // Started again after the join.
  th.fnRun = [](CTestThread&) { return 8; };
  ASSERT_TRUE(th.Start());
  EXPECT_TRUE(th.Join());
  EXPECT_EQ(th.GetResult(), 8);
  EXPECT_EQ(th.nRuns.load(), 2);

  // And after a thread that ended without being joined (collected first).
  ASSERT_TRUE(th.Start());
  EXPECT_TRUE(Eventually([&] { return !th.IsAlive(); }));
  EXPECT_TRUE(th.BHasValidThreadID());
  ASSERT_TRUE(th.Start());
  EXPECT_TRUE(th.Join());
  EXPECT_EQ(th.nRuns.load(), 4);
}

TEST(CThread, StackIsAtLeastOneMebibyteOrAsAsked) {
  for (uint64 cbAsked : {uint64(0), uint64(4) << 20}) {
    CTestThread th;
    ASSERT_TRUE(th.Start(cbAsked));
    ASSERT_TRUE(th.Join());
    EXPECT_GE(th.cbStack.load(), cbAsked > (1u << 20) ? cbAsked : uint64(1) << 20) << "asked " << cbAsked;
  }
}

TEST(CThread, FailedInitAbortsTheStart) {
  AssertCapture capture;
  for (bool bThrow : {false, true}) {
    CTestThread th;
    th.fnInit = [bThrow]() -> bool {
      if (bThrow) throw 42;
      return false;
    };
    EXPECT_FALSE(th.Start()) << "throw " << bThrow;
    EXPECT_FALSE(th.BHasValidThreadID());
    EXPECT_EQ(th.nRuns.load(), 0);
    EXPECT_EQ(th.nExits.load(), 0);
    // Back to not started: a good Init starts it now.
    th.fnInit = [] { return true; };
    EXPECT_TRUE(th.Start());
    EXPECT_TRUE(th.Join());
    EXPECT_EQ(th.nRuns.load(), 1);
  }
  int nInitFailed = 0;
  for (const plinth_test::SpewCapture::Entry& entry : capture.Entries())
    if (entry.kind != SPEWKIND_ASSERT && entry.text == "Thread failed to initialize\n") ++nInitFailed;
  EXPECT_EQ(nInitFailed, 2);
}

TEST(CThread, InitRunsOnTheNewThreadBeforeStartReturns) {
  CTestThread th;
  std::atomic<uint32> initTid{0};
  std::atomic<bool> bInitDone{false};
  th.fnInit = [&] {
    initTid = ThreadGetCurrentId();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    bInitDone = true;
    return true;
  };
  ASSERT_TRUE(th.Start());
  EXPECT_TRUE(bInitDone);
  EXPECT_EQ(initTid.load(), th.KernelId());
  EXPECT_NE(initTid.load(), ThreadGetCurrentId());
  EXPECT_TRUE(th.Join());
}

TEST(CThread, JoinWithALimit) {
  CThreadEvent release(true);
  CTestThread th;
  th.fnRun = [&](CTestThread&) {
    release.Wait();
    return 1;
  };
  ASSERT_TRUE(th.Start());
  EXPECT_TRUE(th.IsAlive());
  EXPECT_FALSE(th.Join(0));
  EXPECT_FALSE(th.Join(60));
  EXPECT_TRUE(th.BHasValidThreadID());
  release.Set();
  // A thread that has ended is seen as ended before it is joined.
  EXPECT_TRUE(Eventually([&] { return !th.IsThreadRunning(); }));
  EXPECT_TRUE(th.Join(20000));
  EXPECT_EQ(th.GetResult(), 1);
  EXPECT_FALSE(th.BHasValidThreadID());
}

TEST(CThread, StopEndsOnlyItsOwnThread) {
  AssertCapture capture;
  CTestThread th;
  th.fnRun = [](CTestThread& self) -> int {
    self.Stop(3);
    return 99;  // not reached
  };
  ASSERT_TRUE(th.Start());
  EXPECT_TRUE(th.Join());
  EXPECT_EQ(th.GetResult(), 3);
  EXPECT_EQ(th.nExits.load(), 1);

  // From another thread: reported, and the thread runs on.
  CThreadEvent release(true);
  CTestThread other;
  other.fnRun = [&](CTestThread&) {
    release.Wait();
    return 5;
  };
  ASSERT_TRUE(other.Start());
  other.Stop(3);
  EXPECT_EQ(capture.CountAsserts("Only thread can stop self: Use a higher-level protocol"), 1);
  EXPECT_TRUE(other.IsAlive());
  release.Set();
  EXPECT_TRUE(other.Join());
  EXPECT_EQ(other.GetResult(), 5);
  EXPECT_EQ(other.nExits.load(), 1);
}

TEST(CThread, MisuseIsReported) {
  AssertCapture capture;
  CThreadEvent release(true);
  std::atomic<int> selfJoinFinite{-1}, selfJoinForever{-1};
  CTestThread th;
  th.fnRun = [&](CTestThread& self) {
    selfJoinFinite = self.Join(20) ? 1 : 0;
    release.Wait();
    return 0;
  };
  ASSERT_TRUE(th.Start());
  EXPECT_FALSE(th.Start());
  EXPECT_EQ(capture.CountAsserts("Tried to create a thread that has already been created!"), 1);
  release.Set();
  EXPECT_TRUE(th.Join());
  EXPECT_EQ(selfJoinFinite.load(), 0);

#if !defined(PLINTH_TEST_UNDER_TSAN)
  // (Not under ThreadSanitizer: its bookkeeping loses a thread that tried to
  // join itself, and it cannot be detached afterwards.)
  // A self-join without limit is refused by the platform at once. The
  // object then no longer knows its thread, so it is kept for the life of
  // the process rather than destroyed under the still-running thread.
  static CTestThread* s_pSelf = new CTestThread;
  CTestThread& self = *s_pSelf;
  static CThreadEvent s_go(true);
  static std::atomic<pthread_t> s_hSelf{0};
  self.fnRun = [&](CTestThread& me) {
    s_go.Wait();  // not before Start has looked at the id the join clears
    s_hSelf = pthread_self();
    selfJoinForever = me.Join() ? 1 : 0;
    return 0;
  };
  ASSERT_TRUE(self.Start());
  s_go.Set();
  EXPECT_TRUE(Eventually([&] { return selfJoinForever.load() != -1; }));
  // Nobody can join it now; let it go.
  pthread_detach(s_hSelf.load());
  EXPECT_EQ(selfJoinForever.load(), 0);
  EXPECT_EQ(capture.CountAsserts("Thread cannot be joined with self"), 2);
#else
  (void)selfJoinForever;
  EXPECT_EQ(capture.CountAsserts("Thread cannot be joined with self"), 1);
#endif
}

TEST(CThread, Names) {
  CTestThread th;
  const std::string unnamed = th.GetName();
  EXPECT_EQ(unnamed.rfind("Thread(", 0), 0u) << unnamed;
  EXPECT_LE(unnamed.size(), 30u);

  const char kForty[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  th.SetName(kForty);
  EXPECT_EQ(std::string(th.GetName()), std::string(kForty, 31));

  // The name becomes the kernel's name of the thread (first 15 characters).
  std::atomic<uint32> tid{0};
  CThreadEvent named(true), release(true);
  th.fnRun = [&](CTestThread&) {
    tid = ThreadGetCurrentId();
    named.Set();
    release.Wait();
    return 0;
  };
  ASSERT_TRUE(th.Start());
  ASSERT_TRUE(named.Wait(20000));
  std::ifstream comm("/proc/self/task/" + std::to_string(tid.load()) + "/comm");
  std::string kernelName;
  std::getline(comm, kernelName);
  EXPECT_EQ(kernelName, std::string(kForty, 15));
  release.Set();
  EXPECT_TRUE(th.Join());
}

TEST(CThread, TrivialMembers) {
  CTestThread th;
  EXPECT_EQ(th.GetPriority(), 0);
  EXPECT_TRUE(th.SetPriority(5));
  EXPECT_TRUE(th.Suspend());
  EXPECT_TRUE(th.Resume());
  EXPECT_FALSE(th.IsAlive());
}

TEST(CThread, TerminateForgetsTheThread) {
#if defined(PLINTH_TEST_UNDER_ASAN)
  // The cancellation unwinds the thread's stack in a way AddressSanitizer's
  // stack bookkeeping does not follow (it reports the unwound frames).
  GTEST_SKIP() << "thread cancellation is not supported under AddressSanitizer";
#endif
  CTestThread th;
  std::atomic<bool> bRunning{false};
  std::atomic<long> tid{0};
  th.fnRun = [&](CTestThread&) {
    tid = static_cast<long>(gettid());
    bRunning = true;
    for (;;) CThread::Sleep(10);  // a cancellation point
    return 0;
  };
  ASSERT_TRUE(th.Start());
  ASSERT_TRUE(Eventually([&] { return bRunning.load(); }));
  EXPECT_TRUE(th.Terminate());
  EXPECT_FALSE(th.BHasValidThreadID());
  EXPECT_TRUE(th.Join());
  // The cancelled thread goes on unwinding (releasing its crash-handler
  // handle, leaving the object's frames) after Terminate has forgotten it.
  // Wait until the kernel has reaped it, so neither the object's destruction
  // nor the process's exit handlers run beside that unwinding.
  std::string task = "/proc/self/task/" + std::to_string(tid.load());
  EXPECT_TRUE(Eventually([&] { return access(task.c_str(), F_OK) != 0; }));
}

TEST(CThread, VirtualSlotsKeepTheirOrder) {
  // Itanium ABI: a pointer to a virtual member holds 1 + its byte offset in
  // the table; slots 0 and 1 are the two destructors.
  auto slotOf = [](auto pmf) {
    uintptr_t word;
    memcpy(&word, &pmf, sizeof(word));
    return static_cast<int>((word - 1) / sizeof(void*));
  };
  EXPECT_EQ(slotOf(&CThread::Init), 2);
  EXPECT_EQ(slotOf(&CThread::Run), 3);
  EXPECT_EQ(slotOf(&CThread::OnExit), 4);
  EXPECT_EQ(slotOf(&CThread::IsThreadRunning), 5);
  EXPECT_EQ(slotOf(&CThread::GetThreadProc), 6);
}

#if !defined(PLINTH_TEST_UNDER_TSAN)
// The base destructor waits for a body that outlives the derived object; the
// thread's later virtual call then races with the destructor's write of the
// object's table pointer, which ThreadSanitizer reports (by design of this
// misuse), so the test does not run there.
namespace {
class CLingeringThread : public CThread {
 public:
  CLingeringThread(CThreadEvent* pRunning, CThreadEvent* pRelease)
      : m_pRunning(pRunning), m_pRelease(pRelease) {}
  int Run() override {
    CThreadEvent* pRelease = m_pRelease;  // the object is being destroyed meanwhile
    m_pRunning->Set();
    pRelease->Wait();
    return 0;
  }

 private:
  CThreadEvent* m_pRunning;
  CThreadEvent* m_pRelease;
};

CThreadEvent* g_pLingerRelease = nullptr;
void ReleaseOnIllegalTermination(SpewKind kind, const char* pszText) {
  if (kind == SPEWKIND_ASSERT && strstr(pszText, "Illegal termination of worker thread 'lingering'"))
    g_pLingerRelease->Set();
}
}  // namespace

TEST(CThread, DestroyingARunningThreadReportsThenJoins) {
  AssertCapture capture;
  CThreadEvent running(true), release(true);
  g_pLingerRelease = &release;
  AssertCapture::Hook() = ReleaseOnIllegalTermination;
  {
    CLingeringThread th(&running, &release);
    th.SetName("lingering");
    ASSERT_TRUE(th.Start());
    ASSERT_TRUE(running.Wait(60000));  // the body runs before its object goes
    // The destructor waits about a second, reports, and joins the body,
    // which the report releases.
  }
  AssertCapture::Hook() = nullptr;
  EXPECT_EQ(capture.CountAsserts("Illegal termination of worker thread 'lingering'"), 1);
  EXPECT_TRUE(release.Check());
}
#endif

namespace {
class CSelfDeletingThread : public CThread {
 public:
  int Run() override {
    delete this;  // the destructor must not try to join its own thread
    for (;;) pause();
  }
};
}  // namespace

TEST(CThread, DestroyedFromItsOwnThreadReportsAndDoesNotJoin) {
#if defined(PLINTH_TEST_UNDER_TSAN)
  // ThreadSanitizer refuses to start threads in the child of a process that
  // has run threads, unless told otherwise.
  const char* pszTsan = getenv("TSAN_OPTIONS");
  if (!pszTsan || !strstr(pszTsan, "die_after_fork=0")) GTEST_SKIP() << "needs TSAN_OPTIONS=die_after_fork=0";
#endif
  // In a child process: the thread is left running without its object.
  pid_t pid = fork();
  if (pid == 0) {
    AssertCapture capture;
    CThread* pThread = new CSelfDeletingThread;
    pThread->SetName("self-deleting");
    if (!pThread->Start()) _exit(2);
    for (int i = 0; i < 2000; ++i) {
      if (capture.CountAsserts("Deleting thread object from the thread, this is bad") == 1)
        _exit(capture.CountAsserts("Illegal termination of worker thread 'self-deleting'") == 1 ? 0 : 3);
      usleep(10000);
    }
    _exit(4);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
