// Helpers shared by the profiler tests: capture of spew and of a profile's
// own output, and exact construction of frame figures.
#ifndef PLINTH_TESTS_KPROF_TEST_UTIL_H
#define PLINTH_TESTS_KPROF_TEST_UTIL_H

#include <plinth/dbg.h>
#include <plinth/kprof.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/spew_capture.h"

namespace kprof_test {

// The shared spew capture (tests/support/spew_capture.h).
using plinth_test::SpewCapture;

// Collects what a profile hands its own output function, piece by piece.
struct ReportCapture {
  static std::vector<std::string>& Pieces() {
    static std::vector<std::string> s_pieces;
    return s_pieces;
  }
  static void Output(const char* pszText) { Pieces().push_back(pszText); }
  static std::string Text() {
    std::string all;
    for (const auto& s : Pieces()) all += s;
    return all;
  }
};

struct NodeFrame {
  QuarlKProf::CKProfNode* pNode;
  unsigned long nMilliseconds;
  int nCalls;
};

// One finished frame with exact figures: each node is entered nCalls times,
// its time is then set to the given milliseconds, and the frame is marked.
inline void RunFrame(QuarlKProf::CKProfile& profile, unsigned long nRootMs,
                     std::initializer_list<NodeFrame> nodes) {
  QuarlKProf::CKProfNode* pRoot = profile.m_pRootNode;
  pRoot->EnterScope(nullptr);
  pRoot->ExitScope();
  pRoot->SetCurFrameTime(nRootMs);
  for (const NodeFrame& f : nodes) {
    for (int i = 0; i < f.nCalls; ++i) {
      f.pNode->EnterScope(nullptr);
      f.pNode->ExitScope();
    }
    f.pNode->SetCurFrameTime(f.nMilliseconds);
  }
  pRoot->MarkFrame();
  ++profile.m_nFramesSampled;
}

}  // namespace kprof_test

#endif  // PLINTH_TESTS_KPROF_TEST_UTIL_H
