// The reader/writer lock: exclusion under stress, writers first, and the
// hand-over from writers to waiting readers.
#include <plinth/threadtools.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace QuarlThreadTools;

namespace {

// Long enough for a started thread to reach its wait on a loaded machine;
// the tests that use it only become weaker (never fail) if a thread is slower.
void LetThreadsBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// True while the thread sleeps in a futex call (the kernel's record of its
// current system call); a thread that waits in the lock sleeps there.
bool SleepsInFutex(uint32 tid) {
  char szPath[64];
  snprintf(szPath, sizeof(szPath), "/proc/self/task/%u/syscall", tid);
  FILE* pFile = fopen(szPath, "r");
  if (!pFile) return false;
  long nr = -1;
  const bool bParsed = fscanf(pFile, "%ld", &nr) == 1;
  fclose(pFile);
  return bParsed && nr == SYS_futex;
}

// Waits (bounded) until the thread whose id appears in *pTid sleeps.
bool WaitUntilAsleep(const std::atomic<uint32>& tid) {
  for (int i = 0; i < 20000; ++i) {
    if (tid != 0 && SleepsInFutex(tid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

TEST(CThreadRWLock, WriterIsAloneAndReadersSeeWholeValues) {
  CThreadRWLock lock;
  std::atomic<int> nReadersInside{0}, nWritersInside{0}, nViolations{0};
  // A value written in two halves with a pause between them.
  volatile uint64 first = 0, second = 0;
  const int kThreads = 8;
  const int kIterations = 6000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        if ((i + t) % 5 == 0) {
          lock.LockForWrite();
          if (nWritersInside.fetch_add(1) != 0 || nReadersInside.load() != 0) ++nViolations;
          const uint64 stamp = static_cast<uint64>(t) << 32 | static_cast<uint64>(i);
          first = stamp;
          for (int k = 0; k < 20; ++k) detail::Pause();
          second = stamp;
          nWritersInside.fetch_sub(1);
          lock.UnlockWrite();
        } else {
          lock.LockForRead();
          nReadersInside.fetch_add(1);
          if (nWritersInside.load() != 0) ++nViolations;
          const uint64 a = first;
          for (int k = 0; k < 5; ++k) detail::Pause();
          const uint64 b = second;
          if (a != b) ++nViolations;
          nReadersInside.fetch_sub(1);
          lock.UnlockRead();
        }
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(nViolations.load(), 0);
  // Idle again: a writer gets it at once.
  lock.LockForWrite();
  lock.UnlockWrite();
}

TEST(CThreadRWLock, SecondWriterWaitsForTheFirst) {
  CThreadRWLock lock;
  lock.LockForWrite();  // idle: no wait
  std::atomic<bool> bGot{false};
  std::thread writer([&] {
    lock.LockForWrite();
    bGot = true;
    lock.UnlockWrite();
  });
  LetThreadsBlock();
  EXPECT_FALSE(bGot);
  lock.UnlockWrite();
  writer.join();
  EXPECT_TRUE(bGot);
}

TEST(CThreadRWLock, WriterWaitsForTheLastReader) {
  CThreadRWLock lock;
  std::atomic<int> nHolding{0};
  std::atomic<bool> bReleaseFirst{false}, bReleaseSecond{false}, bWriterIn{false};
  auto reader = [&](std::atomic<bool>& bRelease) {
    lock.LockForRead();
    ++nHolding;
    while (!bRelease) std::this_thread::yield();
    lock.UnlockRead();
  };
  std::thread r1(reader, std::ref(bReleaseFirst)), r2(reader, std::ref(bReleaseSecond));
  while (nHolding < 2) std::this_thread::yield();
  std::thread writer([&] {
    lock.LockForWrite();
    bWriterIn = true;
    lock.UnlockWrite();
  });
  LetThreadsBlock();
  EXPECT_FALSE(bWriterIn);
  bReleaseFirst = true;
  r1.join();
  LetThreadsBlock();
  EXPECT_FALSE(bWriterIn);
  bReleaseSecond = true;
  r2.join();
  writer.join();
  EXPECT_TRUE(bWriterIn);
}

TEST(CThreadRWLock, WaitingReadersRunAfterTheLastWriter) {
  // Readers that queue behind a writer wait also behind a second writer that
  // arrives before the first leaves; they all run once the second is done.
  CThreadRWLock lock;
  lock.LockForWrite();
  std::atomic<int> nReadersIn{0};
  std::atomic<int> nSeenBySecondWriter{-1};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      lock.LockForRead();
      ++nReadersIn;
      lock.UnlockRead();
    });
  LetThreadsBlock();
  std::atomic<uint32> secondWriterTid{0};
  std::thread secondWriter([&] {
    secondWriterTid = ThreadGetCurrentId();
    lock.LockForWrite();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    nSeenBySecondWriter = nReadersIn.load();
    lock.UnlockWrite();
  });
  // The second writer must be queued before the first leaves.
  ASSERT_TRUE(WaitUntilAsleep(secondWriterTid));
  EXPECT_EQ(nReadersIn.load(), 0);
  lock.UnlockWrite();
  secondWriter.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(nSeenBySecondWriter.load(), 0);
  EXPECT_EQ(nReadersIn.load(), 3);
}

TEST(CThreadRWLock, ReadersShareTheLock) {
  CThreadRWLock lock;
  std::atomic<int> nInside{0}, nMax{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      lock.LockForRead();
      int n = ++nInside;
      int m = nMax.load();
      while (n > m && !nMax.compare_exchange_weak(m, n)) {
      }
      // Held until all four are in at once (bounded, so that a lock that
      // does not share fails instead of hanging).
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (nMax.load() < 4 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
      lock.UnlockRead();
    });
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(nMax.load(), 4);
}
