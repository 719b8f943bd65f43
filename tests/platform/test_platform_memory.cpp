// Raw and virtual memory: the allocator front door with its failure hook,
// and anonymous pages mapped, protected and released.
#include "plinth/platform.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sanitizers.h"

namespace {

size_t g_nHookSize = 0;
int g_nHookCalls = 0;
void RecordingHook(size_t nSize) {
  g_nHookSize = nSize;
  ++g_nHookCalls;
}

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

bool IsMapped(void* p, size_t cb) {
  unsigned char vec[16];
  return mincore(p, cb, vec) == 0;  // ENOMEM for an unmapped range
}

TEST(PlatAlloc, AllocReallocFreeGoThroughTheAllocator) {
  Plat_SetAllocErrorFn(RecordingHook);
  g_nHookCalls = 0;
  char* p = static_cast<char*>(Plat_Alloc(64));
  ASSERT_NE(p, nullptr);
  memset(p, 'a', 64);
  p = static_cast<char*>(Plat_Realloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[63], 'a');
  Plat_Free(p);
  EXPECT_EQ(g_nHookCalls, 0);

  // A reallocation to 0 frees the block and reports a null result.
  void* q = Plat_Alloc(32);
  ASSERT_NE(q, nullptr);
  g_nHookSize = 12345;
  EXPECT_EQ(Plat_Realloc(q, 0), nullptr);
  EXPECT_EQ(g_nHookCalls, 1);
  EXPECT_EQ(g_nHookSize, 0u);

  Plat_SetAllocErrorFn(nullptr);  // back to the default, which does nothing
  void* r = Plat_Alloc(8);
  EXPECT_EQ(Plat_Realloc(r, 0), nullptr);
  EXPECT_EQ(g_nHookCalls, 1);
  Plat_DefaultAllocErrorFn(1);
}

// The allocator only returns null under a debugger (outside one it ends the
// process), so the hook is checked in a child run under a small tracer that
// swallows the breakpoint the allocator raises.
TEST(PlatAlloc, FailedAllocationUnderADebuggerCallsTheHook) {
#if defined(PLINTH_TEST_SANITIZED)
  GTEST_SKIP() << "sanitizer allocators refuse impossible sizes on their own terms";
#else
  const size_t kHuge = static_cast<size_t>(1) << 62;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    raise(SIGSTOP);  // wait for the tracer
    if (!Plat_IsInDebugSession()) _exit(10);
    Plat_SetAllocErrorFn(RecordingHook);
    g_nHookCalls = 0;
    void* p = Plat_Alloc(kHuge);
    if (p != nullptr) _exit(11);
    if (g_nHookCalls != 1 || g_nHookSize != kHuge) {
      fprintf(stderr, "hook calls %d size %zu\n", g_nHookCalls, g_nHookSize);
      _exit(12);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "ptrace is not permitted here";
  }
  kill(pid, SIGCONT);
  for (;;) {
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    const int sig = WSTOPSIG(status);
    // Swallow the breakpoint; pass every other signal on.
    const long deliver = (sig == SIGTRAP || sig == SIGSTOP || (status >> 16) != 0) ? 0 : sig;
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(deliver));
  }
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(PlatVirtual, AccessFlagsKeepTheLowThreeBits) {
  EXPECT_EQ(Plat_VirtualAccessFlags(255), 7);
  EXPECT_EQ(Plat_VirtualAccessFlags(8), 0);
  EXPECT_EQ(Plat_VirtualAccessFlags(PLAT_PAGE_READ | PLAT_PAGE_WRITE), PROT_READ | PROT_WRITE);
  EXPECT_EQ(Plat_VirtualAccessFlags(PLAT_PAGE_EXECUTE), PROT_EXEC);
}

TEST(PlatVirtual, AllocFreeModes) {
  EXPECT_EQ(Plat_VirtualAlloc(nullptr, kPage, 1, PLAT_PAGE_READ | PLAT_PAGE_WRITE), nullptr);
  EXPECT_EQ(Plat_VirtualAlloc(nullptr, 0, 0, PLAT_PAGE_READ), nullptr);  // mmap refuses 0 bytes

  char* p = static_cast<char*>(Plat_VirtualAlloc(nullptr, 2 * kPage, 0, PLAT_PAGE_READ | PLAT_PAGE_WRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kPage, 0u);
  EXPECT_EQ(p[kPage + 5], 0);  // anonymous pages start zeroed
  p[0] = 1;
  p[2 * kPage - 1] = 2;

  EXPECT_FALSE(Plat_VirtualFree(p, 2 * kPage, 0));
  EXPECT_FALSE(Plat_VirtualFree(p, 2 * kPage, 2));
  EXPECT_TRUE(IsMapped(p, 2 * kPage));
  EXPECT_EQ(p[2 * kPage - 1], 2);

  EXPECT_TRUE(Plat_VirtualFree(p, 2 * kPage, PLAT_MEM_RELEASE));
  EXPECT_FALSE(IsMapped(p, 2 * kPage));
  EXPECT_FALSE(Plat_VirtualFree(reinterpret_cast<char*>(1), kPage, PLAT_MEM_RELEASE));  // unaligned
}

TEST(PlatVirtual, ProtectTakesEffect) {
  char* p = static_cast<char*>(Plat_VirtualAlloc(nullptr, kPage, 0, PLAT_PAGE_READ | PLAT_PAGE_WRITE));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Plat_VirtualProtect(p, kPage, PLAT_PAGE_READ));
  EXPECT_EQ(*static_cast<volatile char*>(p), 0);  // reading is still allowed
  EXPECT_DEATH(*static_cast<volatile char*>(p) = 1, "");
  ASSERT_TRUE(Plat_VirtualProtect(p, kPage, PLAT_PAGE_READ | PLAT_PAGE_WRITE));
  *static_cast<volatile char*>(p) = 1;
  EXPECT_EQ(p[0], 1);
  EXPECT_FALSE(Plat_VirtualProtect(p + 1, kPage, PLAT_PAGE_READ));  // unaligned
  EXPECT_TRUE(Plat_VirtualFree(p, kPage, PLAT_MEM_RELEASE));
}

}  // namespace
