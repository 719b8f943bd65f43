// Simple threads and per-thread settings.
#include "plinth/threadtools.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

using QuarlThreadTools::CreateSimpleThread;

namespace {

// The comm file ends its name with a newline, which getline drops, so the result compares directly
// with a literal. If the file cannot be opened, for instance because the thread has already ended,
// the result is an empty string.
std::string KernelThreadName(ThreadId_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

// The creating test and RecordId share this. A test that wants the id place sampled must set
// m_pPlace before it creates the thread; left null, m_placeAtEntry stays 0.
struct IdProbe {
  std::atomic<ThreadId_t> m_idInside{0};
  std::atomic<ThreadId_t>* m_pPlaceSeen = nullptr;
  ThreadId_t* m_pPlace = nullptr;
  std::atomic<ThreadId_t> m_placeAtEntry{0};
};

uint32 RecordId(void* pv) {
  IdProbe* p = static_cast<IdProbe*>(pv);
  p->m_idInside = ThreadGetCurrentId();
  if (p->m_pPlace) p->m_placeAtEntry = __atomic_load_n(p->m_pPlace, __ATOMIC_ACQUIRE);
  return 5;
}

// All 32 bits set, so a sign extension on the way to the 64-bit exit value would show.
uint32 ReturnAllOnes(void*) { return 0xFFFFFFFFu; }

// Waits for the thread and turns its exit pointer back into a number. A handle can be joined once
// only, so no caller may join it again. If the join fails, the expectation reports it and the
// result is 0.
uint64 JoinValue(ThreadHandle_t h) {
  void* pv = nullptr;
  EXPECT_EQ(pthread_join(h, &pv), 0);
  return reinterpret_cast<uint64>(pv);
}

}  // namespace

TEST(CreateSimpleThread, WithIdPlaceReturnsOnceIdIsStored) {
  IdProbe probe;
  // The start value is deliberately not 0: if the id were never stored, 12345 would pass the check
  // against 0 but fail the comparison with the id the thread recorded itself.
  ThreadId_t id = 12345;
  probe.m_pPlace = &id;
  ThreadHandle_t h = CreateSimpleThread(RecordId, &probe, &id);
  ASSERT_NE(h, ThreadHandle_t(0));
  // The id is there when the call returns, before any join.
  const ThreadId_t idAtReturn = __atomic_load_n(&id, __ATOMIC_ACQUIRE);
  EXPECT_NE(idAtReturn, 0u);
  EXPECT_NE(idAtReturn, ThreadGetCurrentId());
  EXPECT_EQ(JoinValue(h), 5u);
  EXPECT_EQ(idAtReturn, probe.m_idInside.load()) << "the stored id is the thread's own kernel id";
  EXPECT_EQ(probe.m_placeAtEntry.load(), idAtReturn) << "stored before the function runs";
}

TEST(CreateSimpleThread, WithoutIdPlaceFunctionStillRuns) {
  IdProbe probe;
  ThreadHandle_t h = CreateSimpleThread(RecordId, &probe);
  ASSERT_NE(h, ThreadHandle_t(0));
  EXPECT_EQ(JoinValue(h), 5u);
  EXPECT_NE(probe.m_idInside.load(), 0u);

  IdProbe probe2;
  // An explicit null place must behave like an omitted one.
  h = CreateSimpleThread(RecordId, &probe2, static_cast<ThreadId_t*>(nullptr));
  ASSERT_NE(h, ThreadHandle_t(0));
  EXPECT_EQ(JoinValue(h), 5u);
}

TEST(CreateSimpleThread, ExitValueIsWidenedWithoutSign) {
  ThreadHandle_t h = CreateSimpleThread(ReturnAllOnes, nullptr);
  ASSERT_NE(h, ThreadHandle_t(0));
  // 0xFFFFFFFF must arrive as 4294967295; a sign-extended value would be 18446744073709551615.
  EXPECT_EQ(JoinValue(h), 4294967295ull);
}

namespace {
// Plain fields are enough here, because the test fills in m_pszSet before the thread starts and
// reads the rest after the join.
struct NameProbe {
  const char* m_pszSet;
  ThreadId_t m_tid = 0;
  std::string m_before, m_after;
};
uint32 SetNameInThread(void* pv) {
  NameProbe* p = static_cast<NameProbe*>(pv);
  p->m_tid = ThreadGetCurrentId();
  // A known name goes in first, so the null row can show that it stays and the other rows that it
  // is replaced.
  ThreadSetDebugName("plinth-before");
  p->m_before = KernelThreadName(p->m_tid);
  ThreadSetDebugName(p->m_pszSet);
  // Read before the function returns, since the thread's entry under /proc goes away with the
  // thread.
  p->m_after = KernelThreadName(p->m_tid);
  return 0;
}
}  // namespace

TEST(ThreadSetDebugName, KernelKeepsFirstFifteenCharacters) {
  struct Row {
    const char* pszSet;
    const char* pszExpected;
  } rows[] = {
      {"abcdefghijklmnopqrst", "abcdefghijklmno"},
      {"short", "short"},
      {"exactly15chars!", "exactly15chars!"},
      {nullptr, "plinth-before"},  // null: the name stays
  };
  for (const Row& r : rows) {
    NameProbe probe;
    probe.m_pszSet = r.pszSet;
    ThreadHandle_t h = CreateSimpleThread(SetNameInThread, &probe);
    ASSERT_NE(h, ThreadHandle_t(0));
    JoinValue(h);
    EXPECT_EQ(probe.m_before, "plinth-before");
    EXPECT_EQ(probe.m_after, r.pszExpected) << (r.pszSet ? r.pszSet : "(null)");
  }
}

// These calls give fixed answers: the priority reads as 0, and setting one succeeds even for
// handle 0, so a true result says nothing about the handle.
TEST(ThreadSettings, CompatibilityAnswers) {
  ThreadHandle_t self = pthread_self();
  EXPECT_EQ(ThreadGetPriority(self), 0);
  EXPECT_EQ(ThreadGetPriority(0), 0);
  EXPECT_TRUE(ThreadSetPriority(self, 5));
  EXPECT_TRUE(ThreadSetPriority(0, -20));
  EXPECT_TRUE(ReleaseThreadHandle(self));
  ThreadSetAffinity(self, 3);  // accepted, nothing happens
}

namespace {
std::atomic<int> g_niceBefore{0}, g_niceResult{0}, g_niceAfter{0};
uint32 LowerPriority(void*) {
  errno = 0;
  g_niceBefore = getpriority(PRIO_PROCESS, 0);
  g_niceResult = ThreadSetBackgroundPriority();
  g_niceAfter = getpriority(PRIO_PROCESS, 0);
  return 0;
}
// pause() is a cancellation point, which is what lets a cancel request end this endless loop. A
// loop without one would leave the join in the test waiting forever.
uint32 WaitForCancel(void*) {
  for (;;) pause();
  return 0;
}
}  // namespace

TEST(ThreadSettings, BackgroundPriorityAndTerminate) {
  // On Linux nice() changes only the calling thread, so a helper thread keeps
  // the test process as it was.
  ThreadHandle_t h = CreateSimpleThread(LowerPriority, nullptr);
  ASSERT_NE(h, ThreadHandle_t(0));
  JoinValue(h);
  // Nice values stop at 19: a start of 0 expects 10, while a start of 12 gives 22 and is cut to
  // 19.
  int expected = g_niceBefore.load() + 10;
  if (expected > 19) expected = 19;
  EXPECT_EQ(g_niceResult.load(), expected);
  EXPECT_EQ(g_niceAfter.load(), expected);

  h = CreateSimpleThread(WaitForCancel, nullptr);
  ASSERT_NE(h, ThreadHandle_t(0));
  EXPECT_TRUE(ThreadTerminate(h));
  void* pv = nullptr;
  // A terminated thread still has to be joined; the join also waits until the cancellation has
  // taken effect.
  EXPECT_EQ(pthread_join(h, &pv), 0);
  EXPECT_EQ(pv, PTHREAD_CANCELED);
  EXPECT_FALSE(ThreadTerminate(0)) << "0 names no thread";
}
