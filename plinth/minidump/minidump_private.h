// minidump_private.h - PRIVATE: for plinth/minidump/ and its white-box tests only; never installed.
//
// Internals of crash reporting shared by the minidump sources (minidump*.cpp)
// and their white-box tests: the module binding and its identifier texts, the
// writing flags, and the catch-and-write context.
#ifndef PLINTH_MINIDUMP_PRIVATE_H
#define PLINTH_MINIDUMP_PRIVATE_H

#include <signal.h>
#include <stddef.h>
#include <time.h>

#include "crashhandler_iface.h"
#include "minidump/minidump_internal.h"
#include "plinth/minidump.h"
#include "plinth/plinthbase.h"

// ---------------------------------------------------------------------------
// Writing flags (minidump.cpp).
// ---------------------------------------------------------------------------
void SetWritingMiniDump(bool bFatal);
// The full-memory choice that the catch-and-write wrappers hand the module.
bool MiniDump_FullMemoryOnCrash();
// Whether a crash memory reserve is held (for tests).
bool MiniDump_HasCrashMemoryReserve();

// ---------------------------------------------------------------------------
// Crash handler module binding and identifier texts (minidump_handler.cpp).
// ---------------------------------------------------------------------------
#define CRASHHANDLER_MODULE_NAME "crashhandler.so"
#define CRASHHANDLER_MODULE_PATH_SIZE 4096
#define MINIDUMP_ID_TEXT_SIZE 128
#define MINIDUMP_BUILD_TIME_TEXT_SIZE 15
#define MINIDUMP_BUILD_ID_COPY_SIZE 64
#define MINIDUMP_COMMENT_SIZE 1024

// Loads the module once per process (later calls return at once).
void BindCrashHandler();
// The bound interface and its settings, or null.
ICrashHandler* CrashHandler_Get();
CrashHandlerSettings* CrashHandler_Settings();
// The module's "crashhandler003" table, or null (an older module).
ICrashHandler003* CrashHandler_Get3();
// The path the module was looked for at ("" before binding or when no
// directory could be found for the library).
const char* CrashHandler_ModulePath();

// Where the module is looked for, given the path of the file that holds the
// library: the same directory, file name "crashhandler.so", backslashes
// turned into '/'. The first character is never taken as the separator.
// False (pszOut empty) when the path names no directory or the result does
// not fit: the module is then not loaded at all, rather than searched for.
bool CrashHandler_PathBesideLibrary(const char* pszLibraryPath, char* pszOut, size_t cbOut);

// "%04d%02d%02d%02d%02d%02d" from a compiler date text ("Mmm dd yyyy") and
// time text ("hh:mm:ss"); an unknown month reads as 13. pszOut holds 15.
void MiniDump_FormatBuildTime(const char* pszDate, const char* pszTime, char* pszOut, size_t cbOut);
// App name from an executable path: the last component, cut at its first
// '.', lowered; "Quarl" for a null path or an empty result.
void MiniDump_AppNameFromExecutablePath(const char* pszPath, char* pszOut, size_t cbOut);
// App name from a program's first argument: the last component, with '\\'
// counted as '/', unchanged otherwise.
void MiniDump_AppNameFromFirstArg(const char* pszArg, char* pszOut, size_t cbOut);

// Derives the build-time, build-id and app-name texts that are still empty.
void MiniDump_EnsureIdentifierTexts();
// Overwrites the app-name text from a program's first argument.
void MiniDump_SetAppNameFromFirstArg(const char* pszArg0);
// The texts themselves (derived first if still empty): process-lifetime
// buffers, so the module may keep the pointers.
const char* MiniDump_AppNameText();
const char* MiniDump_BuildIDText();
const char* MiniDump_BuildTimeText();

// Writes one dump through the module: comment line on standard error, then
// AcquireHandle, SetReportInfo, SetAccountId, SetComment(text), WriteDump,
// SetComment(null), ReleaseHandle. Nothing at all without a module. Called
// by WriteMiniDump under the minidump lock with the writing flag set.
void WriteMiniDumpThroughHandler(const char* pszText, const char* pszFile, int nLine, bool bFullMemory);

// Arms the module around a wrapped function: acquires a handle and hands it
// the identifiers; the destructor gives the handle back (also on unwinding).
class CCrashHandlerArming {
 public:
  CCrashHandlerArming();
  ~CCrashHandlerArming();
  CCrashHandlerArming(const CCrashHandlerArming&) = delete;
  CCrashHandlerArming& operator=(const CCrashHandlerArming&) = delete;

 private:
  ICrashHandler* m_pHandler;
  uint64 m_hHandle;
  char m_szBuildID[MINIDUMP_BUILD_ID_COPY_SIZE];
};

// ---------------------------------------------------------------------------
// Process-wide crash capture (minidump_capture.cpp).
// ---------------------------------------------------------------------------
// Called once by the binding when the module has the newer table: hands it
// the crash report and extra-stream hooks and the retention limits.
void CrashCapture_ConnectModule(ICrashHandler003* pHandler3);
// The retention limits in force (environment, then SetMiniDumpRetention).
void CrashCapture_RetentionLimits(uint32* pnMaxFiles, uint64* pcbMaxBytes);
// Writes the readable crash report to standard error (async-signal-safe).
void CrashCapture_PrintReport(int nSignal, const siginfo_t* pInfo, const void* pvContext);
// The annotations stream (see minidump.h) into pOut; answers its size.
// Async-signal-safe, lock-free.
size_t CrashCapture_CopyAnnotations(char* pOut, size_t cbOut);

// ---------------------------------------------------------------------------
// Catch-and-write context (minidump_catch.cpp). Short-lived, on the stack of
// one wrapper call.
// ---------------------------------------------------------------------------
struct CatchAndWriteContext_t {
  enum {
    k_nKindArgcArgv = 1,     // void (*)(int, char**)
    k_nKindArgcArgvInt = 2,  // int (*)(int, char**)
    k_nKindVoidPtr = 3,      // void (*)(void*)
  };

  int32 m_nKind;
  void* m_pfnTarget;  // of the type m_nKind names
  int* m_pnArgc;
  char*** m_pppArgv;
  void** m_ppvArg;
  int32 m_nAction;  // recorded only

  // Runs the context: binds the module, names the application after argv[0],
  // frees the crash memory reserve, arms the module, calls the target and
  // disarms. Exceptions of the target pass through (after disarming).
  int Invoke();
};

#endif  // PLINTH_MINIDUMP_PRIVATE_H
