// White-box tests of the usable sizes the allocator reads from the C library
// heap's block headers: the start-up check turns the reading on where the
// heap has them, and the word read gives malloc_usable_size's answer for
// every kind of live block.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "memalloc/memalloc_private.h"
#include "support/child_process.h"
#include "support/sanitizers.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

// Valgrind preloads its own heap into the programs it runs (also when this
// program was built without its header).
bool UnderValgrind() {
  const char* pszPreload = getenv("LD_PRELOAD");
  return RUNNING_ON_VALGRIND != 0 || (pszPreload != nullptr && strstr(pszPreload, "vgpreload") != nullptr);
}

using plinth_memstd::g_bHeapHeaderSizes;
using plinth_memstd::HeapHeaderUsableSize;

// Natively, on the C library heap, the fast way must be the one in use; a
// sanitizer's or Valgrind's heap has no header words, and there the sizes
// must be asked for (reading a header there would be an invalid access).
TEST(HeapHeaderSizes, ReadOnlyWhereTheHeapHasThem) {
#if defined(PLINTH_TEST_SANITIZED)
  const bool bSanitized = true;
#else
  const bool bSanitized = false;
#endif
  const bool bForeignHeap = bSanitized || UnderValgrind();
  EXPECT_EQ(!bForeignHeap, g_bHeapHeaderSizes);
  EXPECT_EQ(g_bHeapHeaderSizes, plinth_memstd::MemAlloc_CheckHeapHeaders());
}

// The check at start-up maps and releases a block of its own. Releasing a
// mapped block below the heap's largest adaptive threshold raises the
// threshold for the rest of the process, so the check uses one above it: in
// a fresh process that has done nothing else, a block of 300000 bytes
// (above the default threshold) is still mapped on its own.
TEST(HeapHeaderSizes, CheckLeavesTheHeapsMappingThresholdAlone) {
  if (getenv("PLINTH_HEAPSIZES_TEST_CHILD") != nullptr) {
    if (!g_bHeapHeaderSizes) _exit(2);
    // Mapped blocks are the ones whose usable size is a page multiple less
    // two words.
    void* p = malloc(300000);
    _exit(HeapHeaderUsableSize(p) % 4096 == 4096 - 2 * sizeof(size_t) ? 0 : 1);
  }
  if (!g_bHeapHeaderSizes) GTEST_SKIP() << "the heap's headers are not read here";
  char szSelf[4096];
  ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
  ASSERT_GT(n, 0);
  plinth_test::ChildOptions options;
  options.env["PLINTH_HEAPSIZES_TEST_CHILD"] = "1";
  plinth_test::ChildRun run =
      plinth_test::RunChild({std::string(szSelf, static_cast<size_t>(n)),
                             "--gtest_filter=HeapHeaderSizes.CheckLeavesTheHeapsMappingThresholdAlone"},
                            options);
  EXPECT_TRUE(run.Exited(0)) << "status " << run.m_status << ": " << run.m_out << run.m_err;
}

// Blocks of every size up to a few pages, large ones inside the heap, ones
// mapped on their own, aligned ones, grown and shrunk ones, and ones from
// other threads' arenas.
TEST(HeapHeaderSizes, WordAgreesWithMallocUsableSize) {
  if (!g_bHeapHeaderSizes) GTEST_SKIP() << "the heap's headers are not read here";
  std::vector<void*> blocks;
  for (size_t n = 0; n <= 5000; ++n) blocks.push_back(malloc(n));
  for (size_t n : {size_t(70000), size_t(130000), size_t(1) << 20, size_t(40) << 20})
    blocks.push_back(malloc(n));
  for (size_t nAlign : {size_t(32), size_t(64), size_t(4096)}) {
    void* p = nullptr;
    ASSERT_EQ(0, posix_memalign(&p, nAlign, 1000));
    blocks.push_back(p);
  }
  void* pGrown = malloc(10);
  for (size_t n : {size_t(100), size_t(200000), size_t(40) << 20, size_t(50)}) {
    pGrown = realloc(pGrown, n);
    ASSERT_EQ(malloc_usable_size(pGrown), HeapHeaderUsableSize(pGrown)) << "reallocated to " << n;
  }
  blocks.push_back(pGrown);
  std::thread([&blocks] {
    for (size_t n : {size_t(1), size_t(64), size_t(3000), size_t(40) << 20}) blocks.push_back(malloc(n));
  }).join();
  for (void* p : blocks) {
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(malloc_usable_size(p), HeapHeaderUsableSize(p));
    free(p);
  }
}

}  // namespace
