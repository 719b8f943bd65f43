// spewout_stream.cpp - the stream spew outputs: the terminal (standard
// output and error, colours) and syslog, with their shares of the exit
// handler and of the crash path.
//
// Divisions, in order:
//   1. terminal output
//   2. syslog output
//   3. exported functions
//
// Lock order: spew lock (core) -> one output's lock.
#include "plinth/spewout.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "plinth/threadtools.h"
#include "spewout/spewout_private.h"

namespace plinth_spewout {

// ===========================================================================
// 1. Terminal output
// ===========================================================================
namespace {

const char* const kKindColours[] = {nullptr, "\033[33m", "\033[1;35m", "\033[1;31m", "\033[36m"};
const char kColourReset[] = "\033[0m";

struct TerminalState {
  OutputLock m_lock;
  bool m_bConfigured;
  SpewOutTerminalSettings m_settings;
  bool m_bColourOut;
  bool m_bColourErr;
  bool m_bFlushNext;  // the last message was an assertion or error
  PrefixCache m_prefix;
  LineAssembler m_lines;
};
TerminalState g_terminal = {{PTHREAD_MUTEX_INITIALIZER, 0}, false, {}, false, false, false, {}, {}};

bool NoColorRequested() {
  const char* psz = getenv("NO_COLOR");
  return psz && psz[0];
}

bool DecideColour(int32 eColour, FILE* pStream) {
  if (eColour == SPEWOUT_COLOUR_ALWAYS) return true;
  if (eColour != SPEWOUT_COLOUR_AUTO) return false;
  int fd = fileno(pStream);
  return fd >= 0 && isatty(fd) && !NoColorRequested();
}

FILE* TerminalOut() { return g_terminal.m_settings.m_pOut ? g_terminal.m_settings.m_pOut : stdout; }
FILE* TerminalErr() { return g_terminal.m_settings.m_pErr ? g_terminal.m_settings.m_pErr : stderr; }

bool IsProblemKind(SpewKind kind) {
  return kind == SPEWKIND_WARNING || kind == SPEWKIND_ASSERT || kind == SPEWKIND_ERROR;
}

class CTerminalSink : public CLineSink {
 public:
  void WriteLine(ThreadId_t tid, SpewKind kind, bool bPrefix, const char* pA, size_t cbA, const char* pB,
                 size_t cbB, bool bNewline) override {
    TerminalState& t = g_terminal;
    bool bErr = t.m_settings.m_bProblemsToErr && IsProblemKind(kind);
    FILE* pStream = bErr ? TerminalErr() : TerminalOut();
    bool bColour = bErr ? t.m_bColourErr : t.m_bColourOut;
    const char* pszColour = bColour && kind >= 0 && kind <= SPEWKIND_LOG ? kKindColours[kind] : nullptr;

    char achPrefix[kPrefixMax + 16];
    size_t cbPrefix = 0;
    if (pszColour) {
      size_t cch = strlen(pszColour);
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a counted prefix, never a C string
      memcpy(achPrefix, pszColour, cch);
      cbPrefix = cch;
    }
    if (bPrefix)
      cbPrefix += FormatPrefix(achPrefix + cbPrefix, t.m_settings.m_fPrefix, kind, tid, t.m_prefix);

    // The stream's own lock keeps the line whole against other stdio users.
    flockfile(pStream);
    if (cbPrefix) fwrite_unlocked(achPrefix, 1, cbPrefix, pStream);
    if (cbA) fwrite_unlocked(pA, 1, cbA, pStream);
    if (cbB) fwrite_unlocked(pB, 1, cbB, pStream);
    if (pszColour) fwrite_unlocked(kColourReset, 1, sizeof(kColourReset) - 1, pStream);
    if (bNewline) fputc_unlocked('\n', pStream);
    funlockfile(pStream);
  }
};

// Called with the terminal lock held.
void TerminalApply(const SpewOutTerminalSettings& settings) {
  TerminalState& t = g_terminal;
  t.m_settings = settings;
  t.m_bColourOut = DecideColour(settings.m_eColour, TerminalOut());
  t.m_bColourErr = DecideColour(settings.m_eColour, TerminalErr());
  t.m_bConfigured = true;
}

void TerminalFlushStreams() {
  fflush(TerminalOut());
  if (g_terminal.m_settings.m_bProblemsToErr) fflush(TerminalErr());
}
}  // namespace

void TerminalAtExit() {
  OutputLockHold hold(g_terminal.m_lock);
  if (!hold.Held()) return;
  CTerminalSink sink;
  g_terminal.m_lines.EndAll(sink);
  if (g_terminal.m_bConfigured) TerminalFlushStreams();
}
// ===========================================================================
// 2. Syslog output
// ===========================================================================
namespace {

struct SyslogState {
  OutputLock m_lock;
  bool m_bConfigured;
  SpewOutSyslogSettings m_settings;
  char m_szIdent[64];
  LineAssembler m_lines;
  // A record is one line: pending piece plus the rest of the line.
  char m_achRecord[SPEWOUT_PENDING_MAX + SPEW_MESSAGE_BUFFER_SIZE + 1];
};
SyslogState g_syslog = {{PTHREAD_MUTEX_INITIALIZER, 0}, false, {}, {}, {}, {}};

int SyslogPriority(SpewKind kind) {
  switch (kind) {
    case SPEWKIND_MESSAGE:
    case SPEWKIND_LOG:
      return LOG_INFO;
    case SPEWKIND_WARNING:
      return LOG_WARNING;
    case SPEWKIND_ASSERT:
      return LOG_CRIT;
    case SPEWKIND_ERROR:
      return LOG_ERR;
    default:
      return LOG_NOTICE;
  }
}

class CSyslogSink : public CLineSink {
 public:
  void WriteLine(ThreadId_t /*tid*/, SpewKind kind, bool /*bPrefix*/, const char* pA, size_t cbA,
                 const char* pB, size_t cbB, bool /*bNewline*/) override {
    SyslogState& s = g_syslog;
    size_t cbMax = sizeof(s.m_achRecord) - 1;
    if (cbA > cbMax) cbA = cbMax;
    if (cbB > cbMax - cbA) cbB = cbMax - cbA;
    if (cbA + cbB == 0) return;
    memcpy(s.m_achRecord, pA, cbA);
    if (cbB) memcpy(s.m_achRecord + cbA, pB, cbB);
    s.m_achRecord[cbA + cbB] = '\0';
    int priority = SyslogPriority(kind) | s.m_settings.m_nFacility;
    if (s.m_settings.m_pfnSink)
      s.m_settings.m_pfnSink(priority, s.m_achRecord);
    else
      syslog(priority, "%s", s.m_achRecord);
  }
};
}  // namespace

void SyslogAtExit() {
  OutputLockHold hold(g_syslog.m_lock);
  if (!hold.Held()) return;
  CSyslogSink sink;
  g_syslog.m_lines.EndAll(sink);
}

}  // namespace plinth_spewout

using namespace plinth_spewout;

// ===========================================================================
// 3. Exported functions, in the order of the header
// ===========================================================================
extern "C" {

void SpewOutFlush(void) {
  FileOutputFlush();
  OutputLockHold hold(g_terminal.m_lock);
  if (hold.Held() && g_terminal.m_bConfigured) TerminalFlushStreams();
}

// --- Terminal ---------------------------------------------------------------

void SpewOutTerminalDefaults(SpewOutTerminalSettings* pSettings) {
  if (!pSettings) return;
  pSettings->m_pOut = nullptr;
  pSettings->m_pErr = nullptr;
  pSettings->m_bProblemsToErr = false;
  pSettings->m_fPrefix = 0;
  pSettings->m_eColour = SPEWOUT_COLOUR_AUTO;
}

void SpewOutTerminalConfigure(const SpewOutTerminalSettings* pSettings) {
  EnsureExitHandler();
  SpewOutTerminalSettings settings;
  SpewOutTerminalDefaults(&settings);
  if (pSettings) settings = *pSettings;
  OutputLockHold hold(g_terminal.m_lock);
  if (!hold.Held()) return;
  CTerminalSink sink;
  g_terminal.m_lines.EndAll(sink);
  if (g_terminal.m_bConfigured) TerminalFlushStreams();
  TerminalApply(settings);
}

SpewResult SpewOutTerminal(SpewKind kind, const char* pszText) {
  if (!pszText) return SpewDefaultVerdict(kind);
  EnsureExitHandler();
  OutputLockHold hold(g_terminal.m_lock);
  if (!hold.Held()) {
    WriteStderr(pszText, strlen(pszText));
    return SpewDefaultVerdict(kind);
  }
  TerminalState& t = g_terminal;
  if (!t.m_bConfigured) {
    SpewOutTerminalSettings settings;
    SpewOutTerminalDefaults(&settings);
    TerminalApply(settings);
  }
  // After an error the core may print its exit line before it ends the
  // process: that message is written through as well.
  bool bUrgent = kind == SPEWKIND_ASSERT || kind == SPEWKIND_ERROR;
  bool bThrough = bUrgent || t.m_bFlushNext || OutputsExiting();
  CTerminalSink sink;
  t.m_lines.Feed(sink, kind, pszText, bThrough);
  if (bThrough) TerminalFlushStreams();
  t.m_bFlushNext = bUrgent;
  return SpewDefaultVerdict(kind);
}

// --- Syslog -----------------------------------------------------------------

void SpewOutSyslogDefaults(SpewOutSyslogSettings* pSettings) {
  if (!pSettings) return;
  pSettings->m_pszIdent = nullptr;
  pSettings->m_nOptions = LOG_PID;
  pSettings->m_nFacility = LOG_USER;
  pSettings->m_pfnSink = nullptr;
}

void SpewOutSyslogOpen(const SpewOutSyslogSettings* pSettings) {
  EnsureExitHandler();
  SpewOutSyslogSettings settings;
  SpewOutSyslogDefaults(&settings);
  if (pSettings) settings = *pSettings;
  OutputLockHold hold(g_syslog.m_lock);
  if (!hold.Held()) return;
  CSyslogSink sink;
  g_syslog.m_lines.EndAll(sink);
  g_syslog.m_settings = settings;
  g_syslog.m_bConfigured = true;
  // openlog keeps the ident pointer, and given null it keeps the pointer of
  // the call before: after a named ident that would be this buffer, emptied.
  // So a real ident is passed every time, the program's name by default (the
  // C library's own default), and it lives in this output's state.
  snprintf(g_syslog.m_szIdent, sizeof(g_syslog.m_szIdent), "%s",
           settings.m_pszIdent ? settings.m_pszIdent : program_invocation_short_name);
  g_syslog.m_settings.m_pszIdent = g_syslog.m_szIdent;
  if (!settings.m_pfnSink) openlog(g_syslog.m_szIdent, settings.m_nOptions, settings.m_nFacility);
}

SpewResult SpewOutSyslog(SpewKind kind, const char* pszText) {
  if (!pszText) return SpewDefaultVerdict(kind);
  EnsureExitHandler();
  OutputLockHold hold(g_syslog.m_lock);
  if (!hold.Held()) {
    WriteStderr(pszText, strlen(pszText));
    return SpewDefaultVerdict(kind);
  }
  if (!g_syslog.m_bConfigured) {
    SpewOutSyslogDefaults(&g_syslog.m_settings);
    g_syslog.m_bConfigured = true;
  }
  CSyslogSink sink;
  g_syslog.m_lines.Feed(sink, kind, pszText, OutputsExiting());
  return SpewDefaultVerdict(kind);
}
}  // extern "C"

namespace plinth_spewout {

// Crash path: the terminal output's pending pieces, written raw (with a
// newline each) to the descriptor of the stream they were bound for, after
// the caller has written out the stream's C buffer.
bool TerminalCrashFlush(bool bLockedElsewhereOk) {
  TerminalState& t = g_terminal;
  const bool bLocked = CrashTryLock(t.m_lock);
  if (!bLocked && !bLockedElsewhereOk) return false;
  if (t.m_bConfigured) {
    // Standard output and error are written by the caller, once.
    FILE* pOut = TerminalOut();
    FILE* pErr = TerminalErr();
    if (pOut != stdout && pOut != stderr) CrashFlushStdio(pOut);
    if (t.m_settings.m_bProblemsToErr && pErr != stdout && pErr != stderr && pErr != pOut)
      CrashFlushStdio(pErr);
  }
  for (PendingLine* pLine : t.m_lines.m_rgpSlots) {
    if (!pLine || !__atomic_load_n(&pLine->m_tid, __ATOMIC_ACQUIRE)) continue;
    size_t cbPiece = pLine->m_cb;
    if (!cbPiece || cbPiece > sizeof(pLine->m_ach)) continue;
    bool bErr = t.m_settings.m_bProblemsToErr && IsProblemKind(pLine->m_kind);
    int fd = (bErr ? TerminalErr() : TerminalOut())->_fileno;
    CrashWriteAll(fd, pLine->m_ach, cbPiece);
    CrashWriteAll(fd, "\n", 1);
    if (bLocked) pLine->m_cb = 0;
  }
  if (bLocked) t.m_lock.Unlock();
  return true;
}

}  // namespace plinth_spewout
