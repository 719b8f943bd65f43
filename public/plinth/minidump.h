// minidump.h - crash reporting: the minidump lock, minidump requests, the
// identifiers every minidump carries, and the catch-and-write wrappers.
//
// The library writes no minidump itself. It loads crashhandler.so from the
// directory libplinth.so was loaded from (never from the current directory,
// never by a search), once, on the first call that needs it, and drives it.
// Without that module every call here still works: setters do nothing,
// getters answer 0, wrapped functions run unguarded, and no dump is written.
//
// The usual way in, at the top of a host's main:
//     SetMiniDumpAppID(570);
//     SetMiniDumpBuildID(1234);
//     return CatchAndWriteMiniDumpExReturnsInt(RealMain, argc, argv, 0);
// and, from anywhere, WriteMiniDump("text", __FILE__, __LINE__, false, false)
// to ask for a snapshot of the process now. Failed assertions ask for one the
// first time each assertion site fails (dbg.h).
//
// Choices made here:
// - The module is looked for only beside the library. When the path of the
//   library names no directory (or the result would not fit in 4096 bytes)
//   no module is loaded at all, rather than leaving the bare name to a search
//   that could reach the current directory.
// - An app-name text that would come out empty (an executable named ".x")
//   is "Quarl", as when the executable path cannot be read.
// - The blocking wait's pause hint is the processor's spin-wait instruction.
// - The identifier texts are derived under a small internal spin lock, so
//   that threads racing to first use derive them once; the binding itself
//   takes no lock.
// - A null argv given to an argc/argv wrapper is refused like a bogus context
//   ("CatchAndWriteContext_t::Invoke with bogus argc/argv" through Error)
//   rather than read.
//
// Locks: the minidump lock is one process-wide recursive mutex. It is taken
// before the spew lock, never after it. The assertion path holds it while it
// calls the host's hooks and while a dump is written.
#ifndef PLINTH_MINIDUMP_H
#define PLINTH_MINIDUMP_H

#include "plinth/plinthbase.h"

PLINTH_EXTERN_C_BEGIN

// ---------------------------------------------------------------------------
// Minidump lock and bookkeeping
// ---------------------------------------------------------------------------

// Tries once to take the minidump lock. True when the caller now holds it
// (also when it already did: every true answer needs one MiniDumpUnlock);
// false when another thread holds it. Never waits.
PLINTH_EXPORT bool BGetMiniDumpLock(void);

// Takes the minidump lock, waiting at most about ten seconds (1000 retries,
// each after a pause hint and a 10 ms sleep). True when taken (pair it with
// MiniDumpUnlock), false when another thread kept it all that time.
PLINTH_EXPORT bool BBlockingGetMiniDumpLock(void);

// Releases one hold of the minidump lock; only its holder may call it.
PLINTH_EXPORT void MiniDumpUnlock(void);

// True when another thread holds the minidump lock or a minidump (of either
// kind, or of the named kind) is being written. Each takes and gives back one
// hold of the lock itself, so the caller's hold count is unchanged.
PLINTH_EXPORT bool BWritingMiniDump(void);
PLINTH_EXPORT bool BWritingFatalMiniDump(void);
PLINTH_EXPORT bool BWritingNonFatalMiniDump(void);

// Clears both writing flags. Meant for the holder of the minidump lock; a
// caller that cannot take the lock gets one assertion per process, and the
// flags are cleared all the same.
PLINTH_EXPORT void ClearWritingMiniDump(void);

// Writes one minidump through the crash handler module now. Non-fatal
// requests within 10 seconds of the previous accepted one (or of the end of
// the previous write) are dropped, as are requests while another thread holds
// the minidump lock or a dump is already being written (a request raised from
// inside the module's own write returns at once). Never blocks on the lock.
// Prints "Assert( <text> ):<file>:<line>" to standard error first when a
// module is loaded, and calls the log-flush hook after the write.
PLINTH_EXPORT void WriteMiniDump(const char* pszText, const char* pszFile, int nLine, bool bFullMemory,
                                 bool bFatal);

// Does nothing on this platform.
PLINTH_EXPORT void EnableCrashingOnCrashes(void);

// Whether crashes caught under a catch-and-write wrapper write a full-memory
// dump. A plain flag without a lock; set it before starting threads.
PLINTH_EXPORT void SetFullMemoryDumpOnCrash(bool bFull);

// Keeps nBytes of heap memory back (array new) so that it can be handed back
// while a crash is handled; any previous reserve is freed first, and 0 leaves
// none. If the allocation fails there is no reserve. Not thread-safe.
PLINTH_EXPORT void AllocateCrashMemoryReserve(unsigned int nBytes);
// Frees the reserve, if any. Every catch-and-write wrapper calls it.
PLINTH_EXPORT void FreeCrashMemoryReserve(void);

// Prints "Minidumps written:\n" and one line per assertion site that asked
// for a minidump, ordered by line and then by the file name's address:
// " - file:%s, line:%u ,time:YYYYMMDDhhmmss\n" (local time). Takes the
// minidump lock (bounded wait) for the walk; prints only the header when the
// lock cannot be had.
PLINTH_EXPORT void SpewWrittenMiniDumps(void);

// ---------------------------------------------------------------------------
// Identifiers handed to the crash handler module
//
// Each call binds the module first if nobody has yet. The values live in the
// module's own settings block; without a module setters do nothing and
// getters answer 0. The texts a dump carries (app name, build id, build time)
// are derived from the settings the first time a dump or a wrapper needs
// them and are not derived again, so set the ids early. No lock is taken.
// ---------------------------------------------------------------------------
typedef void* (*CreateInterfaceFn)(const char* pszVersion, int* pReturnCode);

PLINTH_EXPORT void SetMiniDumpAppID(uint32 unAppID);
PLINTH_EXPORT void SetMiniDumpBuildID(uint32 unBuildID);
PLINTH_EXPORT uint32 GetMiniDumpBuildID(void);
PLINTH_EXPORT void SetMiniDumpQuarlID(uint64 ulAccountID);
PLINTH_EXPORT uint64 GetMiniDumpQuarlID(void);
// The module's CreateInterface, or null when the module or the symbol is
// missing (the factory is answered even when it refused the handler version).
PLINTH_EXPORT CreateInterfaceFn GetCrashHandlerFactory(void);

// ---------------------------------------------------------------------------
// Catch-and-write wrappers
//
// Each runs the given function exactly once with the given arguments while
// the crash handler module holds a report handle for the call (so a crash
// inside is written with the program's identifiers), and gives the handle
// back afterwards, also when an exception passes through (it is not caught).
// The argc/argv forms name the application after the last path component of
// argv[0] (backslashes count as '/'), overwriting any earlier name; argv must
// hold at least one string. Every wrapper frees the crash memory reserve.
// A null function is reported through Error ("CatchAndWriteContext_t::Set
// w/o a function pointer!"), which ends the process under the default output
// function; if Error returns, nothing is called (result 0). No lock is taken;
// wrappers may run and nest on many threads.
// ---------------------------------------------------------------------------
typedef void (*FnWMain)(int argc, char** argv);
typedef int (*FnWMainIntRet)(int argc, char** argv);
typedef void (*FnWVoidPtr)(void* pvArg);

PLINTH_EXPORT void CatchAndWriteMiniDump(FnWMain pfn, int argc, char** argv);
PLINTH_EXPORT void CatchAndWriteMiniDumpEx(FnWMain pfn, int argc, char** argv, int nAction);
PLINTH_EXPORT int CatchAndWriteMiniDumpExReturnsInt(FnWMainIntRet pfn, int argc, char** argv, int nAction);
PLINTH_EXPORT void CatchAndWriteMiniDumpExForVoidPtrFn(FnWVoidPtr pfn, void* pvArg, int nAction);
// Action 0 when bFlag is true, 1 when it is false (the action is recorded only).
PLINTH_EXPORT void CatchAndWriteMiniDumpForVoidPtrFn(FnWVoidPtr pfn, void* pvArg, bool bFlag);

// ---------------------------------------------------------------------------
// Process-wide crash capture
//
// ArmCrashCapture catches SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGSYS
// in every thread of the process from then on (SIGTRAP is left alone: the
// library raises it to stop in a debugger). The environment variable
// PLINTH_CRASH_DUMPS=1 arms it while the library loads. At a crash the first
// crashing thread, on an alternate signal stack:
//   1. writes out what the ready-made outputs (spewout.h) and the C
//      library's standard output and error still buffer;
//   2. prints a report on standard error: the signal and its code, the
//      faulting address, the thread id and name, the crashing thread's
//      frames (address, module+offset, function+offset where the module's
//      symbol table names it; names are printed as the symbol table holds
//      them, mangled for C++);
//   3. has crashhandler.so write a minidump, and prints its path;
//   4. puts back the signal dispositions it replaced and ends the process by
//      the same signal, so a supervisor or the core-dump settings see the
//      real cause.
// A second thread crashing meanwhile waits (at most 30 s) for the first to
// end the process; a crash while the report or the dump is being written
// ends the process by its signal at once. All of it uses async-signal-safe
// calls only, in memory set aside at arming. The catch-and-write wrappers
// work as before, armed or not; while armed, their crashes take this path.
// Without crashhandler.so everything but the dump still happens.
//
// Frames: the first comes from the registers at the crash; the rest follow
// the frame-pointer chain while it is sound, else (code built without frame
// pointers) a scan of the stack for return addresses, marked "(from a stack
// scan)" as some may be stale. The dump holds the full stacks for a debugger.
//
// Dumps go to $CRASHHANDLER_DUMP_DIR, else $XDG_CACHE_HOME/plinth/crashdumps,
// else ~/.cache/plinth/crashdumps. After each dump the directory keeps the
// newest 50 dumps and at most 500 MiB (PLINTH_DUMP_MAX_FILES and
// PLINTH_DUMP_MAX_MB, read once, or SetMiniDumpRetention; 0 means no limit),
// removing the oldest first and only files with the dump name pattern owned
// by the user; the dump just written is always kept. PLINTH_ASSERT_DUMPS=0
// switches off the dumps that failed assertions write (the assertion is still
// printed and its hooks still run).
// ---------------------------------------------------------------------------

// Arms crash capture for the whole process; also gives the calling thread
// an alternate signal stack, and every thread the library starts from now
// on. Binds the module. Idempotent; true when armed.
PLINTH_EXPORT bool ArmCrashCapture(void);
PLINTH_EXPORT bool IsCrashCaptureArmed(void);
// Gives the calling thread an alternate signal stack of 128 KiB (freed when
// the thread ends), so that a stack overflow on a thread the host started
// itself is still caught. True when the thread has one (it may have had one
// already, which is kept).
PLINTH_EXPORT bool ThreadSetCrashSignalStack(void);
// The dump directory's limits (see above): at most nMaxFiles dumps and
// cbMaxBytes bytes; 0 lifts a limit. Binds the module.
PLINTH_EXPORT void SetMiniDumpRetention(uint32 nMaxFiles, uint64 cbMaxBytes);

// ---------------------------------------------------------------------------
// What every dump carries besides the process state (streams of the file)
//
// - Thread names, stream 24 (the standard thread-name list): the kernel's
//   name of every thread in the dump (/proc/PID/task/TID/comm).
// - Annotations, stream MINIDUMP_STREAM_ANNOTATIONS: the host's key/value
//   pairs. u32 count, then per pair u32 key length, the key's bytes, u32
//   value length, the value's bytes (UTF-8, no terminators, no padding).
// - Log tail, stream MINIDUMP_STREAM_LOG_TAIL: the last 16 KiB of spew output
//   as handed to the output function (all kinds, before any output's
//   filtering), oldest first, in the order the output function received it,
//   starting at a line once older output was dropped. The output is kept
//   in 16 buffers that printing threads take in turn; a buffer whose
//   messages in that window average under 8 bytes keeps less of its share,
//   and the tail then starts at the first line after what it lost (never
//   with a gap).
// The tool plinth-minidump prints them; debuggers ignore streams they do not
// know.
// ---------------------------------------------------------------------------
#define MINIDUMP_STREAM_ANNOTATIONS 0x43480002u
#define MINIDUMP_STREAM_LOG_TAIL 0x43480003u
#define MINIDUMP_ANNOTATIONS_MAX 32
#define MINIDUMP_ANNOTATION_KEY_MAX 63
#define MINIDUMP_ANNOTATION_VALUE_MAX 255

// Sets the annotation pszKey (1 to 63 bytes) to pszValue; a value longer
// than 255 bytes is cut there (at a UTF-8 character boundary), and a null or
// empty value removes the key. At most 32 keys; false (nothing changed) when
// the key is empty or too long, or a new key finds the table full. Kept in
// memory set aside at load, copied into every dump; thread-safe, and safe to
// call at any time.
PLINTH_EXPORT bool SetMiniDumpAnnotation(const char* pszKey, const char* pszValue);

// For host code: set while the host handles an exception. The library never
// reads or writes it.
PLINTH_EXPORT extern bool g_bInException;

PLINTH_EXTERN_C_END

#endif  // PLINTH_MINIDUMP_H
