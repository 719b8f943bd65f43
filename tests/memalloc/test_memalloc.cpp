// Tests of the process allocator: the slot order of IMemAlloc, the heap
// paths, the logical byte counter, out-of-memory reporting, and use from exit
// handlers. Call-stack tracking and site statistics: test_memalloc_tracking.cpp
// and test_memalloc_sites.cpp.
#include "plinth/memalloc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "memalloc_test_util.h"
#include "plinth/dbg.h"

// An impossible size must come back as a failed malloc, not as a sanitizer
// report, for the out-of-memory paths to be reachable.
PLINTH_TEST_ALLOCATOR_MAY_RETURN_NULL

namespace {

const size_t kImpossibleSize = size_t(1) << 62;

// ---------------------------------------------------------------------------
// Slot order: call through the raw table, by index, as a module compiled
// against another copy of the header would.
// ---------------------------------------------------------------------------
static_assert(sizeof(IMemAlloc) == sizeof(void*), "IMemAlloc has no data");
static_assert(std::is_polymorphic<IMemAlloc>::value, "IMemAlloc is a table of virtual operations");
static_assert(!std::has_virtual_destructor<IMemAlloc>::value, "IMemAlloc has no virtual destructor");

void* const* Vtable() { return *reinterpret_cast<void* const* const*>(g_pMemAllocQuarl); }

template <class R, class... A>
R CallSlot(int slot, A... args) {
  return reinterpret_cast<R (*)(IMemAlloc*, A...)>(Vtable()[slot])(g_pMemAllocQuarl, args...);
}

TEST(MemAllocSlots, PlaceholdersAnswerTheirConstants) {
  struct Row {
    int slot;
    int answer;
  };
  const Row rows[] = {{5, 0},  {9, 0},  {13, 0}, {14, 0}, {15, 1}, {16, 1}, {17, 1}, {18, 0},
                      {21, 0}, {22, 0}, {23, 0}, {24, 1}, {25, 0}, {29, 0}, {37, 0}, {38, 0},
                      {39, 0}, {40, 1}, {41, 0}, {42, 0}, {44, 0}, {48, 0}, {51, 0}, {52, 0},
                      {53, 0}, {54, 0}, {55, 0}, {60, 0}, {65, 0}};
  for (const Row& row : rows) EXPECT_EQ(row.answer, CallSlot<int>(row.slot)) << "slot " << row.slot;
  EXPECT_STREQ("", CallSlot<const char*>(43));
  // No-effect slots must at least be callable where they are.
  for (int slot : {11, 12, 19, 26, 27, 28, 35, 45, 49, 50}) CallSlot<void>(slot);
  CallSlot<void>(20, static_cast<void*>(nullptr));
  CallSlot<void>(64, static_cast<void*>(nullptr));
}

TEST(MemAllocSlots, NamedSlotsSitWhereCallersExpectThem) {
  CallSlot<void>(0, 1);
  EXPECT_FALSE(CallSlot<bool>(1));

  size_t nBefore = CallSlot<size_t>(31);
  EXPECT_EQ(g_pMemAllocQuarl->GetLogicalBytes(), nBefore);
  void* p = CallSlot<void*>(2, size_t(40));
  ASSERT_NE(nullptr, p);
  EXPECT_GE(CallSlot<size_t>(63, p), 40u);
  EXPECT_EQ(CallSlot<size_t>(63, p), CallSlot<size_t>(10, p));
  EXPECT_GT(CallSlot<size_t>(31), nBefore);
  p = CallSlot<void*>(3, p, size_t(4000));
  ASSERT_NE(nullptr, p);
  EXPECT_GE(CallSlot<size_t>(10, p), 4000u);
  CallSlot<void>(4, p);
  EXPECT_EQ(nBefore, CallSlot<size_t>(31));

  p = CallSlot<void*>(6, size_t(24), "slots.cpp", 3);
  p = CallSlot<void*>(7, p, size_t(48), "slots.cpp", 4);
  EXPECT_GE(g_pMemAllocQuarl->GetSize(p), 48u);
  CallSlot<void>(8, p);
  p = CallSlot<void*>(33, size_t(8));
  CallSlot<void>(62, p);
  p = CallSlot<void*>(34, size_t(8));
  p = CallSlot<void*>(61, p, size_t(16));
  CallSlot<void>(4, p);
  p = CallSlot<void*>(59, size_t(8), true);
  CallSlot<void>(62, p);
  EXPECT_EQ(nBefore, CallSlot<size_t>(31));

  EXPECT_EQ(0u, CallSlot<size_t>(30));
  EXPECT_EQ(nullptr, CallSlot<void*>(46));
  EXPECT_EQ(nullptr, CallSlot<void*>(47, static_cast<void*>(&nBefore)));
  EXPECT_EQ(g_pMemAllocQuarl->GetLastFailedSize(), CallSlot<size_t>(69));

  MemAllocFailHandler_t pfnOld = CallSlot<MemAllocFailHandler_t>(68, MemAllocFailHandler_t(nullptr));
  EXPECT_EQ(nullptr, g_pMemAllocQuarl->SetAllocFailureCallback(pfnOld));

  SpewCapture capture;
  CallSlot<void>(32);
  CallSlot<void>(67);
  EXPECT_EQ("Compact is no longer supported\nCompact is no longer supported\n", capture.Text());

  // Tracking and site statistics have their own tests; here only where
  // their slots are.
  capture.Clear();
  CallSlot<void>(36, size_t(0), size_t(0), int32(0));
  EXPECT_NE(std::string::npos, capture.Text().find("tracked allocs currently in use")) << capture.Text();
  capture.Clear();
  CallSlot<void>(56, int32(1));
  void* pRecorded = g_pMemAllocQuarl->Alloc(1000);
  CallSlot<void>(58, int32(0));
  EXPECT_EQ("\t1,000 bytes - unknown:0\n", capture.Text());
  CallSlot<void>(57);
  capture.Clear();
  CallSlot<void>(58, int32(0));
  CallSlot<void>(56, int32(0));
  EXPECT_EQ("", capture.Text());
  g_pMemAllocQuarl->Free(pRecorded);
}

// ---------------------------------------------------------------------------
// Heap paths
// ---------------------------------------------------------------------------
size_t BuiltInHandlerAnswer(MemAllocFailHandler_t pfn) { return pfn ? pfn(100) : ~size_t(0); }
size_t MyFailHandler(size_t) { return 7; }

TEST(MemAllocHeap, ReallocAndFreeEdgeCases) {
  size_t nBase = g_pMemAllocQuarl->GetLogicalBytes();

  void* p = g_pMemAllocQuarl->Alloc(64);
  memset(p, 0x5a, 64);
  EXPECT_EQ(nullptr, g_pMemAllocQuarl->Realloc(p, 0));
  p = g_pMemAllocQuarl->Alloc(64);
  EXPECT_EQ(nullptr, g_pMemAllocQuarl->ReallocPlain(p, 0));
  EXPECT_EQ(nBase, g_pMemAllocQuarl->GetLogicalBytes());

  // Realloc of null is Alloc; growth keeps the contents.
  p = g_pMemAllocQuarl->Realloc(nullptr, 16);
  ASSERT_NE(nullptr, p);
  memcpy(p, "0123456789abcdef", 16);
  p = g_pMemAllocQuarl->Realloc(p, 1 << 20);
  EXPECT_EQ(0, memcmp(p, "0123456789abcdef", 16));
  EXPECT_EQ(nBase + g_pMemAllocQuarl->GetUsableSize(p), g_pMemAllocQuarl->GetLogicalBytes());
  g_pMemAllocQuarl->Free(p);

  g_pMemAllocQuarl->Free(nullptr);
  g_pMemAllocQuarl->FreePlain(nullptr);
  EXPECT_EQ(0u, g_pMemAllocQuarl->GetUsableSize(nullptr));
  EXPECT_EQ(nBase, g_pMemAllocQuarl->GetLogicalBytes());

  g_pMemAllocQuarl->InitVirtualHeap(64);
  EXPECT_FALSE(g_pMemAllocQuarl->HasVirtualHeap());
}

TEST(MemAllocHeap, FailureCallbackIsStoredAndReturned) {
  MemAllocFailHandler_t pfnBuiltIn = g_pMemAllocQuarl->SetAllocFailureCallback(MyFailHandler);
  ASSERT_NE(nullptr, pfnBuiltIn);
  EXPECT_EQ(0u, BuiltInHandlerAnswer(pfnBuiltIn));
  EXPECT_EQ(MyFailHandler, g_pMemAllocQuarl->SetAllocFailureCallback(pfnBuiltIn));
  EXPECT_EQ(pfnBuiltIn, g_pMemAllocQuarl->SetAllocFailureCallback(pfnBuiltIn));
}

TEST(MemAllocHeap, SilentFailuresPrintNothingAndKeepLastFailedSize) {
  size_t nLastFailed = g_pMemAllocQuarl->GetLastFailedSize();
  SpewCapture capture;
  StreamCapture out(STDOUT_FILENO);
  EXPECT_EQ(nullptr, g_pMemAllocQuarl->TryAlloc(kImpossibleSize));
  EXPECT_EQ(nullptr, g_pMemAllocQuarl->TryAllocAlias(kImpossibleSize));
  EXPECT_EQ(nullptr, g_pMemAllocQuarl->AllocPlain(kImpossibleSize, true));
  EXPECT_EQ("", out.Finish());
  EXPECT_EQ("", capture.Text());
  EXPECT_EQ(nLastFailed, g_pMemAllocQuarl->GetLastFailedSize());
}

// The counter moves by the same amount for a block in both directions, so
// it returns exactly to its start after any mix of matched operations, also
// when eight threads race.
TEST(MemAllocHeap, LogicalBytesReturnExactlyUnderEightThreads) {
  const size_t nBase = g_pMemAllocQuarl->GetLogicalBytes();
  const int kThreads = 8;
  const int kOpsPerThread = 1000000 / kThreads;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::mt19937 rng(1234u + static_cast<unsigned>(t));
      void* rgp[32] = {};
      for (int i = 0; i < kOpsPerThread; ++i) {
        unsigned r = static_cast<unsigned>(rng());
        void*& p = rgp[r % 32];
        size_t n = 1 + (r >> 8) % 700;
        switch ((r >> 5) % 7) {
          case 0:
            g_pMemAllocQuarl->Free(p);
            p = g_pMemAllocQuarl->Alloc(n);
            break;
          case 1:
            p = g_pMemAllocQuarl->Realloc(p, n);
            break;
          case 2:
            g_pMemAllocQuarl->FreePlain(p);
            p = g_pMemAllocQuarl->TryAlloc(n);
            break;
          case 3:
            p = g_pMemAllocQuarl->ReallocPlain(p, (r >> 3) % 3 == 0 ? 0 : n);
            break;
          case 4:
            g_pMemAllocQuarl->Free(p);
            p = g_pMemAllocQuarl->AllocPlain(n, false);
            break;
          case 5:
            g_pMemAllocQuarl->FreeWithSite(p);
            p = g_pMemAllocQuarl->AllocWithSite(n, "mt.cpp", t);
            break;
          default:
            g_pMemAllocQuarl->Free(p);
            p = nullptr;
            break;
        }
      }
      for (void* p : rgp) g_pMemAllocQuarl->Free(p);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(nBase, g_pMemAllocQuarl->GetLogicalBytes());
}

// Each block counts exactly its usable size, whatever kind of block the heap
// made: the smallest, ones inside the heap, ones mapped on their own (40 MiB
// is above the largest threshold the C library heap ever maps at), and
// blocks that a reallocation moves between the two.
TEST(MemAllocHeap, LogicalBytesCountTheUsableSizeOfEveryKindOfBlock) {
  const size_t kMapped = size_t(40) << 20;
  const size_t rgnSizes[] = {0, 1, 24, 25, 100, 4000, 70000, 200000, kMapped};
  const size_t nBase = g_pMemAllocQuarl->GetLogicalBytes();
  std::vector<void*> blocks;
  size_t nExpected = nBase;
  for (size_t nSize : rgnSizes) {
    void* rgp[] = {g_pMemAllocQuarl->Alloc(nSize), g_pMemAllocQuarl->TryAlloc(nSize),
                   g_pMemAllocQuarl->AllocPlain(nSize, false),
                   g_pMemAllocQuarl->AllocWithSite(nSize, "k.cpp", 1)};
    for (void* p : rgp) {
      ASSERT_NE(nullptr, p) << nSize;
      nExpected += g_pMemAllocQuarl->GetUsableSize(p);
      blocks.push_back(p);
    }
    EXPECT_EQ(nExpected, g_pMemAllocQuarl->GetLogicalBytes()) << "after allocating " << nSize;
  }
  // Grow into a mapping and shrink out of it.
  for (size_t nTo : {kMapped, size_t(100), size_t(300000), size_t(8)}) {
    nExpected -= g_pMemAllocQuarl->GetUsableSize(blocks[0]);
    blocks[0] = g_pMemAllocQuarl->Realloc(blocks[0], nTo);
    ASSERT_NE(nullptr, blocks[0]);
    nExpected += g_pMemAllocQuarl->GetUsableSize(blocks[0]);
    EXPECT_EQ(nExpected, g_pMemAllocQuarl->GetLogicalBytes()) << "after reallocating to " << nTo;
  }
  for (void* p : blocks) g_pMemAllocQuarl->Free(p);
  EXPECT_EQ(nBase, g_pMemAllocQuarl->GetLogicalBytes());
}

// Each thread keeps its own count, folded into the total when it exits: the
// total is exact while the allocating threads live, after they have exited
// leaving their blocks behind, and after other threads (and a second wave of
// threads, which reuse the cells of the first) have released those blocks.
TEST(MemAllocHeap, LogicalBytesExactAfterAllocatingThreadsExit) {
  const size_t nBase = g_pMemAllocQuarl->GetLogicalBytes();
  const int kThreads = 8;
  const int kBlocks = 100;
  std::vector<std::vector<void*>> blocks(kThreads);
  std::vector<size_t> usable(kThreads, 0);

  // Wave 1 allocates and stays alive until the total was read.
  std::atomic<int> nReady{0};
  std::atomic<bool> bGo{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        void* p = g_pMemAllocQuarl->Alloc(static_cast<size_t>(16 + 8 * (t * kBlocks + i) % 900));
        blocks[t].push_back(p);
        usable[t] += g_pMemAllocQuarl->GetUsableSize(p);
      }
      nReady.fetch_add(1);
      while (!bGo.load()) std::this_thread::yield();
    });
  }
  while (nReady.load() != kThreads) std::this_thread::yield();
  size_t nAll = 0;
  for (size_t n : usable) nAll += n;
  EXPECT_EQ(nBase + nAll, g_pMemAllocQuarl->GetLogicalBytes());
  bGo.store(true);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(nBase + nAll, g_pMemAllocQuarl->GetLogicalBytes());

  // Wave 2: each thread releases the blocks of another, then exits.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (void* p : blocks[(t + 1) % kThreads]) g_pMemAllocQuarl->Free(p);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(nBase, g_pMemAllocQuarl->GetLogicalBytes());
}

// ---------------------------------------------------------------------------
// Out of memory: the report ends the process with status 1 outside a
// debugger. Standard output is sent to standard error in the child so that
// the death test sees the report line.
// ---------------------------------------------------------------------------
#define OOM_REGEX(size)                                             \
  "\\*\\*\\*\\*\\* OUT OF MEMORY! attempted allocation size: " size \
  " \\*\\*\\*\\*\n"                                                 \
  "(.|\n)*memstd \\(2384\\) : Assertion Failed: OUT OF MEMORY"

void ToStderr() {
  fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

TEST(MemAllocDeathTest, FailedAllocationsReportAndExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((ToStderr(), g_pMemAllocQuarl->Alloc(kImpossibleSize)), testing::ExitedWithCode(1),
              OOM_REGEX("4611686018427387904"));
  EXPECT_EXIT((ToStderr(), g_pMemAllocQuarl->AllocWithSite(kImpossibleSize, "f.cpp", 1)),
              testing::ExitedWithCode(1), OOM_REGEX("4611686018427387904"));
  EXPECT_EXIT((ToStderr(), g_pMemAllocQuarl->AllocPlain(kImpossibleSize, false)), testing::ExitedWithCode(1),
              OOM_REGEX("4611686018427387904"));
  void* p = g_pMemAllocQuarl->Alloc(32);
  EXPECT_EXIT((ToStderr(), g_pMemAllocQuarl->Realloc(p, kImpossibleSize)), testing::ExitedWithCode(1),
              OOM_REGEX("4611686018427387904"));
  g_pMemAllocQuarl->Free(p);
}

TEST(MemAllocDeathTest, ReportOutOfMemoryIsTheSameReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((ToStderr(), CallSlot<void>(66, size_t(12345))), testing::ExitedWithCode(1),
              OOM_REGEX("12345"));
}

TEST(MemAllocDeathTest, ExitHandlersDoNotRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ToStderr();
        atexit([] { _exit(3); });
        g_pMemAllocQuarl->Alloc(kImpossibleSize);
      },
      testing::ExitedWithCode(1), "OUT OF MEMORY");
}

// Under a debugger the report breaks in and then lets the call answer null.
// This process plays the debugger: it traces a child (so the child sees a
// tracer in its status file) and resumes it past every stop, swallowing the
// breakpoint trap. Answers the child's exit status, or -1 when tracing is not
// permitted here.
int RunUnderFakeDebugger(int (*pfnChild)()) {
  int rgfd[2];
  if (pipe(rgfd) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(rgfd[1]);
    char c = 0;
    if (read(rgfd[0], &c, 1) != 1 || c != 'g') _exit(99);
    _exit(pfnChild());
  }
  close(rgfd[0]);
  bool bTraced = ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0;
  if (write(rgfd[1], bTraced ? "g" : "n", 1) != 1) bTraced = false;
  close(rgfd[1]);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    if (WIFEXITED(status)) return bTraced ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (WIFSTOPPED(status)) ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  }
}

int FailUnderDebugger() {
  IMemAlloc* pAlloc = g_pMemAllocQuarl;
  size_t nBase = pAlloc->GetLogicalBytes();
  if (pAlloc->Alloc(kImpossibleSize) != nullptr) return 10;
  if (pAlloc->GetLastFailedSize() != kImpossibleSize) return 11;

  // A failed reallocation leaves the old block valid, and still counted.
  unsigned char* p = static_cast<unsigned char*>(pAlloc->Alloc(64));
  memset(p, 7, 64);
  size_t nWithBlock = pAlloc->GetLogicalBytes();
  if (pAlloc->Realloc(p, kImpossibleSize + 1) != nullptr) return 12;
  if (pAlloc->GetLastFailedSize() != kImpossibleSize + 1) return 13;
  if (pAlloc->GetLogicalBytes() != nWithBlock) return 14;
  if (p[0] != 7 || p[63] != 7) return 15;
  pAlloc->Free(p);
  if (pAlloc->GetLogicalBytes() != nBase) return 16;

  if (pAlloc->AllocPlain(kImpossibleSize, false) != nullptr) return 17;
  pAlloc->ReportOutOfMemory(77);
  if (pAlloc->GetLastFailedSize() != 77) return 18;
  return 0;
}

TEST(MemAllocDebugger, ReportReturnsNullUnderADebugger) {
  int status = RunUnderFakeDebugger(FailUnderDebugger);
  if (status == -1) GTEST_SKIP() << "this environment does not permit ptrace";
  EXPECT_EQ(0, status) << "child check failed at step " << status;
}

// ---------------------------------------------------------------------------
// Exit handlers: a host that loads the library at run time registers an exit
// handler before the library's own teardowns exist, so it runs after them.
// It must still be able to allocate, reallocate and free (with site
// recording on, whose table is gone by then).
// ---------------------------------------------------------------------------
TEST(MemAllocExit, HostExitHandlerAfterTeardownStillAllocates) {
  std::string helper = std::string(PLINTH_TEST_BINARY_DIR) + "/tests/memalloc_exit_host";
  std::string lib = std::string(PLINTH_TEST_BINARY_DIR) + "/lib/libplinth.so";
  if (access(helper.c_str(), X_OK) != 0) GTEST_SKIP() << "helper program not built: " << helper;
  std::string cmd = helper + " " + lib + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof(buf), pipe)) out += buf;
  int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(0, WEXITSTATUS(status)) << out;
  EXPECT_NE(std::string::npos, out.find("exit handler: allocations work\n")) << out;
}

}  // namespace
