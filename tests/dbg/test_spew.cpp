// The spew output core: verdicts, formatting and cuts, recursion from the
// output function, the test-failed flag and the ways a message ends the process.
#include <plinth/dbg.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/read_file.h"
#include "support/spew_capture.h"

namespace {

// ---------------------------------------------------------------------------
// The capture (tests/support): records every (kind, text) and answers the
// verdict the test chose.
// ---------------------------------------------------------------------------
class SpewCapture : public ::testing::Test {
 protected:
  std::vector<plinth_test::SpewCapture::Entry> Captured() { return m_capture.Entries(); }

  plinth_test::SpewCapture m_capture;
};

SpewResult SpewKindMessage(int kind, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  SpewResult result = _SpewMessageType(kind, pszFormat, args);
  va_end(args);
  return result;
}

std::atomic<int> g_trapCount{0};
void CountTrap(int) { g_trapCount.fetch_add(1); }

// Runs with a SIGTRAP handler that counts traps, then ignores SIGTRAP again.
template <class F>
int CountTraps(F body) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = CountTrap;
  sigaction(SIGTRAP, &sa, &old);
  int before = g_trapCount.load();
  body();
  sigaction(SIGTRAP, &old, nullptr);
  return g_trapCount.load() - before;
}

using plinth_test::ReadFile;

std::string TempPath(const char* pszTag) {
  // The threadsafe death-test child is a new process: the name cannot depend
  // on the pid, so it is kept unique by the build directory and the row.
  return std::string(PLINTH_TEST_BINARY_DIR) + "/spew_abort_" + pszTag + ".out";
}

// Child-side helper: standard output goes to a file (a plain file is fully
// buffered, so anything not flushed before _exit is lost).
void RedirectStdoutTo(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) _exit(99);
  fflush(stdout);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

// ---------------------------------------------------------------------------
// Verdicts
// ---------------------------------------------------------------------------
struct VerdictRow {
  const char* name;
  int kind;
  SpewResult verdict;
  SpewResult expected;
  int traps;
};

class SpewVerdict : public SpewCapture, public ::testing::WithParamInterface<VerdictRow> {};

TEST_P(SpewVerdict, WorkerActsOnVerdict) {
  const VerdictRow& row = GetParam();
  m_capture.SetVerdict(row.verdict);
  SpewResult result = SPEW_ABORT;
  int traps = CountTraps([&] { result = SpewKindMessage(row.kind, "text %d", 1); });
  EXPECT_EQ(result, row.expected);
  EXPECT_EQ(traps, row.traps);
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_EQ(Captured()[0].kind, row.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SpewVerdict,
    ::testing::Values(VerdictRow{"MessageProceeds", SPEWKIND_MESSAGE, SPEW_PROCEED, SPEW_PROCEED, 0},
                      VerdictRow{"WarningBreakTraps", SPEWKIND_WARNING, SPEW_BREAK, SPEW_BREAK, 1},
                      VerdictRow{"LogBreakTraps", SPEWKIND_LOG, SPEW_BREAK, SPEW_BREAK, 1},
                      VerdictRow{"AssertBreakNoTrap", SPEWKIND_ASSERT, SPEW_BREAK, SPEW_BREAK, 0},
                      VerdictRow{"ErrorProceeds", SPEWKIND_ERROR, SPEW_PROCEED, SPEW_PROCEED, 0},
                      VerdictRow{"OtherValueReturned", SPEWKIND_LOG, 7, 7, 0},
                      VerdictRow{"NegativeValueReturned", SPEWKIND_MESSAGE, -3, -3, 0}),
    [](const ::testing::TestParamInfo<VerdictRow>& rowInfo) { return std::string(rowInfo.param.name); });

TEST_F(SpewCapture, SpewMessageUsesSiteKindAndReturnsVerdict) {
  m_capture.SetVerdict(7);
  _SpewInfo(SPEWKIND_WARNING, "site.cpp", 3);
  EXPECT_EQ(_SpewMessage("w"), 7);
  _SpewInfo(SPEWKIND_LOG, "site.cpp", 3);
  EXPECT_EQ(_SpewMessage("l"), 7);
  ASSERT_EQ(Captured().size(), 2u);
  EXPECT_EQ(Captured()[0].kind, SPEWKIND_WARNING);
  EXPECT_EQ(Captured()[1].kind, SPEWKIND_LOG);
  _SpewInfo(SPEWKIND_MESSAGE, nullptr, 0);
}

// With SIGTRAP ignored (as the library leaves it), a break verdict lets the
// process go on.
TEST_F(SpewCapture, BreakWithoutDebuggerContinues) {
  m_capture.SetVerdict(SPEW_BREAK);
  Warning("still here\n");
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_EQ(Captured()[0].text, "still here\n");
}

TEST_F(SpewCapture, FormattingErrorOutputsNothingAndAnswersAbort) {
  // A wide character with no multibyte form in the C locale makes the
  // formatter fail with EILSEQ.
  static const wchar_t kUnconvertible[] = {0x20AC, 0};
  EXPECT_EQ(SpewKindMessage(SPEWKIND_MESSAGE, "%ls", kUnconvertible), SPEW_ABORT);
  _SpewInfo(SPEWKIND_ASSERT, "f.cpp", 1);
  EXPECT_EQ(_SpewMessage("%ls", kUnconvertible), SPEW_ABORT);
  _SpewInfo(SPEWKIND_MESSAGE, nullptr, 0);
  EXPECT_EQ(SpewKindMessage(SPEWKIND_ERROR, nullptr), SPEW_ABORT);  // no format at all
  EXPECT_TRUE(Captured().empty());
  // The lock was released on the way out.
  Msg("after\n");
  EXPECT_EQ(Captured().size(), 1u);
}

// ---------------------------------------------------------------------------
// Text: exact delivery, assertion prefix, cuts
// ---------------------------------------------------------------------------
TEST_F(SpewCapture, TextDeliveredAsFormatted) {
  Msg("a %d %s", 5, "b");
  Warning("w");
  Log("l\n");
  ASSERT_EQ(Captured().size(), 3u);
  EXPECT_EQ(Captured()[0].text, "a 5 b");  // no newline added
  EXPECT_EQ(Captured()[0].kind, SPEWKIND_MESSAGE);
  EXPECT_EQ(Captured()[1].kind, SPEWKIND_WARNING);
  EXPECT_EQ(Captured()[2].kind, SPEWKIND_LOG);
  EXPECT_EQ(Captured()[2].text, "l\n");
}

TEST_F(SpewCapture, AssertionLineCarriesSiteAndNewline) {
  _SpewInfo(SPEWKIND_ASSERT, "foo.cpp", 42);
  _SpewMessage("%s", "Assertion Failed: x > 0");
  _SpewInfo(SPEWKIND_MESSAGE, nullptr, 0);
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_EQ(Captured()[0].kind, SPEWKIND_ASSERT);
  EXPECT_EQ(Captured()[0].text, "foo.cpp (42) : Assertion Failed: x > 0\n");
}

TEST_F(SpewCapture, LongTextIsCut) {
  const std::string longText(6000, 'x');
  Msg("%s", longText.c_str());
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_EQ(Captured()[0].text, std::string(5018, 'x'));

  // An assertion keeps its newline: prefix and text are cut to 5018
  // characters in all, whether the text or the file name is the long part.
  _SpewInfo(SPEWKIND_ASSERT, "f.cpp", 7);
  _SpewMessage("%s", longText.c_str());
  const std::string longFile(6000, 'F');
  _SpewInfo(SPEWKIND_ASSERT, longFile.c_str(), 7);
  _SpewMessage("%s", "tail");
  _SpewInfo(SPEWKIND_MESSAGE, nullptr, 0);
  ASSERT_EQ(Captured().size(), 3u);
  const std::string line = Captured()[1].text;
  EXPECT_EQ(line.size(), 5019u);
  EXPECT_EQ(line.compare(0, 12, "f.cpp (7) : "), 0);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(Captured()[2].text, std::string(5018, 'F') + "\n");

  // Exactly 5018 characters pass uncut.
  m_capture.Clear();
  Msg("%s", std::string(5018, 'y').c_str());
  EXPECT_EQ(Captured()[0].text.size(), 5018u);
}

// ---------------------------------------------------------------------------
// Recursion and threads
// ---------------------------------------------------------------------------
// Hooked into the capture's output function: prints once more from inside it.
int g_nestedDepth = 0;
void NestingOutput(SpewKind, const char*) {
  if (g_nestedDepth++ == 0) Msg("nested %d", 2);
  --g_nestedDepth;
}

TEST_F(SpewCapture, MessageFromInsideOutputFunctionIsDelivered) {
  plinth_test::SpewCapture::Hook() = NestingOutput;
  Msg("outer");
  ASSERT_EQ(Captured().size(), 2u);
  EXPECT_EQ(Captured()[0].text, "outer");
  EXPECT_EQ(Captured()[1].text, "nested 2");
}

std::atomic<int> g_inOutput{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_delivered{0};
SpewResult ExclusiveOutput(SpewKind, const char* pszText) {
  if (g_inOutput.fetch_add(1) != 0) g_overlaps.fetch_add(1);
  if (strlen(pszText) != 12) g_overlaps.fetch_add(1);
  g_delivered.fetch_add(1);
  g_inOutput.fetch_sub(1);
  return SPEW_PROCEED;
}

TEST(SpewThreads, OutputFunctionNeverEnteredConcurrently) {
  SpewOutputFunc(ExclusiveOutput);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Msg("thread %d %03d", t, i);
    });
  for (auto& th : threads) th.join();
  SpewOutputFunc(nullptr);
  EXPECT_EQ(g_overlaps.load(), 0);
  EXPECT_EQ(g_delivered.load(), 8 * 500);
}

// ---------------------------------------------------------------------------
// Installation and hooks
// ---------------------------------------------------------------------------
int g_flushCalls = 0;
int g_notifyCalls = 0;

TEST(SpewInstall, NullReinstallsDefaultAndHooksAreOptional) {
  SpewOutputFunc(nullptr);
  SpewOutputCallback pfnDefault = GetSpewOutputFunc();
  ASSERT_NE(pfnDefault, nullptr);
  SpewOutputFunc(ExclusiveOutput);
  EXPECT_EQ(GetSpewOutputFunc(), &ExclusiveOutput);
  SpewOutputFunc(nullptr);
  EXPECT_EQ(GetSpewOutputFunc(), pfnDefault);

  CallFlushLogFunc();  // nothing set: nothing happens
  CallAssertFailedNotifyFunc();
  SetFlushLogFunc([] { ++g_flushCalls; });
  SetAssertFailedNotifyFunc([] { ++g_notifyCalls; });
  CallFlushLogFunc();
  CallAssertFailedNotifyFunc();
  CallAssertFailedNotifyFunc();
  SetFlushLogFunc(nullptr);
  SetAssertFailedNotifyFunc(nullptr);
  CallFlushLogFunc();
  EXPECT_EQ(g_flushCalls, 1);
  EXPECT_EQ(g_notifyCalls, 2);
}

// ---------------------------------------------------------------------------
// Fresh-process behaviour. The threadsafe death-test style re-runs this
// binary for the one test, so the library's state starts as at load.
// ---------------------------------------------------------------------------
bool SignalIgnored(int sig) {
  struct sigaction sa = {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_IGN;
}

class SpewFreshProcessDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SpewFreshProcessDeathTest, TestFailedFlagRaisedByErrorsAndAssertionsOnly) {
  EXPECT_EXIT(
      {
        plinth_test::SpewCapture capture;  // answers proceed
        bool bAtLoad = Test_HasFailed();
        Msg("m");
        Warning("w");
        Log("l");
        _DMsg("console", 0, "d");
        bool bAfterPlain = Test_HasFailed();
        Error("e");
        bool bAfterError = Test_HasFailed();
        _exit(!bAtLoad && !bAfterPlain && bAfterError ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        plinth_test::SpewCapture capture;
        capture.SetVerdict(SPEW_BREAK);
        _SpewInfo(SPEWKIND_ASSERT, "f.cpp", 1);
        _SpewMessage("a");
        _exit(Test_HasFailed() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SpewFreshProcessDeathTest, SignalsIgnoredByFirstDefaultOutputOrInstall) {
  EXPECT_EXIT(
      {
        bool bBefore = SignalIgnored(SIGTRAP) || SignalIgnored(SIGALRM);
        Msg("%s", "");
        _exit(!bBefore && SignalIgnored(SIGTRAP) && SignalIgnored(SIGALRM) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        bool bBefore = SignalIgnored(SIGTRAP) || SignalIgnored(SIGALRM);
        plinth_test::SpewCapture capture;
        _exit(!bBefore && SignalIgnored(SIGTRAP) && SignalIgnored(SIGALRM) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The spew lock is torn down at exit; an exit handler registered before the
// first message runs after that teardown and must still be able to print.
TEST_F(SpewFreshProcessDeathTest, MessagesFromLateExitHandlersArePrinted) {
  const std::string path = TempPath("late_exit_handler");
  EXPECT_EXIT(
      {
        RedirectStdoutTo(path);
        atexit([] { Msg("late %d\n", 2); });
        Msg("first\n");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(path), "first\nlate 2\n");
  unlink(path.c_str());
}

// An output function that throws unwinds through the worker; the spew lock
// must be given back on the way, or every other thread would wait for it
// forever. The check runs in a child so that a leaked lock cannot hang this
// binary: the child gives the other thread a generous while to get through.
SpewResult ThrowingOutput(SpewKind, const char*) { throw 17; }

TEST_F(SpewFreshProcessDeathTest, ThrowingOutputFunctionReleasesTheLock) {
  EXPECT_EXIT(
      {
        SpewOutputFunc(ThrowingOutput);
        bool bCaught = false;
        try {
          Msg("thrown through");
        } catch (int) {
          bCaught = true;
        }
        plinth_test::SpewCapture capture;
        std::atomic<bool> bDelivered{false};
        std::thread other([&] {
          Msg("from another thread");
          bDelivered = true;
        });
        for (int i = 0; i < 2000 && !bDelivered; ++i) usleep(10000);
        if (!bDelivered) _exit(2);  // the other thread is stuck on the lock
        other.join();
        _exit(bCaught && capture.Pieces().size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// SPEW_ABORT ends the process even when the output function throws from the
// "Exiting on SPEW_ABORT" line.
SpewResult AbortThenThrowOutput(SpewKind, const char* pszText) {
  if (strstr(pszText, "SPEW_ABORT")) throw 3;
  return SPEW_ABORT;
}

TEST_F(SpewFreshProcessDeathTest, AbortEndsTheProcessWhenTheAbortLineThrows) {
  EXPECT_EXIT(
      {
        SpewActivate("console", 1);
        SpewOutputFunc(AbortThenThrowOutput);
        try {
          Msg("abort me");
        } catch (...) {
        }
        _exit(42);  // not reached
      },
      ::testing::ExitedWithCode(1), "");
}

// A field width near INT_MAX makes the formatter report about 2^31
// characters for an assertion text; prefix plus text must not overflow when
// the line is cut. The formatter counts 2 GB of padding for it, some
// seconds of work (too slow under Valgrind, which skips this case).
TEST_F(SpewCapture, AssertionWithHugeWidthIsCutSafely) {
  _SpewInfo(SPEWKIND_ASSERT, "f.cpp", 1);
  _SpewMessage("%2147483640d", 1);
  _SpewInfo(SPEWKIND_MESSAGE, nullptr, 0);
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_EQ(Captured()[0].text.size(), 5019u);
  EXPECT_EQ(Captured()[0].text.compare(0, 10, "f.cpp (1) "), 0);
  EXPECT_EQ(Captured()[0].text.back(), '\n');
}

// Ending the process: exit status 1, the message that ended it reaches a
// redirected standard output, the abort line only with "console" at level 1,
// and no exit handler runs.
struct AbortRow {
  const char* name;
  int consoleLevel;
  bool customOutput;  // a Msg answered SPEW_ABORT instead of an Error
  const char* expected;
};

SpewResult AbortingOutput(SpewKind, const char* pszText) {
  fputs(pszText, stdout);
  return SPEW_ABORT;
}

class SpewAbortDeathTest : public ::testing::TestWithParam<AbortRow> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(SpewAbortDeathTest, EndsWithStatusOneAndKeepsText) {
  const AbortRow& row = GetParam();
  const std::string path = TempPath(row.name);
  EXPECT_EXIT(
      {
        RedirectStdoutTo(path);
        atexit([] { fputs("exit handler ran\n", stdout); });
        SpewActivate("console", row.consoleLevel);
        if (row.customOutput) {
          SpewOutputFunc(AbortingOutput);
          Msg("custom %d\n", 3);
        } else {
          Error("fatal %d\n", 2);
        }
        _exit(42);  // not reached
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(path), row.expected);
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SpewAbortDeathTest,
    ::testing::Values(AbortRow{"ErrorConsoleOff", 0, false, "fatal 2\n"},
                      AbortRow{"ErrorConsoleOn", 1, false, "fatal 2\nExiting on SPEW_ABORT\n"},
                      AbortRow{"ErrorConsoleHigh", 3, false, "fatal 2\nExiting on SPEW_ABORT\n"},
                      AbortRow{"CustomAbortConsoleOn", 1, true, "custom 3\nExiting on SPEW_ABORT\n"}),
    [](const ::testing::TestParamInfo<AbortRow>& rowInfo) { return std::string(rowInfo.param.name); });

}  // namespace
