// Events, semaphores and full mutexes within one process: signal semantics,
// timed waits, unusable objects and the reports of bad construction.
#include <plinth/threadtools.h>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sync_testutil.h"

using namespace QuarlThreadTools;
using synctest::AssertCapture;

namespace {

double NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Where an anonymous object's waiters sleep.
struct CondAddress : CThreadSyncObject {
  static uintptr_t Of(CThreadSyncObject& obj) {
    pthread_cond_t CThreadSyncObject::*pCond = &CondAddress::m_signalCond;
    return reinterpret_cast<uintptr_t>(&(obj.*pCond));
  }
};

// True once the thread sleeps in a futex call on an address inside
// [lo, lo + cb): read from the kernel's record of its current system call.
bool SleepsOnFutexIn(uint32 tid, uintptr_t lo, size_t cb) {
  char szPath[64];
  snprintf(szPath, sizeof(szPath), "/proc/self/task/%u/syscall", tid);
  FILE* pFile = fopen(szPath, "r");
  if (!pFile) return false;
  long nr = -1;
  unsigned long arg0 = 0;
  const bool bParsed = fscanf(pFile, "%ld %lx", &nr, &arg0) == 2;
  fclose(pFile);
  return bParsed && nr == SYS_futex && arg0 >= lo && arg0 < lo + cb;
}

// Parks nThreads in Wait on the anonymous object, runs pfnSignal once every
// one of them sleeps in the object's condition variable, and returns how
// many came back with true.
// pfnAfter, if given, runs after the signal while the waiters may still run.
template <class TSignal>
int ReleasedWaiters(CThreadSyncObject& obj, int nThreads, TSignal pfnSignal,
                    std::function<void(std::atomic<int>&)> pfnAfter = nullptr) {
  std::atomic<int> nReleased{0};
  std::vector<std::atomic<uint32>> tids(nThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < nThreads; ++i)
    threads.emplace_back([&, i] {
      tids[i] = ThreadGetCurrentId();
      if (obj.Wait(TT_INFINITE)) ++nReleased;
    });
  const uintptr_t cond = CondAddress::Of(obj);
  bool bAllAsleep = false;
  for (int poll = 0; poll < 20000 && !bAllAsleep; ++poll) {
    bAllAsleep = true;
    for (int i = 0; i < nThreads && bAllAsleep; ++i)
      bAllAsleep = tids[i] != 0 && SleepsOnFutexIn(tids[i], cond, sizeof(pthread_cond_t));
    if (!bAllAsleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(bAllAsleep) << "the waiters never blocked in the condition variable";
  pfnSignal();
  if (pfnAfter) pfnAfter(nReleased);
  for (std::thread& t : threads) t.join();
  return nReleased;
}

}  // namespace

TEST(CThreadEvent, AutoResetReleasesOneWaitPerSignal) {
  CThreadEvent ev(false);
  ASSERT_FALSE(!ev);
  EXPECT_FALSE(ev.Check());
  EXPECT_TRUE(ev.Set());
  EXPECT_TRUE(ev.Set());  // not counted: still one signal
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(0));
  EXPECT_TRUE(ev.Set());
  EXPECT_TRUE(ev.Check());
  EXPECT_FALSE(ev.Check());  // Check consumed it
  EXPECT_TRUE(ev.Set());
  EXPECT_TRUE(ev.Reset());
  EXPECT_FALSE(ev.Check());
}

TEST(CThreadEvent, AutoResetWakesExactlyOneOfSeveralWaiters) {
  CThreadEvent ev(false);
  // One Set releases one of three waiters; two more Sets release the rest.
  int nAfterFirst = -1;
  EXPECT_EQ(ReleasedWaiters(
                ev, 3, [&] { ev.Set(); },
                [&](std::atomic<int>& nReleased) {
                  for (int i = 0; i < 20000 && nReleased == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  // Others woken by the same signal would be back by now.
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  nAfterFirst = nReleased;
                  ev.Set();
                  ev.Set();
                  for (int i = 0; i < 20000 && nReleased < 2; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  ev.Set();
                }),
            3);
  EXPECT_EQ(nAfterFirst, 1);
}

TEST(CThreadEvent, ManualResetStaysSetAndReleasesAll) {
  CThreadEvent ev(true);
  EXPECT_TRUE(ev.Set());
  EXPECT_TRUE(ev.Check());
  EXPECT_TRUE(ev.Check());
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_TRUE(ev.Reset());
  EXPECT_FALSE(ev.Check());
  EXPECT_EQ(ReleasedWaiters(ev, 3, [&] { ev.Set(); }), 3);
}

TEST(CThreadEvent, ManualResetPulseReleasesEveryWaiterEvenWhenResetAtOnce) {
  // Set followed at once by Reset: every thread that waited at the Set must
  // still come back true (the generation, not the flag, releases it).
  for (int round = 0; round < 20; ++round) {
    CThreadEvent ev(true);
    int nByPulse = -1;
    ReleasedWaiters(
        ev, 3,
        [&] {
          ev.Set();
          ev.Reset();
        },
        [&](std::atomic<int>& nReleased) {
          for (int i = 0; i < 20000 && nReleased < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          nByPulse = nReleased;
          ev.Set();  // frees any left behind, so a failure does not hang
        });
    EXPECT_EQ(nByPulse, 3) << "round " << round;
    ev.Reset();
    EXPECT_FALSE(ev.Check());
  }
}

TEST(CThreadEvent, TimedWaitsFailWithoutSignal) {
  CThreadEvent ev(false);
  double t0 = NowMs();
  EXPECT_FALSE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(10));
  // The deadline is on the monotonic clock; only a generous lower bound.
  EXPECT_GE(NowMs() - t0, 9.0);
  // A deadline with a carried second (999 ms of nanoseconds added).
  CThreadEvent later(false);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later.Set();
  });
  EXPECT_TRUE(later.Wait(1999));
  setter.join();
}

TEST(CThreadFullMutex, AnonymousExcludesAndStartsOwnedOnRequest) {
  AssertCapture capture;
  CThreadFullMutex owned(true);
  EXPECT_TRUE(owned.IsCreator());
  EXPECT_FALSE(owned.Wait(0));
  EXPECT_TRUE(owned.Release());
  EXPECT_TRUE(owned.Wait(0));
  EXPECT_TRUE(owned.Release());

  CThreadFullMutex mtx;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(mtx.Wait());
        long v = counter;
        counter = v + 1;
        mtx.Release();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
  EXPECT_EQ(capture.Asserts().size(), 0u) << capture.Text();
}

TEST(CThreadSemaphore, CountsUnits) {
  AssertCapture capture;
  CThreadSemaphore sem(2, 5);
  ASSERT_FALSE(!sem);
  EXPECT_TRUE(sem.Wait(0));
  EXPECT_TRUE(sem.Wait(0));
  EXPECT_FALSE(sem.Wait(0));
  EXPECT_TRUE(sem.Release(1));
  EXPECT_TRUE(sem.Wait(0));
  EXPECT_FALSE(sem.Wait(0));
  // Counts outside the kernel's adjustment range are refused, 0 is a no-op.
  EXPECT_TRUE(sem.Release(0));
  EXPECT_FALSE(sem.Release(-1));
  EXPECT_FALSE(sem.Release(40000));
  EXPECT_FALSE(sem.Wait(0));
  EXPECT_TRUE(sem.Release(3));
  EXPECT_TRUE(sem.Wait(0) && sem.Wait(0) && sem.Wait(0));
  EXPECT_FALSE(sem.Wait(0));

  // A waiter without limit is woken by a release from another thread.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sem.Release(1);
  });
  EXPECT_TRUE(sem.Wait());
  releaser.join();

  // Two semaphores of one process never share a set.
  CThreadSemaphore other(0, 5);
  EXPECT_TRUE(other.Release(1));
  EXPECT_FALSE(sem.Wait(0));
  EXPECT_EQ(capture.Asserts().size(), 0u) << capture.Text();
}

TEST(CThreadSyncObject, UnusableObjectsReportAndRefuse) {
  AssertCapture capture;
  const char kUnuseable[] = "Thread synchronization object is unuseable";

  CThreadSemaphore zero(0, 0);  // reports nothing
  EXPECT_EQ(capture.Asserts().size(), 0u);
  EXPECT_TRUE(!zero);
  EXPECT_FALSE(zero.Wait(0));
  EXPECT_FALSE(zero.Wait(10));
  EXPECT_FALSE(zero.Release(1));
  EXPECT_EQ(capture.CountAsserts(kUnuseable), 3);

  struct Plain : CThreadSyncObject {};
  Plain plain;
  EXPECT_TRUE(!plain);
  EXPECT_FALSE(plain.Wait(0));
  plain.AssertUseable();
  EXPECT_EQ(capture.CountAsserts(kUnuseable), 5);
}

// The reports of a bad construction, each with the object it leaves.
struct BadConstructionCase {
  const char* pszLabel;
  const char* pszReport;
  bool bUsable;
};

class SyncBadConstruction : public ::testing::TestWithParam<BadConstructionCase> {};

TEST_P(SyncBadConstruction, ReportsAndLeavesObject) {
  const BadConstructionCase& c = GetParam();
  AssertCapture capture;
  synctest::SetJanitor janitor;
  const std::string label = c.pszLabel;
  bool bUsable = false;
  if (label == "semaphore max below 0") {
    CThreadSemaphore s(0, -1);
    bUsable = !!s;
  } else if (label == "semaphore initial above max") {
    CThreadSemaphore s(6, 5);
    bUsable = !!s;
  } else if (label == "semaphore initial below 0") {
    CThreadSemaphore s(-1, 5);
    bUsable = !!s;
  } else if (label == "mutex relative name") {
    const std::string name = synctest::UniqueName("rel");
    janitor.Watch(name);
    CThreadFullMutex m(false, name.c_str());
    bUsable = !!m;
  } else if (label == "mutex drive without slash") {
    const std::string name = "C:" + synctest::UniqueName("drv");
    janitor.Watch(name.substr(2));
    CThreadFullMutex m(false, name.c_str());
    bUsable = !!m;
  } else if (label == "mutex inherit") {
    CThreadFullMutex m(false, nullptr, false, true);
    bUsable = !!m;
  } else if (label == "anonymous mutex all access") {
    CThreadFullMutex m(false, nullptr, true, false);
    bUsable = !!m;
    EXPECT_TRUE(m.IsCreator());
  } else if (label == "event empty name") {
    janitor.Watch("/e");
    janitor.Watch("/em");
    CThreadEvent e("", false, true);
    bUsable = !!e;
    // The empty caller's name still gets the set "/em".
    EXPECT_NE(synctest::SetOfKey(synctest::KeyOf("/em", false)), -1);
  } else {
    FAIL() << "unknown case " << label;
  }
  EXPECT_EQ(bUsable, c.bUsable);
  EXPECT_EQ(capture.CountAsserts(c.pszReport), 1) << capture.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Reports, SyncBadConstruction,
    ::testing::Values(
        BadConstructionCase{"semaphore max below 0", "Invalid max value for semaphore", true},
        BadConstructionCase{"semaphore initial above max", "Invalid initial value for semaphore", true},
        BadConstructionCase{"semaphore initial below 0", "Invalid initial value for semaphore", true},
        BadConstructionCase{
            "mutex relative name",
            "Assertion Failed: pszName == NULL || *pszName == '/' || (isalpha((unsigned char) "
            "*pszName) && pszName[1] == ':' && pszName[2] == '/')",
            true},
        BadConstructionCase{"mutex drive without slash", "Assertion Failed: pszName == NULL", true},
        BadConstructionCase{"mutex inherit", "POSIX does not support inheriting full mutexes", true},
        BadConstructionCase{"anonymous mutex all access", "Anonymous mutex cannot have bAllAccess == true",
                            true},
        BadConstructionCase{"event empty name", "Attempting to create a named event with a null name", true}),
    [](const ::testing::TestParamInfo<BadConstructionCase>& rowInfo) {
      std::string s = rowInfo.param.pszLabel;
      for (char& ch : s)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

TEST(CThreadEvent, OverlongNamesAreCutWithOneReport) {
  AssertCapture capture;
  synctest::SetJanitor janitor;
  const char kLong[] = "is longer than POSIX can handle, truncating.";
  // Manual reset: 4092 characters fit ("/e" + name + "m" = 4095), 4093 do not.
  const std::string fits(4092, 'a');
  janitor.WatchEvent(fits);
  {
    CThreadEvent e(fits.c_str(), false, true);
    EXPECT_FALSE(!e);
  }
  EXPECT_EQ(capture.CountAsserts(kLong), 0);

  std::string tooLong(4093, 'b');
  janitor.Watch("/e" + tooLong);  // the cut manual-reset name loses its "m"
  janitor.WatchEvent(tooLong);
  {
    CThreadEvent e(tooLong.c_str(), false, true);
    EXPECT_FALSE(!e);
    EXPECT_NE(synctest::SetOfKey(synctest::KeyOf("/e" + tooLong, false)), -1);
  }
  EXPECT_EQ(capture.CountAsserts(kLong), 1);

  // Auto reset: 4093 fit, 4094 do not.
  const std::string autoFits(4093, 'c');
  janitor.WatchEvent(autoFits);
  { CThreadEvent e(autoFits.c_str(), false, false); }
  EXPECT_EQ(capture.CountAsserts(kLong), 1);
  const std::string autoLong(4094, 'd');
  janitor.Watch("/e" + autoLong.substr(0, 4093));
  janitor.WatchEvent(autoLong);
  { CThreadEvent e(autoLong.c_str(), false, false); }
  EXPECT_EQ(capture.CountAsserts(kLong), 2);
  // A cut name that lost its suffix is not taken for its own twin.
  EXPECT_EQ(capture.CountAsserts("was created as both manual and auto reset"), 0);
}

TEST(CThreadFullMutex, OverlongNameIsReportedAndCut) {
  AssertCapture capture;
  synctest::SetJanitor janitor;
  const std::string name = "/" + std::string(4200, 'm');
  janitor.Watch(name.substr(0, 4096));
  {
    CThreadFullMutex m(false, name.c_str());
    EXPECT_FALSE(!m);
    EXPECT_NE(synctest::SetOfKey(synctest::KeyOf(name.substr(0, 4096), false)), -1);
  }
  EXPECT_EQ(capture.CountAsserts("is longer than POSIX can handle, truncating."), 1);
}
