// White-box checks of the thread tools through the swappable platform calls:
// the exact waits handed to the kernel and the thread-local slot's failure
// paths; and the formatted report the thread tools' failures go through.
#include "base/base_report.h"
#include "base/base_sys.h"

#include <gtest/gtest.h>
#include <plinth/dbg.h>
#include <plinth/threadtools.h>

#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/spew_capture.h"
#include "support/stream_capture.h"
#include "support/syscall_override.h"

using QuarlThreadTools::CThreadLocalBase;

namespace {

std::vector<struct timespec> g_requests;
int g_yields = 0;

int RecordingNanosleep(const struct timespec* req, struct timespec*) {
  g_requests.push_back(*req);
  return 0;
}
int CountingYield() {
  ++g_yields;
  return 0;
}

class SwappedWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    g_requests.clear();
    g_yields = 0;
  }
  plinth_test::SyscallOverride<decltype(PlinthSysTable::nanosleep)> m_sleep{&PlinthSysTable::nanosleep,
                                                                            RecordingNanosleep};
  plinth_test::SyscallOverride<decltype(PlinthSysTable::sched_yield)> m_yield{&PlinthSysTable::sched_yield,
                                                                              CountingYield};
};

TEST_F(SwappedWaits, MicroSleepSplitsSecondsAndNanoseconds) {
  struct Row {
    uint64 usec;
    time_t sec;
    long nsec;
  };
  const Row rows[] = {{2500000, 2, 500000000}, {999999, 0, 999999000}, {1000000, 1, 0}, {0, 0, 0}};
  for (const Row& row : rows) {
    g_requests.clear();
    EXPECT_EQ(ThreadMicroSleepPOSIX(row.usec), 0);
    ASSERT_EQ(g_requests.size(), 1u);
    EXPECT_EQ(g_requests[0].tv_sec, row.sec) << row.usec;
    EXPECT_EQ(g_requests[0].tv_nsec, row.nsec) << row.usec;
  }
}

TEST_F(SwappedWaits, SleepZeroYieldsOnceOthersSleepInMicroseconds) {
  ThreadSleep(0);
  EXPECT_EQ(g_yields, 1);
  EXPECT_TRUE(g_requests.empty());
  ThreadSleep(1500);
  EXPECT_EQ(g_yields, 1);
  ASSERT_EQ(g_requests.size(), 1u);
  EXPECT_EQ(g_requests[0].tv_sec, 1);
  EXPECT_EQ(g_requests[0].tv_nsec, 500000000);
}

int FailingKeyCreate(pthread_key_t*, void (*)(void*)) { return EAGAIN; }

// With an output function that lets the error pass, the slot is unusable:
// reads give null and each store prints the 16-byte notice on stderr.
TEST(ThreadLocalFailure, ErrorThenBadThreadLocalNotice) {
  plinth_test::SyscallOverride keyCreate(&PlinthSysTable::pthread_key_create, FailingKeyCreate);
  plinth_test::SpewCapture capture;
  std::string err;
  {
    CThreadLocalBase slot;
    keyCreate.Restore();
    plinth_test::StreamCapture errCapture(STDERR_FILENO);
    int value = 1;
    slot.Set(&value);
    slot.Set(&value);
    EXPECT_EQ(slot.Get(), nullptr);
    err = errCapture.Finish();
  }
  const std::vector<plinth_test::SpewCapture::Entry> spew = capture.Entries();
  EXPECT_EQ(err, "Bad thread localBad thread local");
  ASSERT_EQ(spew.size(), 1u);
  EXPECT_EQ(spew[0].kind, SPEWKIND_ERROR);
  EXPECT_EQ(spew[0].text, "Out of thread local storage!\n");
}

TEST(ThreadLocalFailureDeathTest, DefaultOutputEndsTheProcess) {
  EXPECT_EXIT(
      {
        plinth_test::SyscallOverride keyCreate(&PlinthSysTable::pthread_key_create, FailingKeyCreate);
        CThreadLocalBase slot;
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

// The report formats its text, files it under the given stem and line, and
// leaves errno as it found it, also when the output function changes it (an
// output writing to a file or a closed descriptor does).
TEST(PlinthReport, FormatsTheTextAndKeepsErrno) {
  plinth_test::SpewCapture capture;
  plinth_test::SpewCapture::Hook() = [](SpewKind, const char*) { errno = EBADF; };
  errno = ENOTRECOVERABLE;
  PlinthReport("stem", 42, "failed %s (error 0x%x)", "here", 0x1fu);
  const int nAfter = errno;
  plinth_test::SpewCapture::Hook() = nullptr;
  EXPECT_EQ(nAfter, ENOTRECOVERABLE);
  ASSERT_EQ(capture.Asserts().size(), 1u);
  EXPECT_EQ(capture.Asserts()[0], "stem (42) : failed here (error 0x1f)\n");
}

}  // namespace
