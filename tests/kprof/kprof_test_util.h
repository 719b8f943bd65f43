// Helpers shared by the profiler tests: capture of spew and of a profile's
// own output, and exact construction of frame figures.
#ifndef PLINTH_TESTS_KPROF_TEST_UTIL_H
#define PLINTH_TESTS_KPROF_TEST_UTIL_H

#include <plinth/dbg.h>
#include <plinth/kprof.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace kprof_test {

// Every message and assertion that reaches spew while installed.
class SpewCapture {
 public:
  SpewCapture() {
    Instance() = this;
    SpewOutputFunc(&SpewCapture::Output);
  }
  ~SpewCapture() {
    SpewOutputFunc(nullptr);
    Instance() = nullptr;
  }
  int CountAsserts(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_mutex);
    int n = 0;
    for (const auto& s : m_asserts)
      if (s.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> Asserts() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_asserts;
  }
  std::string Messages() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_messages;
  }

 private:
  static SpewCapture*& Instance() {
    static SpewCapture* s_p = nullptr;
    return s_p;
  }
  static SpewResult Output(SpewKind kind, const char* pszText) {
    SpewCapture* self = Instance();
    if (self) {
      std::lock_guard<std::mutex> hold(self->m_mutex);
      if (kind == SPEWKIND_ASSERT)
        self->m_asserts.push_back(pszText);
      else
        self->m_messages += pszText;
    }
    return SPEW_PROCEED;
  }
  std::mutex m_mutex;
  std::vector<std::string> m_asserts;
  std::string m_messages;
};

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
