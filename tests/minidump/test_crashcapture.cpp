// Process-wide crash capture: the helper capture_prog crashes in known
// functions in a child process; each test checks how the child ended, the
// report on its standard error, the dump it left (read back with the
// project's minidump reader) and what its outputs wrote before it died.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/list_dir.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/minidump_reader.h"

extern char** environ;

namespace {

using plinth_test::ReadFile;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

using plinth_test::ListDir;

std::vector<std::string> Dumps(const std::string& dir) { return plinth_test::ListFiles(dir, ".dmp"); }

using plinth_test::ChildRun;

// Sanitizer runtimes would catch the crash signals themselves; the child
// must end as it does without them.
std::string SanitizerOptions(const char* pszVariable) {
  const char* pszOld = getenv(pszVariable);
  std::string v = pszOld && *pszOld ? std::string(pszOld) + ":" : std::string();
  return v + "handle_segv=0:handle_abort=0:handle_sigfpe=0:handle_sigbus=0:handle_sigill=0";
}

class CrashCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_scratch = plinth_test::MakeTempDir("plinth-capture");
    ASSERT_FALSE(m_scratch.empty());
    m_dumpDir = m_scratch + "/dumps";
    ASSERT_EQ(mkdir(m_dumpDir.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (!plinth_test::RemoveTree(m_scratch)) ADD_FAILURE() << "could not remove " << m_scratch;
  }

  // Runs the helper (or another program) with these environment changes
  // (an empty value unsets a variable); the dump directory and the
  // arming switch are set unless given.
  ChildRun RunProg(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                   const std::string& program = CAPTURE_PROG) {
    if (!env.count("CRASHHANDLER_DUMP_DIR")) env["CRASHHANDLER_DUMP_DIR"] = m_dumpDir;
    if (!env.count("PLINTH_CRASH_DUMPS")) env["PLINTH_CRASH_DUMPS"] = "1";
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) env[v] = SanitizerOptions(v);
    args.insert(args.begin(), program);
    plinth_test::ChildOptions options;
    options.env = std::move(env);
    options.preExec = [] {
      // No core files from the intentional crashes.
      struct rlimit rl = {0, 0};
      setrlimit(RLIMIT_CORE, &rl);
    };
    return plinth_test::RunChild(args, options);
  }

  std::string m_scratch, m_dumpDir;
};

::testing::AssertionResult DiedBy(const ChildRun& r, int nSignal) {
  if (WIFSIGNALED(r.m_status) && WTERMSIG(r.m_status) == nSignal) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "status " << r.m_status << " (wanted death by signal " << nSignal << ")\nstderr:\n"
         << r.m_err;
}

// The crash in main: a report that names the function, one complete dump
// whose exception says SIGSEGV at the faulting address, death by SIGSEGV.
TEST_F(CrashCapture, CrashInMainWritesDumpReportAndDiesBySignal) {
  struct Case {
    const char* m_pszMode;
    int m_nSignal;
    const char* m_pszFunction;
  } cases[] = {
      {"segv", SIGSEGV, "CaptureProgCrashHere"},
      {"abort", SIGABRT, "CaptureProgAbortHere"},
      {"arm-call", SIGSEGV, "CaptureProgCrashHere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_pszMode);
    for (const std::string& d : Dumps(m_dumpDir)) unlink(d.c_str());
    ChildRun r =
        RunProg({c.m_pszMode}, {{"PLINTH_CRASH_DUMPS", std::string(c.m_pszMode) == "arm-call" ? "" : "1"}});
    EXPECT_TRUE(DiedBy(r, c.m_nSignal));
    EXPECT_NE(
        r.m_err.find(std::string("plinth: fatal signal ") + (c.m_nSignal == SIGSEGV ? "SIGSEGV" : "SIGABRT")),
        std::string::npos)
        << r.m_err;
    EXPECT_NE(r.m_err.find("(main thread)"), std::string::npos) << r.m_err;
    EXPECT_NE(r.m_err.find(c.m_pszFunction), std::string::npos) << r.m_err;
    if (c.m_nSignal == SIGSEGV) {
      EXPECT_NE(r.m_err.find("at address 0x10"), std::string::npos) << r.m_err;
    }

    std::vector<std::string> dumps = Dumps(m_dumpDir);
    ASSERT_EQ(dumps.size(), 1u) << r.m_err;
    EXPECT_NE(r.m_err.find("plinth: minidump " + dumps[0]), std::string::npos) << r.m_err;
    mdreader::Minidump dump;
    ASSERT_TRUE(dump.Load(dumps[0])) << dump.Error();
    ASSERT_TRUE(dump.m_exception.m_bPresent);
    EXPECT_EQ(dump.m_exception.m_code, static_cast<uint32_t>(c.m_nSignal));
    if (c.m_nSignal == SIGSEGV) {
      EXPECT_EQ(dump.m_exception.m_address, 0x10u);
    }
    // The crashing thread's registers are those of the interrupted code,
    // inside the named function of the executable.
    const mdreader::Module* pModule = dump.ModuleAt(dump.m_exception.m_context.m_rip);
    ASSERT_NE(pModule, nullptr);
    if (c.m_nSignal == SIGSEGV) {
      EXPECT_NE(pModule->m_name.find("capture_prog"), std::string::npos);
    }
  }
}

// Five lines and a warning through the buffered file output, text on
// buffered standard output and a pending piece: all of it is written out
// before the process dies.
TEST_F(CrashCapture, BufferedOutputIsWrittenBeforeTheDump) {
  const std::string log = m_scratch + "/host.log";
  ChildRun r = RunProg({"log", log});
  EXPECT_TRUE(DiedBy(r, SIGSEGV));
  std::string text = ReadFile(log);
  for (int i = 1; i <= 5; ++i)
    EXPECT_NE(text.find("log line " + std::to_string(i) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("log warning\n"), std::string::npos) << text;
  EXPECT_NE(text.find("piece without newline"), std::string::npos) << text;
  EXPECT_EQ(r.m_out, "stdout text before the crash\n");
  EXPECT_EQ(Dumps(m_dumpDir).size(), 1u);
}

// Two threads crash at the same moment: one report, one complete dump.
TEST_F(CrashCapture, TwoThreadsCrashingGiveOneCompleteDump) {
  ChildRun r = RunProg({"two-threads"});
  EXPECT_TRUE(DiedBy(r, SIGSEGV));
  size_t nReports = 0;
  for (size_t at = 0; (at = r.m_err.find("plinth: fatal signal", at)) != std::string::npos; ++at) ++nReports;
  EXPECT_EQ(nReports, 1u) << r.m_err;
  std::vector<std::string> dumps = Dumps(m_dumpDir);
  ASSERT_EQ(dumps.size(), 1u) << r.m_err;
  mdreader::Minidump dump;
  ASSERT_TRUE(dump.Load(dumps[0])) << dump.Error();
  EXPECT_TRUE(dump.m_exception.m_bPresent);
  EXPECT_NE(dump.ThreadById(dump.m_exception.m_tid), nullptr);
}

// A stack overflow on a library thread is caught on its alternate stack;
// the report names the thread.
TEST_F(CrashCapture, StackOverflowOnLibraryThreadIsCaught) {
  ChildRun r = RunProg({"overflow"});
  EXPECT_TRUE(DiedBy(r, SIGSEGV));
  EXPECT_NE(r.m_err.find("\"recursing\""), std::string::npos) << r.m_err;
  EXPECT_NE(r.m_err.find("CaptureProgRecurse"), std::string::npos) << r.m_err;
  EXPECT_EQ(Dumps(m_dumpDir).size(), 1u) << r.m_err;
}

// Not armed: a crash under a catch-and-write wrapper is still dumped by the
// module, and the report is printed first.
TEST_F(CrashCapture, WrapperCrashWithoutArmingStillReports) {
  ChildRun r = RunProg({"wrapped"}, {{"PLINTH_CRASH_DUMPS", ""}});
  EXPECT_TRUE(DiedBy(r, SIGSEGV));
  size_t nReport = r.m_err.find("plinth: fatal signal SIGSEGV");
  size_t nDump = r.m_err.find("crashhandler: wrote minidump");
  ASSERT_NE(nReport, std::string::npos) << r.m_err;
  ASSERT_NE(nDump, std::string::npos) << r.m_err;
  EXPECT_LT(nReport, nDump);
  EXPECT_NE(r.m_err.find("CaptureProgCrashHere"), std::string::npos) << r.m_err;
  EXPECT_EQ(Dumps(m_dumpDir).size(), 1u);
}

// Not armed and no wrapper: the process dies as it always did, silently.
TEST_F(CrashCapture, UnarmedCrashIsLeftAlone) {
  ChildRun r = RunProg({"segv"}, {{"PLINTH_CRASH_DUMPS", "0"}});
  EXPECT_TRUE(DiedBy(r, SIGSEGV));
  EXPECT_EQ(r.m_err, "");
  EXPECT_TRUE(Dumps(m_dumpDir).empty());
}

// Without crashhandler.so beside the library: the report, no dump, death by
// the signal.
TEST_F(CrashCapture, ReportWithoutModule) {
  const std::string dir = m_scratch + "/nomodule";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string cmd = std::string("cp '") + CAPTURE_PROG + "' '" + dir + "/' && cp '" + PLINTH_LIBRARY_FILE +
                    "' '" + dir + "/" + PLINTH_LIBRARY_SONAME + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  ChildRun r = RunProg({"segv"}, {}, dir + "/capture_prog");
  EXPECT_TRUE(DiedBy(r, SIGSEGV));
  EXPECT_NE(r.m_err.find("CaptureProgCrashHere"), std::string::npos) << r.m_err;
  EXPECT_NE(r.m_err.find("plinth: no minidump written: crashhandler.so is not loaded"), std::string::npos)
      << r.m_err;
  EXPECT_TRUE(Dumps(m_dumpDir).empty());
}

// Retention: of the dumps with the module's name pattern and the user as
// owner, the newest N remain (the new one among them); other files stay.
TEST_F(CrashCapture, RetentionKeepsTheNewestDumpsAndNothingElse) {
  const char* kOld[] = {"host_100_20200101-000001.dmp", "host_101_20200101-000002-1.dmp",
                        "other.app_102_20200101-000003-x7Qa.dmp", "host_103_20200101-000004.dmp",
                        "host_104_20200101-000005.dmp"};
  const char* kForeign[] = {"notes.txt", "keep.dmp", "host_1_2020-000005.dmp", "host_x_20200101-000001.dmp"};
  struct timeval times[2] = {};
  int nAge = 0;
  for (const char* n : kOld) {
    WriteFile(m_dumpDir + "/" + n, "MDMP");
    times[0].tv_sec = times[1].tv_sec = 1000000 + 1000 * nAge++;  // oldest first
    utimes((m_dumpDir + "/" + n).c_str(), times);
  }
  for (const char* n : kForeign) {
    WriteFile(m_dumpDir + "/" + n, "x");
    times[0].tv_sec = times[1].tv_sec = 10;  // older than every dump
    utimes((m_dumpDir + "/" + n).c_str(), times);
  }
  ChildRun r = RunProg({"segv"}, {{"PLINTH_DUMP_MAX_FILES", "3"}});
  EXPECT_TRUE(DiedBy(r, SIGSEGV));
  std::vector<std::string> left = ListDir(m_dumpDir);
  for (const char* n : kForeign) EXPECT_NE(std::find(left.begin(), left.end(), n), left.end()) << n;
  // The two newest old ones and the new dump.
  for (const char* n : {kOld[3], kOld[4]}) EXPECT_NE(std::find(left.begin(), left.end(), n), left.end()) << n;
  for (const char* n : {kOld[0], kOld[1], kOld[2]})
    EXPECT_EQ(std::find(left.begin(), left.end(), n), left.end()) << n;
  EXPECT_EQ(left.size(), 3u + sizeof(kForeign) / sizeof(kForeign[0]));
}

// The dump carries the kernel's thread names, the host's annotations and
// the last 16 KiB of spew output, starting at a whole line.
TEST_F(CrashCapture, DumpCarriesThreadNamesAnnotationsAndLogTail) {
  ChildRun r = RunProg({"annotate"});
  EXPECT_TRUE(DiedBy(r, SIGSEGV));
  std::vector<std::string> dumps = Dumps(m_dumpDir);
  ASSERT_EQ(dumps.size(), 1u) << r.m_err;
  mdreader::Minidump dump;
  ASSERT_TRUE(dump.Load(dumps[0])) << dump.Error();

  ASSERT_FALSE(dump.m_threads.empty());
  std::vector<std::string> names;
  for (const mdreader::Thread& t : dump.m_threads) {
    ASSERT_TRUE(dump.m_threadNames.count(t.m_tid)) << t.m_tid;
    names.push_back(dump.m_threadNames[t.m_tid]);
  }
  EXPECT_EQ(dump.m_threadNames[dump.m_exception.m_tid], "capture_prog");
  if (dump.m_threads.size() > 1) {  // a dump of one thread when ptrace is not allowed here
    EXPECT_NE(std::find(names.begin(), names.end(), "tail-worker"), names.end());
  }

  std::vector<std::pair<std::string, std::string>> want = {
      {"flavour", "debug"}, {"action", "opening a file"}, {"long", std::string(255, 'v')}};
  EXPECT_EQ(dump.m_annotations, want);

  const std::string& tail = dump.m_logTail;
  EXPECT_LE(tail.size(), 16u * 1024);
  EXPECT_GT(tail.size(), 15u * 1024);
  EXPECT_EQ(tail.compare(0, 10, "spew line "), 0) << tail.substr(0, 80);
  EXPECT_NE(tail.find("spew line 0399 of the log tail, padded to about fifty bytes\n"), std::string::npos);
  EXPECT_EQ(tail.find("spew line 0000 "), std::string::npos);
}

// The tool's summary names the exception, every thread with its name, the
// annotations and the log tail; --core gives a core file in which gdb names
// the crashing function and lists every thread of the dump.
TEST_F(CrashCapture, ToolSummaryAndCoreForGdb) {
  ChildRun r = RunProg({"annotate"});
  ASSERT_TRUE(DiedBy(r, SIGSEGV));
  std::vector<std::string> dumps = Dumps(m_dumpDir);
  ASSERT_EQ(dumps.size(), 1u);
  mdreader::Minidump dump;
  ASSERT_TRUE(dump.Load(dumps[0])) << dump.Error();

  ChildRun s = RunProg({dumps[0]}, {}, MINIDUMP_TOOL);
  ASSERT_TRUE(WIFEXITED(s.m_status) && WEXITSTATUS(s.m_status) == 0) << s.m_err;
  EXPECT_NE(s.m_out.find("Exception: SIGSEGV (signal 11, code 1) at address 0x10"), std::string::npos)
      << s.m_out;
  EXPECT_NE(s.m_out.find("\"capture_prog\""), std::string::npos) << s.m_out;
  EXPECT_NE(s.m_out.find("  flavour = debug\n"), std::string::npos) << s.m_out;
  EXPECT_NE(s.m_out.find("spew line 0399 of the log tail"), std::string::npos);
  EXPECT_NE(s.m_out.find("libplinth.so"), std::string::npos);

  const std::string core = m_scratch + "/core";
  ChildRun c = RunProg({"--core", core, dumps[0]}, {}, MINIDUMP_TOOL);
  ASSERT_TRUE(WIFEXITED(c.m_status) && WEXITSTATUS(c.m_status) == 0) << c.m_err;
  if (system("command -v gdb >/dev/null 2>&1") != 0) {
    if (getenv("CI")) FAIL() << "gdb is missing (.ci/install-gdb.sh installs it)";
    GTEST_SKIP() << "gdb is not installed";
  }
  // env finds gdb on the PATH.
  std::vector<std::string> gdbArgs = {"gdb", "-q",  "-nx",          "-batch",     "-ex",
                                      "bt",  "-ex", "info threads", CAPTURE_PROG, core};
  ChildRun g = RunProg(gdbArgs, {}, "/usr/bin/env");
  EXPECT_TRUE(WIFEXITED(g.m_status) && WEXITSTATUS(g.m_status) == 0) << g.m_err;
  size_t nFrame0 = g.m_out.find("#0 ");
  ASSERT_NE(nFrame0, std::string::npos) << g.m_out;
  std::string frame0 = g.m_out.substr(nFrame0, g.m_out.find('\n', nFrame0) - nFrame0);
  EXPECT_NE(frame0.find("CaptureProgCrashHere"), std::string::npos) << g.m_out;
  EXPECT_NE(g.m_out.find("main"), std::string::npos) << g.m_out;
  for (const mdreader::Thread& t : dump.m_threads)
    EXPECT_NE(g.m_out.find("LWP " + std::to_string(t.m_tid)), std::string::npos) << g.m_out;
}

// Truncated and damaged dumps: a clear error and exit status 1, never a
// crash, for summary and conversion alike.
TEST_F(CrashCapture, ToolRefusesBadDumps) {
  ChildRun r = RunProg({"segv"});
  ASSERT_TRUE(DiedBy(r, SIGSEGV));
  std::vector<std::string> dumps = Dumps(m_dumpDir);
  ASSERT_EQ(dumps.size(), 1u);
  const std::string whole = ReadFile(dumps[0]);
  const std::string bad = m_scratch + "/bad.dmp";
  std::vector<std::string> variants = {"",
                                       "MDMP",
                                       whole.substr(0, 31),
                                       whole.substr(0, 200),
                                       whole.substr(0, whole.size() / 2),
                                       whole.substr(0, whole.size() - 1)};
  std::string hostile = whole;
  for (size_t i = 0x20; i < 0x20 + 12 * 8 && i + 4 <= hostile.size(); i += 12)
    hostile.replace(i + 8, 4, "\xf0\xff\xff\x7f");  // every stream's RVA far past the end
  variants.push_back(hostile);
  for (size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    WriteFile(bad, variants[i]);
    for (bool bCore : {false, true}) {
      std::vector<std::string> args = bCore ? std::vector<std::string>{"--core", m_scratch + "/bad.core", bad}
                                            : std::vector<std::string>{bad};
      ChildRun t = RunProg(args, {}, MINIDUMP_TOOL);
      EXPECT_TRUE(WIFEXITED(t.m_status) && WEXITSTATUS(t.m_status) == 1) << t.m_status << " " << t.m_err;
      EXPECT_NE(t.m_err.find("not a usable minidump"), std::string::npos) << t.m_err;
    }
  }
}

// PLINTH_ASSERT_DUMPS=0: a failed assertion writes no dump; by default it
// does.
TEST_F(CrashCapture, AssertDumpsSwitch) {
  ChildRun r = RunProg({"assert"}, {{"PLINTH_CRASH_DUMPS", ""}, {"PLINTH_ASSERT_DUMPS", "0"}});
  EXPECT_TRUE(WIFEXITED(r.m_status) && WEXITSTATUS(r.m_status) == 0) << r.m_err;
  EXPECT_NE(r.m_out.find("Assertion Failed"), std::string::npos) << r.m_out;
  EXPECT_TRUE(Dumps(m_dumpDir).empty());
  r = RunProg({"assert"}, {{"PLINTH_CRASH_DUMPS", ""}});
  EXPECT_TRUE(WIFEXITED(r.m_status) && WEXITSTATUS(r.m_status) == 0) << r.m_err;
  EXPECT_EQ(Dumps(m_dumpDir).size(), 1u) << r.m_err;
}

}  // namespace
