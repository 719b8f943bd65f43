// The minidump lock: recursion, other threads, the bounded blocking wait,
// the writing queries' hold discipline, and the once-per-process misuse
// report of ClearWritingMiniDump.
#include "plinth/minidump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plinth/dbg.h"
#include "support/spew_capture.h"

namespace {

typedef std::chrono::steady_clock Clock;

// A thread that takes the minidump lock, keeps it until released (or for a
// given time), then gives it back.
class CLockHolder {
 public:
  explicit CLockHolder(std::chrono::milliseconds hold = std::chrono::milliseconds::max()) {
    m_thread = std::thread([this, hold] {
      bool bTaken = BGetMiniDumpLock();
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bTaken = bTaken;
        m_bReady = true;
      }
      m_cv.notify_all();
      std::unique_lock<std::mutex> lock(m_mutex);
      if (hold == std::chrono::milliseconds::max())
        m_cv.wait(lock, [this] { return m_bRelease; });
      else
        m_cv.wait_for(lock, hold, [this] { return m_bRelease; });
      if (bTaken) MiniDumpUnlock();
    });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bReady; });
  }
  ~CLockHolder() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bRelease = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  bool Taken() const { return m_bTaken; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bReady = false, m_bTaken = false, m_bRelease = false;
  std::thread m_thread;
};

template <class F>
bool OnOtherThread(F fn) {
  bool bResult = false;
  std::thread([&] { bResult = fn(); }).join();
  return bResult;
}

TEST(MiniDumpLock, IsRecursiveAndExcludesOtherThreads) {
  ASSERT_TRUE(BGetMiniDumpLock());
  ASSERT_TRUE(BGetMiniDumpLock());
  EXPECT_FALSE(OnOtherThread(BGetMiniDumpLock));
  // The queries count a lock held elsewhere as a dump in progress ...
  EXPECT_TRUE(OnOtherThread(BWritingMiniDump));
  EXPECT_TRUE(OnOtherThread(BWritingFatalMiniDump));
  EXPECT_TRUE(OnOtherThread(BWritingNonFatalMiniDump));
  // ... and the holder sees the flags, with its hold count unchanged.
  EXPECT_FALSE(BWritingMiniDump());
  EXPECT_FALSE(BWritingFatalMiniDump());
  EXPECT_FALSE(BWritingNonFatalMiniDump());
  MiniDumpUnlock();
  EXPECT_FALSE(OnOtherThread(BGetMiniDumpLock));
  MiniDumpUnlock();
  EXPECT_TRUE(OnOtherThread([] {
    bool bTaken = BGetMiniDumpLock();
    if (bTaken) MiniDumpUnlock();
    return bTaken;
  }));
}

TEST(MiniDumpLock, BlockingWaitSucceedsOnceAShortHoldEnds) {
  CLockHolder holder(std::chrono::milliseconds(50));
  ASSERT_TRUE(holder.Taken());
  Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(BBlockingGetMiniDumpLock());
  double dSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  MiniDumpUnlock();
  EXPECT_GE(dSeconds, 0.03);
  EXPECT_LT(dSeconds, 5.0);  // well short of the ten-second budget, with slack for a loaded machine
}

TEST(MiniDumpLock, BlockingWaitGivesUpAfterAboutTenSeconds) {
  CLockHolder holder;  // held until the waiter is done
  ASSERT_TRUE(holder.Taken());
  Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(BBlockingGetMiniDumpLock());
  double dSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_GE(dSeconds, 9.9);  // 1000 sleeps of at least 10 ms
  EXPECT_LT(dSeconds, 60.0);
}

TEST(MiniDumpLock, WriteMiniDumpNeverWaitsForTheLock) {
  CLockHolder holder;
  std::atomic<int> nFlushes{0};
  static std::atomic<int>* s_pFlushes;
  s_pFlushes = &nFlushes;
  SetFlushLogFunc([] { s_pFlushes->fetch_add(1); });
  WriteMiniDump("held", "wfile", 1, false, true);  // fatal: not rate limited
  SetFlushLogFunc(nullptr);
  EXPECT_EQ(nFlushes.load(), 0) << "the request is dropped while another thread holds the lock";
}

TEST(MiniDumpLock, ClearingWithoutTheLockIsReportedOncePerProcess) {
  std::vector<std::string> lines;
  {
    plinth_test::SpewCapture capture;
    {
      CLockHolder holder;
      ClearWritingMiniDump();
      ClearWritingMiniDump();
    }
    ClearWritingMiniDump();  // holding it now: never reported
    lines = capture.Pieces();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "minidump (122) : Assertion Failed: Someone called ClearWritingMinidump without holding the minidump "
      "lock.\n");
  EXPECT_FALSE(BWritingMiniDump());
}

}  // namespace
