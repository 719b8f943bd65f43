// dbg.h - diagnostic output (spew), spew groups, assertions and call stacks.
//
// Every message of the library and of its hosts goes through one worker,
// _SpewMessageType: it takes the process-wide recursive spew lock, formats
// into a 5020-byte stack buffer and hands the text to the installed output
// function, whose verdict (proceed, break, abort) the worker then carries out.
// Group-filtered entry points (_DMsg, DWarning, DLog, _DSpewMessage) consult
// the group table first and cost one binary search when the group is off.
//
// The usual way in:
//     SpewOutputFunc(MyOutput);          // optional: route text elsewhere
//     SpewActivate("net", 2);            // enable the "net" group up to level 2
//     Msg("started %d workers\n", n);
//     _DMsg("net", 2, "sent %zu bytes\n", cb);
//
// Every failed check ends in AssertMsgImplementation (message, file, line);
// bits 30 and 31 of the line argument are the dump and fatal flags.
#ifndef PLINTH_DBG_H
#define PLINTH_DBG_H

#include <stdarg.h>

#include "plinth/plinthbase.h"

// ---------------------------------------------------------------------------
// Spew output core
// ---------------------------------------------------------------------------

enum SpewKind_t {
  SPEWKIND_MESSAGE = 0,
  SPEWKIND_WARNING = 1,
  SPEWKIND_ASSERT = 2,
  SPEWKIND_ERROR = 3,
  SPEWKIND_LOG = 4,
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

typedef SpewResult (*SpewOutputCallback)(SpewKind kind, const char* pszText);
typedef void (*FlushLogCallback)(void);
typedef void (*AssertFailedNotifyCallback)(void);

// Installs the output function; null reinstalls the default one (which writes
// to standard output). The first call also sets SIGTRAP and SIGALRM ignored.
PLINTH_EXPORT void SpewOutputFunc(SpewOutputCallback func);
PLINTH_EXPORT SpewOutputCallback GetSpewOutputFunc(void);
PLINTH_EXPORT void SetFlushLogFunc(FlushLogCallback func);
PLINTH_EXPORT void CallFlushLogFunc(void);
PLINTH_EXPORT void SetAssertFailedNotifyFunc(AssertFailedNotifyCallback func);
PLINTH_EXPORT void CallAssertFailedNotifyFunc(void);

// Records the spew site (kind, file, line) used by _SpewMessage and
// _DSpewMessage. The file pointer is stored, not copied.
PLINTH_EXPORT void _SpewInfo(int kind, const char* pszFile, int line);
PLINTH_EXPORT SpewResult _SpewMessageType(int kind, const char* pszFormat, va_list args);
PLINTH_EXPORT SpewResult _SpewMessage(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
PLINTH_EXPORT SpewResult _DSpewMessage(const char* pszGroupName, int level, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

PLINTH_EXPORT void Msg(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
PLINTH_EXPORT void Warning(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
PLINTH_EXPORT void Log(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
PLINTH_EXPORT void Error(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
PLINTH_EXPORT void _DMsg(const char* pszGroupName, int level, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
PLINTH_EXPORT void DWarning(const char* pszGroupName, int level, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
PLINTH_EXPORT void DLog(const char* pszGroupName, int level, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

PLINTH_EXPORT void Test_SetFailed(void);
PLINTH_EXPORT bool Test_HasFailed(void);

// ---------------------------------------------------------------------------
// Spew groups and levels
// ---------------------------------------------------------------------------

#define MAX_GROUP_NAME_LENGTH 48

PLINTH_EXPORT bool IsSpewActive(const char* pszGroupName, int level);
PLINTH_EXPORT bool IsLogActive(const char* pszGroupName, int level);
PLINTH_EXPORT void SpewAndLogActivate(const char* pszGroupName, int spewLevel, int logLevel);
PLINTH_EXPORT void SpewActivate(const char* pszGroupName, int level);
PLINTH_EXPORT void SpewChangeIfStillDefault(const char* pszGroupName, int newLevel, int expectedLevel);
PLINTH_EXPORT void SpewAndLogChangeIfStillDefault(const char* pszGroupName, int newSpewLevel,
                                                  int expectedSpewLevel, int newLogLevel,
                                                  int expectedLogLevel);
PLINTH_EXPORT bool GetSpewAndLogLevel(const char* pszGroupName, int* pSpewLevel, int* pLogLevel);
PLINTH_EXPORT int GetNumberOfSpewAndLogGroups(void);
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

// Spew group validation (walks the group table into a validator).
PLINTH_EXPORT void ValidateSpew(CValidator& validator);

// (Assertion text builders CDbgFmtSafeImplT and the call-stack interface follow.)

// Host-side convenience: report a failed expression with its real location.
#define PlinthAssertMsgAt(expr, pszMsg, pszFile, nLine)                              \
  do {                                                                                \
    if (__builtin_expect(!(expr), 0)) AssertMsgImplementation((pszMsg), (pszFile), (nLine)); \
  } while (0)

#endif  // PLINTH_DBG_H
