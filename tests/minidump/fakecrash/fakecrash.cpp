// fakecrash.cpp - a stand-in crash handler module for the tests. Built as
// crashhandler.so and placed beside a copy of the library, it answers the
// module interface and appends one line per call, with its arguments, to the
// file named by FAKECRASH_LOG, so that a test can read back the exact call
// sequence the library made.
//
// Environment:
//   FAKECRASH_LOG        file the calls are appended to (nothing is logged without it)
//   FAKECRASH_MODE       any of: "refuse" (the factory answers null),
//                        "handle0" (AcquireHandle answers 0),
//                        "reenter" (WriteDump asks the library for another dump
//                        and logs the writing flags it then sees),
//                        "fatalassert" (WriteDump raises a fatal assertion)
//   FAKECRASH_APPID, FAKECRASH_BUILDID, FAKECRASH_ACCOUNTID   initial settings
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dlfcn.h>

#include "crashhandler_iface.h"

namespace {

void LogLine(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

void LogLine(const char* pszFormat, ...) {
  const char* pszLog = getenv("FAKECRASH_LOG");
  if (!pszLog || !*pszLog) return;
  char szLine[2048];
  va_list args;
  va_start(args, pszFormat);
  int cch = vsnprintf(szLine, sizeof(szLine) - 1, pszFormat, args);
  va_end(args);
  if (cch < 0) return;
  if (cch > static_cast<int>(sizeof(szLine)) - 2) cch = sizeof(szLine) - 2;
  szLine[cch++] = '\n';
  int fd = open(pszLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, szLine, cch);
  (void)ignored;
  close(fd);
}

bool HasMode(const char* pszMode) {
  const char* pszModes = getenv("FAKECRASH_MODE");
  return pszModes && strstr(pszModes, pszMode);
}

unsigned long long EnvNumber(const char* pszName) {
  const char* psz = getenv(pszName);
  return psz ? strtoull(psz, nullptr, 10) : 0;
}

// Newlines in a comment are shown as "\n" so that one call stays one line.
void Escape(const char* pszIn, char* pszOut, size_t cbOut) {
  size_t o = 0;
  for (; *pszIn && o + 3 < cbOut; ++pszIn) {
    if (*pszIn == '\n') {
      pszOut[o++] = '\\';
      pszOut[o++] = 'n';
    } else {
      pszOut[o++] = *pszIn;
    }
  }
  pszOut[o] = '\0';
}

class CFakeCrashHandler : public ICrashHandler {
 public:
  uint64_t AcquireHandle() override {
    uint64_t h = HasMode("handle0") ? 0 : __atomic_add_fetch(&m_nHandles, 1, __ATOMIC_RELAXED);
    LogLine("AcquireHandle %llu", static_cast<unsigned long long>(h));
    return h;
  }
  void SetReportInfo(uint64_t hHandle, const char* pszAppName, const char* pszBuildID,
                     const char* pszBuildTime, bool bFullMemory, int nReserved1, int nReserved2) override {
    LogLine("SetReportInfo %llu app=%s build=%s time=%s full=%d %d %d",
            static_cast<unsigned long long>(hHandle), pszAppName ? pszAppName : "(null)",
            pszBuildID ? pszBuildID : "(null)", pszBuildTime ? pszBuildTime : "(null)", bFullMemory ? 1 : 0,
            nReserved1, nReserved2);
  }
  void ReleaseHandle(uint64_t hHandle) override {
    LogLine("ReleaseHandle %llu", static_cast<unsigned long long>(hHandle));
  }
  void WriteDump(uint64_t hHandle, int nReserved1, int nReserved2) override {
    LogLine("WriteDump %llu %d %d", static_cast<unsigned long long>(hHandle), nReserved1, nReserved2);
    if (HasMode("reenter")) Reenter();
    if (HasMode("fatalassert")) FatalAssert();
  }
  void SetComment(const char* pszComment) override {
    if (!pszComment) {
      LogLine("SetComment (null)");
      return;
    }
    char szEscaped[1500];
    Escape(pszComment, szEscaped, sizeof(szEscaped));
    LogLine("SetComment %s", szEscaped);
  }
  void SetAccountId(uint64_t ulAccountID) override {
    LogLine("SetAccountId %llu", static_cast<unsigned long long>(ulAccountID));
  }
  void Reserved6() override { LogLine("Reserved6"); }
  void Reserved7() override { LogLine("Reserved7"); }
  CrashHandlerSettings* GetSettings() override {
    LogLine("GetSettings");
    return &m_settings;
  }

  void InitSettings() {
    m_settings.m_unAppID = static_cast<uint32_t>(EnvNumber("FAKECRASH_APPID"));
    m_settings.m_unBuildID = static_cast<uint32_t>(EnvNumber("FAKECRASH_BUILDID"));
    m_settings.m_ulAccountID = EnvNumber("FAKECRASH_ACCOUNTID");
  }

 private:
  // A dump request from inside the write, as a module that asserts would
  // make; the library must refuse it and keep its own flags.
  static void Reenter() {
    typedef void (*WriteFn)(const char*, const char*, int, bool, bool);
    typedef bool (*QueryFn)();
    WriteFn pfnWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_DEFAULT, "WriteMiniDump"));
    QueryFn pfnNonFatal = reinterpret_cast<QueryFn>(dlsym(RTLD_DEFAULT, "BWritingNonFatalMiniDump"));
    QueryFn pfnFatal = reinterpret_cast<QueryFn>(dlsym(RTLD_DEFAULT, "BWritingFatalMiniDump"));
    if (!pfnWrite || !pfnNonFatal || !pfnFatal) {
      LogLine("reenter: library not found");
      return;
    }
    pfnWrite("inner", "inner_file", 7, false, true);
    LogLine("reenter: nonfatal=%d fatal=%d", pfnNonFatal() ? 1 : 0, pfnFatal() ? 1 : 0);
  }

  // A fatal assertion while the dump is being written: the library cannot
  // report it the ordinary way and must end the process on the spot.
  static void FatalAssert() {
    typedef void (*AssertFn)(const char*, const char*, unsigned int);
    AssertFn pfnAssert = reinterpret_cast<AssertFn>(dlsym(RTLD_DEFAULT, "AssertMsgImplementation"));
    if (!pfnAssert) {
      LogLine("fatalassert: library not found");
      return;
    }
    pfnAssert("Assertion Failed: inside the writer", "writer_file", 3u | 0x80000000u);
    LogLine("fatalassert: returned");
  }

  CrashHandlerSettings m_settings = {};
  uint64_t m_nHandles = 0;
};

class CFakeGlobalsValidator : public IGlobalsValidator {
 public:
  void Validate(CValidator&) override { LogLine("Validate"); }
};

CFakeCrashHandler g_handler;
CFakeGlobalsValidator g_validator;
bool g_bSettingsRead;

}  // namespace

extern "C" __attribute__((visibility("default"))) void* CreateInterface(const char* pszVersion,
                                                                        int* pReturnCode) {
  LogLine("CreateInterface %s %s", pszVersion ? pszVersion : "(null)", pReturnCode ? "status" : "null");
  if (HasMode("refuse") || !pszVersion) return nullptr;
  if (strcmp(pszVersion, CRASHHANDLER_INTERFACE_VERSION) == 0) {
    if (!g_bSettingsRead) {
      g_handler.InitSettings();
      g_bSettingsRead = true;
    }
    return static_cast<ICrashHandler*>(&g_handler);
  }
  if (strcmp(pszVersion, GLOBALS_VALIDATOR_INTERFACE_VERSION) == 0)
    return static_cast<IGlobalsValidator*>(&g_validator);
  return nullptr;
}
