// Assertions: the printed line, the hooks and their order, the re-entrancy
// guard, the busy minidump lock, the dump-stack lines, fatal assertions, the
// breakpoint decision (with a real tracer), and the text builders.
#include <plinth/dbg.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plinth/minidump.h"
#include "plinth/platform.h"
#include "support/spew_capture.h"
#include "support/stream_capture.h"

namespace {

// Record of hook calls in order. The hooks are plain function pointers with no context argument,
// so they reach it as a global. It has no lock: the test that asserts on a second thread expects
// that thread to run no hooks.
std::vector<std::string> g_events;
void OnFlush() { g_events.push_back(std::string("flush in_assert=") + (IsInAssert() ? "1" : "0")); }
void OnNotify() { g_events.push_back(std::string("notify in_assert=") + (IsInAssert() ? "1" : "0")); }

// Installs both hooks around each test. The capture is a member, so it is built before SetUp and
// destroyed after TearDown, and the hooks are already gone by the time it goes away.
class Assert : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    SetFlushLogFunc(OnFlush);
    SetAssertFailedNotifyFunc(OnNotify);
  }
  // The hooks outlive the fixture object, so without this reset a later test in the same process
  // would still call them.
  void TearDown() override {
    SetFlushLogFunc(nullptr);
    SetAssertFailedNotifyFunc(nullptr);
  }
  std::vector<std::string> Texts() { return m_capture.Pieces(); }
  std::vector<plinth_test::SpewCapture::Entry> Captured() { return m_capture.Entries(); }

  plinth_test::SpewCapture m_capture;
};

typedef std::vector<std::string> Strings;

TEST_F(Assert, PrintsOneAssertionLineAndNotifiesOnce) {
  // The line argument carries flags in the same integer as the line number. The expected text
  // shows 10, so the flag bits must be masked off before printing.
  AssertMsgImplementation("Assertion Failed: pGroupName", "afile", 10 | ASSERT_LINE_DUMP_FLAG);
  const std::vector<plinth_test::SpewCapture::Entry> captured = Captured();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].kind, SPEWKIND_ASSERT);
  EXPECT_EQ(captured[0].text, "afile (10) : Assertion Failed: pGroupName\n");
  // A minidump request may follow (its write flushes the log), unless an
  // earlier one in this process was less than ten seconds ago.
  ASSERT_GE(g_events.size(), 1u);
  // For a non-fatal assertion the notify hook comes first, and it runs while the guard is still
  // set. The flag is down again once the call returns.
  EXPECT_EQ(g_events[0], "notify in_assert=1");
  EXPECT_LE(g_events.size(), 2u);
  if (g_events.size() == 2) {
    EXPECT_EQ(g_events[1], "flush in_assert=1");
  }
  EXPECT_FALSE(IsInAssert());
  EXPECT_TRUE(Test_HasFailed());
}

TEST_F(Assert, FatalAssertionWhoseOutputProceedsFlushesThenNotifiesAndCarriesOn) {
  // The capture lets the message proceed, so even with the fatal flag the call returns here
  // instead of ending the process.
  AssertMsgImplementation("Fatal Assertion Failed: go on", "afile", 11 | ASSERT_LINE_FATAL_FLAG);
  EXPECT_EQ(Texts(), Strings({"afile (11) : Fatal Assertion Failed: go on\n"}));
  ASSERT_GE(g_events.size(), 2u);
  // The fatal order is the reverse of the plain one: flush first, then notify. Just the first two
  // events are compared, because a minidump write may add another flush.
  EXPECT_EQ(Strings(g_events.begin(), g_events.begin() + 2),
            Strings({"flush in_assert=1", "notify in_assert=1"}));
}

void NestedAssert() { AssertMsgImplementation("Assertion Failed: nested", "nfile", 2); }
// Hooked into the capture: asserts once from inside the first message.
void NestedAssertFromOutput(SpewKind, const char*) {
  // The hook removes itself before asserting. If the guard failed and the nested line were
  // printed, the hook would otherwise be entered again from that output, without end.
  plinth_test::SpewCapture::Hook() = nullptr;
  NestedAssert();
}
void NotifyNested() {
  g_events.push_back("notify");
  NestedAssert();
}

TEST_F(Assert, AnAssertionInsideAnotherOnTheSameThreadIsDropped) {
  plinth_test::SpewCapture::Hook() = NestedAssertFromOutput;
  AssertMsgImplementation("Assertion Failed: outer", "ofile", 1);
  EXPECT_EQ(Texts(), Strings({"ofile (1) : Assertion Failed: outer\n"}));

  // The second half nests from the notify hook instead of from the output function, so the guard
  // is shown to cover both places where foreign code runs.
  m_capture.Clear();
  g_events.clear();
  SetFlushLogFunc(nullptr);  // a minidump write may flush; not looked at here
  SetAssertFailedNotifyFunc(NotifyNested);
  AssertMsgImplementation("Assertion Failed: outer", "ofile", 3);
  EXPECT_EQ(Texts(), Strings({"ofile (3) : Assertion Failed: outer\n"}));
  // A single entry proves the nested assertion did not reach the hook; had it done so,
  // NotifyNested would have added a second one.
  EXPECT_EQ(g_events, Strings({"notify"}));

  // The guard is restored: the next assertion is reported again.
  m_capture.Clear();
  // NotifyNested is still installed, so the hook of this assertion may assert once more. That
  // inner one is dropped, which leaves exactly one line.
  NestedAssert();
  EXPECT_EQ(Texts(), Strings({"nfile (2) : Assertion Failed: nested\n"}));
}

// While this thread handles an assertion (and holds the minidump lock),
// another thread's assertion is still printed, without its hooks.
void NotifyFromAnotherThread() {
  g_events.push_back("notify outer");
  // The join keeps the outer assertion inside its notify hook, still holding the lock, until the
  // other thread is done. The lock is therefore certain to be busy, and an endless wait for it on
  // the other thread would hang the test.
  std::thread([] { AssertMsgImplementation("Assertion Failed: other thread", "tfile", 4); }).join();
}

TEST_F(Assert, NestingIsPerThreadAndABusyLockSkipsTheHooks) {
  SetFlushLogFunc(nullptr);
  SetAssertFailedNotifyFunc(NotifyFromAnotherThread);
  AssertMsgImplementation("Assertion Failed: outer", "ofile", 5);
  // The outer line comes first because a message is printed before its notify hook starts the
  // other thread.
  EXPECT_EQ(Texts(), Strings({"ofile (5) : Assertion Failed: outer\n",
                              "tfile (4) : Assertion Failed: other thread\n"}));
  EXPECT_EQ(g_events, Strings({"notify outer"}));
}

TEST_F(Assert, DumpStackAddsUpToThreeStackLinesInTheAssertionForm) {
  // The setter returns the previous setting, hence false here and true when it is switched off. It
  // is switched off before the checks that can leave the test early, so a failure does not leak
  // the setting.
  EXPECT_FALSE(SetAssertDumpStack(true));
  AssertMsgImplementation("Assertion Failed: with stack", "sfile", 6);
  EXPECT_TRUE(SetAssertDumpStack(false));
  const std::vector<plinth_test::SpewCapture::Entry> captured = Captured();
  // Two to four entries: the message itself plus one to three stack lines.
  ASSERT_GE(captured.size(), 2u);
  ASSERT_LE(captured.size(), 4u);
  EXPECT_EQ(captured[0].text, "sfile (6) : Assertion Failed: with stack\n");
  for (size_t i = 1; i < captured.size(); ++i) {
    // Entry 1 must begin with "sfile (6) : Assertion Failed: stack 0: ". The search at position 0
    // is a starts-with test; what follows the prefix depends on the build and is left unchecked.
    std::string prefix = "sfile (6) : Assertion Failed: stack " + std::to_string(i - 1) + ": ";
    EXPECT_EQ(captured[i].text.rfind(prefix, 0), 0u) << captured[i].text;
    EXPECT_EQ(captured[i].kind, SPEWKIND_ASSERT);
  }
  m_capture.Clear();
  AssertMsgImplementation("Assertion Failed: without", "sfile", 7);
  EXPECT_EQ(Captured().size(), 1u);
}

TEST_F(Assert, SmallOperations) {
  EXPECT_EQ(CrackSmokingCompiler(-2.5f), 2.5f);
  EXPECT_EQ(CrackSmokingCompiler(3.0f), 3.0f);
  // Negative zero compares equal to zero, so an equality check would pass even if the sign were
  // kept. The sign bit has to be tested.
  EXPECT_FALSE(signbit(CrackSmokingCompiler(-0.0f)));
  EXPECT_EQ(ShouldUseNewAssertDialog(), Plat_IsInDebugSession());
}

// ---------------------------------------------------------------------------
// Text builders
// ---------------------------------------------------------------------------
TEST(DbgFmtSafe, PrefixesAndCutLengths) {
  // Longer than the builders can hold. The long rows all end at 254 characters: the plain prefix
  // has 18, leaving 236 for the text, and the fatal prefix has 24, leaving 230.
  const std::string kLong(300, 'z');
  // The tag is null throughout: its type selects the fatal overload.
  DbgFmtFatalMsgTag_t* pTag = nullptr;
  struct Row {
    const char* pszName;
    // Holds a copy, because the builder in each row is a temporary that is gone once the table is
    // initialised; a bare pointer would dangle.
    std::string text;
    std::string expected;
  } const kRows[] = {
      {"text", CDbgFmtSafeImplT<true>("pGroupName").Get(), "Assertion Failed: pGroupName"},
      {"fatal text", CDbgFmtSafeImplT<true>(pTag, "x == y").Get(), "Fatal Assertion Failed: x == y"},
      {"format", CDbgFmtSafeImplT<false>("count %d of %s", 3, "five").Get(),
       "Assertion Failed: count 3 of five"},
      {"fatal format", CDbgFmtSafeImplT<false>(pTag, "%05d", 42).Get(), "Fatal Assertion Failed: 00042"},
      {"long text", CDbgFmtSafeImplT<true>(kLong.c_str()).Get(),
       ("Assertion Failed: " + kLong).substr(0, 254)},
      {"long fatal text", CDbgFmtSafeImplT<true>(pTag, kLong.c_str()).Get(),
       ("Fatal Assertion Failed: " + kLong).substr(0, 254)},
      {"long format", CDbgFmtSafeImplT<false>("%s", kLong.c_str()).Get(),
       "Assertion Failed: " + kLong.substr(0, 236)},
      {"long fatal format", CDbgFmtSafeImplT<false>(pTag, "%s", kLong.c_str()).Get(),
       "Fatal Assertion Failed: " + kLong.substr(0, 230)},
  };
  for (const Row& row : kRows) EXPECT_EQ(row.text, row.expected) << row.pszName;

  CDbgFmtSafeImplT<false> fmt("%s", kLong.c_str());
  // Both sides are character pointers, so this check and the next compare addresses, not text. The
  // next one requires the buffer to sit at offset zero of the object.
  EXPECT_EQ(static_cast<const char*>(fmt), fmt.Get());
  EXPECT_EQ(reinterpret_cast<const char*>(&fmt), fmt.Get()) << "the object is its buffer";
}

// ---------------------------------------------------------------------------
// Paths that end the process
// ---------------------------------------------------------------------------
void FatalWithDefaultOutput(unsigned line) {
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test reads standard error
  // Null selects the default output in place of a capture. With it, a fatal assertion goes on to
  // print the exit line and end the process.
  SpewOutputFunc(nullptr);
  AssertMsgImplementation("Assertion Failed: boom", "dfile", line);
}

// A crash handler module installed beside the library may add its own lines
// on standard error (the dump comment comes first), hence no anchor at the
// start of the output.
TEST(AssertDeathTest, FatalAssertionPrintsTheExitLineAndEndsWithStatusOne) {
  // The statement runs in a child process, so the redirected output and the changed output
  // function do not reach other tests. Both flags are set and the line still prints as 12.
  EXPECT_EXIT(FatalWithDefaultOutput(12 | ASSERT_LINE_FATAL_FLAG | ASSERT_LINE_DUMP_FLAG),
              testing::ExitedWithCode(1),
              "(^|\n)dfile \\(12\\) : Assertion Failed: boom\n"
              "dfile \\(12\\) : Fatal assert failed: dfile, line 12\\.  Application exiting\\.\n\n");
}

TEST(AssertDeathTest, ExitOnFatalAssertUsesTheCurrentSpewKind) {
  // The message kind set just before the call decides the form of the exit line: here it has no
  // "efile (9) : " in front, unlike the assertion kind in the test above.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        _SpewInfo(SPEWKIND_MESSAGE, "x", 1);
        _ExitOnFatalAssert("efile", 9, nullptr);
      },
      testing::ExitedWithCode(1), "(^|\n)Fatal assert failed: efile, line 9\\.  Application exiting\\.\n");
}

// A fatal assertion that cannot have the minidump lock waits for it (about
// ten seconds) and then ends the process abnormally, where it stands.
TEST(AssertDeathTest, FatalAssertionThatCannotTakeTheLockAborts) {
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::atomic<bool> bHeld{false};
        std::thread([&] {
          // The lock is taken on a separate thread that never releases it. The flag is raised only
          // afterwards, so the main thread cannot assert before the lock is held.
          BGetMiniDumpLock();
          bHeld = true;
          for (;;) pause();
        }).detach();
        while (!bHeld) usleep(1000);
        FatalWithDefaultOutput(13 | ASSERT_LINE_FATAL_FLAG);
      },
      testing::KilledBySignal(SIGABRT), "dfile \\(13\\) : Assertion Failed: boom\n");
}

// ---------------------------------------------------------------------------
// The breakpoint decision
// ---------------------------------------------------------------------------
class AssertDialog : public ::testing::Test {
 protected:
  // Remembers the real command line, since the override applies to the whole process. TearDown
  // puts it back while m_args and m_argv still exist, so the library is not left with pointers
  // into a destroyed fixture.
  void SetUp() override { m_ppszSaved = Plat_GetProcessArgv(&m_nSaved); }
  void TearDown() override { Plat_InternalOverrideArgv(m_nSaved, m_ppszSaved); }
  void UseArgs(const std::vector<std::string>& args) {
    // The strings must be stored before their addresses are taken. Changing m_args afterwards
    // would leave the pointers in m_argv stale until the next override.
    m_args = args;
    m_argv.clear();
    for (std::string& s : m_args) m_argv.push_back(&s[0]);
    // Ends the array as main's argv does. The count passed on leaves it out: "prog" and
    // "-noassert" give 2, with three pointers in the array.
    m_argv.push_back(nullptr);
    Plat_InternalOverrideArgv(static_cast<int>(m_args.size()), m_argv.data());
  }
  // Runs DoNewAssertDialog with standard error captured.
  bool Dialog(std::string* pErr, bool bOtherThread = false) {
    // Finish runs after the other thread has been joined, so its output is complete and its write
    // to the answer is visible here.
    plinth_test::StreamCapture err(STDERR_FILENO);
    bool bAnswer = false;
    if (bOtherThread)
      std::thread([&] { bAnswer = DoNewAssertDialog("gfile", 21, "Assertion Failed: msg"); }).join();
    else
      bAnswer = DoNewAssertDialog("gfile", 21, "Assertion Failed: msg");
    *pErr = err.Finish();
    return bAnswer;
  }

  int m_nSaved = 0;
  char** m_ppszSaved = nullptr;
  std::vector<std::string> m_args;
  std::vector<char*> m_argv;
};

TEST_F(AssertDialog, AnswersFromTheCommandLineTheThreadAndTheDebugger) {
  if (Plat_IsInDebugSession()) GTEST_SKIP() << "expects no debugger";
  // An empty pszErr means that nothing may be printed. The -noassert row puts that switch last to
  // show that it wins regardless of coming after -debugbreak, and the last row shows -debugbreak
  // having no effect off the main thread.
  struct Row {
    const char* pszName;
    std::vector<std::string> args;
    bool bOtherThread;
    bool bAnswer;
    const char* pszErr;
  } const kRows[] = {
      {"main thread", {"prog"}, false, false, "gfile 21 Assertion Failed: msg"},
      {"-noassert", {"prog", "-noassert"}, false, false, ""},
      {"-nocrashdialog", {"prog", "-nocrashdialog"}, false, false, ""},
      {"-debugbreak", {"prog", "-debugbreak"}, false, true, ""},
      {"-noassert wins over -debugbreak", {"prog", "-debugbreak", "-noassert"}, false, false, ""},
      {"other thread", {"prog", "-debugbreak"}, true, false, ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.pszName);
    UseArgs(row.args);
    std::string err;
    EXPECT_EQ(Dialog(&err, row.bOtherThread), row.bAnswer);
    EXPECT_EQ(err, row.pszErr);
  }
}

// A child traced by this process asserts with an output function that
// answers SPEW_BREAK to assertions (other kinds would trap in spew itself)
// and SPEW_PROCEED to the rest; the tracer counts the SIGTRAP stops it sees. The child
// reports through its exit status whether its site asked for a minidump.
enum { kTracedOk = 0, kTracedDumpRequested = 3, kTracedNoDebugger = 4, kTracedNoPtrace = 77 };

TEST(AssertTraced, ADebuggerGetsTheTrapAndNoMinidumpIsRequested) {
  struct Row {
    const char* pszName;
    // The variable is set to an empty value, so its mere presence must suppress the trap.
    const char* pszEnv;
    const char* pszArg;
    unsigned line;
    bool bTrap;
    // The fatal row expects 1 because, once resumed after the trap, the assertion ends the child
    // itself and the reporting code below it is not reached.
    int nExit;
  } const kRows[] = {
      {"plain", nullptr, nullptr, 31, true, kTracedOk},
      {"DONT_BREAK_ON_ASSERT", "DONT_BREAK_ON_ASSERT=", nullptr, 32, false, kTracedOk},
      {"-noassert", nullptr, "-noassert", 33, false, kTracedOk},
      {"-nocrashdialog", nullptr, "-nocrashdialog", 34, false, kTracedOk},
      {"fatal", nullptr, nullptr, 35 | ASSERT_LINE_FATAL_FLAG, true, 1},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.pszName);
    // Empties the stdio buffers before the fork, so the child does not inherit pending output and
    // write it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fdNull = open("/dev/null", O_WRONLY);
      dup2(fdNull, STDOUT_FILENO);
      dup2(fdNull, STDERR_FILENO);
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kTracedNoPtrace);
      raise(SIGSTOP);  // let the tracer take hold
      // Confirms that the library sees the tracer. Otherwise a row that expects no trap could pass
      // for the wrong reason.
      if (!Plat_IsInDebugSession()) _exit(kTracedNoDebugger);
      // putenv keeps the pointer instead of copying the text, which is fine for a string literal
      // because it lives as long as the process.
      if (row.pszEnv) putenv(const_cast<char*>(row.pszEnv));
      static char szProg[] = "prog";
      static char szArg[64];
      static char* rgArgv[] = {szProg, szArg, nullptr};
      if (row.pszArg) {
        snprintf(szArg, sizeof(szArg), "%s", row.pszArg);
        Plat_InternalOverrideArgv(2, rgArgv);
      }
      plinth_test::SpewCapture capture;
      capture.SetVerdict(SPEWKIND_ASSERT, SPEW_BREAK);
      AssertMsgImplementation("Assertion Failed: traced", "traced_file", row.line);
      // Drops the assertion's own line, which also contains "traced_file". After this, a match can
      // come only from what SpewWrittenMiniDumps prints.
      capture.Clear();
      SpewWrittenMiniDumps();
      // _exit skips the exit handlers and static destructors copied from the test process.
      _exit(capture.Text().find("traced_file") == std::string::npos ? kTracedOk : kTracedDumpRequested);
    }
    int nTraps = 0, status = 0;
    for (;;) {
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (!WIFSTOPPED(status)) break;
      // The initial SIGSTOP also arrives here as a stop but is not counted. The plain row sees
      // SIGSTOP, then SIGTRAP, then the exit, giving one trap.
      if (WSTOPSIG(status) == SIGTRAP) ++nTraps;
      // Passing the SIGTRAP on would kill the child by default; suppressing it lets the child run
      // to its exit status.
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);  // the signal is not delivered
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kTracedNoPtrace) GTEST_SKIP() << "ptrace is not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), row.nExit);
    EXPECT_EQ(nTraps, row.bTrap ? 1 : 0);
  }
}

}  // namespace
