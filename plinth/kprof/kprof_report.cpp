// kprof_report.cpp - text reports of a profile: the header and summary, the
// two call graphs, the sorted listings of scope names, and the folded-stacks
// export for flame-graph tools. All text leaves through CKProfile::Dump.
#include "plinth/kprof.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "kprof/kprof_private.h"
#include "plinth/dbg.h"
#include "plinth/platform.h"
#include "base/base_assert.h"

namespace QuarlKProf {

using namespace kprof_internal;

namespace {

// Size of the stack buffer in Dump, terminator included: text for an output function is cut after
// 1023 characters.
const int kDumpBufferSize = 1024;
// Only DumpSorted reads the row limits, and it stops when its row counter equals the limit.
const int kAllRows = 999999;
const int kTopRows = 20;

inline double TicksToMs(int64 ticks) {
  return static_cast<double>(ticks) * g_ClockSpeedMillisecondsMultiplier;
}

// A node's name as reports read it; a nameless node is reported and read as
// the empty text.
inline const char* ReportName(const CKProfNode* pNode) {
  if (!PLINTH_ASSERT(pNode->m_pszName, "m_pszName", KPROF_HEADER_STEM, kLineReportNodeName)) return "";
  return pNode->m_pszName;
}

// Milliseconds of all finished frames without those of the children.
double SelfMs(const CKProfNode* pNode) {
  // Children are subtracted one level deep only, because each child's ticks already contain its
  // own descendants. A node with 10 ms and children of 6 and 3 ms has 1 ms of its own. The result
  // is not clamped here.
  double ms = TicksToMs(pNode->m_TicksAllFrames);
  for (const CKProfNode* pChild = pNode->m_pChild; pChild; pChild = pChild->m_pSibling)
    ms -= TicksToMs(pChild->m_TicksAllFrames);
  return ms;
}

// Zero calls give 0.0 instead of a division by zero; 12 ms over 4 calls gives 3.
inline double PerCall(double ms, uint32 nCalls) { return nCalls ? ms / nCalls : 0.0; }

// The comparers use a strict "greater than", which sorts largest first and gives std::stable_sort
// the strict ordering it requires; "greater or equal" would break that.
bool ByTotal(const TimeSums_t& a, const TimeSums_t& b) { return a.msTotal > b.msTotal; }
bool BySelf(const TimeSums_t& a, const TimeSums_t& b) { return a.msSelf > b.msSelf; }
bool ByAvgTotal(const TimeSums_t& a, const TimeSums_t& b) {
  return PerCall(a.msTotal, a.nCalls) > PerCall(b.msTotal, b.nCalls);
}
bool ByAvgSelf(const TimeSums_t& a, const TimeSums_t& b) {
  return PerCall(a.msSelf, a.nCalls) > PerCall(b.msSelf, b.nCalls);
}
bool ByPeak(const TimeSums_t& a, const TimeSums_t& b) { return a.msPeak > b.msPeak; }
// A row with 20 ms in 10 calls and a peak of 8 ms averages 2 ms and yields 4. An average of zero
// yields 0, so such rows sink to the end of the listing.
double PeakOverAverage(const TimeSums_t& row) {
  double avg = PerCall(row.msTotal, row.nCalls);
  return avg != 0 ? row.msPeak / avg : 0.0;
}
bool ByPeakOverAvg(const TimeSums_t& a, const TimeSums_t& b) {
  return PeakOverAverage(a) > PeakOverAverage(b);
}

// Ties a report flag to its heading and sort order. OutputReport walks the table, so a new listing
// needs a comparer and a row here.
struct SortedListing {
  int nFlag;
  const char* pszHeading;
  KProfSortFunc_t pfnSort;
};

// The order of the rows is the order in which the listings are printed, whatever flags are set.
const SortedListing kSortedListings[] = {
    {KPROF_REPORT_BY_TIME, "-- Profile scopes sorted by time (including children) --", ByTotal},
    {KPROF_REPORT_BY_SELF_TIME, "-- Profile scopes sorted by time (without children) --", BySelf},
    {KPROF_REPORT_BY_AVG_TIME, "-- Profile scopes sorted by average time (including children) --",
     ByAvgTotal},
    {KPROF_REPORT_BY_AVG_SELF_TIME, "-- Profile scopes sorted by average time (without children) --",
     ByAvgSelf},
    {KPROF_REPORT_BY_PEAK, "-- Profile scopes sorted by peak --", ByPeak},
    {KPROF_REPORT_BY_PEAK_OVER_AVG, "-- Profile scopes sorted by peak over average (including children) --",
     ByPeakOverAvg},
};

// Folded-stacks frame names: ';' separates frames and a line break ends a
// record, so neither may appear inside a name.
void AppendFrameName(std::string& path, const char* pszName) {
  // Replacement is one character for one, so "a;b" becomes "a:b"; other bytes pass through
  // unchanged. The text is appended, and the caller adds the separator.
  for (const char* p = pszName; *p; ++p) {
    char ch = *p;
    if (ch == ';') ch = ':';
    if (ch == '\n' || ch == '\r') ch = ' ';
    path.push_back(ch);
  }
}

}  // namespace

// ===========================================================================
// Output
// ===========================================================================
void CKProfile::Dump(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  // Just one of the two branches consumes args, so a single va_start is enough.
  if (m_pOutputFunc) {
    char szBuf[kDumpBufferSize];
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): args is started above
    vsnprintf(szBuf, sizeof(szBuf), pszFormat, args);
    m_pOutputFunc(szBuf);
  } else {
    _SpewMessageType(SPEWKIND_MESSAGE, pszFormat, args);
  }
  va_end(args);
}

// ===========================================================================
// Call graphs
// ===========================================================================
void CKProfile::DumpNodes(CKProfNode* pNode, int nDepth, bool bCompact) {
  // Walks depth first: the node, its subtree, then its next sibling. Siblings are reached by
  // recursion too, so a long sibling list deepens the stack as a deep tree does.
  if (!pNode) return;
  // The top node prints the column headings and its siblings are not followed, which keeps the
  // graph within the chosen subtree.
  bool bTop = pNode == m_pRootNode || pNode == m_pReportStartNode;
  if (bTop) {
    if (bCompact) {
      Dump(" Avg Time/Frame (ms)\n");
      Dump("[ func+child   func ]     Count\n");
      Dump("  ---------- ------      ------\n");
    } else {
      Dump("       Sum (ms)         Avg Time/Frame (ms)     Avg Time/Call (ms)\n");
      Dump("[ func+child   func ]  [ func+child   func ]  [ func+child   func ]  Count   Peak\n");
      Dump("  ---------- ------      ---------- ------      ---------- ------   ------ ------\n");
    }
  }
  // The root gets headings but no row of its own; the summary reports its figures.
  if (pNode != m_pRootNode) {
    // Self times come from the preceding SumTimes pass. A node that pass left out, for instance
    // because of the budget group filter, shows 0 here while its total is still printed.
    auto itSelf = m_SelfTimes.find(pNode);
    double msSelf = itSelf != m_SelfTimes.end() ? itSelf->second : 0.0;
    double msTotal = TicksToMs(pNode->m_TicksAllFrames);
    int nCalls = pNode->m_nCallsAllFrames;
    // OutputReport rules out zero sampled frames before it draws a graph, so the divisions below
    // rely on that check.
    double nFrames = m_nFramesSampled;
    double msPeak = TicksToMs(pNode->m_PeakFrameTicks);
    if (bCompact) {
      if (nCalls >= 1)
        Dump("  %10.3f %6.2f      %6d", msTotal / nFrames, msSelf / nFrames, nCalls);
      else
        Dump("  %10.3f %6.2f      %6d", 0.0, 0.0, nCalls);
    } else {
      // With 30 ms total, 10 ms self, 5 frames and 10 calls, the row reads 30 and 10, then 6 and 2
      // per frame, then 3 and 1 per call. Without calls the averages are printed as zeros instead
      // of being divided.
      if (nCalls >= 1)
        Dump("  %10.3f %6.2f      %10.3f %6.2f      %10.3f %6.2f   %6d %6.2f", msTotal, msSelf,
             msTotal / nFrames, msSelf / nFrames, msTotal / nCalls, msSelf / nCalls, nCalls, msPeak);
      else
        Dump("  %10.3f %6.2f      %10.3f %6.2f      %10.3f %6.2f   %6d %6.2f", msTotal, msSelf, 0.0, 0.0, 0.0,
             0.0, nCalls, msPeak);
    }
    Dump("  ");
    // Bars start at depth 2: depths 0 and 1 have none, depth 3 has two.
    for (int i = 1; i < nDepth; ++i) Dump("|  ");
    Dump("%s\n", ReportName(pNode));
  }
  if (pNode->m_pChild) DumpNodes(pNode->m_pChild, nDepth + 1, bCompact);
  if (!bTop && pNode->m_pSibling) DumpNodes(pNode->m_pSibling, nDepth, bCompact);
}

// ===========================================================================
// Sums and sorted listings
// ===========================================================================
void CKProfile::SumTimes(const char* pszStartNode, int nBudgetGroup) {
  if (!m_pRootNode || !m_pRootNode->m_pChild) return;
  // Only the pointer is kept, so the caller's text must stay valid during the walk.
  m_pszReportStartName = pszStartNode;
  // Without a name the root is the start node from the outset and the whole tree counts. With a
  // name nothing counts until the walk meets a matching node.
  m_pReportStartNode = pszStartNode ? nullptr : m_pRootNode;
  SumTimes(m_pRootNode, nBudgetGroup);
  m_pReportStartNode = nullptr;
}

// Visits the node, then its later siblings, then its children. For siblings A and B the rows
// therefore come as A, B, B's children, A's children; the stable sort keeps this order among equal
// rows.
void CKProfile::SumTimes(CKProfNode* pNode, int nBudgetGroup) {
  if (!pNode) return;
  bool bSetHere = false;
  // A match counts only while no start node is set, so a node of the same name inside a started
  // subtree does not start a second count. This comparison respects case, unlike the merging of
  // rows below.
  if (!m_pReportStartNode && m_pszReportStartName && strcmp(ReportName(pNode), m_pszReportStartName) == 0) {
    m_pReportStartNode = pNode;
    bSetHere = true;
  }
  bool bIsStart = false;
  if (pNode != m_pRootNode) {
    if (m_pReportStartNode) {
      // A group of -1 accepts all groups. A node rejected here only lacks a row: its children and
      // siblings are still visited.
      if (pNode->m_nCallsAllFrames >= 1 && (nBudgetGroup == -1 || nBudgetGroup == pNode->m_nBudgetGroupId)) {
        double msTotal = TicksToMs(pNode->m_TicksAllFrames);
        double msSelf = SelfMs(pNode);
        double msPeak = TicksToMs(pNode->m_PeakFrameTicks);
        m_SelfTimes.emplace(pNode, msSelf);
        const char* pszName = ReportName(pNode);
        int32 iRow = -1;
        // Rows are merged by name without regard to case: "Draw" with 3 calls and "draw" with 2
        // become one row of 5 calls under the spelling met first.
        for (const auto& entry : m_TimeSumIndex) {
          if (strcasecmp(entry.first, pszName) == 0) {
            iRow = entry.second;
            break;
          }
        }
        if (iRow >= 0) {
          TimeSums_t& row = m_TimeSums[iRow];
          row.nCalls += static_cast<uint32>(pNode->m_nCallsAllFrames);
          row.msTotal += msTotal;
          row.msSelf += msSelf;
          // Times and calls add up over merged nodes, but the peak is the largest single one.
          if (msPeak > row.msPeak) row.msPeak = msPeak;
        } else {
          TimeSums_t row = {pszName, static_cast<uint32>(pNode->m_nCallsAllFrames), msTotal, msSelf, msPeak};
          m_TimeSums.push_back(row);
          // The index is taken after the push, so it is that of the new last row. Rows are never
          // reordered in m_TimeSums, which keeps these indices valid.
          m_TimeSumIndex[pszName] = static_cast<int32>(m_TimeSums.size() - 1);
        }
      }
      bIsStart = pNode == m_pReportStartNode;
    }
    // A start node contributes its own subtree only, not its siblings'.
    if (!bIsStart && pNode->m_pSibling) SumTimes(pNode->m_pSibling, nBudgetGroup);
  }
  if (pNode->m_pChild) SumTimes(pNode->m_pChild, nBudgetGroup);
  // Only the call that set the start node clears it, once its subtree is done. Clearing it before
  // the siblings are searched lets a later sibling of the same name begin a count of its own.
  if (bSetHere) {
    m_pReportStartNode = nullptr;
    // Its later siblings are still to be searched for more nodes of the name.
    if (bIsStart && pNode->m_pSibling) SumTimes(pNode->m_pSibling, nBudgetGroup);
  }
}

void CKProfile::DumpSorted(const char* pszHeading, double msTotalTime, KProfSortFunc_t pfnSort,
                           int nMaxRows) {
  // Sorts a copy, so each listing starts from the same order and the indices in m_TimeSumIndex
  // keep pointing at their rows.
  std::vector<TimeSums_t> rows(m_TimeSums);
  std::stable_sort(rows.begin(), rows.end(), pfnSort);
  Dump("%s\n", pszHeading);
  Dump(
      "  Scope                                                      Calls  Time+Child    Pct        Time    "
      "Pct  "
      " Avg+Child         Avg        Peak\n");
  Dump(
      "  ---------------------------------------------------- ----------- ----------- ------ ----------- "
      "------ "
      "----------- ----------- -----------\n");
  // The limit is tested for inequality: 0 prints no rows and a negative limit prints them all.
  for (int i = 0; i < static_cast<int>(rows.size()) && i != nMaxRows; ++i) {
    const TimeSums_t& row = rows[i];
    // Percentages are shares of the root's total, which the caller has checked is not zero: 25 ms
    // of 200 ms prints 12.50%. Names longer than 52 characters push the columns to the right.
    Dump("  %52s%12d%12.3f%6.2f%%%12.3f%6.2f%%%12.3f%12.3f%12.3f\n", row.pszScopeName,
         static_cast<int>(row.nCalls), row.msTotal, 100.0 * row.msTotal / msTotalTime, row.msSelf,
         100.0 * row.msSelf / msTotalTime, PerCall(row.msTotal, row.nCalls), PerCall(row.msSelf, row.nCalls),
         row.msPeak);
  }
}

// ===========================================================================
// The report
// ===========================================================================
void CKProfile::OutputReport(int nReportFlags, const char* pszStartNode, int nBudgetGroup) {
  // Held for the whole report, so the texts of two threads do not mix; OutputFoldedStacks takes
  // the same lock. The output function runs while it is held.
  QuarlThreadTools::CThreadSpinLock& lock = ReportLock();
  lock.LockForCurrentThread();

  RefreshThreadName(this);
  Dump("KPROF Report for Thread: %d - %s\n", static_cast<int>(GetThreadID()), m_szThreadName);
  CKProfNode* pRoot = m_pRootNode;
  double msTotal = TicksToMs(pRoot->m_TicksAllFrames);
  // Both values are divisors further down, in the frame averages and the percentages.
  if (m_nFramesSampled == 0 || msTotal == 0) {
    Dump("No samples during profile period.\n");
  } else if (!pRoot->m_pChild ||
             !BProfileHasNodesOutsideBudgetGroup_Recursive(pRoot->m_pChild, KPROF_BUDGETGROUP_DORMANT)) {
    Dump("Thread did nothing but sleep during profile period.\n");
  } else {
    if (nReportFlags & KPROF_REPORT_SUMMARY) {
      double nFrames = m_nFramesSampled;
      double msChildren = 0;
      for (CKProfNode* pChild = pRoot->m_pChild; pChild; pChild = pChild->m_pSibling)
        msChildren += TicksToMs(pChild->m_TicksAllFrames);
      // Children's ticks can sum to more than the root's, so the share is capped at 100.
      double pctAccounted = std::min(100.0, 100.0 * msChildren / msTotal);
      Dump("-- Summary --\n");
      Dump("%d frames sampled for %.2f seconds\n", m_nFramesSampled, msTotal / 1000.0);
      // 2000 ms over 100 frames gives 20 ms per frame and 50 fps.
      Dump("Average %.2f fps, %.2f ms per frame\n", 1000.0 / (msTotal / nFrames), msTotal / nFrames);
      Dump("Peak %.2f ms frame\n", TicksToMs(pRoot->m_PeakFrameTicks));
      Dump("%.1f pct of time accounted for\n", pctAccounted);
      Dump("\n");
    }
    // The root's own name makes SumTimes start at the root and so cover the whole tree.
    if (!pszStartNode) pszStartNode = ReportName(pRoot);
    // Must run before the graphs and listings, which only read the self times and rows it
    // collects.
    SumTimes(pszStartNode, nBudgetGroup);
    for (int nGraph = 0; nGraph < 2; ++nGraph) {
      int nFlag = nGraph == 0 ? KPROF_REPORT_CALLGRAPH : KPROF_REPORT_CALLGRAPH_COMPACT;
      if (!(nReportFlags & nFlag)) continue;
      Dump("-- Hierarchical Call Graph --\n");
      // SumTimes leaves the start node null, so it is set again for DumpNodes to recognise its
      // top. The graph shows the one node found, while the listings also sum further subtrees of
      // that name. If none is found, the whole tree is drawn.
      m_pReportStartNode = FindNode(pRoot, pszStartNode);
      DumpNodes(m_pReportStartNode ? m_pReportStartNode : pRoot, 0, nGraph == 1);
      Dump("\n");
    }
    int nMaxRows = (nReportFlags & KPROF_REPORT_TOP20) ? kTopRows : kAllRows;
    for (const SortedListing& listing : kSortedListings) {
      if (!(nReportFlags & listing.nFlag)) continue;
      DumpSorted(listing.pszHeading, msTotal, listing.pfnSort, nMaxRows);
      Dump("\n");
    }
    // The next report must begin with empty sums, or SumTimes would add to these rows. The index
    // refers to positions in m_TimeSums, so the two are cleared together.
    m_SelfTimes.clear();
    m_TimeSumIndex.clear();
    m_TimeSums.clear();
  }
  Dump("\t\n");
  // Released by hand: a return added above would have to unlock first.
  lock.Unlock();
}

// ===========================================================================
// Folded stacks
// ===========================================================================
namespace {

struct FoldedWriter {
  CKProfile* pProfile;
  KProfFoldedLineFunc_t pfnLine;
  void* pvContext;
  int nLines;

  // Writes one line per node, parents before children, with all levels sharing one path string.
  // Each call appends its frame and cuts the path back before returning, so the next sibling
  // starts from the parent's path.
  void Write(const CKProfNode* pNode, std::string& path, bool bRoot) {
    size_t cchParent = path.size();
    // The profile's root is the thread itself: its frame is already there.
    if (!bRoot) {
      path.push_back(';');
      AppendFrameName(path, ReportName(pNode));
    }
    double usSelf = SelfMs(pNode) * 1000.0;
    // Counts are whole microseconds of self time: 1.5 ms gives 1500. Negative self time becomes 0,
    // and nodes with a count of 0 still get their line.
    long long nSelf = usSelf > 0 ? llround(usSelf) : 0;
    char szCount[32];
    snprintf(szCount, sizeof(szCount), " %lld\n", nSelf);
    // The line is a local string, so the callback may use the pointer only during the call.
    std::string line = path + szCount;
    if (pfnLine)
      pfnLine(line.c_str(), pvContext);
    else
      pProfile->Dump("%s", line.c_str());
    ++nLines;
    for (const CKProfNode* pChild = pNode->m_pChild; pChild; pChild = pChild->m_pSibling)
      Write(pChild, path, false);
    path.resize(cchParent);
  }
};

}  // namespace

int CKProfile::OutputFoldedStacks(CKProfNode* pStartNode, KProfFoldedLineFunc_t pfnLine, void* pvContext) {
  if (!pStartNode) pStartNode = m_pRootNode;
  // Returns before the lock is taken, so there is nothing to release.
  if (!pStartNode) return 0;
  QuarlThreadTools::CThreadSpinLock& lock = ReportLock();
  lock.LockForCurrentThread();
  FoldedWriter writer = {this, pfnLine, pvContext, 0};
  std::string path;
  AppendFrameName(path, ThreadFrameName(this).c_str());
  // For a start node below the root, its frame follows the thread's directly and its ancestors are
  // left out, as in "worker [42];Draw 1500".
  writer.Write(pStartNode, path, pStartNode == m_pRootNode);
  lock.Unlock();
  return writer.nLines;
}

}  // namespace QuarlKProf
