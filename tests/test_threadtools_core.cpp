// Interlocked operations, thread identity, spin lock, mutex and thread-local slots.
#include <gtest/gtest.h>
#include <plinth/threadtools.h>

#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace QuarlThreadTools;

// Pins which value each call hands back: the 32-bit increment returns the new value (41 gives 42),
// while the 64-bit increment and decrement return the old one.
TEST(Interlocked, ReturnConventions) {
  int32 volatile w = 41;
  EXPECT_EQ(ThreadInterlockedIncrement(&w), 42);
  int64 volatile w64 = 41;
  EXPECT_EQ(ThreadInterlockedIncrement64(&w64), 41);
  EXPECT_EQ(w64, 42);
  w64 = 0;
  EXPECT_EQ(ThreadInterlockedDecrement64(&w64), 0);
  EXPECT_EQ(w64, -1);
  w = 2147483647;
  EXPECT_EQ(ThreadInterlockedIncrement(&w), -2147483648LL);
  EXPECT_EQ(w, INT32_MIN);
  w = 5;
  // The new value comes before the comparand: w holds 5, not 4, so 9 is not stored, and the
  // compare-exchange reports the 5 it found.
  EXPECT_FALSE(ThreadInterlockedAssignIf(&w, 9, 4));
  EXPECT_EQ(ThreadInterlockedCompareExchange(&w, 9, 4), 5);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(ThreadInterlockedExchange(&w, 7), 5);
  EXPECT_EQ(ThreadInterlockedExchangeAdd(&w, 3), 7);
  EXPECT_EQ(w, 10);
}

TEST(Interlocked, AssignIf128NeedsBothHalves) {
  alignas(16) int128 volatile word = (static_cast<int128>(1) << 64) | 2;
  const int128 value = (static_cast<int128>(7) << 64) | 8;
  // Each wrong comparand differs from the word in one 64-bit half only, so a compare that ignored
  // either half would store here.
  const int128 wrongHigh = (static_cast<int128>(9) << 64) | 2;
  const int128 wrongLow = (static_cast<int128>(1) << 64) | 9;
  const int128 right = (static_cast<int128>(1) << 64) | 2;
  EXPECT_FALSE(ThreadInterlockedAssignIf128(&word, value, wrongHigh));
  EXPECT_FALSE(ThreadInterlockedAssignIf128(&word, value, wrongLow));
  EXPECT_TRUE(word == right);
  EXPECT_TRUE(ThreadInterlockedAssignIf128(&word, value, right));
  EXPECT_TRUE(word == value);
}

TEST(ThreadIdentity, MainThreadAndFork) {
  EXPECT_TRUE(ThreadInMainThread());
  ThreadId_t parent = ThreadGetCurrentId();
  EXPECT_EQ(parent, static_cast<ThreadId_t>(gettid()));
  pid_t pid = fork();
  // The child has a new kernel thread id, so an id cached before the fork would be stale. _exit
  // keeps the child from running the test program's exit handlers.
  if (pid == 0) _exit(ThreadGetCurrentId() == static_cast<ThreadId_t>(gettid()) ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SpinLock, RecursionAndExclusion) {
  CThreadSpinLock lock;
  lock.LockForCurrentThread();
  lock.LockForCurrentThread();
  lock.LockForCurrentThread();
  bool otherGot = true;
  // Tried from another thread, since the owner may take the lock again.
  std::thread([&] { otherGot = lock.TryLockForCurrentThread(); }).join();
  EXPECT_FALSE(otherGot);
  lock.Unlock();
  lock.Unlock();
  lock.Unlock();
  std::thread([&] {
    otherGot = lock.TryLockForCurrentThread();
    // Released by the thread that took it, or the workers below would spin forever.
    if (otherGot) lock.Unlock();
  }).join();
  EXPECT_TRUE(otherGot);

  // A plain integer, so only the lock prevents lost increments.
  int64 counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.LockForCurrentThread();
        ++counter;
        lock.Unlock();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8 * 20000);
}
