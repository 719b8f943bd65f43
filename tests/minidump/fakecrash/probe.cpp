// probe.cpp - a small program that drives the library's crash reporting in
// one scenario per run (argv[1]), for tests that need a fresh process, a copy
// of the library in a directory of their choosing and, beside it, the fake
// crash handler module. Results go to standard output as "key=value" lines;
// markers go into the fake module's call log (FAKECRASH_LOG) so that a test
// can see where the probe's own steps fall in the call sequence.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "crashhandler_iface.h"
#include "plinth/dbg.h"
#include "plinth/minidump.h"

namespace {

void Marker(const char* pszText) {
  const char* pszLog = getenv("FAKECRASH_LOG");
  if (!pszLog || !*pszLog) return;
  int fd = open(pszLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char szLine[512];
  int cch = snprintf(szLine, sizeof(szLine), "probe: %s\n", pszText);
  ssize_t ignored = write(fd, szLine, cch > 0 ? cch : 0);
  (void)ignored;
  close(fd);
}

// Set by a second argument "proceed": install an output function that
// prints and lets everything proceed (Error then returns).
bool g_bProceed;

void Out(const char* pszKey, unsigned long long ullValue) { printf("%s=%llu\n", pszKey, ullValue); }

SpewResult ProceedQuietly(SpewKind, const char* pszText) {
  fputs(pszText, stdout);
  return SPEW_PROCEED;
}

// ---------------------------------------------------------------------------
int ScenarioDump() {
  WriteMiniDump("the text", "probe_file", 42, true, false);
  Marker("after dump");
  return 0;
}

int ScenarioIds() {
  Out("build_before", GetMiniDumpBuildID());
  SetMiniDumpBuildID(42);
  Out("build", GetMiniDumpBuildID());
  SetMiniDumpQuarlID(77);
  Out("account", GetMiniDumpQuarlID());
  SetMiniDumpAppID(123);
  CreateInterfaceFn pfnFactory = GetCrashHandlerFactory();
  Out("factory", pfnFactory != nullptr);
  if (pfnFactory) {
    // The settings block is the module's own; the library reads and writes
    // it in place, so changes show from both sides.
    ICrashHandler* pHandler =
        static_cast<ICrashHandler*>(pfnFactory(CRASHHANDLER_INTERFACE_VERSION, nullptr));
    CrashHandlerSettings* pSettings = pHandler ? pHandler->GetSettings() : nullptr;
    if (pSettings) {
      Out("settings_app", pSettings->m_unAppID);
      Out("settings_build", pSettings->m_unBuildID);
      Out("settings_account", pSettings->m_ulAccountID);
      pSettings->m_unBuildID = 99;
      Out("build_after_poke", GetMiniDumpBuildID());
      pSettings->m_unBuildID = 42;
    }
  }
  WriteMiniDump("first", "ids_file", 1, false, false);
  SetMiniDumpAppID(456);
  SetMiniDumpBuildID(7);
  WriteMiniDump("second", "ids_file", 2, false, true);
  return 0;
}

int ScenarioNames() {
  WriteMiniDump("names", "names_file", 3, false, false);
  return 0;
}

int g_nFlushes;
void CountFlush() { ++g_nFlushes; }

// The log is flushed after every write that went ahead, module or not.
int ScenarioFlush() {
  SetFlushLogFunc(CountFlush);
  WriteMiniDump("one", "flush_file", 1, false, false);
  WriteMiniDump("two", "flush_file", 2, false, false);
  WriteMiniDump("three", "flush_file", 3, false, true);
  Out("flushes", g_nFlushes);
  return 0;
}

int ScenarioSpewEmpty() {
  SpewWrittenMiniDumps();
  return 0;
}

int ScenarioRateLimit() {
  WriteMiniDump("one", "rate_file", 1, false, false);
  WriteMiniDump("two", "rate_file", 2, false, false);
  WriteMiniDump("three", "rate_file", 3, false, true);
  return 0;
}

int ScenarioReenter() {
  WriteMiniDump("outer", "outer_file", 5, false, false);
  Out("writing_after", BWritingMiniDump());
  return 0;
}

int TargetReturnsSeven(int argc, char** argv) {
  char szMarker[256];
  snprintf(szMarker, sizeof(szMarker), "target argc=%d argv1=%s", argc, argc > 1 ? argv[1] : "(none)");
  Marker(szMarker);
  return 7;
}

int ScenarioWrapInt() {
  char szArg0[] = "C:\\games\\Tool.EXE";
  char szArg1[] = "-x";
  char* rgArgv[] = {szArg0, szArg1, nullptr};
  SetMiniDumpAppID(123);
  Out("result", CatchAndWriteMiniDumpExReturnsInt(TargetReturnsSeven, 2, rgArgv, 0));
  return 0;
}

int TargetThrows(int, char**) {
  Marker("target throws");
  throw 5;
}

int ScenarioWrapThrow() {
  char szArg0[] = "/opt/app/bin/Tool.Main";
  char* rgArgv[] = {szArg0, nullptr};
  try {
    CatchAndWriteMiniDumpExReturnsInt(TargetThrows, 1, rgArgv, 0);
  } catch (int n) {
    Marker("caught");
    Out("caught", n);
  }
  return 0;
}

void* g_pvExpected;
int g_nCalls;
void TargetVoidPtr(void* pv) {
  ++g_nCalls;
  Marker(pv == g_pvExpected ? "target pointer same" : "target pointer changed");
}

void InnerBody(void*) { Marker("inner body"); }
void OuterBody(void* pv) {
  Marker("outer body");
  CatchAndWriteMiniDumpForVoidPtrFn(InnerBody, pv, true);
}

int ScenarioWrapVoidPtr() {
  int nLocal = 0;
  g_pvExpected = &nLocal;
  CatchAndWriteMiniDumpForVoidPtrFn(TargetVoidPtr, &nLocal, true);
  CatchAndWriteMiniDumpForVoidPtrFn(TargetVoidPtr, &nLocal, false);
  g_pvExpected = nullptr;
  CatchAndWriteMiniDumpExForVoidPtrFn(TargetVoidPtr, nullptr, 3);
  Out("calls", g_nCalls);
  Marker("nested");
  CatchAndWriteMiniDumpForVoidPtrFn(OuterBody, nullptr, true);
  return 0;
}

void TargetMain(int argc, char** argv) {
  char szMarker[256];
  snprintf(szMarker, sizeof(szMarker), "main argc=%d argv0=%s", argc, argv[0]);
  Marker(szMarker);
}

int ScenarioWrapMain() {
  char szArg0[] = "plainname";
  char* rgArgv[] = {szArg0, nullptr};
  SetFullMemoryDumpOnCrash(true);
  CatchAndWriteMiniDump(TargetMain, 1, rgArgv);
  CatchAndWriteMiniDumpEx(TargetMain, 1, rgArgv, 2);
  return 0;
}

// A null function: Error ends the process under the default output function;
// with one that proceeds, the wrapper returns 0 and calls nothing.
int ScenarioWrapNull() {
  char szArg0[] = "prog";
  char* rgArgv[] = {szArg0, nullptr};
  if (g_bProceed) SpewOutputFunc(ProceedQuietly);
  int nResult = CatchAndWriteMiniDumpExReturnsInt(nullptr, 1, rgArgv, 0);
  CatchAndWriteMiniDumpForVoidPtrFn(nullptr, nullptr, true);
  CatchAndWriteMiniDumpEx(TargetMain, 1, nullptr, 0);
  printf("\nresult=%d\n", nResult);
  return 0;
}

// Wrappers on many threads at once, each binding, deriving and arming.
void CountCall(void* pv) { __atomic_add_fetch(static_cast<int*>(pv), 1, __ATOMIC_RELAXED); }

int ScenarioWrapThreads() {
  const int kThreads = 8, kCallsEach = 50;
  int nCalls = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&nCalls] {
      for (int j = 0; j < kCallsEach; ++j) CatchAndWriteMiniDumpForVoidPtrFn(CountCall, &nCalls, true);
    });
  for (std::thread& t : threads) t.join();
  Out("calls", __atomic_load_n(&nCalls, __ATOMIC_RELAXED));
  return 0;
}

int ScenarioAssertSites() {
  // One site fails twice; a second site has the same text in another string
  // object, which makes it another site.
  static const char kFileA[] = "site_file";
  static char szFileB[] = "site_file";
  for (int i = 0; i < 2; ++i) AssertMsgImplementation("Assertion Failed: first", kFileA, 30);
  AssertMsgImplementation("Assertion Failed: second", szFileB, 30);
  AssertMsgImplementation("Assertion Failed: third", kFileA, 12);
  SpewWrittenMiniDumps();
  return 0;
}

int ScenarioFatalAssert() {
  AssertMsgImplementation("Assertion Failed: fatal one", "fatal_file",
                          77u | ASSERT_LINE_FATAL_FLAG | ASSERT_LINE_DUMP_FLAG);
  Marker("returned from fatal assertion");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return 2;
  g_bProceed = argc > 2 && strcmp(argv[2], "proceed") == 0;
  struct {
    const char* pszName;
    int (*pfn)();
  } const kScenarios[] = {
      {"dump", ScenarioDump},
      {"ids", ScenarioIds},
      {"names", ScenarioNames},
      {"ratelimit", ScenarioRateLimit},
      {"reenter", ScenarioReenter},
      {"wrap-int", ScenarioWrapInt},
      {"wrap-throw", ScenarioWrapThrow},
      {"wrap-voidptr", ScenarioWrapVoidPtr},
      {"wrap-main", ScenarioWrapMain},
      {"wrap-null", ScenarioWrapNull},
      {"assert-sites", ScenarioAssertSites},
      {"fatal-assert", ScenarioFatalAssert},
      {"flush", ScenarioFlush},
      {"spew-empty", ScenarioSpewEmpty},
      {"wrap-threads", ScenarioWrapThreads},
  };
  for (const auto& scenario : kScenarios) {
    if (strcmp(argv[1], scenario.pszName) == 0) {
      int nResult = scenario.pfn();
      printf("end\n");
      return nResult;
    }
  }
  fprintf(stderr, "unknown scenario %s\n", argv[1]);
  return 2;
}
