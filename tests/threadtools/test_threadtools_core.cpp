// Interlocked operations, thread identity, spin lock, mutex and thread-local slots.
#include <gtest/gtest.h>
#include <plinth/threadtools.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace QuarlThreadTools;

// The widths differ in what they return: the 32-bit increment gives the new value (41 gives 42),
// the 64-bit increment and decrement give the old one (41 gives 41 and leaves 42). Code that
// changes width must adjust for this. The exchange forms give the old value in both widths.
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
  // The arguments are target, new value, expected value. The word holds 5 and 4 is expected, so 9
  // is not stored.
  EXPECT_FALSE(ThreadInterlockedAssignIf(&w, 9, 4));
  EXPECT_EQ(ThreadInterlockedCompareExchange(&w, 9, 4), 5);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(ThreadInterlockedExchange(&w, 7), 5);
  EXPECT_EQ(ThreadInterlockedExchangeAdd(&w, 3), 7);
  EXPECT_EQ(w, 10);
}

TEST(Interlocked, WideAndPointerForms) {
  int64 volatile w64 = INT64_MAX;
  EXPECT_EQ(ThreadInterlockedIncrement64(&w64), INT64_MAX);
  EXPECT_EQ(w64, INT64_MIN);
  // Each call returns what the one before left behind: the add returns INT64_MIN and leaves
  // INT64_MIN + 5, which the exchange then returns.
  EXPECT_EQ(ThreadInterlockedExchangeAdd64(&w64, 5), INT64_MIN);
  EXPECT_EQ(ThreadInterlockedExchange64(&w64, 1LL << 40), INT64_MIN + 5);
  // The compare-exchange returns the value it found, so a caller detects success by comparing that
  // with the expected value. The AssignIf form gives the answer as a bool instead.
  EXPECT_EQ(ThreadInterlockedCompareExchange64(&w64, 3, 1), 1LL << 40);  // no match
  EXPECT_EQ(w64, 1LL << 40);
  EXPECT_FALSE(ThreadInterlockedAssignIf64(&w64, 3, 1));
  EXPECT_TRUE(ThreadInterlockedAssignIf64(&w64, 3, 1LL << 40));
  EXPECT_EQ(ThreadInterlockedCompareExchange64(&w64, 4, 3), 3);
  EXPECT_EQ(w64, 4);

  int32 volatile w = INT32_MIN;
  EXPECT_EQ(ThreadInterlockedDecrement(&w), INT32_MAX);  // the new value, wrapped
  EXPECT_EQ(ThreadInterlockedExchangeAdd(&w, 1), INT32_MAX);
  EXPECT_EQ(w, INT32_MIN);
  EXPECT_EQ(ThreadInterlockedCompareExchange(&w, 8, INT32_MIN), INT32_MIN);  // match
  EXPECT_EQ(w, 8);
  EXPECT_TRUE(ThreadInterlockedAssignIf(&w, -1, 8));
  EXPECT_EQ(w, -1);

  int a = 0, b = 0;
  void* volatile p = &a;
  EXPECT_EQ(ThreadInterlockedExchangePointer(&p, &b), &a);
  EXPECT_EQ(ThreadInterlockedCompareExchangePointer(&p, &a, nullptr), &b);  // no match
  EXPECT_EQ(p, &b);
  // The slot holds &b, so expecting &a changes nothing. Null is an ordinary new value, stored once
  // the expected pointer is right.
  EXPECT_FALSE(ThreadInterlockedAssignPointerIf(&p, nullptr, &a));
  EXPECT_TRUE(ThreadInterlockedAssignPointerIf(&p, nullptr, &b));
  EXPECT_EQ(p, nullptr);
}

// Concurrent updates lose nothing; the 128-bit word always changes as one
// unit (both halves move together).
TEST(Interlocked, AtomicUnderEightThreads) {
  int32 volatile w32 = 0;
  int64 volatile w64 = 0;
  // The 128-bit exchange needs its operand on a 16-byte boundary.
  alignas(16) int128 volatile w128 = 0;
  std::vector<std::thread> threads;
  std::atomic<bool> torn{false};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ThreadInterlockedIncrement(&w32);
        ThreadInterlockedExchangeAdd64(&w64, 3);
        for (;;) {
          // Read as two 8-byte halves (atomic each, so the race detector
          // sees no plain read beside the exchange): the pair may be torn,
          // and the exchange then fails.
          uint64 volatile* pHalves = reinterpret_cast<uint64 volatile*>(&w128);
          uint64 lo = __atomic_load_n(&pHalves[0], __ATOMIC_RELAXED);
          uint64 hi = __atomic_load_n(&pHalves[1], __ATOMIC_RELAXED);
          // The low half is unsigned, so widening it adds no sign bits that the OR would mix into
          // the high half.
          int128 seen = (static_cast<int128>(hi) << 64) | lo;
          int128 next = (static_cast<int128>(hi + 1) << 64) | (lo + 1);
          // Success means the guess matched the whole word, so lo and hi were a true pair. Both
          // halves start at 0 and grow by 1 together, hence a successful exchange with lo != hi
          // would mean that a half had changed alone. A failed attempt reads both halves again.
          if (ThreadInterlockedAssignIf128(&w128, next, seen)) {
            if (lo != hi) torn = true;
            break;
          }
        }
      }
    });
  for (auto& th : threads) th.join();
  // No update may be lost: 8 threads times 20000 rounds give 160000 here, 480000 in steps of 3,
  // and 160000 in each half of the wide word.
  EXPECT_EQ(w32, 8 * 20000);
  EXPECT_EQ(w64, 3 * 8 * 20000);
  EXPECT_TRUE(w128 == ((static_cast<int128>(8 * 20000) << 64) | (8 * 20000)));
  EXPECT_FALSE(torn.load());
}

// Each wrong value differs from the word in one half only, so a comparison that looked at just one
// half would accept one of them.
TEST(Interlocked, AssignIf128NeedsBothHalves) {
  alignas(16) int128 volatile word = (static_cast<int128>(1) << 64) | 2;
  const int128 value = (static_cast<int128>(7) << 64) | 8;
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
  // The child has a new kernel id, so an id remembered from before the fork would be wrong. It
  // answers through its exit status, because a failed expectation in the child would not reach the
  // parent's results, and _exit keeps it from running the parent's exit handlers.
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
  // Starts as the opposite of the expected result, so the false must come from the attempt itself.
  bool otherGot = true;
  std::thread([&] { otherGot = lock.TryLockForCurrentThread(); }).join();
  EXPECT_FALSE(otherGot);
  // Three locks need three unlocks before another thread can get in.
  lock.Unlock();
  lock.Unlock();
  lock.Unlock();
  std::thread([&] {
    otherGot = lock.TryLockForCurrentThread();
    // The thread that took the lock must release it before it ends, otherwise the counting threads
    // below would wait forever.
    if (otherGot) lock.Unlock();
  }).join();
  EXPECT_TRUE(otherGot);

  // A plain integer on purpose: only the lock keeps the increments apart, and a failure of
  // exclusion can show as a total below 160000.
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

// ---------------------------------------------------------------------------
// One-time initialisation
// ---------------------------------------------------------------------------
TEST(OneTimeInit, ExactlyOneWinnerAndLosersWaitForIt) {
  // The word goes from 0 (untouched) to -1 (the winner is at work) to 1 (finished). The winner
  // itself must store the 1, since the losers wait for it.
  int32 volatile word = 0;
  std::atomic<int> winners{0};
  std::atomic<int> sawUnfinished{0};
  int payload = 0;  // written by the winner before it stores 1
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      if (ThreadImplOneTimeInit(&word)) {
        winners.fetch_add(1);
        EXPECT_EQ(__atomic_load_n(&word, __ATOMIC_RELAXED), -1);
        // Keeps the word at -1 for a while, so that the other threads are likely to arrive during
        // the initialisation and really have to wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        payload = 42;
        // The release store comes after the payload is written, so a thread that sees 1 with an
        // acquire load also sees 42. With the order reversed, a loser could go on with payload
        // still 0.
        __atomic_store_n(&word, 1, __ATOMIC_RELEASE);
      } else if (__atomic_load_n(&payload, __ATOMIC_RELAXED) != 42 ||
                 __atomic_load_n(&word, __ATOMIC_ACQUIRE) != 1) {
        sawUnfinished.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(sawUnfinished.load(), 0);
  EXPECT_FALSE(ThreadImplOneTimeInit(&word));  // already 1: no wait
}

TEST(OneTimeInit, SpinWaitReturnsOnceTheValueArrives) {
  int32 volatile word = 0;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    __atomic_store_n(&word, 7, __ATOMIC_RELEASE);
  });
  // The setter sleeps first, so the wait normally begins with the word at 0; returning too early
  // would fail the next check.
  ThreadSpinWaitForValue(&word, 7);
  EXPECT_EQ(word, 7);
  setter.join();
}

// ---------------------------------------------------------------------------
// Thread identity
// ---------------------------------------------------------------------------
TEST(ThreadIdentity, RunningRefs) {
  EXPECT_TRUE(ThreadIsThreadRunning(ThreadGetCurrentRunningRef()));
  EXPECT_EQ(ThreadGetCurrentRunningRef(), ThreadGetCurrentId());
  EXPECT_TRUE(pthread_equal(ThreadGetCurrentHandle(), pthread_self()));
  EXPECT_FALSE(ThreadIsThreadRunning(0));

  // Filled in by the helper itself and used after its end, to ask about a thread that no longer
  // exists.
  ThreadRunningRef_t ended = 0;
  ThreadId_t otherId = 0;
  std::thread([&] {
    ended = ThreadGetCurrentRunningRef();
    otherId = ThreadGetCurrentId();
  }).join();
  EXPECT_NE(otherId, ThreadGetCurrentId());
  EXPECT_NE(otherId, 0u);
  // join() returns once the kernel has cleared the thread's id word, which it
  // does a moment before the task itself is gone: allow that moment.
  bool stillRunning = true;
  // At most 2000 tries of about 1 ms each, so a thread wrongly reported as running fails the test
  // after some two seconds and does not hang it.
  for (int i = 0; i < 2000 && stillRunning; ++i) {
    stillRunning = ThreadIsThreadRunning(ended);
    if (stillRunning) usleep(1000);
  }
  EXPECT_FALSE(stillRunning);

  // A live thread of another process is not one of ours.
  pid_t child = fork();
  // The child stays parked, so its id belongs to a live thread while the parent asks; a false
  // answer then cannot come from the child having ended. The parent has to kill and reap it
  // afterwards.
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_FALSE(ThreadIsThreadRunning(static_cast<ThreadRunningRef_t>(child)));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// The main-thread role is state of the whole process and belongs to the last thread that declared
// itself, so the declaration in the helper takes it away from this thread.
TEST(ThreadIdentity, DeclareMainThreadMovesIt) {
  ASSERT_TRUE(ThreadInMainThread());
  bool otherWasMain = true, otherIsMainAfterDeclare = false;
  std::thread([&] {
    otherWasMain = ThreadInMainThread();
    DeclareCurrentThreadIsMainThread();
    otherIsMainAfterDeclare = ThreadInMainThread();
  }).join();
  EXPECT_FALSE(otherWasMain);
  EXPECT_TRUE(otherIsMainAfterDeclare);
  EXPECT_FALSE(ThreadInMainThread());
  // Takes the role back. Without this it would stay with a thread that has ended, and later tests
  // that expect to run on the main thread would fail.
  DeclareCurrentThreadIsMainThread();
  EXPECT_TRUE(ThreadInMainThread());
}

// ---------------------------------------------------------------------------
// Waits (the exact timespec handed to the kernel is checked in the
// white-box test; here only lower bounds, which hold on a loaded machine)
// ---------------------------------------------------------------------------
TEST(ThreadSleep, SleepsAtLeastTheRequestedTime) {
  // The steady clock is not moved by changes to the system time, which could make a sleep look too
  // short.
  auto start = std::chrono::steady_clock::now();
  ThreadSleep(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  start = std::chrono::steady_clock::now();
  // The argument is in microseconds, so 20000 is 20 ms; a sleep that runs its full time returns 0.
  EXPECT_EQ(ThreadMicroSleepPOSIX(20000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  ThreadSleep(0);
}

// The empty body matters only by being a handler: an ignored signal would not interrupt the sleep,
// and the default action of SIGUSR1 would end the process.
void IgnoreSignal(int) {}

TEST(ThreadSleep, InterruptedSleepReturnsItsFailure) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = IgnoreSignal;  // a handler without SA_RESTART interrupts nanosleep
  sigaction(SIGUSR1, &sa, &old);
  std::atomic<pthread_t> sleeper{pthread_self()};
  // Starts at 1, which is neither the 0 of a full sleep nor the expected -1.
  std::atomic<int> result{1};
  std::atomic<bool> done{false};
  std::thread th([&] {
    result = ThreadMicroSleepPOSIX(60ull * 1000000);  // a minute unless interrupted
    done = true;
  });
  sleeper = th.native_handle();
  // One signal is not enough, since it may be handled before the sleep has begun and then
  // interrupts nothing. The thread is joined only after the loop, so its handle stays valid for
  // each signal.
  while (!done) {
    pthread_kill(sleeper.load(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  th.join();
  // Restored only after the join, so that no signal sent above can meet the default action.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(result.load(), -1);
}

// ---------------------------------------------------------------------------
// CThreadMutex
// ---------------------------------------------------------------------------
TEST(ThreadMutex, RecursiveAndTryLock) {
  CThreadMutex mtx;
  mtx.Lock();
  mtx.Lock();
  EXPECT_TRUE(mtx.TryLock());  // the owner may always take it again
  // The attempt needs a thread of its own, because the owner would succeed at once. A successful
  // attempt is undone in that same thread, leaving the mutex as it was.
  auto otherTry = [&] {
    bool got = false;
    std::thread([&] {
      got = mtx.TryLock();
      if (got) mtx.Unlock();
    }).join();
    return got;
  };
  EXPECT_FALSE(otherTry());
  mtx.Unlock();
  mtx.Unlock();
  EXPECT_FALSE(otherTry());  // still held once
  mtx.Unlock();
  EXPECT_TRUE(otherTry());

  int64 counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        // The guard lives for one iteration, so the mutex is free again between increments.
        CAutoLockT<CThreadMutex> hold(mtx);
        ++counter;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8 * 5000);
}

// ---------------------------------------------------------------------------
// Thread-local slots
// ---------------------------------------------------------------------------
TEST(ThreadLocal, SlotsArePerThread) {
  CThreadLocalPtr<int> slot;
  int mine = 1, theirs = 2;
  EXPECT_EQ(slot.Get(), nullptr);
  slot.Set(&mine);
  // Starts as a non-null pointer, so the null checked below must have come from the empty slot.
  int* seenByOther = &theirs;
  int* otherAfterSet = nullptr;
  std::thread([&] {
    seenByOther = slot.Get();
    slot.Set(&theirs);
    otherAfterSet = slot.Get();
  }).join();
  EXPECT_EQ(seenByOther, nullptr);
  EXPECT_EQ(otherAfterSet, &theirs);
  EXPECT_EQ(slot.Get(), &mine);

  // Two slots do not share values.
  CThreadLocalBase other;
  // The first slot still holds &mine in this thread, so null here shows that the new slot has its
  // own storage.
  EXPECT_EQ(other.Get(), nullptr);
}

TEST(ThreadLocal, IntegersRoundTripAndStartAtZero) {
  CThreadLocalInt<int> slot;
  EXPECT_EQ(slot.Get(), 0);
  slot.Set(5);
  int seenByOther = -1;
  std::thread([&] { seenByOther = slot.Get(); }).join();
  EXPECT_EQ(slot.Get(), 5);
  EXPECT_EQ(seenByOther, 0);
  slot.Set(-3);
  EXPECT_EQ(slot.Get(), -3);
  CThreadLocalInt<int64> wide;
  // Needs all 64 bits: cut down to 32, the value would come back as 1.
  wide.Set(INT64_MIN + 1);
  EXPECT_EQ(wide.Get(), INT64_MIN + 1);
}

// Waiters that find the lock held for a long time exhaust their 1000
// attempts and queue on the fallback mutex; each must still get through once
// the owner lets go (a waiter that kept the fallback mutex would block the rest).
TEST(SpinLock, LongHoldSendsWaitersThroughTheFallbackMutex) {
  CThreadSpinLock lock;
  lock.LockForCurrentThread();
  std::atomic<int> started{0};
  int64 counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Counted before the first lock attempt; counting after it would leave the main thread
      // waiting for 4 while it holds the lock itself.
      started.fetch_add(1);
      for (int i = 0; i < 3; ++i) {
        lock.LockForCurrentThread();
        ++counter;
        lock.Unlock();
        // Sleeps outside the lock, which gives the other waiters a chance to take it between
        // rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  while (started.load() < 4) std::this_thread::yield();
  // Having started does not mean having run out of attempts, so the lock is held for another 50 ms
  // to let the waiters get that far.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The failed attempts of the waiters must not have changed the recorded owner.
  EXPECT_EQ(lock.GetOwnerId(), ThreadGetCurrentId());
  lock.Unlock();
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 4 * 3);
  // An owner id of 0 means that nobody holds the lock.
  EXPECT_EQ(lock.GetOwnerId(), 0u);
}
