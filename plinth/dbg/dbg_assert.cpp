// dbg_assert.cpp - assertions: the one entry point every failed check ends
// in, the fatal-assertion exit, the breakpoint decision, the assertion text
// builders. The set of assertion sites that have asked for a minidump lives
// with the minidump sources (minidump_written.cpp).
//
// The road of a failed assertion: the per-thread re-entrancy count rises
// (a nested assertion on the same thread stops there, silently); the message
// is printed through spew as an assertion; the minidump lock is tried (a
// non-fatal assertion does not wait for it); with the lock held, the hooks
// run, the debugger may be entered, and the first failure of each site asks
// for a minidump; a fatal assertion then ends the process with status 1.
#include "plinth/dbg.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "minidump/minidump_internal.h"
#include "plinth/minidump.h"
#include "plinth/platform.h"
#include "plinth/threadtools.h"
#include "base/base_assert.h"
#include "base/base_lazy.h"
#include "dbg/dbg_internal.h"

namespace {

// The re-entrancy checks report against the thread-tools header, where the
// guard lives in the library's own sources.
const char kReentrancyStem[] = "public/plinth/threadtools";
enum : unsigned { kLineReentrancyEnter = 492, kLineReentrancyLeave = 500 };

const char kAssertPrefix[] = "Assertion Failed: ";
const char kFatalAssertPrefix[] = "Fatal Assertion Failed: ";
const size_t kAssertPrefixLength = sizeof(kAssertPrefix) - 1;            // 18
const size_t kFatalAssertPrefixLength = sizeof(kFatalAssertPrefix) - 1;  // 24

// Frames printed with each assertion while the dump-stack setting is on.
const int kAssertStackFrames = 3;

// Both plain flags are read and written from any thread without a lock;
// relaxed atomics keep that well defined without ordering anything.
bool s_bDumpStack;
bool s_bInAssert;

inline bool LoadFlag(const bool& b) { return __atomic_load_n(&b, __ATOMIC_RELAXED); }
inline bool ExchangeFlag(bool& b, bool v) { return __atomic_exchange_n(&b, v, __ATOMIC_RELAXED); }

// ---------------------------------------------------------------------------
// Re-entrancy slot: one integer per thread, built on the first assertion in
// the process and destroyed at exit.
// ---------------------------------------------------------------------------
typedef QuarlThreadTools::CThreadLocalInt<int> ReentrancySlot_t;
struct ReentrancySlotTag {};

ReentrancySlot_t* ReentrancySlot() { return CLazyStatic<ReentrancySlot_t, ReentrancySlotTag>::Get(); }

// After the slot is gone (exit handlers), a plain thread-local count keeps
// nested assertions from recursing.
thread_local int t_cReentrancyAfterExit;

int GetReentrancyCount(ReentrancySlot_t* pSlot) { return pSlot ? pSlot->Get() : t_cReentrancyAfterExit; }
void SetReentrancyCount(ReentrancySlot_t* pSlot, int c) {
  if (pSlot)
    pSlot->Set(c);
  else
    t_cReentrancyAfterExit = c;
}

// Raises this thread's count for the life of one assertion and restores the
// value it found on the way out.
class CReentrancyGuard {
 public:
  CReentrancyGuard() : m_pSlot(ReentrancySlot()), m_cEntered(GetReentrancyCount(m_pSlot)) {
    if (m_cEntered < 0) {
      // Repair the count before reporting, so that the report itself is
      // handled as an ordinary first-level assertion and cannot recurse.
      SetReentrancyCount(m_pSlot, 0);
      AssertMsgImplementation("Assertion Failed: m_cReentrancyCount >= 0", kReentrancyStem,
                              kLineReentrancyEnter);
    }
    SetReentrancyCount(m_pSlot, Depth() + 1);
  }
  ~CReentrancyGuard() {
    if (m_cEntered < 0) {
      SetReentrancyCount(m_pSlot, 0);
      AssertMsgImplementation("Assertion Failed: m_cReentrancyCount >= 0", kReentrancyStem,
                              kLineReentrancyLeave);
    }
    SetReentrancyCount(m_pSlot, Depth());
  }
  CReentrancyGuard(const CReentrancyGuard&) = delete;
  CReentrancyGuard& operator=(const CReentrancyGuard&) = delete;

  // True when this thread was already inside an assertion.
  bool IsNested() const { return Depth() >= 1; }

 private:
  int Depth() const { return m_cEntered < 0 ? 0 : m_cEntered; }

  ReentrancySlot_t* m_pSlot;
  int m_cEntered;
};

// One hold of the minidump lock for the rest of an assertion, given back
// (with the in-assert flag cleared) also when a host hook throws through.
class CAssertLockHold {
 public:
  CAssertLockHold() : m_bInAssert(false) {}
  ~CAssertLockHold() {
    if (m_bInAssert) SetInAssert(false);
    MiniDumpUnlock();
  }
  CAssertLockHold(const CAssertLockHold&) = delete;
  CAssertLockHold& operator=(const CAssertLockHold&) = delete;

  void EnterAssert() {
    SetInAssert(true);
    m_bInAssert = true;
  }

 private:
  bool m_bInAssert;
};

// Ends the process where the assertion stands, in a way an installed crash
// handler still sees (a fatal assertion that cannot take the minidump lock or
// meets a dump being written).
[[noreturn]] void AbortFatalAssert() {
  fflush(stdout);
  abort();
}

// Formats "<prefix><format...>" into a 256-byte message buffer: the text is
// cut to what fits behind the prefix and byte 255 is always the terminator.
void FormatAfterPrefix(char* pszBuf, const char* pszPrefix, size_t cchPrefix, const char* pszFormat,
                       va_list args) {
  memcpy(pszBuf, pszPrefix, cchPrefix);
  size_t cbLimit = DBGFMT_BUFFER_SIZE - 1 - cchPrefix;
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): both callers va_start args before the call
  if (!pszFormat || vsnprintf(pszBuf + cchPrefix, cbLimit, pszFormat, args) < 0) pszBuf[cchPrefix] = '\0';
  pszBuf[DBGFMT_BUFFER_SIZE - 1] = '\0';
}

void FormatWithText(char* pszBuf, const char* pszFormat, const char* pszText) {
  if (snprintf(pszBuf, DBGFMT_BUFFER_SIZE - 1, pszFormat, pszText ? pszText : "(null)") < 0) pszBuf[0] = '\0';
  pszBuf[DBGFMT_BUFFER_SIZE - 1] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Assertion text builders.
// ---------------------------------------------------------------------------
CDbgFmtSafeImplT<true>::CDbgFmtSafeImplT(const char* pszText) {
  FormatWithText(m_szMessage, "Assertion Failed: %s", pszText);
}

CDbgFmtSafeImplT<true>::CDbgFmtSafeImplT(DbgFmtFatalMsgTag_t*, const char* pszText) {
  FormatWithText(m_szMessage, "Fatal Assertion Failed: %s", pszText);
}

CDbgFmtSafeImplT<false>::CDbgFmtSafeImplT(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatAfterPrefix(m_szMessage, kAssertPrefix, kAssertPrefixLength, pszFormat, args);
  va_end(args);
}

CDbgFmtSafeImplT<false>::CDbgFmtSafeImplT(DbgFmtFatalMsgTag_t*, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatAfterPrefix(m_szMessage, kFatalAssertPrefix, kFatalAssertPrefixLength, pszFormat, args);
  va_end(args);
}

extern "C" {

// Not inlined into the library's own callers: its return address is how the
// printed stack finds the function that asserted.
__attribute__((noinline)) void AssertMsgImplementation(const char* pszMessage, const char* pszFile,
                                                       unsigned int line) {
  void* const pCallerReturn = __builtin_return_address(0);
  CReentrancyGuard guard;
  if (guard.IsNested()) return;

  const int nLine = static_cast<int>(line & ASSERT_LINE_NUMBER_MASK);
  const bool bFatal = (line & ASSERT_LINE_FATAL_FLAG) != 0;
  const bool bDumpFlag = (line & ASSERT_LINE_DUMP_FLAG) != 0;
  if (!pszMessage) pszMessage = "Assertion Failed: (null)";

  _SpewInfo(SPEWKIND_ASSERT, pszFile, nLine);
  const SpewResult verdict = _SpewMessage("%s", pszMessage);

  if (!BGetMiniDumpLock()) {
    if (!bFatal) return;
    if (!BBlockingGetMiniDumpLock()) AbortFatalAssert();
  }

  CAssertLockHold hold;
  if (BWritingMiniDump()) {
    if (bFatal) AbortFatalAssert();
    return;
  }

  hold.EnterAssert();

  if (LoadFlag(s_bDumpStack)) {
    // Up to three frames, the first being the function that called this
    // entry point (found by its return address, not by counting frames).
    CCallStackStorage stack;
    CallStack_CaptureFrom(&stack, pCallerReturn, kAssertStackFrames);
    RealPrintCallStack(&stack, true, true);
  }

  if (bFatal) CallFlushLogFunc();
  CallAssertFailedNotifyFunc();

  if (verdict == SPEW_BREAK) {
    if (!getenv("DONT_BREAK_ON_ASSERT") && ShouldUseNewAssertDialog() &&
        DoNewAssertDialog(pszFile, nLine, pszMessage)) {
      PlinthBreakpointTrap();
    }
    if (bFatal) _ExitOnFatalAssert(pszFile, nLine, pszMessage);
  }

  const uint32 unLine = static_cast<uint32>(nLine);
  // PLINTH_ASSERT_DUMPS=0 switches the dump (and its entry) off.
  if (MiniDump_AssertDumpsEnabled() && !WrittenMiniDumps_Contains(pszFile, unLine) &&
      !Plat_IsInDebugSession()) {
    WrittenMiniDumps_Insert(pszFile, unLine);
    WriteMiniDump(pszMessage, pszFile, nLine, bDumpFlag, false);
  }
}

void _ExitOnFatalAssert(const char* pszFile, int line, const char* pszMessage) {
  _SpewMessage("Fatal assert failed: %s, line %d.  Application exiting.\n", pszFile ? pszFile : "(null)",
               line);
  if (!Plat_IsInDebugSession() && MiniDump_AssertDumpsEnabled())
    WriteMiniDump(pszMessage ? pszMessage : "Fatal assert", pszFile, line, false, true);
  _DMsg("console", 1, "_ExitOnFatalAssert\n");
  PlinthExitProcess(1);
}

bool SetAssertDumpStack(bool bDumpStack) { return ExchangeFlag(s_bDumpStack, bDumpStack); }

bool ShouldUseNewAssertDialog(void) { return Plat_IsInDebugSession(); }

bool DoNewAssertDialog(const char* pszFile, int line, const char* pszMessage) {
  if (Plat_CommandLineParamExists("-noassert") || Plat_CommandLineParamExists("-nocrashdialog")) return false;
  if (!ThreadInMainThread()) return Plat_IsInDebugSession();
  if (Plat_CommandLineParamExists("-debugbreak")) return true;
  fprintf(stderr, "%s %i %s", pszFile ? pszFile : "(null)", line, pszMessage ? pszMessage : "(null)");
  return Plat_IsInDebugSession();
}

void SetInAssert(bool bInAssert) { __atomic_store_n(&s_bInAssert, bInAssert, __ATOMIC_RELAXED); }

bool IsInAssert(void) { return LoadFlag(s_bInAssert); }

float CrackSmokingCompiler(float value) { return fabsf(value); }

}  // extern "C"
