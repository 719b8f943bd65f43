// dbg.h - diagnostic output (spew), spew groups, assertions and call stacks.
//
// Every message of the library and of its hosts goes through one worker,
// _SpewMessageType: it formats into a 5020-byte stack buffer, takes the
// process-wide recursive spew lock and hands the text to the installed output
// function, whose verdict (proceed, break, abort) the worker then carries out.
// Group-filtered entry points (_DMsg, DWarning, DLog, _DSpewMessage) consult
// the group table first and cost one cached lookup when the group is off.
//
// The usual way in:
//     SpewOutputFunc(MyOutput);          // optional: route text elsewhere
//     SpewActivate("net", 2);            // enable the "net" group up to level 2
//     Msg("started %d workers\n", n);
//     _DMsg("net", 2, "sent %zu bytes\n", cb);
//
// Checking things: include <plinth/check.h> and write Assert(expr),
// AssertMsg(expr, fmt, ...), AssertFatal(expr), Verify(expr) or a comparison
// such as AssertEq(nCount, nExpected), which prints both values:
//     prog.cpp (42) : Assertion Failed: nCount == nExpected (2 vs. 1)
// PLINTH_CHECKS=0 compiles them out. dbg.h itself defines none of them, so a
// host with macros of its own under those names can still include it.
//
// Every failed check ends in AssertMsgImplementation (message, file, line);
// bits 30 and 31 of the line argument are the dump and fatal flags. It prints
// the line, calls the hooks, asks for a minidump the first time each site
// fails and, with SetAssertDumpStack(true), prints the frames of the failing
// function and its callers, named from the modules' symbol tables.
#ifndef PLINTH_DBG_H
#define PLINTH_DBG_H

#include <stdarg.h>

#include "plinth/plinthbase.h"

// ---------------------------------------------------------------------------
// Spew output core
//
// One process-wide recursive spin lock (the spew lock) serialises every
// message from the call of the output function to the handling of the
// verdict (the text is formatted before, outside the lock), so the output
// function is never entered by two threads at once and the text of different
// threads never interleaves within a message. It is the innermost lock of the
// library: it may be taken while any other library lock is held. The lock is
// recursive per thread, so an output function may itself call Msg (or any
// entry point here) on the same thread.
//
// No entry point allocates: each message is formatted into a
// SPEW_MESSAGE_BUFFER_SIZE (5020) byte buffer on the caller's stack, with the
// formatter limited to 5019 bytes. A message of any kind but an assertion
// therefore carries at most 5018 characters; longer text is cut there.
// An assertion line reads "<file> (<line>) : <text>\n" with the file and
// line of the last _SpewInfo. Where prefix and text do not fit, the prefix is
// cut first, then the text, so that the line keeps at most 5018 characters
// before its newline (newline and terminator always inside the buffer).
//
// Verdicts of the output function, as _SpewMessageType acts on them:
//   SPEW_BREAK    kinds other than SPEWKIND_ASSERT raise SIGTRAP in the
//                 calling thread (an attached debugger stops there; without
//                 one the signal is ignored, see SpewOutputFunc) and return 0;
//                 an assertion returns 0 with no trap (the assertion decides).
//   SPEW_PROCEED  returns 1.
//   SPEW_ABORT    emits "Exiting on SPEW_ABORT\n" through _DMsg("console", 1),
//                 flushes standard output and ends the process with _exit(1)
//                 while the spew lock is held; exit handlers do not run.
//   other values  are returned unchanged.
// A formatting error (a negative result from the formatter), or a null
// format, outputs nothing and returns SPEW_ABORT without ending the process.
// An output function that throws unwinds through the worker, which gives the
// spew lock back on the way; a throw from the "Exiting on SPEW_ABORT" line
// is swallowed and the process still ends.
//
// None of this is async-signal-safe (the lock may be held by the interrupted
// thread; the default output function uses stdio).
// ---------------------------------------------------------------------------

enum SpewKind_t {
  SPEWKIND_MESSAGE = 0,  // Msg, _DMsg; default output answers SPEW_PROCEED
  SPEWKIND_WARNING = 1,  // Warning, DWarning; SPEW_PROCEED
  SPEWKIND_ASSERT = 2,   // assertion reports via _SpewInfo/_SpewMessage; SPEW_BREAK
  SPEWKIND_ERROR = 3,    // Error; SPEW_ABORT
  SPEWKIND_LOG = 4,      // Log, DLog; SPEW_PROCEED
};
typedef int32 SpewKind;

enum SpewResult_t {
  SPEW_BREAK = 0,
  SPEW_PROCEED = 1,
  SPEW_ABORT = 2,
};
typedef int32 SpewResult;

// Size of the stack buffer each message is formatted into; the formatter is
// given one byte less so the newline appended to an assertion line fits.
#define SPEW_MESSAGE_BUFFER_SIZE 5020

class CValidator;

PLINTH_EXTERN_C_BEGIN

// Receives every finished message (terminated, read-only) with its kind and
// answers a verdict. Called with the spew lock held, one thread at a time.
typedef SpewResult (*SpewOutputCallback)(SpewKind kind, const char* pszText);
typedef void (*FlushLogCallback)(void);
typedef void (*AssertFailedNotifyCallback)(void);

// Installs the output function; null reinstalls the default one, which
// writes the text unchanged to standard output (no newline, no flush) and
// answers by kind. The first call of this function, or the first message
// through the default output function, sets SIGTRAP and SIGALRM to ignored
// for the rest of the process. Takes no lock; safe to call from any thread.
PLINTH_EXPORT void SpewOutputFunc(SpewOutputCallback func);
// The installed output function; never null.
PLINTH_EXPORT SpewOutputCallback GetSpewOutputFunc(void);
// Log-flush hook: CallFlushLogFunc calls it when set (assertions call it
// before a fatal assertion, the minidump writer after a dump). May be null.
PLINTH_EXPORT void SetFlushLogFunc(FlushLogCallback func);
PLINTH_EXPORT void CallFlushLogFunc(void);
// Assert-failed hook: CallAssertFailedNotifyFunc calls it when set (on every
// reported assertion). May be null.
PLINTH_EXPORT void SetAssertFailedNotifyFunc(AssertFailedNotifyCallback func);
PLINTH_EXPORT void CallAssertFailedNotifyFunc(void);

// Records the spew site (kind, file, line) used by _SpewMessage and
// _DSpewMessage. The file pointer is stored, not copied, and must stay
// valid until the next _SpewInfo. The site is one record for the process:
// recording and printing are two calls with no lock held between them.
PLINTH_EXPORT void _SpewInfo(int kind, const char* pszFile, int line);
// The one worker behind every entry point: raises the test-failed flag for
// SPEWKIND_ASSERT and SPEWKIND_ERROR, formats, takes the spew lock, calls
// the output function and carries out its verdict (see above).
PLINTH_EXPORT SpewResult _SpewMessageType(int kind, const char* pszFormat, va_list args);
// The worker with the kind of the spew site.
PLINTH_EXPORT SpewResult _SpewMessage(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// As _SpewMessage when IsSpewActive(group, level); otherwise answers
// SPEW_PROCEED having formatted, locked and output nothing.
PLINTH_EXPORT SpewResult _DSpewMessage(const char* pszGroupName, int level, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

// Plain messages, warnings and log lines. Error, under the default output
// function, prints its text and ends the process with exit status 1.
PLINTH_EXPORT void Msg(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
PLINTH_EXPORT void Warning(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
PLINTH_EXPORT void Log(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
PLINTH_EXPORT void Error(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Group-filtered forms: the group is tested first, and an inactive group
// costs the lookup alone (nothing formatted, no lock taken).
PLINTH_EXPORT void _DMsg(const char* pszGroupName, int level, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
PLINTH_EXPORT void DWarning(const char* pszGroupName, int level, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
PLINTH_EXPORT void DLog(const char* pszGroupName, int level, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

// The test-failed flag: raised by every error and assertion message (before
// the output function sees it, whatever it answers) and never lowered.
PLINTH_EXPORT void Test_SetFailed(void);
PLINTH_EXPORT bool Test_HasFailed(void);

// ---------------------------------------------------------------------------
// Spew groups and levels
//
// A table of named groups, each with a spew level and a log level: a group is
// active at every level less than or equal to its threshold (signed,
// inclusive). Names compare case-insensitively (strcasecmp) and keep the
// spelling of the activation that created them. A group without a record
// takes the default levels, set only by activating the name "*" (both start
// at 0, so an unnamed group is active at level 0 and below).
//
// Activations may run while other threads log. They are serialised by one
// lock, and each publishes an immutable copy of the table with one atomic
// store; IsSpewActive and IsLogActive (and so every group-filtered entry
// point) search that copy without a lock, and a copy is freed only once no
// thread is searching it. A lookup answers from a small per-thread cache
// when the same name pointer named the same text in the current table
// before (the usual case of a name written as a literal), so it costs a few
// loads and one strcmp instead of the binary search. GetSpewAndLogLevel,
// the enumeration and the conditional changes read the table under the
// activation lock. The record array is allocated through the process
// allocator, grows by one record per new name, and is never freed; the
// copies and the per-thread caches come from the C library heap (one cache
// per thread, reused by later threads) and are not counted by the
// allocator. Queries allocate only a thread's first cache.
//
// Choices: a null group name in any query is treated as a name without a
// record; a null or over-long (48 characters or more) name in an activation
// is reported through its assertion and the activation is ignored, leaving
// the table unchanged. Null out-pointers are skipped.
// ---------------------------------------------------------------------------

#define MAX_GROUP_NAME_LENGTH 48

// Whether the group's spew level (or the default) is >= level. While a
// profile is running the check is a profiled scope; otherwise it is the
// cached lookup alone.
PLINTH_EXPORT bool IsSpewActive(const char* pszGroupName, int level);
// The same test on the log level (never profiled).
PLINTH_EXPORT bool IsLogActive(const char* pszGroupName, int level);
// Sets both levels, creating the record if needed; "*" sets the defaults.
// Asserts "pGroupName" (null name) and the name length.
PLINTH_EXPORT void SpewAndLogActivate(const char* pszGroupName, int spewLevel, int logLevel);
// SpewAndLogActivate(name, level, level).
PLINTH_EXPORT void SpewActivate(const char* pszGroupName, int level);
// Sets both levels to newLevel only if the group has a record whose spew
// level is still expectedLevel; never creates a record.
PLINTH_EXPORT void SpewChangeIfStillDefault(const char* pszGroupName, int newLevel, int expectedLevel);
// Sets the two levels only if the group has a record and both of its levels
// equal the expected ones; never creates a record.
PLINTH_EXPORT void SpewAndLogChangeIfStillDefault(const char* pszGroupName, int newSpewLevel,
                                                  int expectedSpewLevel, int newLogLevel,
                                                  int expectedLogLevel);
// True with the record's levels; false with both outputs 0 when the group
// has no record ("*" has none: the defaults are not reported here).
PLINTH_EXPORT bool GetSpewAndLogLevel(const char* pszGroupName, int* pSpewLevel, int* pLogLevel);
// Records plus one (the default group counts).
PLINTH_EXPORT int GetNumberOfSpewAndLogGroups(void);
// Index 0 is "*" with the defaults; 1..count the records in name order;
// anything else answers false, "" and zero levels. The name points into the
// table and stays valid until the next activation that creates a record.
PLINTH_EXPORT bool GetSpewAndLogLevelByGroupIndex(int index, const char** ppszName, int* pSpewLevel,
                                                  int* pLogLevel);

// ---------------------------------------------------------------------------
// Assertions
// ---------------------------------------------------------------------------

// Flags carried in the top bits of the line argument of AssertMsgImplementation.
#define ASSERT_LINE_DUMP_FLAG 0x40000000u
#define ASSERT_LINE_FATAL_FLAG 0x80000000u
#define ASSERT_LINE_NUMBER_MASK 0x3FFFFFFFu

PLINTH_EXPORT void AssertMsgImplementation(const char* pszMessage, const char* pszFile, unsigned int line);
PLINTH_EXPORT __attribute__((noreturn)) void _ExitOnFatalAssert(const char* pszFile, int line,
                                                                const char* pszMessage);
PLINTH_EXPORT bool SetAssertDumpStack(bool bDumpStack);
PLINTH_EXPORT bool ShouldUseNewAssertDialog(void);
PLINTH_EXPORT bool DoNewAssertDialog(const char* pszFile, int line, const char* pszMessage);
PLINTH_EXPORT void SetInAssert(bool bInAssert);
PLINTH_EXPORT bool IsInAssert(void);
PLINTH_EXPORT float CrackSmokingCompiler(float value);

PLINTH_EXTERN_C_END

// Accounts for the group table in a validator walk: pushes a node named
// "Spew Globals" (type "Spew globals", no object), claims the table's one
// block (null while no group has a record) and pops. Runs on the walking
// thread; like every other use of the table it must not race an activation.
PLINTH_EXTERN_C_BEGIN
PLINTH_EXPORT void ValidateSpew(CValidator& validator);
PLINTH_EXTERN_C_END

// ---------------------------------------------------------------------------
// How AssertMsgImplementation behaves at its edges
//
// - A fatal assertion that cannot take the minidump lock even after the
//   bounded wait, or that arrives while a minidump is being written, ends the
//   process on the spot with abort() (SIGABRT), so that an installed crash
//   handler still sees it; standard output is flushed first.
// - An assertion raised while the same thread is already inside one (from
//   the output function, a hook or the crash handler module) prints nothing
//   and does nothing.
// - A host hook that throws unwinds through the assertion: the minidump lock
//   is given back and the in-assert flag cleared on the way.
// - DoNewAssertDialog writes "<file> <line> <message>" (no newline) to
//   standard error when it runs on the main thread without "-debugbreak".
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Assertion text builders
//
// A CDbgFmtSafeImplT object is nothing but the finished 256-byte message, so
// it can be built on the stack of a failing check and handed straight to
// AssertMsgImplementation:
//     AssertMsgImplementation(CDbgFmtSafeImplT<false>("bad count %d", n), __FILE__, __LINE__);
// The <true> form takes a plain text, the <false> form a printf format. A
// DbgFmtFatalMsgTag_t* first argument (its value is never read) selects the
// "Fatal Assertion Failed: " wording; setting the fatal bit of the line
// argument remains the caller's job. Longer text is cut; byte 255 is always
// the terminator. The constructors only format: they take no lock and are
// safe on any thread.
// ---------------------------------------------------------------------------
struct DbgFmtFatalMsgTag_t;

#define DBGFMT_BUFFER_SIZE 256

template <bool bPlainText>
class CDbgFmtSafeImplT;

template <>
class PLINTH_EXPORT CDbgFmtSafeImplT<true> {
 public:
  // "Assertion Failed: <text>", at most 254 characters.
  explicit CDbgFmtSafeImplT(const char* pszText);
  // "Fatal Assertion Failed: <text>", at most 254 characters.
  CDbgFmtSafeImplT(DbgFmtFatalMsgTag_t* pTag, const char* pszText);

  operator const char*() const { return m_szMessage; }
  const char* Get() const { return m_szMessage; }

 private:
  char m_szMessage[DBGFMT_BUFFER_SIZE];
};

template <>
class PLINTH_EXPORT CDbgFmtSafeImplT<false> {
 public:
  // "Assertion Failed: " and at most 236 formatted characters.
  explicit CDbgFmtSafeImplT(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
  // "Fatal Assertion Failed: " and at most 230 formatted characters.
  CDbgFmtSafeImplT(DbgFmtFatalMsgTag_t* pTag, const char* pszFormat, ...)
      __attribute__((format(printf, 3, 4)));

  operator const char*() const { return m_szMessage; }
  const char* Get() const { return m_szMessage; }

 private:
  char m_szMessage[DBGFMT_BUFFER_SIZE];
};

static_assert(sizeof(CDbgFmtSafeImplT<true>) == DBGFMT_BUFFER_SIZE, "the object is its buffer");
static_assert(sizeof(CDbgFmtSafeImplT<false>) == DBGFMT_BUFFER_SIZE, "the object is its buffer");

// ---------------------------------------------------------------------------
// Call stacks and stack-tracking filters
//
// CCallStackStorage is a fixed record of up to 20 return addresses, innermost
// first, with their count and a hash. Its owner zeroes it (the constructor
// does) before capturing; capturing appends to what the record holds and
// recomputes the hash over all valid entries (hash = (hash << 2) ^ address,
// starting from 0; an empty record has hash 0). The allocator embeds this
// record in the headers of tracked blocks, so its size and layout are fixed.
//
// Capturing uses a fixed stack array and never allocates; it is not
// async-signal-safe only in that the C library's backtrace() may load its
// unwinder on first use (call Plat_GetStackBackTrace once at start-up if that
// matters). All of these may run on any thread at once; output is serialised
// by spew.
//
// Printed frames read as backtrace_symbols(3) shapes them, with the source
// line after them when it is known:
//     ./myhost(Render(Scene const&)+0x4c) [0x55d0c0a1b2ac] at /src/render.cpp:88
//     /usr/lib/x86_64-linux-gnu/libc.so.6(+0x2724a) [0x7f1e2a22724a]
// The function is read from the module's own ELF symbol table on disk
// (.symtab, else .dynsym), so static and hidden functions are named, and
// demangled; "+0xOFF" is the distance from its start. A frame in no named
// function gives the module and its offset from the module's load address,
// which addr2line -e MODULE takes. The file and line come from the module's
// DWARF line tables through elfutils' libdw when "libdw.so.1" can be loaded
// at run time (Debian package libdw1); without it the rest of the line is the
// same. Symbol tables are read once per module and kept for the process in
// anonymous memory: printing never allocates through the process allocator
// (demangling and libdw use the C library heap), takes no lock that an
// output function, a hook or the allocator may hold, and may therefore be
// called from an output function or from an assertion inside the allocator.
// A module whose file on disk is not the image that is loaded (other build
// id) is printed with offsets only.
// ---------------------------------------------------------------------------
#define CALLSTACK_MAX_FRAMES 20

struct CCallStackStorage {
  void* m_rgpFrames[CALLSTACK_MAX_FRAMES];  // return addresses, innermost first
  int32 m_nFrames;                          // valid entries, 0 to 20
  uint64 m_ulHash;                          // hash of the valid entries; 0 when empty

#ifdef __cplusplus
  CCallStackStorage() : m_rgpFrames(), m_nFrames(0), m_ulHash(0) {}
#endif
};
static_assert(sizeof(CCallStackStorage) == 176, "embedded in tracked block headers");
static_assert(offsetof(CCallStackStorage, m_nFrames) == 160, "embedded in tracked block headers");
static_assert(offsetof(CCallStackStorage, m_ulHash) == 168, "embedded in tracked block headers");

// Number of entries backtrace() is asked for at most.
#define STACK_BACKTRACE_MAX_FRAMES 128

PLINTH_EXTERN_C_BEGIN

// Fills ppFrames with up to min(nMaxFrames, 128) return addresses of the
// calling thread, innermost first, as backtrace(3) gives them; returns how
// many were written (0 for nMaxFrames <= 0 or a null array).
PLINTH_EXPORT int Plat_GetStackBackTrace(int nMaxFrames, void** ppFrames);

// Appends the caller's return addresses to pStack: a backtrace of at most
// nMaxFrames entries (cut to 128) is taken, its first nSkip + 2 entries (this
// function and its caller, then nSkip more) are dropped, and the rest are
// appended while the record holds fewer than 20. The hash is recomputed.
// A null entry in the backtrace is reported as an assertion and skipped.
// Frames that a tool interposing backtrace() (a sanitizer runtime) puts in
// front are recognised by the caller's return address and not counted.
PLINTH_EXPORT void RealGetCallStack(CCallStackStorage* pStack, int nMaxFrames, int nSkip);

// Prints pStack one frame per line. Assertion form: through _SpewMessage as
// "Assertion Failed: stack%2d: <symbol>" (so during an assertion each line
// gets the failing file and line as prefix). Plain form: through _DMsg to the
// group "console" at level 1 as "Stack%2d: <symbol>\n". A frame without a
// symbol is printed as its address. An empty record prints "Failed to
// generate callstack" to "console" level 1 unless bQuietWhenEmpty is set.
PLINTH_EXPORT void RealPrintCallStack(const CCallStackStorage* pStack, bool bQuietWhenEmpty,
                                      bool bAssertForm);

// Prints raw addresses as RealPrintCallStack does, dropping entry 0 (the
// usual backtrace() convention: the frame of the capturing function) and
// keeping at most 20 of the others.
PLINTH_EXPORT void RealPrintRawCallStack(void* const* ppFrames, int nFrames, bool bQuietWhenEmpty,
                                         bool bAssertForm);

// Stack-tracking filters: four slots of up to 255 characters, set at start-up
// (InitializeStackTrackingFilters reads "-stack=a,b;c": ',' and ';' separate
// slots, a blank ends the value) or by the host, and only read afterwards.
// They are plain globals without a lock: set them before other threads read.
// IsStackTrackingFiltered answers whether any non-empty slot occurs in the
// name (case-sensitive substring). The library only stores and answers them.
//
// Choices: GetStackTrackingFilter answers "" for an index outside 0 to 3. A
// value such as "-stack=abc;" (text in slot 0, then a lone separator) enables
// filtering on slot 0, like any other value that put text into a slot.
PLINTH_EXPORT void ClearStackTrackingFilters(void);
PLINTH_EXPORT int GetNumberOfStackTrackingFilters(void);
PLINTH_EXPORT const char* GetStackTrackingFilter(int index);
// False (nothing changed) for an index outside 0 to 3.
PLINTH_EXPORT bool SetStackTrackingFilter(int index, const char* pszFilter);
PLINTH_EXPORT bool IsStackTrackingFiltered(const char* pszName);
PLINTH_EXPORT bool HasStackTrackingFilters(void);
PLINTH_EXPORT bool AreStackTrackingFiltersEnabledAtStart(void);
PLINTH_EXPORT void InitializeStackTrackingFilters(void);

PLINTH_EXTERN_C_END

// Host-side convenience: report a failed expression with its real location.
#define PlinthAssertMsgAt(expr, pszMsg, pszFile, nLine)                                      \
  do {                                                                                       \
    if (__builtin_expect(!(expr), 0)) AssertMsgImplementation((pszMsg), (pszFile), (nLine)); \
  } while (0)

#endif  // PLINTH_DBG_H
