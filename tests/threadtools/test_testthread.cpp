// The lock-step test-thread harness: strict alternation of frames, the flags
// seen from other threads, termination, the identity assertions, and the
// exit handler joining a parked test thread.
#include "plinth/testthread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plinth/dbg.h"
#include "plinth/threadtools.h"
#include "support/spew_capture.h"

namespace {

// Assertion texts reported while a capture is installed.
using plinth_test::SpewCapture;

// A test function in three segments separated by two yields. m_nStep is a
// plain int on purpose: the harness's hand-over must order its accesses.
struct ThreeSegments {
  int m_nStep = 0;
  std::atomic<bool> m_bDone{false};
  std::atomic<ThreadId_t> m_tid{0};
};
int RunThreeSegments(void* pv) {
  ThreeSegments* p = static_cast<ThreeSegments*>(pv);
  p->m_tid = ThreadGetCurrentId();
  p->m_nStep = 1;
  TestThread_Yield();
  p->m_nStep = 2;
  TestThread_Yield();
  p->m_nStep = 3;
  p->m_bDone = true;
  return 0;
}

// Calls Test_RunFrame until the step moves (frames that find the test thread
// not parked yet return without running anything). Returns the new step, or
// -1 if it never moves.
int FrameUntilStepMoves(ThreeSegments& t, int nFrom) {
  for (int i = 0; i < 2000000; ++i) {
    Test_RunFrame();
    if (t.m_nStep != nFrom) return t.m_nStep;
    if (i > 100) sched_yield();
  }
  return -1;
}

// The ending test thread clears the running flag just before it exits, and
// nothing public shows that flag, so wait for the thread itself to be gone
// before the next Test_RunTest.
void WaitForTestThreadGone(const ThreeSegments& t) {
  std::string path = "/proc/self/task/" + std::to_string(t.m_tid.load());
  while (access(path.c_str(), F_OK) == 0) usleep(200);
}

}  // namespace

TEST(TestHarness, TestYieldingTwiceRunsInThreeFrames) {
  ThreeSegments t;
  Test_RunTest(RunThreeSegments, &t);
  EXPECT_EQ(t.m_nStep, 0) << "nothing runs before the first frame";
  EXPECT_EQ(FrameUntilStepMoves(t, 0), 1);
  EXPECT_FALSE(Test_IsActive()) << "between frames";
  EXPECT_FALSE(Test_HasFinished()) << "while the test runs";
  EXPECT_EQ(FrameUntilStepMoves(t, 1), 2);
  EXPECT_EQ(FrameUntilStepMoves(t, 2), 3);
  EXPECT_TRUE(t.m_bDone);
  EXPECT_FALSE(Test_HasFinished()) << "the ending thread cleared the frame flag";
  // Nothing runs any more, and a new test may start without an assertion.
  WaitForTestThreadGone(t);
  for (int i = 0; i < 10; ++i) Test_RunFrame();
  SpewCapture capture;
  ThreeSegments t2;
  Test_RunTest(RunThreeSegments, &t2);
  EXPECT_EQ(FrameUntilStepMoves(t2, 0), 1);
  EXPECT_EQ(FrameUntilStepMoves(t2, 1), 2);
  EXPECT_EQ(FrameUntilStepMoves(t2, 2), 3);
  EXPECT_TRUE(capture.Asserts().empty());
}

// The hand-over must not lose a wake-up whichever thread gets there first:
// repeat the three-frame run many times with busy threads competing for the
// processors.
TEST(TestHarness, ThreeFrameRunRepeatedUnderLoad) {
  std::atomic<bool> bStop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 3; ++i)
    load.emplace_back([&] {
      volatile unsigned n = 0;
      while (!bStop.load(std::memory_order_relaxed)) ++n;
    });
  bool bOk = true;
  for (int run = 0; run < 300 && bOk; ++run) {
    ThreeSegments t;
    Test_RunTest(RunThreeSegments, &t);
    bOk = FrameUntilStepMoves(t, 0) == 1 && FrameUntilStepMoves(t, 1) == 2 && FrameUntilStepMoves(t, 2) == 3;
    EXPECT_TRUE(bOk) << "run " << run;
    if (bOk) WaitForTestThreadGone(t);
  }
  bStop = true;
  for (std::thread& th : load) th.join();
}

namespace {
struct ActiveProbe {
  std::atomic<int> m_nPhase{0};  // 1: a frame is running; 2: the probe has looked
  std::atomic<bool> m_bSeenActive{false};
};
int RunProbeFrame(void* pv) {
  ActiveProbe* p = static_cast<ActiveProbe*>(pv);
  p->m_nPhase = 1;
  while (p->m_nPhase.load() != 2) sched_yield();
  return 0;
}
}  // namespace

TEST(TestHarness, IsActiveSeenFromThirdThreadDuringFrame) {
  ActiveProbe probe;
  std::thread observer([&] {
    while (probe.m_nPhase.load() != 1) sched_yield();
    probe.m_bSeenActive = Test_IsActive();
    probe.m_nPhase = 2;
  });
  Test_RunTest(RunProbeFrame, &probe);
  while (probe.m_nPhase.load() != 2) {
    Test_RunFrame();
    sched_yield();
  }
  observer.join();
  EXPECT_TRUE(probe.m_bSeenActive);
  EXPECT_FALSE(Test_IsActive());
}

namespace {
std::atomic<int> g_nLoopFrames{0};
int RunForever(void*) {
  for (;;) {
    g_nLoopFrames.fetch_add(1);
    TestThread_Yield();
  }
}
}  // namespace

TEST(TestHarness, TerminateThreadEndsTestBetweenFrames) {
  SpewCapture capture;
  Test_TerminateThread();  // idle: nothing happens
  g_nLoopFrames = 0;
  Test_RunTest(RunForever, nullptr);
  while (g_nLoopFrames.load() < 2) Test_RunFrame();
  Test_TerminateThread();
  const int nFrames = g_nLoopFrames.load();
  for (int i = 0; i < 100; ++i) Test_RunFrame();
  EXPECT_EQ(g_nLoopFrames.load(), nFrames) << "no frame runs after the termination";
  Test_TerminateThread();  // idle again

  // The harness is reusable.
  ThreeSegments t;
  Test_RunTest(RunThreeSegments, &t);
  EXPECT_EQ(FrameUntilStepMoves(t, 0), 1);
  Test_TerminateThread();

  // Terminated at once, often before its thread has run at all: that thread
  // ends quietly, it is not a caller on the wrong thread.
  for (int i = 0; i < 50; ++i) {
    Test_RunTest(RunForever, nullptr);
    Test_TerminateThread();
  }
  EXPECT_TRUE(capture.Asserts().empty());
}

namespace {
std::atomic<int> g_nWhichRan{0};
int RunMarkA(void*) {
  g_nWhichRan = 1;
  return 0;
}
int RunMarkB(void*) {
  g_nWhichRan = 2;
  return 0;
}
}  // namespace

TEST(TestHarness, SecondRunTestReportsAndReplacesFunction) {
  SpewCapture capture;
  g_nWhichRan = 0;
  Test_RunTest(RunMarkA, nullptr);
  Test_RunTest(RunMarkB, nullptr);  // before the first frame
  std::vector<std::string> asserts = capture.Asserts();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_NE(asserts[0].find("Assertion Failed: !m_bTestThreadRunning"), std::string::npos) << asserts[0];
  while (g_nWhichRan.load() == 0) Test_RunFrame();
  EXPECT_EQ(g_nWhichRan.load(), 2);
}

TEST(TestHarness, WrongThreadCallsReportTheirAssertion) {
  SpewCapture capture;
  // Test_RunFrame and Test_TerminateThread from another thread while a test
  // is parked.
  g_nLoopFrames = 0;
  Test_RunTest(RunForever, nullptr);
  while (g_nLoopFrames.load() < 1) Test_RunFrame();
  std::thread other([] { Test_RunFrame(); });
  other.join();
  std::vector<std::string> asserts = capture.Asserts();
  ASSERT_GE(asserts.size(), 1u);
  EXPECT_NE(asserts[0].find("Assertion Failed: pthread_self() == m_ulMainThreadID"), std::string::npos)
      << asserts[0];
  Test_TerminateThread();
}

TEST(TestHarnessChild, YieldFromMainThreadReportsAssertion) {
  // The call goes on after the report and parks the caller for good, so it
  // runs in a child that is killed once the report is out.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);  // the child never gets to flush
    TestThread_Yield();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  for (int nWaits = 0; out.find("m_ulTestThreadID") == std::string::npos && nWaits < 300; ++nWaits) {
    pollfd pfd = {fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    if ((n = read(fds[0], buf, sizeof(buf))) <= 0) break;
    out.append(buf, size_t(n));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  EXPECT_NE(out.find("Assertion Failed: pthread_self() == m_ulTestThreadID"), std::string::npos) << out;
}

namespace {
int g_unwindPipe = -1;
struct WriteOnUnwind {
  ~WriteOnUnwind() {
    if (write(g_unwindPipe, "u", 1) < 0) {
    }
  }
};
std::atomic<bool> g_bParkedAtExitRunning{false};
int RunParkedAtExit(void*) {
  WriteOnUnwind guard;
  g_bParkedAtExitRunning = true;
  for (;;) TestThread_Yield();
}
}  // namespace

TEST(TestHarnessChild, ExitHandlerJoinsParkedTestThread) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    g_unwindPipe = fds[1];
    Test_RunTest(RunParkedAtExit, nullptr);
    // Run frames until the test function has started (on a loaded machine
    // the thread may take a while to park the first time), then one more so
    // it parks again inside the test function.
    for (int i = 0; i < 100000 && !g_bParkedAtExitRunning.load(); ++i) {
      Test_RunFrame();
      usleep(100);
    }
    Test_RunFrame();
    exit(0);  // exit handlers run: the parked thread must be ended and joined
  }
  close(fds[1]);
  // Wait for the child, without hanging the suite if the exit handler does.
  int status = 0;
  bool bEnded = false;
  for (int i = 0; i < 600 && !bEnded; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      bEnded = true;
    else
      usleep(50000);
  }
  if (!bEnded) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  char c = 0;
  ssize_t nRead = read(fds[0], &c, 1);
  close(fds[0]);
  ASSERT_TRUE(bEnded) << "exit hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(nRead, 1) << "the test function's frames were unwound as the thread ended";
}
