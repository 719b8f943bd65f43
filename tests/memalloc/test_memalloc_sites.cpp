// Tests of allocation-site statistics: the threshold, interning by pointer,
// which operations add and remove entries, ReallocWithSite's cases, the
// sorted dump, and recording from many threads at once.
#include "plinth/memalloc.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "memalloc_test_util.h"
#include "plinth/dbg.h"

namespace {

// File names are compared by pointer: these are two objects with one text.
char g_szFileA[] = "sites_a.cpp";
char g_szFileB[] = "sites_b.cpp";
char g_szFileTwin[] = "sites_b.cpp";

class SiteStats : public testing::Test {
 protected:
  void TearDown() override {
    g_pMemAllocQuarl->SetSiteTrackingThreshold(0);
    g_pMemAllocQuarl->ClearSiteStats();
    for (void* p : m_rgpBlocks) g_pMemAllocQuarl->Free(p);
  }

  std::string Dump(int32 nMin = 0) {
    m_capture.Clear();
    g_pMemAllocQuarl->DumpSiteStats(nMin);
    return m_capture.Text();
  }

  void* Keep(void* p) {
    m_rgpBlocks.push_back(p);
    return p;
  }

  SpewCapture m_capture;
  std::vector<void*> m_rgpBlocks;
};

TEST_F(SiteStats, ThresholdAndInterningByPointer) {
  g_pMemAllocQuarl->SetSiteTrackingThreshold(64);
  Keep(g_pMemAllocQuarl->AllocWithSite(32, g_szFileA, 7));
  EXPECT_EQ("", Dump());
  Keep(g_pMemAllocQuarl->AllocWithSite(64, g_szFileA, 7));
  EXPECT_EQ("\t64 bytes - sites_a.cpp:7\n", Dump());

  g_pMemAllocQuarl->SetSiteTrackingThreshold(1);
  Keep(g_pMemAllocQuarl->AllocWithSite(100, g_szFileB, 7));
  Keep(g_pMemAllocQuarl->AllocWithSite(100, g_szFileB, 7));
  Keep(g_pMemAllocQuarl->AllocWithSite(150, g_szFileTwin, 7));
  EXPECT_EQ("\t200 bytes - sites_b.cpp:7\n\t150 bytes - sites_b.cpp:7\n", Dump());

  // The table keeps its own copy of the text.
  char szTemp[] = "transient.cpp";
  Keep(g_pMemAllocQuarl->AllocWithSite(10, szTemp, 3));
  memcpy(szTemp, "overwritten!!", sizeof(szTemp));
  EXPECT_NE(std::string::npos, Dump().find("\t10 bytes - transient.cpp:3\n"));

  // A null file counts as "unknown".
  g_pMemAllocQuarl->SetSiteTrackingThreshold(1);
  Keep(g_pMemAllocQuarl->AllocWithSite(12, nullptr, 5));
  EXPECT_EQ("\t12 bytes - unknown:5\n", Dump());
}

TEST_F(SiteStats, WhichOperationsRecordAndErase) {
  g_pMemAllocQuarl->SetSiteTrackingThreshold(1);
  void* pPlain = g_pMemAllocQuarl->Alloc(100);
  EXPECT_EQ("\t100 bytes - unknown:0\n", Dump());
  g_pMemAllocQuarl->Free(pPlain);  // Free leaves the entry
  EXPECT_EQ("\t100 bytes - unknown:0\n", Dump());
  g_pMemAllocQuarl->ClearSiteStats();

  void* pA = g_pMemAllocQuarl->AllocWithSite(3000, g_szFileA, 1);
  void* pB = g_pMemAllocQuarl->AllocWithSite(1000, g_szFileA, 2);
  g_pMemAllocQuarl->FreeWithSite(pB);
  EXPECT_EQ("\t2.93 KiB - sites_a.cpp:1\n", Dump());

  // The plain and silent operations neither add nor remove entries.
  void* pTry = g_pMemAllocQuarl->TryAlloc(500);
  void* pPlain2 = g_pMemAllocQuarl->AllocPlain(500, false);
  pPlain2 = g_pMemAllocQuarl->ReallocPlain(pPlain2, 600);
  pTry = g_pMemAllocQuarl->Realloc(pTry, 700);
  g_pMemAllocQuarl->FreePlain(pPlain2);
  g_pMemAllocQuarl->Free(pTry);
  EXPECT_EQ("\t2.93 KiB - sites_a.cpp:1\n", Dump());

  // Threshold 0 stops recording and keeps the entries; a non-zero one empties them.
  g_pMemAllocQuarl->SetSiteTrackingThreshold(0);
  Keep(g_pMemAllocQuarl->AllocWithSite(4000, g_szFileB, 9));
  EXPECT_EQ("\t2.93 KiB - sites_a.cpp:1\n", Dump());
  g_pMemAllocQuarl->SetSiteTrackingThreshold(1);
  EXPECT_EQ("", Dump());
  g_pMemAllocQuarl->FreeWithSite(pA);
}

TEST_F(SiteStats, DumpIsSortedByTotalAndFiltered) {
  g_pMemAllocQuarl->SetSiteTrackingThreshold(1);
  Keep(g_pMemAllocQuarl->AllocWithSite(100, g_szFileA, 1));
  Keep(g_pMemAllocQuarl->AllocWithSite(300, g_szFileA, 3));
  Keep(g_pMemAllocQuarl->AllocWithSite(150, g_szFileA, 2));
  Keep(g_pMemAllocQuarl->AllocWithSite(50, g_szFileA, 2));
  EXPECT_EQ("\t300 bytes - sites_a.cpp:3\n\t200 bytes - sites_a.cpp:2\n\t100 bytes - sites_a.cpp:1\n",
            Dump(0));
  EXPECT_EQ("\t300 bytes - sites_a.cpp:3\n\t200 bytes - sites_a.cpp:2\n", Dump(200));
  EXPECT_EQ("", Dump(301));
  EXPECT_EQ("", Dump(-1));
}

TEST_F(SiteStats, ReallocWithSiteCases) {
  g_pMemAllocQuarl->SetSiteTrackingThreshold(1);

  // Size 0 releases the block as Free does: its entry stays.
  void* p = g_pMemAllocQuarl->AllocWithSite(100, g_szFileA, 1);
  EXPECT_EQ(nullptr, g_pMemAllocQuarl->ReallocWithSite(p, 0, g_szFileA, 2));
  EXPECT_EQ("\t100 bytes - sites_a.cpp:1\n", Dump());
  g_pMemAllocQuarl->ClearSiteStats();

  // A null block is a new allocation under the caller's site.
  p = Keep(g_pMemAllocQuarl->ReallocWithSite(nullptr, 200, g_szFileA, 3));
  EXPECT_EQ("\t200 bytes - sites_a.cpp:3\n", Dump());
  g_pMemAllocQuarl->ClearSiteStats();

  // Any other block moves its entry to the caller's site.
  void* pMoving = g_pMemAllocQuarl->AllocWithSite(100, g_szFileA, 6);
  pMoving = Keep(g_pMemAllocQuarl->ReallocWithSite(pMoving, 300, g_szFileA, 7));
  EXPECT_EQ("\t300 bytes - sites_a.cpp:7\n", Dump());
  g_pMemAllocQuarl->ClearSiteStats();

  // A tracked block moves through Alloc: only Alloc's own entry is added,
  // and the tracked block's entry stays.
  SpewCapture quiet;
  g_pMemAllocQuarl->ConfigureStackTracking(100, 100, 1);
  void* pTracked = g_pMemAllocQuarl->AllocWithSite(100, g_szFileA, 4);
  EXPECT_EQ(100u, g_pMemAllocQuarl->GetUsableSize(pTracked));
  void* pNew = Keep(g_pMemAllocQuarl->ReallocWithSite(pTracked, 500, g_szFileA, 5));
  g_pMemAllocQuarl->ConfigureStackTracking(0, 0, 0);
  EXPECT_EQ("\t500 bytes - unknown:0\n\t100 bytes - sites_a.cpp:4\n", Dump());
  (void)pNew;
}

// Eight threads record (each under its own file pointer, so interning
// races too) and then erase at once; no entry is lost or left behind.
TEST_F(SiteStats, RecordingFromEightThreads) {
  const int kThreads = 8;
  const int kBlocks = 2048;
  static char s_rgszFiles[kThreads][16];
  for (int t = 0; t < kThreads; ++t) snprintf(s_rgszFiles[t], sizeof(s_rgszFiles[t]), "thread%d.cpp", t);

  g_pMemAllocQuarl->SetSiteTrackingThreshold(1);
  std::vector<std::vector<void*>> blocks(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &blocks] {
      for (int i = 0; i < kBlocks; ++i)
        blocks[t].push_back(g_pMemAllocQuarl->AllocWithSite(16 * (t + 1), s_rgszFiles[t], 100 + t));
    });
  for (std::thread& th : threads) th.join();

  std::string expected;
  for (int t = kThreads - 1; t >= 0; --t)
    expected += "\t" + std::to_string(32 * (t + 1)) + " KiB - thread" + std::to_string(t) +
                ".cpp:" + std::to_string(100 + t) + "\n";
  EXPECT_EQ(expected, Dump());

  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &blocks] {
      for (void* p : blocks[t]) g_pMemAllocQuarl->FreeWithSite(p);
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ("", Dump());
}

}  // namespace
