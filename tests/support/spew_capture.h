// spew_capture.h - a test fixture that collects spew output while alive.
//
// SpewCapture installs its own output function on construction and puts the
// previous one back on destruction. Every message is kept in arrival order
// (Text()), one by one (Pieces()) and one by one with its kind (Entries());
// assertion messages are also kept one by one (Asserts()) and the others
// together (Messages()).
//
// Options, all reset when a capture is made:
// - the verdict: every kind answers SPEW_PROCEED, so a failed assertion goes
//   on instead of breaking and a test can count it; SetVerdict() makes the
//   output answer another value, for every kind or for one.
// - an echo: EchoMessagesTo(stdout) also writes every message but assertions
//   to that stream, so a test's notes stay visible in its log.
// - a hook: Hook() is called for every message, after it is stored, to act
//   from inside an output function.
//
// The buffers and options are process-wide (the output function is), guarded
// by one mutex that is never held while the hook runs, so the capture may be
// read from any thread and the hook may print again.
#ifndef PLINTH_TESTS_SUPPORT_SPEW_CAPTURE_H
#define PLINTH_TESTS_SUPPORT_SPEW_CAPTURE_H

#include <plinth/dbg.h>

#include <stdio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace plinth_test {

class SpewCapture {
 public:
  struct Entry {
    SpewKind kind;
    std::string text;
  };

  SpewCapture() : m_pfnPrev(GetSpewOutputFunc()) {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      State() = Captured();
      Settings() = Options();
    }
    Hook() = nullptr;
    SpewOutputFunc(&SpewCapture::Output);
  }
  ~SpewCapture() {
    SpewOutputFunc(m_pfnPrev);
    Hook() = nullptr;
  }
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
    std::vector<std::string> pieces;
    pieces.reserve(State().m_entries.size());
    for (const Entry& entry : State().m_entries) pieces.push_back(entry.text);
    return pieces;
  }
  // Every message with its kind, one entry per call of the output function.
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(Mutex());
    return State().m_entries;
  }
  // How many assertion messages contain text.
  int CountAsserts(const std::string& text) {
    std::lock_guard<std::mutex> lock(Mutex());
    int n = 0;
    for (const std::string& s : State().m_asserts)
      if (s.find(text) != std::string::npos) ++n;
    return n;
  }
  // Forgets what was captured; the options stay.
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    State() = Captured();
  }

  // What the output answers from now on, for every kind.
  void SetVerdict(SpewResult verdict) {
    std::lock_guard<std::mutex> lock(Mutex());
    Options& options = Settings();
    options.m_verdict = verdict;
    for (SpewResult& kindVerdict : options.m_rgKindVerdicts) kindVerdict = verdict;
  }
  // What the output answers from now on for one of the kinds dbg.h names.
  void SetVerdict(SpewKind kind, SpewResult verdict) {
    std::lock_guard<std::mutex> lock(Mutex());
    if (kind >= 0 && kind < kKnownKinds) Settings().m_rgKindVerdicts[kind] = verdict;
  }
  // Every message but assertions is also written to pFile (nullptr: none).
  void EchoMessagesTo(FILE* pFile) {
    std::lock_guard<std::mutex> lock(Mutex());
    Settings().m_pEcho = pFile;
  }

  // Called (with the spew lock held, after the message is stored) for every
  // message while installed; tests may hook it to act from inside a message.
  // Cleared when a capture is made and when it is removed. Atomic, so that
  // setting it does not race with another thread's message.
  typedef void (*HookFn)(SpewKind kind, const char* pszText);
  static std::atomic<HookFn>& Hook() {
    static std::atomic<HookFn> s_pfn{nullptr};
    return s_pfn;
  }

 private:
  enum { kKnownKinds = SPEWKIND_LOG + 1 };
  struct Captured {
    std::string m_text;
    std::string m_messages;
    std::vector<std::string> m_asserts;
    std::vector<Entry> m_entries;
  };
  struct Options {
    SpewResult m_verdict = SPEW_PROCEED;  // kinds dbg.h does not name
    SpewResult m_rgKindVerdicts[kKnownKinds] = {SPEW_PROCEED, SPEW_PROCEED, SPEW_PROCEED, SPEW_PROCEED,
                                                SPEW_PROCEED};
    FILE* m_pEcho = nullptr;
  };
  static std::mutex& Mutex() {
    static std::mutex s_mutex;
    return s_mutex;
  }
  static Captured& State() {
    static Captured s_state;
    return s_state;
  }
  static Options& Settings() {
    static Options s_options;
    return s_options;
  }
  static SpewResult Output(SpewKind kind, const char* pszText) {
    SpewResult verdict;
    FILE* pEcho;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Captured& state = State();
      const Options& options = Settings();
      state.m_text += pszText;
      state.m_entries.push_back({kind, pszText});
      if (kind == SPEWKIND_ASSERT)
        state.m_asserts.emplace_back(pszText);
      else
        state.m_messages += pszText;
      verdict = kind >= 0 && kind < kKnownKinds ? options.m_rgKindVerdicts[kind] : options.m_verdict;
      pEcho = kind == SPEWKIND_ASSERT ? nullptr : options.m_pEcho;
    }
    if (pEcho) fputs(pszText, pEcho);
    if (HookFn pfnHook = Hook().load()) pfnHook(kind, pszText);
    return verdict;
  }
  SpewOutputCallback m_pfnPrev;
};

}  // namespace plinth_test

#endif  // PLINTH_TESTS_SUPPORT_SPEW_CAPTURE_H
