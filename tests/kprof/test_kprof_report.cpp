// Profile reports: the text of OutputReport to the byte, its filters and
// limits, the two output paths, and the folded-stacks export.
#include <gtest/gtest.h>
#include <plinth/kprof.h>
#include <plinth/platform.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kprof_test_util.h"

using namespace QuarlKProf;
using kprof_test::ReportCapture;
using kprof_test::RunFrame;
using kprof_test::SpewCapture;

namespace {

// One shared array per name means every GetSubNode call that uses kA passes the same address.
// Tests that want an equal name at a different address declare an array of their own.
const char kA[] = "A";
const char kB[] = "B";
const char kC[] = "C";

// Root 10 ms a frame, two frames:
//   Root -> [B (group 0): 3 ms then 1 ms, 1 call a frame;
//            A (ServerLoop): 6 ms, 1 call a frame -> C: 5 ms, 2 calls a frame]
class ReportTest : public ::testing::Test {
 protected:
  // Builds the figures that the expected texts rest on. Over two frames Root gets 20 ms, A 12 ms
  // in 2 calls, C 10 ms in 4 calls and B 4 ms in 2 calls. Self times are therefore A 12 - 10 = 2,
  // C 10 and B 4. Changing a time, a call count or the order of creation changes kFullReport too.
  void SetUp() override {
    ReportCapture::Pieces().clear();
    m_profile.reset(CreateKProfile());
    m_profile->m_pOutputFunc = ReportCapture::Output;
    CKProfNode* pRoot = m_profile->m_pRootNode;
    // A is created before B, yet reports list B first, because siblings come out newest first.
    m_pA = pRoot->GetSubNode(kA, 0, KPROF_BUDGETGROUP_SERVERLOOP);
    m_pB = pRoot->GetSubNode(kB, 0, KPROF_BUDGETGROUP_UNBUDGETED);
    m_pC = m_pA->GetSubNode(kC, 0, KPROF_BUDGETGROUP_UNBUDGETED);
    RunFrame(*m_profile, 10, {{m_pA, 6, 1}, {m_pC, 5, 2}, {m_pB, 3, 1}});
    // B takes 1 ms here after 3 ms in the first frame, so its peak (3.00) differs from its average
    // per frame (2.00) and a mix-up of the two columns would show.
    RunFrame(*m_profile, 10, {{m_pA, 6, 1}, {m_pC, 5, 2}, {m_pB, 1, 1}});
  }
  // Returns the text of this one call. The captured pieces are static and shared, so they are
  // cleared first; without that, a second report in the same test would be appended to the first.
  // The defaults mean no start node and no budget group filter.
  std::string Report(int nFlags, const char* pszStart = nullptr, int nGroup = -1) {
    ReportCapture::Pieces().clear();
    m_profile->OutputReport(nFlags, pszStart, nGroup);
    return ReportCapture::Text();
  }
  std::unique_ptr<CKProfile> m_profile;
  // Plain pointers to nodes in the tree of m_profile; the fixture does not own them.
  CKProfNode *m_pA = nullptr, *m_pB = nullptr, *m_pC = nullptr;
};

// Expected bytes for the fixture's two frames. Percentages are shares of Root's 20 ms: A is 12 /
// 20 = 60% with children and 2 / 20 = 10% without. Peaks are per frame, not per call, so C shows
// 5.000 although a call averages 10 / 4 = 2.5. Peak over average orders C (5 / 2.5 = 2), B (3 / 2
// = 1.5), A (6 / 6 = 1). The space that ends the first line belongs to the text, and the final tab
// sits in an ordinary literal where it can be seen.
const char kFullReport[] =
    R"(KPROF Report for Thread: 0 - 
-- Summary --
2 frames sampled for 0.02 seconds
Average 100.00 fps, 10.00 ms per frame
Peak 10.00 ms frame
80.0 pct of time accounted for

-- Hierarchical Call Graph --
       Sum (ms)         Avg Time/Frame (ms)     Avg Time/Call (ms)
[ func+child   func ]  [ func+child   func ]  [ func+child   func ]  Count   Peak
  ---------- ------      ---------- ------      ---------- ------   ------ ------
       4.000   4.00           2.000   2.00           2.000   2.00        2   3.00  B
      12.000   2.00           6.000   1.00           6.000   1.00        2   6.00  A
      10.000  10.00           5.000   5.00           2.500   2.50        4   5.00  |  C

-- Hierarchical Call Graph --
 Avg Time/Frame (ms)
[ func+child   func ]     Count
  ---------- ------      ------
       2.000   2.00           2  B
       6.000   1.00           2  A
       5.000   5.00           4  |  C

-- Profile scopes sorted by time (including children) --
  Scope                                                      Calls  Time+Child    Pct        Time    Pct   Avg+Child         Avg        Peak
  ---------------------------------------------------- ----------- ----------- ------ ----------- ------ ----------- ----------- -----------
                                                     A           2      12.000 60.00%       2.000 10.00%       6.000       1.000       6.000
                                                     C           4      10.000 50.00%      10.000 50.00%       2.500       2.500       5.000
                                                     B           2       4.000 20.00%       4.000 20.00%       2.000       2.000       3.000

-- Profile scopes sorted by time (without children) --
  Scope                                                      Calls  Time+Child    Pct        Time    Pct   Avg+Child         Avg        Peak
  ---------------------------------------------------- ----------- ----------- ------ ----------- ------ ----------- ----------- -----------
                                                     C           4      10.000 50.00%      10.000 50.00%       2.500       2.500       5.000
                                                     B           2       4.000 20.00%       4.000 20.00%       2.000       2.000       3.000
                                                     A           2      12.000 60.00%       2.000 10.00%       6.000       1.000       6.000

-- Profile scopes sorted by average time (including children) --
  Scope                                                      Calls  Time+Child    Pct        Time    Pct   Avg+Child         Avg        Peak
  ---------------------------------------------------- ----------- ----------- ------ ----------- ------ ----------- ----------- -----------
                                                     A           2      12.000 60.00%       2.000 10.00%       6.000       1.000       6.000
                                                     C           4      10.000 50.00%      10.000 50.00%       2.500       2.500       5.000
                                                     B           2       4.000 20.00%       4.000 20.00%       2.000       2.000       3.000

-- Profile scopes sorted by average time (without children) --
  Scope                                                      Calls  Time+Child    Pct        Time    Pct   Avg+Child         Avg        Peak
  ---------------------------------------------------- ----------- ----------- ------ ----------- ------ ----------- ----------- -----------
                                                     C           4      10.000 50.00%      10.000 50.00%       2.500       2.500       5.000
                                                     B           2       4.000 20.00%       4.000 20.00%       2.000       2.000       3.000
                                                     A           2      12.000 60.00%       2.000 10.00%       6.000       1.000       6.000

-- Profile scopes sorted by peak --
  Scope                                                      Calls  Time+Child    Pct        Time    Pct   Avg+Child         Avg        Peak
  ---------------------------------------------------- ----------- ----------- ------ ----------- ------ ----------- ----------- -----------
                                                     A           2      12.000 60.00%       2.000 10.00%       6.000       1.000       6.000
                                                     C           4      10.000 50.00%      10.000 50.00%       2.500       2.500       5.000
                                                     B           2       4.000 20.00%       4.000 20.00%       2.000       2.000       3.000

-- Profile scopes sorted by peak over average (including children) --
  Scope                                                      Calls  Time+Child    Pct        Time    Pct   Avg+Child         Avg        Peak
  ---------------------------------------------------- ----------- ----------- ------ ----------- ------ ----------- ----------- -----------
                                                     C           4      10.000 50.00%      10.000 50.00%       2.500       2.500       5.000
                                                     B           2       4.000 20.00%       4.000 20.00%       2.000       2.000       3.000
                                                     A           2      12.000 60.00%       2.000 10.00%       6.000       1.000       6.000

)"
    "\t\n";

// Column heads of the full call graph, without the section title, for tests that assemble their
// expected text from parts.
const char kGraphHeader[] =
    "       Sum (ms)         Avg Time/Frame (ms)     Avg Time/Call (ms)\n"
    "[ func+child   func ]  [ func+child   func ]  [ func+child   func ]  Count   Peak\n"
    "  ---------- ------      ---------- ------      ---------- ------   ------ ------\n";
// Column heads shared by the six sorted listings. Tests also search for this text to count the
// listings or to find where the rows begin, so it has to match the output exactly.
const char kListingHeader[] =
    "  Scope                                                      Calls  Time+Child    Pct        Time    "
    "Pct  "
    " Avg+Child         Avg        Peak\n"
    "  ---------------------------------------------------- ----------- ----------- ------ ----------- "
    "------ "
    "----------- ----------- -----------\n";

// Counts occurrences, not lines: a needle found twice in one line counts twice, and one that spans
// several lines, such as kListingHeader, counts once. The search resumes one character after each
// hit, so overlapping matches count as well. Callers put spaces or a newline into the needle to
// hit a given row once.
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(ReportTest, EverySectionToTheByte) {
  // The nine low bits select the nine sections of kFullReport: the summary, two call graphs and
  // six listings.
  EXPECT_EQ(Report(0x1ff), kFullReport);
  // Scratch state is emptied; a second report is identical.
  EXPECT_TRUE(m_profile->m_TimeSums.empty());
  // Sums left behind would be added to again by the next report; A would then show 4 calls instead
  // of 2.
  EXPECT_TRUE(m_profile->m_SelfTimes.empty());
  EXPECT_TRUE(m_profile->m_TimeSumIndex.empty());
  EXPECT_EQ(Report(0x1ff), kFullReport);
}

TEST_F(ReportTest, CallGraphLinesReachTheOutputInPieces) {
  // The returned text is not needed here; the call is made for the separate pieces it leaves in
  // ReportCapture.
  Report(KPROF_REPORT_CALLGRAPH_COMPACT);
  const std::vector<std::string>& pieces = ReportCapture::Pieces();
  // ... the figures of C, the two indentation pieces, then the name.
  auto it = std::find(pieces.begin(), pieces.end(), "C\n");
  // Both checks are fatal because the lines below step back up to three pieces from the iterator,
  // which would be out of bounds if the name were absent or came too early.
  ASSERT_NE(it, pieces.end());
  ASSERT_GE(it - pieces.begin(), 3);
  // Read backwards from the name. Joined in order, the pieces give the compact graph line for C:
  // its figures, two spaces, one "|  " for its depth below A, then the name.
  EXPECT_EQ(*(it - 1), "|  ");
  EXPECT_EQ(*(it - 2), "  ");
  EXPECT_EQ(*(it - 3), "       5.000   5.00           4");
}

TEST_F(ReportTest, StartNodeLimitsSumsAndGraphToItsSubtree) {
  // With A as the start, B disappears and C loses its "|  " because depth is counted from the
  // start node. Percentages still refer to the whole profile: A keeps 12 / 20 = 60%, as in the
  // full report.
  EXPECT_EQ(Report(KPROF_REPORT_CALLGRAPH | KPROF_REPORT_BY_TIME, "A"),
            std::string("KPROF Report for Thread: 0 - \n-- Hierarchical Call Graph --\n") + kGraphHeader +
                "      12.000   2.00           6.000   1.00           6.000   1.00        2   6.00  A\n"
                "      10.000  10.00           5.000   5.00           2.500   2.50        4   5.00  C\n"
                "\n-- Profile scopes sorted by time (including children) --\n" +
                kListingHeader + std::string(53, ' ') +
                "A           2      12.000 60.00%       2.000 10.00%       6.000       1.000"
                "       6.000\n" +
                std::string(53, ' ') +
                "C           4      10.000 50.00%      10.000 50.00%       2.500       2.500"
                "       5.000\n"
                "\n\t\n");
}

TEST_F(ReportTest, UnknownStartNameSumsNothingAndGraphsFromTheRoot) {
  // The graph and the listings treat an unknown name differently: the graph falls back to the root
  // and shows the whole tree, while the sums stay empty and leave listings without rows.
  std::string text = Report(KPROF_REPORT_CALLGRAPH | KPROF_REPORT_BY_TIME | KPROF_REPORT_BY_PEAK, "Nowhere");
  EXPECT_EQ(CountLines(text, "  B\n"), 1);
  // The indentation mark shows that C was printed at its depth below A, so the graph did start at
  // the root.
  EXPECT_EQ(CountLines(text, "  |  C\n"), 1);
  // Self times are absent, so the graph shows 0 for them.
  EXPECT_NE(
      text.find("       4.000   0.00           2.000   0.00           2.000   0.00        2   3.00  B\n"),
      std::string::npos);
  // Cuts off the graph, so the comparison below proves that each listing consists of its title and
  // column heads and has no rows.
  std::string listings = text.substr(text.find("-- Profile scopes sorted by time"));
  EXPECT_EQ(listings, std::string("-- Profile scopes sorted by time (including children) --\n") +
                          kListingHeader + "\n-- Profile scopes sorted by peak --\n" + kListingHeader +
                          "\n\t\n");
}

TEST_F(ReportTest, BudgetGroupFilterLeavesOtherGroupsOutOfTheSums) {
  std::string text =
      Report(KPROF_REPORT_CALLGRAPH | KPROF_REPORT_BY_TIME, nullptr, KPROF_BUDGETGROUP_SERVERLOOP);
  // B (group 0) is still in the graph, with a self time of 0, but in no row.
  EXPECT_NE(
      text.find("       4.000   0.00           2.000   0.00           2.000   0.00        2   3.00  B\n"),
      std::string::npos);
  // Starts behind the column heads, so the counts below see listing rows and not the graph, which
  // does contain B.
  std::string listing = text.substr(text.find(kListingHeader) + strlen(kListingHeader));
  EXPECT_EQ(CountLines(listing, "  A  "), 1);
  EXPECT_EQ(CountLines(listing, "  C  "), 1);  // inherited the group of A
  EXPECT_EQ(CountLines(listing, "  B  "), 0);
}

TEST_F(ReportTest, ThroughSpewWhenThereIsNoOutputFunction) {
  // Must exist before the report runs in order to catch its messages. Joined together they have to
  // equal the very bytes that an output function receives.
  SpewCapture spew;
  m_profile->m_pOutputFunc = nullptr;
  m_profile->OutputReport(0x1ff, nullptr, -1);
  EXPECT_EQ(spew.Messages(), kFullReport);
}

// The frames add up to 99 * 16 + 25 = 1609 ms, which gives 1.61 seconds, 16.09 ms per frame and
// 100 / 1.609 = 62.15 fps. Accounted time is the children's total over Root's: (8 + 4) * 100 /
// 1609 = 74.6 pct. In the second row the children sum to 2100 ms, more than Root's 1609, and the
// figure stops at 100.0.
TEST(KProfReport, SummaryFigures) {
  struct Row {
    unsigned long childMs[2];
    const char* pszAccounted;
  } rows[] = {{{8, 4}, "74.6 pct of time accounted for\n"}, {{12, 9}, "100.0 pct of time accounted for\n"}};
  for (const Row& row : rows) {
    std::unique_ptr<CKProfile> profile(CreateKProfile());
    profile->m_pOutputFunc = ReportCapture::Output;
    CKProfNode* pA = profile->m_pRootNode->GetSubNode(kA, 0, KPROF_BUDGETGROUP_NETCODE);
    CKProfNode* pB = profile->m_pRootNode->GetSubNode(kB, 0, KPROF_BUDGETGROUP_NETCODE);
    // One longer frame in the middle keeps the peak (25.00) apart from the average, and being
    // neither first nor last it shows that the peak is held across later, shorter frames.
    for (int i = 0; i < 100; ++i)
      RunFrame(*profile, i == 50 ? 25 : 16, {{pA, row.childMs[0], 1}, {pB, row.childMs[1], 1}});
    ReportCapture::Pieces().clear();
    profile->OutputReport(KPROF_REPORT_SUMMARY, nullptr, -1);
    // 99 frames of 16 ms and one of 25 ms.
    EXPECT_EQ(ReportCapture::Text(), std::string("KPROF Report for Thread: 0 - \n"
                                                 "-- Summary --\n"
                                                 "100 frames sampled for 1.61 seconds\n"
                                                 "Average 62.15 fps, 16.09 ms per frame\n"
                                                 "Peak 25.00 ms frame\n") +
                                         row.pszAccounted + "\n\t\n");
  }
}

// Equal frames make average and peak coincide: 1600 ms in all, 1000 / 16 = 62.50 fps, and 12 of
// every 16 ms accounted for, which is 75.0 pct.
TEST(KProfReport, SummaryOfOneHundredFramesOfSixteenMilliseconds) {
  std::unique_ptr<CKProfile> profile(CreateKProfile());
  profile->m_pOutputFunc = ReportCapture::Output;
  CKProfNode* pA = profile->m_pRootNode->GetSubNode(kA, 0, KPROF_BUDGETGROUP_NETCODE);
  for (int i = 0; i < 100; ++i) RunFrame(*profile, 16, {{pA, 12, 1}});
  ReportCapture::Pieces().clear();
  profile->OutputReport(KPROF_REPORT_SUMMARY, nullptr, -1);
  EXPECT_EQ(
      ReportCapture::Text(),
      "KPROF Report for Thread: 0 - \n-- Summary --\n100 frames sampled for 1.60 seconds\n"
      "Average 62.50 fps, 16.00 ms per frame\nPeak 16.00 ms frame\n75.0 pct of time accounted for\n\n\t\n");
}

// Two conditions end a report early. Without frames or without root time there are no samples;
// with both, but with no child other than a dormant one, the thread counts as asleep. In either
// case the header, one line and the closing tab are all that is printed, whichever sections were
// asked for.
TEST(KProfReport, NothingToReportStillEndsWithATab) {
  struct Case {
    const char* pszName;
    int nFrames;
    unsigned long rootMs;
    EKProfBugdetGroup eChildGroup;
    bool bChild;
    const char* pszLine;
  } cases[] = {
      {"no frames", 0, 10, KPROF_BUDGETGROUP_NETCODE, true, "No samples during profile period.\n"},
      {"no time", 3, 0, KPROF_BUDGETGROUP_NETCODE, true, "No samples during profile period.\n"},
      {"no children", 3, 10, KPROF_BUDGETGROUP_NETCODE, false,
       "Thread did nothing but sleep during profile period.\n"},
      {"only dormant", 3, 10, KPROF_BUDGETGROUP_DORMANT, true,
       "Thread did nothing but sleep during profile period.\n"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CKProfile> profile(CreateKProfile());
    profile->m_pOutputFunc = ReportCapture::Output;
    strcpy(profile->m_szThreadName, "worker");
    // Stays null for the case without children; the loop below then runs frames in which Root
    // alone takes time.
    CKProfNode* pChild = c.bChild ? profile->m_pRootNode->GetSubNode(kA, 0, c.eChildGroup) : nullptr;
    for (int i = 0; i < c.nFrames; ++i) {
      if (pChild)
        RunFrame(*profile, c.rootMs, {{pChild, 4, 1}});
      else
        RunFrame(*profile, c.rootMs, {});
    }
    // One million ticks are a millisecond here, so Root gets 10 ms. The message must then come
    // from the frame count of zero and not from a lack of time.
    if (c.nFrames == 0) profile->m_pRootNode->m_TicksAllFrames = 10000000;  // time but no frames
    ReportCapture::Pieces().clear();
    profile->OutputReport(0x3ff, nullptr, -1);
    EXPECT_EQ(ReportCapture::Text(),
              std::string("KPROF Report for Thread: 0 - worker\n") + c.pszLine + "\t\n")
        << c.pszName;
  }
}

TEST(KProfReport, RowLimitAndCaseInsensitiveRows) {
  std::unique_ptr<CKProfile> profile(CreateKProfile());
  profile->m_pOutputFunc = ReportCapture::Output;
  CKProfNode* pRoot = profile->m_pRootNode;
  std::vector<std::string> names;
  // All names are built before the first c_str() is taken. Growing the vector later could move the
  // strings and leave pointers to them dangling.
  for (int i = 0; i < 30; ++i) names.push_back("scope" + std::to_string(i));
  std::vector<CKProfNode*> nodes;
  for (const auto& name : names)
    nodes.push_back(pRoot->GetSubNode(name.c_str(), 0, KPROF_BUDGETGROUP_NETCODE));
  // "Draw" and "draw" under different parents share one row.
  static const char kDraw[] = "Draw", kDrawLower[] = "draw";
  // The two nodes hang below different scopes, so the tree keeps them apart and it is the listing
  // that has to merge them.
  CKProfNode* pDraw = nodes[0]->GetSubNode(kDraw, 0, KPROF_BUDGETGROUP_NETCODE);
  CKProfNode* pDraw2 = nodes[1]->GetSubNode(kDrawLower, 0, KPROF_BUDGETGROUP_NETCODE);
  RunFrame(*profile, 100, {{pDraw, 1, 2}, {pDraw2, 2, 3}});
  // Written straight into the nodes after RunFrame, giving 30 scopes that, with the merged draw
  // row, make 31 candidates, more than the limit of 20.
  for (CKProfNode* pNode : nodes) {  // one call of 3 ms each, in the same frame
    pNode->m_nCallsAllFrames = 1;
    pNode->m_TicksAllFrames = 3000000;
    pNode->m_PeakFrameTicks = 3000000;
  }

  ReportCapture::Pieces().clear();
  // These six bits select the six sorted listings. The summary and graphs are left out, so the '%'
  // signs counted below come from listing rows alone.
  profile->OutputReport(0x1f8 | KPROF_REPORT_TOP20, nullptr, -1);
  std::string limited = ReportCapture::Text();
  EXPECT_EQ(CountLines(limited, kListingHeader), 6);
  EXPECT_EQ(std::count(limited.begin(), limited.end(), '%'), 6 * 20 * 2);  // two percentages a row

  ReportCapture::Pieces().clear();
  profile->OutputReport(KPROF_REPORT_BY_TIME, nullptr, -1);
  std::string all = ReportCapture::Text();
  // The column heads say "Scope" with a capital and the title has a single space before "scopes",
  // so the needle matches rows only.
  EXPECT_EQ(CountLines(all, "  scope"), 30);
  EXPECT_EQ(std::count(all.begin(), all.end(), '%'), 31 * 2);
  // One row for both, with calls and times added, named after the first met.
  EXPECT_EQ(CountLines(all, "raw  "), 1);
  // The merged row adds calls (2 + 3 = 5) and times (1 + 2 = 3 ms, 3% of the 100 ms frame), and
  // averages 3 / 5 = 0.600. The peak is the larger of the two, 2 ms, not their sum.
  std::string drawRow = std::string(48, ' ') +
                        "Draw           5       3.000  3.00%       3.000  3.00%       0.600       "
                        "0.600       2.000\n";
  EXPECT_NE(all.find(drawRow), std::string::npos) << all;
}

// A formatted text of 3000 characters arrives as a single piece of its first 1023, which with the
// terminating null fill 1024 bytes. The rest is dropped, not sent as a second piece.
TEST(KProfReport, DumpCutsLongTextForTheOutputFunction) {
  std::unique_ptr<CKProfile> profile(CreateKProfile());
  profile->m_pOutputFunc = ReportCapture::Output;
  ReportCapture::Pieces().clear();
  std::string longText(3000, 'x');
  profile->Dump("%s", longText.c_str());
  ASSERT_EQ(ReportCapture::Pieces().size(), 1u);
  EXPECT_EQ(ReportCapture::Pieces()[0], std::string(1023, 'x'));
}

// ---------------------------------------------------------------------------
// Folded stacks
// ---------------------------------------------------------------------------
namespace {
// Line callback for OutputFoldedStacks; pvContext must point to a std::string. It adds no
// separator, as the lines bring their own newline.
void CollectLine(const char* pszLine, void* pvContext) {
  static_cast<std::string*>(pvContext)->append(pszLine);
}
}  // namespace

// Values are self times in microseconds: Root 20 - 12 - 4 = 4 ms gives 4000, A 12 - 10 = 2 ms
// gives 2000. In this format ';' separates the frames of a path and a newline ends a record, so
// inside a name they become ':' and a space.
TEST_F(ReportTest, FoldedStacksGiveSelfMicrosecondsPerPath) {
  static const char kOdd[] = "odd;name\nhere";
  CKProfNode* pOdd = m_pB->GetSubNode(kOdd, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  (void)pOdd;
  std::string text;
  // The return value is the number of lines. The odd node never ran but still gets a line, with 0.
  EXPECT_EQ(m_profile->OutputFoldedStacks(nullptr, CollectLine, &text), 5);
  EXPECT_EQ(text,
            "thread [0] 4000\n"
            "thread [0];B 4000\n"
            "thread [0];B;odd:name here 0\n"
            "thread [0];A 2000\n"
            "thread [0];A;C 10000\n");
  text.clear();
  // Starting at A leaves out Root's own line and B, but the path still begins with the thread's
  // frame.
  EXPECT_EQ(m_profile->OutputFoldedStacks(m_pA, CollectLine, &text), 2);
  EXPECT_EQ(text, "thread [0];A 2000\nthread [0];A;C 10000\n");
  // Without a line function the lines go through the profile's output.
  ReportCapture::Pieces().clear();
  m_profile->OutputFoldedStacks(m_pA, nullptr, nullptr);
  EXPECT_EQ(ReportCapture::Text(), "thread [0];A 2000\nthread [0];A;C 10000\n");
  // A name the host gave an unregistered profile names its frame.
  strcpy(m_profile->m_szThreadName, "odd;host\nname");
  text.clear();
  m_profile->OutputFoldedStacks(m_pA, CollectLine, &text);
  // The first 21 characters end with the first digit of A's 2000, which is enough to cover the
  // cleaned name, the id and the path.
  EXPECT_EQ(text.substr(0, 21), "odd:host name [0];A 2");
}

// Sets the ticks by hand, with 1000 ticks to a microsecond. Root has 1000 - 2501, which is below
// zero and is reported as 0; A has 2501 - 1499 = 1002, reported as 1. No frame is sampled, so the
// export, unlike the report, does not depend on the frame count.
TEST(KProfFolded, SelfTimeIsRoundedAndNeverNegative) {
  std::unique_ptr<CKProfile> profile(CreateKProfile());
  CKProfNode* pRoot = profile->m_pRootNode;
  CKProfNode* pA = pRoot->GetSubNode(kA, 0, KPROF_BUDGETGROUP_NETCODE);
  CKProfNode* pB = pA->GetSubNode(kB, 0, KPROF_BUDGETGROUP_NETCODE);
  pRoot->m_TicksAllFrames = 1000;  // 1 us
  pA->m_TicksAllFrames = 2501;     // children exceed the parent: 0
  pB->m_TicksAllFrames = 1499;     // 1.499 us -> 1
  std::string text;
  profile->OutputFoldedStacks(nullptr, CollectLine, &text);
  EXPECT_EQ(text, "thread [0] 0\nthread [0];A 1\nthread [0];A;B 1\n");
}

// ---------------------------------------------------------------------------
// Real scopes on two threads
// ---------------------------------------------------------------------------
namespace {
const char kFrame[] = "Frame";
const char kWork[] = "Work";

// Both threads register before either ends: a thread that registers after
// the other has ended would recycle that thread's slot and its profile.
struct StartLine {
  std::mutex mutex;
  std::condition_variable cv;
  int nArrived = 0;
  // Blocks until nThreads callers have arrived. The count is changed and tested under the mutex,
  // so the last arrival cannot slip past a thread about to wait, and the predicate absorbs
  // spurious wakeups. The count is not reset, so an object serves for one meeting.
  void ArriveAndWait(int nThreads) {
    std::unique_lock<std::mutex> lock(mutex);
    ++nArrived;
    cv.notify_all();
    cv.wait(lock, [&] { return nArrived >= nThreads; });
  }
};

// Runs nFrames frames with one Frame scope holding three Work scopes, then hands back the export
// and the number of Work calls: 5 frames give 15, 7 give 21. The results are plain memory, so the
// caller may read them only after joining the thread.
void ProfiledThread(int nFrames, std::string* pReport, int* pCalls, StartLine* pStart) {
  // Fetching the profile registers the thread, so it has to come before the start line is reached.
  CKProfile* pProfile = GetCurrentThreadKProfile();
  pStart->ArriveAndWait(2);
  // Named after registration: exports read the kernel's name again.
  ThreadSetDebugName(nFrames == 5 ? "five frames" : "seven frames");
  pProfile->m_pOutputFunc = nullptr;
  pProfile->StartProfiling();
  for (int i = 0; i < nFrames; ++i) {
    {
      // The enclosing braces end this scope before MarkFrame, so that its time is booked in the
      // frame just measured.
      KPROF_SCOPE(kFrame, 0, KPROF_BUDGETGROUP_SERVERLOOP, 0);
      for (int j = 0; j < 3; ++j) {
        KPROF_SCOPE(kWork, 0, KPROF_BUDGETGROUP_UNBUDGETED, 0);
        volatile uint64 spin = Plat_RelativeTicks();
        (void)spin;
      }
    }
    pProfile->MarkFrame();
  }
  pProfile->StopProfiling();
  CKProfNode* pFrameNode = pProfile->FindNode(pProfile->m_pRootNode, "Frame");
  // The search begins at Frame's first child. If either node is missing the caller gets -1, which
  // cannot be mistaken for a scope that was never called.
  CKProfNode* pWorkNode = pFrameNode ? pProfile->FindNode(pFrameNode->m_pChild, "Work") : nullptr;
  *pCalls = pWorkNode ? pWorkNode->m_nCallsAllFrames : -1;
  std::string text;
  pProfile->OutputFoldedStacks(nullptr, CollectLine, &text);
  *pReport = text;
  // The profile can be recycled for a later thread, so its times, nodes and frame count are
  // cleared. This has to follow the export and the reading of the call count, since the node
  // pointers found above are not to be used once the nodes are freed.
  pProfile->m_pRootNode->Reset();
  pProfile->FreeNodes_R(pProfile->m_pRootNode);
  pProfile->m_nFramesSampled = 0;
}
}  // namespace

TEST(KProfScopes, TwoThreadsProfileIntoTheirOwnTrees) {
  // Compared as a difference, so profiles already running before the test do not matter.
  int32 runningBefore = g_KProfProfilesRunningCount;
  std::string report1, report2;
  int calls1 = 0, calls2 = 0;
  StartLine start;
  // The frame counts differ, so scopes booked into the wrong thread's tree would show up as totals
  // other than 15 and 21.
  std::thread t1(ProfiledThread, 5, &report1, &calls1, &start);
  std::thread t2(ProfiledThread, 7, &report2, &calls2, &start);
  t1.join();
  t2.join();
  EXPECT_EQ(g_KProfProfilesRunningCount, runningBefore);
  EXPECT_EQ(calls1, 15);
  EXPECT_EQ(calls2, 21);
  // Every line starts with the thread's frame: kernel name and id.
  const std::regex line("(five|seven) frames \\[[1-9][0-9]*\\](;Frame(;Work)?)? [0-9]+");
  for (const std::string* pReport : {&report1, &report2}) {
    std::istringstream lines(*pReport);
    int nLines = 0;
    for (std::string text; std::getline(lines, text); ++nLines)
      EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(nLines, 3) << *pReport;
  }
  EXPECT_EQ(report1.find("seven"), std::string::npos);
  EXPECT_EQ(report2.find("five"), std::string::npos);
}

TEST(KProfReport, StartNameIsSummedWhereverItAppears) {
  std::unique_ptr<CKProfile> profile(CreateKProfile());
  profile->m_pOutputFunc = ReportCapture::Output;
  CKProfNode* pRoot = profile->m_pRootNode;
  // Root -> [A, P] (newest first); P, a later sibling of the start node A,
  // holds a second "A" whose calls belong in the same row.
  static const char kP[] = "P", kSecondA[] = "A";
  CKProfNode* pP = pRoot->GetSubNode(kP, 0, KPROF_BUDGETGROUP_NETCODE);
  CKProfNode* pA = pRoot->GetSubNode(kA, 0, KPROF_BUDGETGROUP_NETCODE);
  CKProfNode* pA2 = pP->GetSubNode(kSecondA, 0, KPROF_BUDGETGROUP_NETCODE);
  CKProfNode* pC = pA2->GetSubNode(kC, 0, KPROF_BUDGETGROUP_NETCODE);
  // The row for A joins both nodes: 1 + 3 = 4 calls and 2 + 4 = 6 ms, or 60% of 10 ms. Self time
  // is 2 + (4 - 1) = 5 ms, so the averages are 1.500 and 1.250. The peak is the larger one, 4 ms.
  RunFrame(*profile, 10, {{pA, 2, 1}, {pP, 6, 1}, {pA2, 4, 3}, {pC, 1, 1}});
  ReportCapture::Pieces().clear();
  profile->OutputReport(KPROF_REPORT_BY_TIME, "A", -1);
  std::string text = ReportCapture::Text();
  std::string rowA = std::string(53, ' ') +
                     "A           4       6.000 60.00%       5.000 50.00%       1.500       1.250"
                     "       4.000\n";
  EXPECT_NE(text.find(rowA), std::string::npos) << text;
  EXPECT_EQ(CountLines(text, "  C  "), 1);  // the second A's subtree
  EXPECT_EQ(CountLines(text, "  P  "), 0);  // not below any A
}

// The report header, a snapshot and an export all name the thread as the
// kernel does, also after a rename; once the thread has ended the last name
// read stays.
TEST(KProfThreadNames, ReportsSnapshotsAndExportsUseTheKernelName) {
  std::mutex mutex;
  std::condition_variable cv;
  // Drives the handover between the two threads, guarded by the mutex. 1: the worker has published
  // its profile, id and header; 2: the main thread has checked the header; 3: the worker has
  // renamed itself; 4: the main thread is done and the worker may end.
  int nStep = 0;
  CKProfile* pProfile = nullptr;
  uint32 nTid = 0;
  std::string header;
  std::thread thread([&] {
    ThreadSetDebugName("before");
    CKProfile* p = GetCurrentThreadKProfile();
    // Renamed after registration, so the header is right only if the report asks for the name
    // again and does not reuse the one from registration.
    ThreadSetDebugName("kprof names");
    p->m_pOutputFunc = ReportCapture::Output;
    ReportCapture::Pieces().clear();
    p->OutputReport(0, nullptr, -1);
    header = ReportCapture::Pieces().at(0);
    std::unique_lock<std::mutex> lock(mutex);
    pProfile = p;
    nTid = ThreadGetCurrentId();
    nStep = 1;
    cv.notify_all();
    // Waiting releases the mutex, which lets the main thread go on, and keeps the worker alive so
    // that it can still rename itself.
    cv.wait(lock, [&] { return nStep == 2; });
    ThreadSetDebugName("renamed");
    nStep = 3;
    cv.notify_all();
    cv.wait(lock, [&] { return nStep == 4; });
  });
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return nStep == 1; });
  // The checks from here to the join are non-fatal. A fatal one would return with the thread still
  // joinable, and destroying such a std::thread terminates the program.
  EXPECT_EQ(header, "KPROF Report for Thread: " + std::to_string(nTid) + " - kprof names\n");
  nStep = 2;
  cv.notify_all();
  cv.wait(lock, [&] { return nStep == 3; });
  {
    CKProfileArray all;
    // The snapshot is the one profiler call between the rename and the name check below, so it is
    // what must bring m_szThreadName up to date.
    g_KProfManager.GetAllThreadProfiles(&all);
    bool bFound = false;
    for (int i = 0; i < all.m_nCount; ++i)
      if (all.m_ppProfiles[i] == pProfile) bFound = true;
    EXPECT_TRUE(bFound);
  }
  EXPECT_STREQ(pProfile->m_szThreadName, "renamed");
  nStep = 4;
  cv.notify_all();
  // The worker has to take the mutex again to leave its last wait; joining while still holding it
  // would deadlock.
  lock.unlock();
  thread.join();
  // The thread is gone: its last name stays in the export.
  std::string text;
  // The profile is still readable after its thread has ended. No scope ran in it, so the export is
  // the thread's own line with 0.
  pProfile->OutputFoldedStacks(nullptr, CollectLine, &text);
  EXPECT_EQ(text, "renamed [" + std::to_string(nTid) + "] 0\n");
}
