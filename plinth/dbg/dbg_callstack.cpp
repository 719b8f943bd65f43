// dbg_callstack.cpp - call stacks: capturing the caller's return addresses into
// a fixed record, hashing them, and printing records as symbolic text.
//
// Capturing sits on the allocator's tracking path, so it uses a fixed stack
// array and never allocates. Symbols are looked up only when printing, by the
// resolver of dbg_symbols.cpp, which does not allocate through the process
// allocator either.
#include "plinth/dbg.h"

#include <execinfo.h>
#include <stdlib.h>
#include <string.h>

#include "base/base_assert.h"
#include "dbg/dbg_internal.h"
#include "dbg/dbg_symbols_internal.h"

namespace {

const char kStem[] = "memblockhdr";
// Line reported for an empty frame in a captured stack.
enum : unsigned { kLineNullFrame = 504 };

// Frames an interposed backtrace() may put in front of the capturing one.
const int kInterposerSlack = 4;

// Room for one printed frame: module, function (cut at 512), address, line.
const size_t kFrameTextSize = 1536;

// Kept inline so that backtrace() is called from the capturing function
// itself: its entry 0 is then a return address inside that function, which
// the skip count relies on.
__attribute__((always_inline)) inline int BackTraceInto(void** ppFrames, int nMaxFrames) {
  if (!ppFrames || nMaxFrames <= 0) return 0;
  if (nMaxFrames > STACK_BACKTRACE_MAX_FRAMES) nMaxFrames = STACK_BACKTRACE_MAX_FRAMES;
  return backtrace(ppFrames, nMaxFrames);
}

// A record's count as it may be trusted for indexing.
inline int ValidFrameCount(const CCallStackStorage* pStack) {
  int n = pStack->m_nFrames;
  if (n < 0) return 0;
  return n > CALLSTACK_MAX_FRAMES ? CALLSTACK_MAX_FRAMES : n;
}

uint64 HashFrames(void* const* ppFrames, int nFrames) {
  uint64 ulHash = 0;
  for (int i = 0; i < nFrames; ++i) ulHash = (ulHash << 2) ^ reinterpret_cast<uintp>(ppFrames[i]);
  return ulHash;
}

// Appends the entries of ppFrames from index iFirst on, reporting and
// skipping null entries, while the record has room.
void AppendFrames(CCallStackStorage* pStack, void* const* ppFrames, int nFrames, int iFirst) {
  int nHeld = ValidFrameCount(pStack);
  for (int iFrame = 0; iFrame < nFrames; ++iFrame) {
    if (!PLINTH_ASSERT(ppFrames[iFrame] != NULL, "ppFrames[iFrame] != NULL", kStem, kLineNullFrame)) continue;
    if (iFrame < iFirst) continue;
    if (nHeld < CALLSTACK_MAX_FRAMES) pStack->m_rgpFrames[nHeld++] = ppFrames[iFrame];
  }
  pStack->m_nFrames = nHeld;
}

}  // namespace

extern "C" {

__attribute__((noinline)) int Plat_GetStackBackTrace(int nMaxFrames, void** ppFrames) {
  return BackTraceInto(ppFrames, nMaxFrames);
}

__attribute__((noinline)) void RealGetCallStack(CCallStackStorage* pStack, int nMaxFrames, int nSkip) {
  if (!pStack) return;
  if (nMaxFrames > STACK_BACKTRACE_MAX_FRAMES) nMaxFrames = STACK_BACKTRACE_MAX_FRAMES;
  void* rgpFrames[STACK_BACKTRACE_MAX_FRAMES];
  int nFrames = 0;
  if (nMaxFrames > 0) {
    // Entry 0 should be in this function and entry 1 in its caller. A tool
    // that interposes backtrace() (sanitizer runtimes do) adds frames of its
    // own in front, so a few more are asked for and the caller's frame is
    // found by its return address; the view then starts one entry before it
    // and holds at most nMaxFrames entries, as without the interposer.
    int nAsk = nMaxFrames + kInterposerSlack;
    if (nAsk > STACK_BACKTRACE_MAX_FRAMES) nAsk = STACK_BACKTRACE_MAX_FRAMES;
    nFrames = BackTraceInto(rgpFrames, nAsk);
    void* pCallerReturn = __builtin_return_address(0);
    int iCaller = 1;
    for (int i = 1; i < nFrames && i <= kInterposerSlack + 1; ++i) {
      if (rgpFrames[i] == pCallerReturn) {
        iCaller = i;
        break;
      }
    }
    int iOwn = iCaller - 1;
    nFrames -= iOwn;
    if (nFrames > nMaxFrames) nFrames = nMaxFrames;
    if (iOwn > 0) memmove(rgpFrames, rgpFrames + iOwn, sizeof(rgpFrames[0]) * (nFrames > 0 ? nFrames : 0));
  }
  // Entry 0 is in this function, entry 1 in its caller; nSkip more go too.
  long iFirst = static_cast<long>(nSkip) + 2;
  AppendFrames(pStack, rgpFrames, nFrames,
               iFirst < 0         ? 0
               : iFirst > nFrames ? nFrames
                                  : static_cast<int>(iFirst));
  pStack->m_ulHash = HashFrames(pStack->m_rgpFrames, pStack->m_nFrames);
}

}  // extern "C"

void CallStack_CaptureFrom(CCallStackStorage* pStack, const void* pFirstReturn, int nMaxFrames) {
  if (!pStack || nMaxFrames <= 0) return;
  void* rgpFrames[STACK_BACKTRACE_MAX_FRAMES];
  int nFrames = BackTraceInto(rgpFrames, STACK_BACKTRACE_MAX_FRAMES);
  // The frame whose return address was given; without it (a tool that
  // rewrote the stack), the frames after this function and its caller.
  int iFirst = nFrames < 2 ? nFrames : 2;
  for (int i = 0; i < nFrames; ++i) {
    if (rgpFrames[i] == pFirstReturn) {
      iFirst = i;
      break;
    }
  }
  if (nFrames - iFirst > nMaxFrames) nFrames = iFirst + nMaxFrames;
  AppendFrames(pStack, rgpFrames, nFrames, iFirst);
  pStack->m_ulHash = HashFrames(pStack->m_rgpFrames, pStack->m_nFrames);
}

extern "C" {

void RealPrintCallStack(const CCallStackStorage* pStack, bool bQuietWhenEmpty, bool bAssertForm) {
  int nFrames = pStack ? ValidFrameCount(pStack) : 0;
  if (nFrames == 0) {
    if (!bQuietWhenEmpty) _DMsg("console", 1, "Failed to generate callstack");
    return;
  }

  // Every entry is a return address; names are resolved before each line is
  // emitted, outside the spew lock.
  void* rgpFrames[CALLSTACK_MAX_FRAMES];
  for (int i = 0; i < nFrames; ++i) rgpFrames[i] = pStack->m_rgpFrames[i];
  DbgSymbols_Refresh();
  for (int i = 0; i < nFrames; ++i) {
    char szSymbol[kFrameTextSize];
    const bool bNamed = DbgSymbols_FormatFrame(rgpFrames[i], DBGSYM_RETURN_ADDRESS | DBGSYM_LINES, szSymbol,
                                               sizeof(szSymbol)) != 0;
    unsigned long long ullAddress = reinterpret_cast<uintp>(rgpFrames[i]);
    if (bAssertForm) {
      if (bNamed)
        _SpewMessage("Assertion Failed: stack%2d: %s", i, szSymbol);
      else
        _SpewMessage("Assertion Failed: stack%2d: 0x%llX", i, ullAddress);
    } else {
      if (bNamed)
        _DMsg("console", 1, "Stack%2d: %s\n", i, szSymbol);
      else
        _DMsg("console", 1, "Stack%2d: 0x%llX\n", i, ullAddress);
    }
  }
}

void RealPrintRawCallStack(void* const* ppFrames, int nFrames, bool bQuietWhenEmpty, bool bAssertForm) {
  CCallStackStorage stack;
  if (ppFrames && nFrames > 0) AppendFrames(&stack, ppFrames, nFrames, 1);
  RealPrintCallStack(&stack, bQuietWhenEmpty, bAssertForm);
}

}  // extern "C"
