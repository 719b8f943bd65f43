// The validator: tree building, claims, locks, reports, diffs and exclusions.
#include <gtest/gtest.h>
#include <plinth/dbg.h>
#include <plinth/memalloc.h>
#include <plinth/minidump.h>
#include <plinth/threadtools.h>
#include <plinth/validator.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/spew_capture.h"

#if defined(__SANITIZE_THREAD__)
// A walk may hold all 512 validation locks at once; the thread sanitizer's
// deadlock detector tracks at most 64 held locks per thread.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
#endif

namespace {

// The shared spew capture (tests/support/spew_capture.h): every message,
// assertions proceed so a test can count them.
using plinth_test::SpewCapture;

// The walk stops at 1,000,000 nodes, so a list accidentally linked into a loop gives a huge count
// that fails the caller's check instead of hanging the test.
int CountNodes(const CValidator& v) {
  int n = 0;
  for (CValObject* p = v.GetFirstObject(); p && n < 1000000; p = p->m_pValObjectNext) ++n;
  return n;
}

}  // namespace

// Each row pushes one decorated type name and reads back what the node stored. The prefixes
// ".?AV", "?$" and both in sequence are cut, while "._?AVFoo" stays whole because it doesn't match
// a prefix exactly.
TEST(Validator, TypeNameStripping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {".?AVFoo", "Foo"},       {".?AV?$Bar", "Bar"}, {"?$Baz", "Baz"},
      {"._?AVFoo", "._?AVFoo"}, {"Plain", "Plain"},
  };
  // A fresh validator for each row keeps an earlier row's node from being found again, since all
  // rows use the same name.
  for (const Case& c : cases) {
    CValidator v(0, false);
    v.Push(c.in, &v, "name");
    ASSERT_NE(v.GetCurrentObject(), nullptr);
    EXPECT_STREQ(v.GetCurrentObject()->m_pchType, c.out) << c.in;
    v.Pop();
  }
}

// Pushing the same child twice under one parent must add to the existing node, not create a second
// one beside it.
TEST(Validator, RepeatedMemberReentersOneNode) {
  CValidator v(0, false);
  // Both pushes use the same pointers on purpose: NodeLimitFreezesTheTreeAfterOneAssertion shows
  // that siblings with one name pointer share a node even when their object addresses differ.
  static const char* kType = "CChild";
  static const char* kName = "m_child";
  int parent = 0, child = 0;
  v.Push("CParent", &parent, "parent");
  v.Push(kType, &child, kName);
  v.ClaimUntrackedMemory(100);
  v.Pop();
  v.Push(kType, &child, kName);
  v.ClaimUntrackedMemory(50);
  v.Pop();
  v.Pop();
  EXPECT_EQ(v.GetNodesInUse(), 2);
  CValObject* pChild = v.GetFirstObject()->m_pValObjectNext;
  ASSERT_NE(pChild, nullptr);
  // The claims of the two visits add up, 100 + 50 = 150 bytes, and each untracked claim also
  // counts as one block, hence 2 below.
  EXPECT_EQ(pChild->m_cubMemTotal, 150u);
  EXPECT_EQ(pChild->m_nBlockTotal, 2);
  EXPECT_EQ(pChild->m_nLevel, 1);
  // The parent claimed nothing itself, so its 150 bytes come entirely from the child: totals
  // include everything beneath a node.
  EXPECT_EQ(v.GetFirstObject()->m_cubMemTotal, 150u);
}

// A leaf left without bytes gives its storage to the next new node while still linked in the list.
// Linking that storage a second time would make the list circular, which the node count at the end
// would expose.
TEST(Validator, EmptyLeafGivesStorageBackWithoutLoopingTheList) {
  CValidator v(0, false);
  int a = 0, x = 0, y = 0, z = 0;
  void* pBlock = g_pMemAllocQuarl->Alloc(32);
  v.Push("A", &a, "a");
  v.Push("X", &x, "x");
  v.ClaimMemory(pBlock);  // a block but no bytes: still an empty leaf
  // Y is empty too, so popping it and then X must give back both, leaving only A in use.
  v.Push("Y", &y, "y");
  v.Pop();
  v.Pop();
  EXPECT_EQ(v.GetNodesInUse(), 1);
  v.Push("Z", &z, "z");  // reuses the storage of X, which is still linked
  EXPECT_EQ(v.GetNodesInUse(), 2);
  v.ClaimUntrackedMemory(10);
  v.Pop();
  v.Pop();
  // Only a handful of nodes can exist here; a circular list would run CountNodes to its cap and
  // fail this check.
  EXPECT_LT(CountNodes(v), 10);
  EXPECT_EQ(v.FindObject(&x), nullptr);
  ASSERT_NE(v.FindObject(&z), nullptr);
  EXPECT_EQ(v.FindObject(&z)->m_cubMemTotal, 10u);
  // The claim on pBlock outlives the node that made it: X is gone from the tree, yet the block
  // still counts as claimed.
  EXPECT_EQ(v.GetClaimedBlockCount(), 1);
  g_pMemAllocQuarl->Free(pBlock);
}

TEST(Validator, ByteTotalThatWrapsToZeroKeepsLaterNodes) {
  // A's total wraps to 0 through two children; leaving A must not hand out
  // the storage of C, which still holds its bytes.
  CValidator v(0, false);
  int a = 0, b = 0, c = 0, d = 0;
  // Two halves of 2^63 bytes add up to 2^64, which wraps to exactly 0 in a 64-bit total.
  const unsigned long kHalf = 1ul << 63;
  v.Push("A", &a, "a");
  v.Push("B", &b, "b");
  v.ClaimUntrackedMemory(kHalf);
  v.Pop();
  v.Push("C", &c, "c");
  v.ClaimUntrackedMemory(kHalf);
  v.Pop();
  v.Pop();
  // A, B and C all remain in use, so a zero total alone doesn't make A an empty leaf; it still has
  // children.
  EXPECT_EQ(v.GetNodesInUse(), 3);
  v.Push("D", &d, "d");
  v.Pop();
  ASSERT_NE(v.FindObject(&c), nullptr);
  EXPECT_EQ(v.FindObject(&c)->m_cubMemTotal, kHalf);
  // The list holds A, B, C and D. D was popped empty, but its storage stays linked until a later
  // push takes it.
  EXPECT_EQ(CountNodes(v), 4);
}

TEST(Validator, NodeLimitFreezesTheTreeAfterOneAssertion) {
  SpewCapture capture;
  CValidator v(0, false);
  // Only the addresses of these bytes matter: each element stands for a distinct object to push.
  static char objs[50001];
  v.Push("Root", &objs[0], "root");
  v.ClaimUntrackedMemory(1);
  for (int i = 1; i < 49999; ++i) {
    v.Push("Leaf", &objs[i], "leaf");  // distinct name pointers would be needed to avoid re-entry...
    v.ClaimUntrackedMemory(1);
    v.Pop();
  }
  // ...but all leaves share one name pointer, so they re-enter one node.
  EXPECT_EQ(v.GetNodesInUse(), 2);
  v.Pop();

  CValidator w(0, false);
  // The strings are static and the vector has its full size before any c_str() is taken, so every
  // name pointer is distinct and stays valid while the tree holds it.
  static std::vector<std::string> names(50001);
  for (int i = 0; i < 50001; ++i) names[i] = "n" + std::to_string(i);
  w.Push("Root", &objs[0], "root");
  // The loop adds leaves 1 to 49998, which with the root makes 49999 nodes, still without an
  // assertion.
  for (int i = 1; i < 49999; ++i) {
    w.Push("Leaf", &objs[i], names[i].c_str());
    w.ClaimUntrackedMemory(1);
    w.Pop();
  }
  EXPECT_EQ(w.GetNodesInUse(), 49999);
  EXPECT_TRUE(capture.Asserts().empty());
  // These two pushes go past the limit between them, and together they may raise only one
  // assertion.
  w.Push("Leaf", &objs[49999], names[49999].c_str());
  w.Push("Leaf", &objs[50000], names[50000].c_str());
  ASSERT_EQ(capture.Asserts().size(), 1u);
  EXPECT_NE(capture.Asserts()[0].find(
                "CValidator : too many memory nodes to store, try again with a higher threshold value\n"),
            std::string::npos);
  EXPECT_TRUE(w.BOverflowed());
  // After the overflow the tree is frozen: a claim and a pop change no total and raise no further
  // assertion, so a long walk doesn't flood the output.
  uint64 before = w.GetFirstObject()->m_cubMemTotal;
  w.ClaimUntrackedMemory(1000);
  w.Pop();
  EXPECT_EQ(w.GetFirstObject()->m_cubMemTotal, before);
  EXPECT_EQ(capture.Asserts().size(), 1u);
}

// The constructor's second argument selects the mode. With true the validator only keeps running
// counts and needs no current node; with false it builds the tree, and claims belong to the
// current node.
TEST(Validator, ClaimsInBothModes) {
  SpewCapture capture;
  void* pBlock = g_pMemAllocQuarl->Alloc(100);
  {
    CValidator counter(0, true);
    counter.ClaimMemory(nullptr);
    counter.ClaimMemory(pBlock);
    // The expected figure comes from the allocator, not from the 100 bytes requested, because the
    // validator counts the size the allocator reports. The null claim before it adds nothing.
    EXPECT_EQ(counter.GetCountedBytes(), g_pMemAllocQuarl->GetSize(pBlock));
    counter.ClaimUntrackedMemory(7);
    EXPECT_EQ(counter.GetCountedBytes(), g_pMemAllocQuarl->GetSize(pBlock) + 7);
    // Each kind of handle has its own invalid value: -1 is skipped for sockets and 0 for
    // connections, so only 3, 4 and 9 are counted.
    counter.ClaimSocket(-1);
    EXPECT_EQ(counter.GetCountedSockets(), 0u);
    counter.ClaimSocket(3);
    counter.ClaimOsFile(4);
    counter.ClaimConnection(0);
    counter.ClaimConnection(9);
    EXPECT_EQ(counter.GetCountedSockets(), 1u);
    EXPECT_EQ(counter.GetCountedOsFiles(), 1u);
    EXPECT_EQ(counter.GetCountedConnections(), 1u);
    // In just-count mode every allocation is reported as excluded, even a file and line that the
    // exclusion table doesn't hold.
    EXPECT_TRUE(counter.BExcludeAllocationFromTracking("anything.cpp", 12));
    EXPECT_FALSE(counter.RenderLeaks(0));

    // Aligned blocks keep their underlying block's address just below them.
    alignas(16) void* slots[4] = {nullptr, pBlock, nullptr, nullptr};
    uint64 beforeAligned = counter.GetCountedBytes();
    // The address &slots[2] plays the aligned block, and slots[1] right below it holds pBlock. The
    // count grows by the full size again although pBlock was claimed earlier, so this mode doesn't
    // filter out repeated claims.
    counter.ClaimMemory_Aligned(&slots[2]);
    EXPECT_EQ(counter.GetCountedBytes(), beforeAligned + g_pMemAllocQuarl->GetSize(pBlock));
  }
  {
    CValidator v(0, false);
    v.ClaimMemory(pBlock);  // no current node
    ASSERT_EQ(capture.Asserts().size(), 1u);
    EXPECT_NE(capture.Asserts()[0].find("Assertion Failed: NULL != m_pValObjectCur"), std::string::npos);
    v.ClaimArrayMemory(pBlock);  // silently ignored without a node
    v.Pop();
    // The second assertion comes from the Pop without a node; ClaimArrayMemory before it raised
    // none.
    EXPECT_EQ(capture.Asserts().size(), 2u);

    int obj = 0;
    v.Push("T", &obj, "t");
    v.ClaimMemory(nullptr);
    v.ClaimMemory(pBlock);
    v.ClaimArrayMemory(pBlock);
    // The null claim adds no block, so the two are the plain claim and the array claim of the same
    // pBlock.
    EXPECT_EQ(v.GetCurrentObject()->m_nBlockTotal, 2);
    // With the filter at 16, a claim of the larger pBlock is ignored, and both the node's block
    // count and the validator's claimed count stay at 2.
    v.SetAllocSizeFilter(16);
    v.ClaimMemory(pBlock);
    EXPECT_EQ(v.GetCurrentObject()->m_nBlockTotal, 2);
    EXPECT_EQ(v.GetClaimedBlockCount(), 2);
    v.ClaimSocket(5);  // counted only in just-count mode
    EXPECT_EQ(v.GetCountedSockets(), 0u);
    v.Pop();
  }
  g_pMemAllocQuarl->Free(pBlock);
}

namespace {
// This tracker logs the order of the validator's calls, and its two fields script the answers:
// bHas decides whether Find succeeds, and nClaimed is what IsClaimed returns.
struct FakeTracker : CTrackItems {
  bool bHas = true;
  int nClaimed = 0;
  std::vector<std::string> calls;
  void* Find(void* pKey) override {
    calls.push_back("Find");
    return bHas ? pKey : nullptr;
  }
  int IsClaimed(void*) override {
    calls.push_back("IsClaimed");
    return nClaimed;
  }
  // Each argument is logged as 1 if it equals 2^63 and as 0 otherwise, so "Claim 11" means both
  // had that value.
  void Claim(void*, uint64 a, uint64 b) override {
    calls.push_back("Claim " + std::to_string(a == 0x8000000000000000ull) +
                    std::to_string(b == 0x8000000000000000ull));
  }
};
}  // namespace

TEST(Validator, TrackedKeys) {
  SpewCapture capture;
  CValidator v(0, false);
  int key = 0;
  FakeTracker tracker;
  v.ClaimTrackedKey(&tracker, &key, nullptr);
  EXPECT_EQ(tracker.calls, (std::vector<std::string>{"Find", "IsClaimed", "Claim 11"}));
  EXPECT_TRUE(capture.Asserts().empty());

  tracker.calls.clear();
  // Any nonzero answer, here -1, means already claimed. That raises an assertion, but the claim is
  // still made.
  tracker.nClaimed = -1;
  v.ClaimTrackedKey(&tracker, &key, nullptr);
  ASSERT_EQ(capture.Asserts().size(), 1u);
  EXPECT_NE(capture.Asserts()[0].find("Assertion Failed: !pTracker->IsClaimed( pKey )"), std::string::npos);
  EXPECT_EQ(tracker.calls.back(), "Claim 11");

  tracker.calls.clear();
  // A key the tracker doesn't know raises the other assertion and ends the call after Find, with
  // no claim.
  tracker.bHas = false;
  v.ClaimTrackedKey(&tracker, &key, nullptr);
  ASSERT_EQ(capture.Asserts().size(), 2u);
  EXPECT_NE(capture.Asserts()[1].find("Assertion Failed: pTracker->Find( pKey ) != NULL"), std::string::npos);
  EXPECT_EQ(tracker.calls, (std::vector<std::string>{"Find"}));

  // In just-count mode the caller's counter goes up by one, even though this tracker would still
  // answer null to Find.
  unsigned long counter = 0;
  CValidator counting(0, true);
  counting.ClaimTrackedKey(&tracker, &key, &counter);
  EXPECT_EQ(counter, 1u);
}

TEST(Validator, ValidationLocksAreHeldUntilReleased) {
  SpewCapture capture;
  QuarlThreadTools::CThreadMutex m1, m2;
  // The try runs on a second thread because the question is whether others are kept out while this
  // thread owns the mutex. A successful try is undone at once, so the probe leaves the mutex as it
  // found it.
  auto otherCanLock = [](QuarlThreadTools::CThreadMutex& m) {
    bool got = false;
    std::thread([&] {
      got = m.TryLock();
      if (got) m.Unlock();
    }).join();
    return got;
  };
  {
    CValidator v(0, false);
    v.AddValidationLock(&m1);
    v.AddValidationLock(&m2);
    EXPECT_EQ(v.GetValidationLockCount(), 2);
    EXPECT_FALSE(otherCanLock(m1));
    EXPECT_FALSE(otherCanLock(m2));
    v.UnlockValidationLocks();
    EXPECT_TRUE(otherCanLock(m1));
    // After a full release the validator can take locks again; this one is left held for the
    // destructor to release.
    v.AddValidationLock(&m1);
    EXPECT_FALSE(otherCanLock(m1));
  }  // the destructor releases what is still held
  EXPECT_TRUE(otherCanLock(m1));
  EXPECT_TRUE(capture.Asserts().empty());

  // There are 512 lock slots, so 513 mutexes overflow them by exactly one.
  std::vector<QuarlThreadTools::CThreadMutex> many(513);
  {
    CValidator v(0, false);
    for (auto& m : many) v.AddValidationLock(&m);
    EXPECT_EQ(v.GetValidationLockCount(), 512);
    ASSERT_EQ(capture.Asserts().size(), 1u);
    EXPECT_NE(capture.Asserts()[0].find(
                  "m_iThreadMutexValidationLock < (int) ( "
                  "sizeof(m_threadMutexValidationLock)/sizeof(m_threadMutexValidationLock[0]) )"),
              std::string::npos);
    // The mutex that found no slot was not left locked, since nothing would later release it.
    EXPECT_TRUE(otherCanLock(many[512]));
  }
  EXPECT_TRUE(otherCanLock(many[0]));
}

TEST(Validator, ExclusionTable) {
  CValidator v(0, false);
  struct Case {
    const char* file;
    int line;
    bool excluded;
  } cases[] = {
      {"src/Misc.H", 67, true},           {"src/Misc.H", 68, false},    {"C:\\stl\\xmemory", 146, true},
      {"a/b\\xlocale", 1760, true},       {"unknown", 0, true},         {"unknown", 1, false},
      {"/usr/lib/LIBPLINTH.SO", 0, true}, {"crashhandler.so", 0, true}, {"crashhandler.so", 3, false},
      {"secblock.h", 87, true},           {"game.cpp", 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(v.BExcludeAllocationFromTracking(c.file, c.line), c.excluded) << c.file;
  EXPECT_FALSE(v.BExcludeAllocationFromTracking(nullptr, 0));
}

TEST(Validator, RenderObjectsLines) {
  CValidator v(0, false);
  int world = 0, map = 0, empty = 0;
  v.Push("CWorld", &world, "g_World");
  v.ClaimUntrackedMemory(2048);
  v.Push("CMap", &map, "m_map");
  v.ClaimUntrackedMemory(1536);
  v.Pop();
  v.Pop();
  v.Push("CEmpty", &empty, "g_Empty");
  v.ClaimUntrackedMemory(0);  // one block, no bytes: stays in the tree only until reused
  v.Pop();

  SpewCapture capture;
  // The world node totals 2048 + 1536 = 3584 bytes, or 3.50 KiB, and passes the 2000-byte
  // threshold. The map node with 1536 stays hidden but still counts among the 3 nodes.
  v.RenderObjects(2000);
  std::string text = capture.Messages();
  size_t firstNode = text.find("g_World");
  ASSERT_NE(firstNode, std::string::npos);
  // The heap figures vary from run to run, so only the wording of these lines is checked; from the
  // first node on, the text must match exactly.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1).rfind("Total bytes allocated (os heap reported): ", 0), 0u);
  EXPECT_NE(
      text.find("\nLogical bytes allocated (no heap overhead/fragmentation, but includes sbh block size "
                "overhead): "),
      std::string::npos);
  EXPECT_NE(text.find("\nTotal bytes allocated counted: 0 bytes\n"), std::string::npos);
  EXPECT_EQ(text.substr(firstNode),
            "g_World --> 2 blocks = 3.50 KiB\n3 validator nodes, 1 nodes larger than 1.95 KiB\n");

  // Threshold 0 prints every node, the empty one too, indented by depth.
  capture.Clear();
  v.RenderObjects(0);
  text = capture.Messages();
  EXPECT_EQ(
      text.substr(text.find("g_World")),
      "g_World --> 2 blocks = 3.50 KiB\n| m_map --> 1 blocks = 1.50 KiB\ng_Empty --> 1 blocks = 0 bytes\n"
      "3 validator nodes, 3 nodes larger than 0 bytes\n");
}

TEST(Validator, DiffShowsGrownAndNewNodes) {
  // A small host object graph owning heap blocks and untracked memory.
  struct Texture {
    void* pPixels;
    unsigned long cbGpu;
  };
  struct Scene {
    std::vector<Texture> textures;
    unsigned long cbScratch;
  };
  Scene scene;
  scene.textures.push_back({g_pMemAllocQuarl->Alloc(64), 4096});
  scene.textures.push_back({g_pMemAllocQuarl->Alloc(64), 512});
  scene.textures.reserve(8);  // keep element addresses stable across the change below
  scene.cbScratch = 2000;
  // Each texture needs its own name pointer, or all of them would re-enter one node, and the
  // pointers must be the same in both walks.
  static const char* kTexNames[] = {"tex0", "tex1", "tex2"};

  // Each texture counts two blocks, one for its pixels and one for its untracked bytes. With the
  // scene's own claim, three textures give the 7 blocks expected below.
  auto walk = [&](CValidator& v) {
    v.Push("Scene", &scene, "g_Scene");
    v.ClaimUntrackedMemory(scene.cbScratch);
    for (size_t i = 0; i < scene.textures.size(); ++i) {
      v.Push("Texture", &scene.textures[i], kTexNames[i]);
      v.ClaimMemory(scene.textures[i].pPixels);
      v.ClaimUntrackedMemory(scene.textures[i].cbGpu);
      v.Pop();
    }
    v.Pop();
  };

  CValidator before(0, false);
  walk(before);
  scene.cbScratch = 2100;                                         // grew by 100: not reported
  scene.textures[1].cbGpu = 512 + 3000;                           // grew by 3000: reported
  scene.textures.push_back({g_pMemAllocQuarl->Alloc(64), 8192});  // new
  CValidator after(0, false);
  walk(after);

  SpewActivate("console", 2);
  SpewCapture capture;
  after.DiffAgainst(&before);
  SpewActivate("console", 0);
  // The growth of the scene is 100 + 3000 + 8192 = 11292 bytes, or 11.03 KiB. No line appears for
  // tex0, which didn't change.
  EXPECT_EQ(capture.Messages(),
            "Scene g_Scene --> 7 blocks = 17.48 KiB (11.03 KiB larger)\n"  // 2100+4096+3512+8192
            " Texture tex1 --> 2 blocks = 3.43 KiB (2.93 KiB larger)\n"
            " Texture tex2 --> 2 blocks = 8 KiB (new)\n");
  EXPECT_TRUE(after.FindObject(&scene.textures[2])->m_bNewSinceSnapshot);
  EXPECT_FALSE(after.FindObject(&scene.textures[1])->m_bNewSinceSnapshot);

  // Against itself nothing is new and nothing grew.
  capture.Clear();
  SpewActivate("console", 2);
  after.DiffAgainst(&after);
  SpewActivate("console", 0);
  EXPECT_EQ(capture.Messages(), "");
  for (Texture& t : scene.textures) g_pMemAllocQuarl->Free(t.pPixels);
}

TEST(Validator, DiffNearTheTopOfTheByteRangeIsNoGrowth) {
  // The earlier total plus 1024 does not fit in 64 bits: a node compared
  // with itself did not grow.
  CValidator v(0, false);
  int a = 0;
  v.Push("A", &a, "a");
  // This total is 2^64 - 101. Adding 1024 to it would wrap to 923, and the unchanged node would
  // then seem to have grown far past the limit.
  v.ClaimUntrackedMemory(~0ul - 100);
  v.Pop();
  SpewActivate("console", 2);
  SpewCapture capture;
  v.DiffAgainst(&v);
  SpewActivate("console", 0);
  EXPECT_EQ(capture.Messages(), "");
}

TEST(Validator, ValidateGlobalsWithoutModuleAndSelfValidation) {
  // Assertions raised by earlier tests in this process bind the module to
  // write their minidumps: check the unbound case in a fresh run instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CValidator fresh(0, false);
        CPlinth::ValidateGlobals(fresh);
        _exit(fresh.GetFirstObject() == nullptr ? 0 : 1);  // not even an emptied node
      },
      ::testing::ExitedWithCode(0), "");
  CValidator outer(0, false);
  CValidator inner(0, false);
  outer.Push("Root", &outer, "root");
  outer.ClaimUntrackedMemory(1);
  // A validator can report its own memory into another one: the node is keyed by the address of
  // inner and carries its type name.
  inner.Validate(outer, "inner");
  outer.Pop();
  ASSERT_NE(outer.FindObject(&inner), nullptr);
  EXPECT_STREQ(outer.FindObject(&inner)->m_pchType, "CValidator");
}

// With the crash handler module bound (it sits beside the library in the
// build tree), ValidateGlobals asks it for its globals validator, which
// claims into the caller's validator under the current node.
TEST(Validator, ValidateGlobalsHandsTheValidatorToTheBoundModule) {
  // Without the module there is nothing to hand the validator to, so the test is skipped rather
  // than failed.
  if (!GetCrashHandlerFactory()) GTEST_SKIP() << "crashhandler.so is not beside libplinth.so";
  CValidator v(0, false);
  int root = 0;
  v.Push("Root", &root, "root");
  v.ClaimUntrackedMemory(1);
  CPlinth::ValidateGlobals(v);
  EXPECT_EQ(v.GetCurrentObject(), v.GetFirstObject());  // the module popped what it pushed
  v.Pop();
  // The list runs in the order of the pushes, so the node after the root is the first one the
  // module pushed.
  CValObject* pModule = v.GetFirstObject()->m_pValObjectNext;
  ASSERT_NE(pModule, nullptr);
  EXPECT_STREQ(pModule->m_pchType, "CCrashHandler");
  EXPECT_EQ(pModule->m_pValObjectParent, v.GetFirstObject());
}

// With no leaks recorded the call returns false and prints nothing; a single nonzero count is
// enough for true and a line of output.
TEST(Validator, RenderLeaks) {
  SpewCapture capture;
  CValidator v(0, false);
  EXPECT_FALSE(v.RenderLeaks(0));
  EXPECT_EQ(capture.Messages(), "");
  v.AddLeakCounts(0, 2, 0);
  EXPECT_TRUE(v.RenderLeaks(0));
  EXPECT_EQ(capture.Messages(), "Validator: leaks recorded (flag 0, counts 0 2 0)\n");
}
