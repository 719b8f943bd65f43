// Tests of call-stack tracking: the size band and countdown, slot geometry,
// the report walk and slot recycling, tracked reallocation, the alignment
// and sentinel checks, and reconfiguration while other threads allocate.
#include "plinth/memalloc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "memalloc_test_util.h"
#include "plinth/dbg.h"

// Not an anonymous namespace: the report must be able to name the test
// functions, so they need external linkage (the program exports its symbols).
namespace memalloc_tracking_test {

const size_t kArenaSize = 1024 * 1024;

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

class StackTracking : public testing::Test {
 protected:
  // Re-arms with no tracked block alive (which rewinds the arena, so the
  // next tracked allocation is the arena's first slot) and answers the
  // total count from the report line.
  int Arm(size_t nMin, size_t nMax, int32 nCount) {
    m_capture.Clear();
    g_pMemAllocQuarl->ConfigureStackTracking(nMin, nMax, nCount);
    int nTotal = -1;
    std::string text = m_capture.Text();
    EXPECT_EQ(1, sscanf(text.c_str(), "No tracked allocs currently in use. Total %d\n", &nTotal)) << text;
    m_capture.Clear();
    return nTotal;
  }

  static bool InArena(const void* p, const void* pBase) {
    uintptr_t u = reinterpret_cast<uintptr_t>(p), uBase = reinterpret_cast<uintptr_t>(pBase);
    return u >= uBase && u < uBase + kArenaSize;
  }

  void TearDown() override { g_pMemAllocQuarl->ConfigureStackTracking(0, 0, 0); }

  SpewCapture m_capture;
};

TEST_F(StackTracking, BandBoundsAndCountdown) {
  int nTotal = Arm(100, 100, 5);
  size_t nBytes = g_pMemAllocQuarl->GetLogicalBytes();
  uint8_t* pBase = static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(100));
  EXPECT_EQ(nBytes + 100, g_pMemAllocQuarl->GetLogicalBytes());
  EXPECT_EQ(100u, g_pMemAllocQuarl->GetUsableSize(pBase));
  EXPECT_EQ(100u, g_pMemAllocQuarl->GetSize(pBase));

  // Neighbouring sizes are never tracked, and do not use up the countdown.
  void* p99 = g_pMemAllocQuarl->Alloc(99);
  void* p101 = g_pMemAllocQuarl->Alloc(101);
  EXPECT_FALSE(InArena(p99, pBase));
  EXPECT_FALSE(InArena(p101, pBase));

  std::vector<void*> rgp = {pBase};
  for (int i = 1; i < 6; ++i) rgp.push_back(g_pMemAllocQuarl->Alloc(100));
  for (int i = 1; i < 5; ++i) EXPECT_EQ(pBase + 512 * i, rgp[i]) << i;
  EXPECT_FALSE(InArena(rgp[5], pBase)) << "the countdown allowed only five";

  for (void* p : rgp) g_pMemAllocQuarl->Free(p);
  g_pMemAllocQuarl->Free(p99);
  g_pMemAllocQuarl->Free(p101);
  EXPECT_EQ(nBytes, g_pMemAllocQuarl->GetLogicalBytes());
  EXPECT_EQ(nTotal + 5, Arm(0, 0, 0));
}

struct GeometryRow {
  size_t nMax;
  ptrdiff_t nSlot;
};

TEST_F(StackTracking, SlotSizeFollowsTheBandMaximum) {
  const GeometryRow rows[] = {{0, 256},     {56, 256},    {57, 512},   {100, 512},
                              {1000, 2048}, {3896, 4096}, {3897, 8192}};
  for (const GeometryRow& row : rows) {
    Arm(row.nMax, row.nMax, 2);
    uint8_t* pA = static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(row.nMax));
    uint8_t* pB = static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(row.nMax));
    EXPECT_EQ(row.nSlot, pB - pA) << "band maximum " << row.nMax;
    EXPECT_EQ(row.nMax, g_pMemAllocQuarl->GetUsableSize(pB));
    g_pMemAllocQuarl->Free(pA);
    g_pMemAllocQuarl->Free(pB);
  }
}

// A band whose blocks cannot fit a slot of the arena tracks nothing (the
// rounding of a maximum near SIZE_MAX must not wrap to a small slot).
TEST_F(StackTracking, BandsTooLargeForTheArenaTrackNothing) {
  Arm(0, 0, 1);
  void* pBase = g_pMemAllocQuarl->Alloc(0);
  g_pMemAllocQuarl->Free(pBase);
  for (size_t nMax : {size_t(2) << 20, SIZE_MAX - 1, SIZE_MAX}) {
    Arm(0, nMax, 2);
    void* p = g_pMemAllocQuarl->Alloc(5000);
    EXPECT_FALSE(InArena(p, pBase)) << "band maximum " << nMax;
    g_pMemAllocQuarl->Free(p);
  }
}

TEST_F(StackTracking, ArenaHolds4095SlotsOf256Bytes) {
  Arm(56, 56, 5000);
  std::vector<uint8_t*> rgp;
  for (int i = 0; i < 4096; ++i) rgp.push_back(static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(56)));
  for (int i = 1; i < 4095; ++i) ASSERT_EQ(rgp[0] + 256 * i, rgp[i]) << i;
  EXPECT_FALSE(InArena(rgp[4095], rgp[0]));
  for (uint8_t* p : rgp) g_pMemAllocQuarl->Free(p);
}

// Frees two of five tracked blocks alive, then re-arms for another band: the
// report names both live blocks' allocating function, the three released
// slots are recycled highest address first, and the old band stays.
TEST_F(StackTracking, ReportWalkPrintsLiveStacksAndRecyclesSlots) {
  int nSpew = 0, nLog = 0;
  bool bHadGroup = GetSpewAndLogLevel("console", &nSpew, &nLog);
  SpewActivate("console", 1);

  int nTotal = Arm(100, 100, 5);
  void* rgp[5];
  for (void*& p : rgp) p = g_pMemAllocQuarl->Alloc(100);
  g_pMemAllocQuarl->Free(rgp[0]);
  g_pMemAllocQuarl->Free(rgp[2]);
  g_pMemAllocQuarl->Free(rgp[4]);

  g_pMemAllocQuarl->ConfigureStackTracking(10, 20, 5);
  std::string text = m_capture.Text();
  char szHead[96];
  snprintf(szHead, sizeof(szHead), "Tracked allocs currently in use. 2 Total %d\n", nTotal + 5);
  EXPECT_EQ(0u, text.find(szHead)) << text;
  EXPECT_EQ(2u, CountOf(text, "Stack 0: ")) << text;
  EXPECT_GE(CountOf(text, "ReportWalkPrintsLiveStacksAndRecyclesSlots"), 2u) << text;

  void* p15 = g_pMemAllocQuarl->Alloc(15);
  EXPECT_FALSE(InArena(p15, rgp[0])) << "the new band must wait until nothing is alive";
  g_pMemAllocQuarl->Free(p15);
  void* pReused[4];
  for (void*& p : pReused) p = g_pMemAllocQuarl->Alloc(100);
  EXPECT_EQ(rgp[4], pReused[0]);
  EXPECT_EQ(rgp[2], pReused[1]);
  EXPECT_EQ(rgp[0], pReused[2]);
  EXPECT_EQ(static_cast<uint8_t*>(rgp[0]) + 5 * 512, pReused[3]) << "then the never-used slots";

  for (void* p : pReused) g_pMemAllocQuarl->Free(p);
  g_pMemAllocQuarl->Free(rgp[1]);
  g_pMemAllocQuarl->Free(rgp[3]);
  SpewAndLogActivate("console", bHadGroup ? nSpew : 0, bHadGroup ? nLog : 0);
}

TEST_F(StackTracking, ReallocCopiesTheSmallerSize) {
  size_t nBytes = g_pMemAllocQuarl->GetLogicalBytes();
  Arm(100, 100, 4);
  uint8_t rgbPattern[100];
  for (int i = 0; i < 100; ++i) rgbPattern[i] = static_cast<uint8_t>(i * 7 + 1);

  uint8_t* pBase = static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(100));
  memcpy(pBase, rgbPattern, 100);
  uint8_t* pSmall = static_cast<uint8_t*>(g_pMemAllocQuarl->Realloc(pBase, 40));
  ASSERT_FALSE(InArena(pSmall, pBase));
  EXPECT_EQ(0, memcmp(pSmall, rgbPattern, 40));

  uint8_t* pTracked = static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(100));
  ASSERT_TRUE(InArena(pTracked, pBase));
  memcpy(pTracked, rgbPattern, 100);
  uint8_t* pLarge = static_cast<uint8_t*>(g_pMemAllocQuarl->ReallocPlain(pTracked, 400));
  ASSERT_FALSE(InArena(pLarge, pBase));
  EXPECT_EQ(0, memcmp(pLarge, rgbPattern, 100));

  // A move within the band lands in another tracked slot.
  uint8_t* pOther = static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(100));
  memcpy(pOther, rgbPattern, 100);
  uint8_t* pMoved = static_cast<uint8_t*>(g_pMemAllocQuarl->Realloc(pOther, 100));
  EXPECT_TRUE(InArena(pMoved, pBase));
  EXPECT_NE(pOther, pMoved);
  EXPECT_EQ(0, memcmp(pMoved, rgbPattern, 100));

  g_pMemAllocQuarl->Free(pSmall);
  g_pMemAllocQuarl->Free(pLarge);
  g_pMemAllocQuarl->Free(pMoved);
  EXPECT_EQ(nBytes, g_pMemAllocQuarl->GetLogicalBytes());
  Arm(0, 0, 0);  // every tracked slot was released by the moves
}

TEST_F(StackTracking, MisalignedAndDamagedReleasesAreReported) {
  size_t nBytes = g_pMemAllocQuarl->GetLogicalBytes();
  Arm(100, 100, 3);
  uint8_t* pBase = static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(100));
  uint8_t* pDamaged = static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(100));
  uint8_t* pTwice = static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(100));

  // Not a slot start: refused, and the slot stays alive.
  g_pMemAllocQuarl->Free(pBase + 8);
  std::string text = m_capture.Text();
  EXPECT_NE(std::string::npos,
            text.find("memstd (2594) : Assertion Failed: (iub & (m_nSizeWithStack-1)) == 0"))
      << text;

  // Damage the sentinel of one live slot (its header follows the caller's
  // 100 bytes): the walk reports it by address and skips it.
  const uint32_t uJunk = 0x12345678;
  memcpy(pDamaged + 100, &uJunk, sizeof(uJunk));
  m_capture.Clear();
  g_pMemAllocQuarl->ConfigureStackTracking(100, 100, 0);
  text = m_capture.Text();
  char szLine[96];
  snprintf(szLine, sizeof(szLine), "item %p sentinel corrupted. skipping.\n", static_cast<void*>(pDamaged));
  EXPECT_NE(std::string::npos, text.find("Tracked allocs currently in use. 3 Total")) << text;
  EXPECT_NE(std::string::npos, text.find(szLine)) << text;

  // Its release is reported and still goes through; a second release of a
  // slot is reported and changes nothing.
  m_capture.Clear();
  g_pMemAllocQuarl->Free(pDamaged);
  g_pMemAllocQuarl->Free(pTwice);
  g_pMemAllocQuarl->Free(pTwice);
  text = m_capture.Text();
  EXPECT_EQ(2u, CountOf(text, "memstd (2605) : Assertion Failed: pAllocTracker->m_uSentinel == 0xaa110ced"))
      << text;
  g_pMemAllocQuarl->Free(pBase);
  EXPECT_EQ(nBytes, g_pMemAllocQuarl->GetLogicalBytes());
  Arm(0, 0, 0);  // nothing is alive: the live count came back to zero
}

// Reallocating a pointer that is not a slot start reads its "size" from
// whatever lies where its header would be; here that is a huge value in the
// last slot's data, 100 bytes on. The copy stays inside the arena, and the
// old pointer is refused as a release would refuse it.
TEST_F(StackTracking, MisalignedReallocCopiesNothingBeyondTheArena) {
  const int kSlots = int(kArenaSize / 512) - 1;
  Arm(100, 100, kSlots);
  std::vector<uint8_t*> rgp;
  for (int i = 0; i < kSlots; ++i) rgp.push_back(static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(100)));
  uint8_t* pLast = rgp.back();
  ASSERT_EQ(rgp[0] + 512 * (kSlots - 1), pLast);
  const uint32_t uHuge = 0xFFFFFFF0u;
  memcpy(pLast + 4, &uHuge, sizeof(uHuge));

  uint8_t* pInterior = pLast - 100;
  void* pNew = g_pMemAllocQuarl->Realloc(pInterior, size_t(8) << 20);
  ASSERT_NE(nullptr, pNew);
  EXPECT_EQ(0, memcmp(pNew, pInterior, static_cast<size_t>(rgp[0] + kArenaSize - pInterior)));
  EXPECT_NE(std::string::npos,
            m_capture.Text().find("memstd (2594) : Assertion Failed: (iub & (m_nSizeWithStack-1)) == 0"))
      << m_capture.Text();
  g_pMemAllocQuarl->Free(pNew);
  for (uint8_t* p : rgp) g_pMemAllocQuarl->Free(p);
}

// Reconfiguring while the busy flag is held (here: from inside the report's
// own message) answers at once and changes nothing.
void ReconfigureFromMessage(SpewKind, const char* pszText) {
  static bool s_bInside = false;
  if (s_bInside || strstr(pszText, "allocs currently in use") == nullptr) return;
  s_bInside = true;
  g_pMemAllocQuarl->ConfigureStackTracking(1, 1, 1);
  s_bInside = false;
}

TEST_F(StackTracking, BusyReconfigurationIsRefused) {
  Arm(200, 200, 0);
  SpewCapture::Hook() = ReconfigureFromMessage;
  g_pMemAllocQuarl->ConfigureStackTracking(300, 300, 1);
  SpewCapture::Hook() = nullptr;
  std::string text = m_capture.Text();
  EXPECT_NE(std::string::npos, text.find("Busy, please retry.\n")) << text;

  void* p299 = g_pMemAllocQuarl->Alloc(299);
  uint8_t* pFirst = static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(300));
  uint8_t* pSecond = static_cast<uint8_t*>(g_pMemAllocQuarl->Alloc(300));
  EXPECT_EQ(300u, g_pMemAllocQuarl->GetUsableSize(pFirst)) << "the outer call's band and count hold";
  EXPECT_FALSE(InArena(p299, pFirst));
  EXPECT_FALSE(InArena(pSecond, pFirst));
  g_pMemAllocQuarl->Free(p299);
  g_pMemAllocQuarl->Free(pFirst);
  g_pMemAllocQuarl->Free(pSecond);
}

// One thread re-arms over and over while four others allocate, reallocate
// and free band-sized blocks: nothing waits, and no block is lost.
TEST_F(StackTracking, ReconfigureWhileOthersAllocate) {
  size_t nBytes = g_pMemAllocQuarl->GetLogicalBytes();
  Arm(64, 64, 1000);
  std::atomic<bool> bStop(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&bStop] {
      void* rgp[16] = {};
      for (unsigned i = 0; !bStop.load(std::memory_order_relaxed) || i < 20000; ++i) {
        void*& p = rgp[i % 16];
        if (i % 3 == 0)
          p = g_pMemAllocQuarl->Realloc(p, 64);
        else {
          g_pMemAllocQuarl->Free(p);
          p = g_pMemAllocQuarl->Alloc(64);
        }
        memset(p, 0xab, 64);
      }
      for (void* p : rgp) g_pMemAllocQuarl->Free(p);
    });
  }
  for (int i = 0; i < 300; ++i) {
    g_pMemAllocQuarl->ConfigureStackTracking(64, 64, 1000);
    std::this_thread::yield();
  }
  bStop = true;
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(nBytes, g_pMemAllocQuarl->GetLogicalBytes());
  Arm(0, 0, 0);
}

}  // namespace memalloc_tracking_test
