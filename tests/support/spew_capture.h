// spew_capture.h - a test fixture that collects spew output while alive.
//
// SpewCapture installs its own output function on construction and puts the
// previous one back on destruction. Every message is kept in arrival order
// (Text()) and one by one (Pieces()); assertion messages are also kept one
// by one (Asserts()) and the others together (Messages()). Every kind answers SPEW_PROCEED, so a failed
// assertion goes on instead of breaking and a test can count it. The buffers
// are process-wide (the output function is), guarded by one mutex, and
// cleared when a capture is made.
#ifndef PLINTH_TESTS_SUPPORT_SPEW_CAPTURE_H
#define PLINTH_TESTS_SUPPORT_SPEW_CAPTURE_H

#include <plinth/dbg.h>

#include <mutex>
#include <string>
#include <vector>

namespace plinth_test {

class SpewCapture {
 public:
  SpewCapture() : m_pfnPrev(GetSpewOutputFunc()) {
    Clear();
    SpewOutputFunc(&SpewCapture::Output);
  }
  ~SpewCapture() { SpewOutputFunc(m_pfnPrev); }
  SpewCapture(const SpewCapture&) = delete;
  SpewCapture& operator=(const SpewCapture&) = delete;

  // Every message of every kind, in the order they arrived.
  std::string Text() {
    std::lock_guard<std::mutex> lock(Mutex());
    return State().m_text;
  }
  // Every message but assertions.
  std::string Messages() {
    std::lock_guard<std::mutex> lock(Mutex());
    return State().m_messages;
  }
  // Each assertion message, one entry per call of the output function.
  std::vector<std::string> Asserts() {
    std::lock_guard<std::mutex> lock(Mutex());
    return State().m_asserts;
  }
  // Every message of every kind, one entry per call of the output function.
  std::vector<std::string> Pieces() {
    std::lock_guard<std::mutex> lock(Mutex());
    return State().m_pieces;
  }
  // How many assertion messages contain text.
  int CountAsserts(const std::string& text) {
    std::lock_guard<std::mutex> lock(Mutex());
    int n = 0;
    for (const std::string& s : State().m_asserts)
      if (s.find(text) != std::string::npos) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    State() = Captured();
  }

  // Called (with the spew lock held, after the message is stored) for every
  // message while installed; tests may hook it to act from inside a message.
  static void (*&Hook())(const char*) {
    static void (*s_pfn)(const char*) = nullptr;
    return s_pfn;
  }

 private:
  struct Captured {
    std::string m_text;
    std::string m_messages;
    std::vector<std::string> m_asserts;
    std::vector<std::string> m_pieces;
  };
  static std::mutex& Mutex() {
    static std::mutex s_mutex;
    return s_mutex;
  }
  static Captured& State() {
    static Captured s_state;
    return s_state;
  }
  static SpewResult Output(SpewKind kind, const char* pszText) {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Captured& state = State();
      state.m_text += pszText;
      state.m_pieces.emplace_back(pszText);
      if (kind == SPEWKIND_ASSERT)
        state.m_asserts.emplace_back(pszText);
      else
        state.m_messages += pszText;
    }
    if (Hook()) Hook()(pszText);
    return SPEW_PROCEED;
  }
  SpewOutputCallback m_pfnPrev;
};

}  // namespace plinth_test

#endif  // PLINTH_TESTS_SUPPORT_SPEW_CAPTURE_H
