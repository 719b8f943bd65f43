// A host that routes its global operator new and delete through the process
// allocator, as host modules commonly do. With site recording on, every
// allocation the site table makes for itself would then come back into the
// allocator while the table is being changed; the table must not depend on
// that path, or recording recurses without end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <new>
#include <string>

#include "memalloc_test_util.h"
#include "plinth/memalloc.h"

void* operator new(size_t n) {
  void* p = g_pMemAllocQuarl->Alloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { g_pMemAllocQuarl->Free(p); }
void operator delete[](void* p) noexcept { g_pMemAllocQuarl->Free(p); }
void operator delete(void* p, size_t) noexcept { g_pMemAllocQuarl->Free(p); }
void operator delete[](void* p, size_t) noexcept { g_pMemAllocQuarl->Free(p); }

namespace {

char g_szFile[] = "hostnew.cpp";
char g_szOtherFile[] = "hostnew_other.cpp";

TEST(SiteStatsUnderHostNew, RecordEraseAndDumpWhileNewComesBackIntoTheAllocator) {
  SpewCapture capture;
  g_pMemAllocQuarl->SetSiteTrackingThreshold(1);
  void* p = g_pMemAllocQuarl->AllocWithSite(1000, g_szFile, 11);
  void* q = g_pMemAllocQuarl->AllocWithSite(500, g_szOtherFile, 12);
  q = g_pMemAllocQuarl->ReallocWithSite(q, 700, g_szOtherFile, 13);
  // Enough entries to make the table grow.
  void* rgp[2000];
  for (void*& pBlock : rgp) pBlock = g_pMemAllocQuarl->AllocWithSite(8, g_szFile, 14);

  capture.Clear();
  g_pMemAllocQuarl->DumpSiteStats(600);
  std::string text = capture.Text();
  EXPECT_NE(std::string::npos, text.find("\t1,000 bytes - hostnew.cpp:11\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\t700 bytes - hostnew_other.cpp:13\n")) << text;

  for (void* pBlock : rgp) g_pMemAllocQuarl->FreeWithSite(pBlock);
  g_pMemAllocQuarl->FreeWithSite(p);
  g_pMemAllocQuarl->FreeWithSite(q);
  capture.Clear();
  g_pMemAllocQuarl->DumpSiteStats(600);
  text = capture.Text();
  EXPECT_EQ(std::string::npos, text.find("hostnew")) << text;
  g_pMemAllocQuarl->SetSiteTrackingThreshold(0);
  g_pMemAllocQuarl->ClearSiteStats();
}

}  // namespace
