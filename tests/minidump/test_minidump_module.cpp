// Crash handler module binding, minidump identifiers, the dump call sequence
// and the catch-and-write wrappers, end to end: each case copies a probe
// program and the library into a fresh directory, with or without a fake
// crashhandler.so beside them, runs one probe scenario and reads back the
// module's call log, the probe's output and its standard error.
#include "plinth/minidump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

using plinth_test::ReadFile;

// Splits on newlines with getline, so a final newline adds no empty entry, empty text gives an
// empty vector, and a blank line in the middle stays as an empty string. "a\n\nb\n" gives three
// entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// Streaming the bytes does not carry the file mode over, so the copy gets 0755 afterwards; without
// it the copied probe could not be executed. The stream is closed first so that the contents are
// flushed before the mode is set.
bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  if (!in || !out) return false;
  out << in.rdbuf();
  out.close();
  return chmod(to.c_str(), 0755) == 0;
}

// Chooses what Install puts beside the library as crashhandler.so: no file, the fake that logs its
// calls, or a module that the binding test lists as having no CreateInterface.
enum class Module { kNone, kRecording, kNoFactory };

// Result of one probe process, filled by CrashProbe::Run. Tests index into log or Calls() by
// position, so they first assert a size to keep a short log from being read out of bounds.
struct ProbeRun {
  // Holds the exit status, or 128 plus the signal number when the probe was killed by a signal. It
  // stays -1 until Run sets it.
  int nExitCode = -1;
  std::string out, err;
  std::vector<std::string> log;  // the module's calls and the probe's markers

  // The "key=value" lines of the probe's output.
  std::map<std::string, std::string> Values() const {
    // A line counts only if it has '=' and no space, which keeps messages containing '=' out. The
    // split is at the first '=', so a value may itself contain one, and a repeated key keeps its
    // last value. Reading a missing key with [] gives "", which differs from an expected "0", so
    // an absent line still fails such a check.
    std::map<std::string, std::string> values;
    for (const std::string& line : Lines(out)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos && line.find(' ') == std::string::npos)
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }
  // The log without the factory and settings lines of binding.
  std::vector<std::string> Calls() const {
    // Both skipped kinds of line belong to binding the module, not to a dump, so positions in the
    // result start at the first real call. The rfind(text, 0) == 0 form used here and below is a
    // prefix test.
    std::vector<std::string> calls;
    for (const std::string& line : log)
      if (line.rfind("CreateInterface", 0) != 0 && line != "GetSettings") calls.push_back(line);
    return calls;
  }
};

// Gives each test its own scratch directory. A test calls Install to lay out the files and passes
// the returned path to Run, which may be called repeatedly on one installation.
class CrashProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = plinth_test::MakeTempDir("plinth_crashprobe");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    if (!plinth_test::RemoveTree(m_dir)) ADD_FAILURE() << "could not remove " << m_dir;
  }

  // Lays out <dir>/lib: the probe (under the given name), the library, and
  // the chosen module as crashhandler.so.
  std::string Install(Module module, const std::string& probeName = "probe") {
    std::string libDir = m_dir + "/lib";
    // The result is ignored because a test may install several times in one directory, where lib
    // already exists. The copies then overwrite the earlier files, but Module::kNone removes
    // nothing: a crashhandler.so from an earlier Install would remain.
    mkdir(libDir.c_str(), 0755);
    EXPECT_TRUE(CopyFile(PLINTH_CRASH_PROBE, libDir + "/" + probeName));
    EXPECT_TRUE(CopyFile(PLINTH_LIBRARY_FILE, libDir + "/" + PLINTH_LIBRARY_SONAME));
    if (module == Module::kRecording) {
      EXPECT_TRUE(CopyFile(PLINTH_FAKECRASH_MODULE, libDir + "/crashhandler.so"));
    }
    if (module == Module::kNoFactory) {
      EXPECT_TRUE(CopyFile(PLINTH_FAKECRASH_NOFACTORY_MODULE, libDir + "/crashhandler.so"));
    }
    return libDir + "/" + probeName;
  }

  ProbeRun Run(const std::string& probe, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, const std::string& cwd = "") {
    ProbeRun run;
    std::string logPath = m_dir + "/calls.log";
    // The log path is the same for every run of a test, so the old file goes first; otherwise a
    // second run would be read together with the calls of the first.
    unlink(logPath.c_str());
    plinth_test::ChildOptions options;
    // These defaults keep the caller's own environment from steering the probe. An inherited
    // LD_LIBRARY_PATH, for example, could make the loader consider a different copy of the
    // library.
    options.env = {{"FAKECRASH_LOG", logPath},
                   {"FAKECRASH_MODE", ""},
                   {"DONT_BREAK_ON_ASSERT", ""},
                   {"LD_LIBRARY_PATH", ""}};
    // Applied after the defaults so that a test can replace them: "FAKECRASH_MODE=refuse" takes
    // the place of the empty mode. Each entry needs an '=', and only the first one separates name
    // from value.
    for (const std::string& kv : env) options.env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    options.cwd = cwd;
    std::vector<std::string> argv = {probe};
    argv.insert(argv.end(), args.begin(), args.end());
    const plinth_test::ChildRun child = plinth_test::RunChild(argv, options);
    EXPECT_NE(child.m_status, -1);
    const int status = child.m_status;
    // Uses the shell's convention for death by signal, so an abort (signal 6) becomes 134 and
    // cannot be confused with a plain exit status of 1.
    run.nExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = child.m_out;
    run.err = child.m_err;
    // Read after RunChild has delivered the final status, so the log holds what the module and the
    // probe wrote during the whole run.
    run.log = Lines(ReadFile(logPath));
    return run;
  }

  std::string m_dir;
};

// Undoes Lines by ending each entry with a newline. Tests use it both to print the log on failure
// and to match several consecutive calls as one string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The build-time text is the library's build stamp: 14 digits.
bool IsBuildTime(const std::string& text) {
  // The length check matters for empty text too: the digit search finds no offending character
  // there and would accept it.
  return text.size() == 14 && text.find_first_not_of("0123456789") == std::string::npos;
}

// "SetReportInfo <h> app=<a> build=<b> time=<t> full=<f> 0 0" split up.
std::map<std::string, std::string> ReportInfo(const std::string& line) {
  // Words without '=' are dropped, which removes the call name, the handle and the two trailing
  // zeros. Splitting at white space means that a value must not contain a space.
  std::map<std::string, std::string> fields;
  std::stringstream ss(line);
  for (std::string word; ss >> word;) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

// ---------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------
TEST_F(CrashProbe, BindsTheModuleBesideTheLibraryOnceWithTheHandlerVersion) {
  ProbeRun run = Run(Install(Module::kRecording), {"ids"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  // Checks the raw log here, since Calls() would strip the very binding lines under test.
  ASSERT_GE(run.log.size(), 2u) << Joined(run.log);
  EXPECT_EQ(run.log[0], "CreateInterface crashhandler002 null");
  EXPECT_EQ(run.log[1], "GetSettings");
  // The binding then asks once for the newer table (which this module
  // refuses); the probe's own factory call is the only other one.
  int nFactoryCalls = 0, nNewerCalls = 0;
  // Each comparison adds 0 or 1, so the sums are the numbers of lines with that prefix.
  for (const std::string& line : run.log) {
    nFactoryCalls += line.rfind("CreateInterface crashhandler002", 0) == 0;
    nNewerCalls += line.rfind("CreateInterface crashhandler003", 0) == 0;
  }
  EXPECT_EQ(nFactoryCalls, 2) << Joined(run.log);
  EXPECT_EQ(nNewerCalls, 1) << Joined(run.log);
}

TEST_F(CrashProbe, SettingsAreTheModulesOwnBlockReadAndWrittenInPlace) {
  // The environment gives the module's settings an account id of 5 to start with, so reading 77
  // below shows that the starting value was replaced and not merely filled in.
  ProbeRun run = Run(Install(Module::kRecording), {"ids"}, {"FAKECRASH_ACCOUNTID=5"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  auto values = run.Values();
  EXPECT_EQ(values["build_before"], "0");
  EXPECT_EQ(values["build"], "42");
  EXPECT_EQ(values["account"], "77");
  EXPECT_EQ(values["factory"], "1");
  EXPECT_EQ(values["settings_app"], "123");
  EXPECT_EQ(values["settings_build"], "42");
  EXPECT_EQ(values["settings_account"], "77");
  EXPECT_EQ(values["build_after_poke"], "99");
}

TEST_F(CrashProbe, EveryOperationDegradesSilentlyWithoutAModule) {
  // One way for the handler to be unavailable. pszFactory is the probe's expected "factory" value:
  // "1" in the last row, because there the module does export a factory, although it refuses the
  // requested version.
  struct Row {
    const char* pszName;
    Module module;
    const char* pszMode;
    const char* pszFactory;
  } const kRows[] = {
      {"absent", Module::kNone, "", "0"},
      {"no CreateInterface", Module::kNoFactory, "", "0"},
      {"factory refuses the version", Module::kRecording, "FAKECRASH_MODE=refuse", "1"},
  };
  // The order of the rows matters because all of them share one lib directory. The row without a
  // module must run first, as Install would not delete a module left by another row; the later
  // rows overwrite crashhandler.so.
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.pszName);
    std::vector<std::string> env;
    // An empty mode is left out of the list, because Run would turn an empty entry into a variable
    // with an empty name.
    if (*row.pszMode) env.push_back(row.pszMode);
    ProbeRun run = Run(Install(row.module), {"ids"}, env);
    ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
    auto values = run.Values();
    EXPECT_EQ(values["build"], "0");
    EXPECT_EQ(values["account"], "0");
    EXPECT_EQ(values["factory"], row.pszFactory);
    // Looks with count instead of [] to require that the line is absent, which an empty value
    // would not show.
    EXPECT_EQ(values.count("settings_app"), 0u);
    EXPECT_EQ(run.err, "") << "no message and no comment line without a handler";
    EXPECT_TRUE(run.Calls().empty()) << Joined(run.log);
    // The refusing factory was asked once by the binding and once by the probe.
    if (row.module == Module::kRecording) {
      EXPECT_EQ(run.log.size(), 2u) << Joined(run.log);
    }
  }
}

TEST_F(CrashProbe, AModuleInTheCurrentDirectoryIsNotLoaded) {
  // The library gets no module beside it, while the working directory gets recording modules under
  // two spellings. Had either been bound, its factory call would appear in the log, so the empty
  // log is the proof.
  std::string probe = Install(Module::kNone);
  std::string cwd = m_dir + "/cwd";
  mkdir(cwd.c_str(), 0755);
  ASSERT_TRUE(CopyFile(PLINTH_FAKECRASH_MODULE, cwd + "/crashhandler.so"));
  ASSERT_TRUE(CopyFile(PLINTH_FAKECRASH_MODULE, cwd + "/CrashHandler.so"));
  ProbeRun run = Run(probe, {"ids"}, {}, cwd);
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.Values()["factory"], "0");
  EXPECT_TRUE(run.log.empty()) << Joined(run.log);
}

// ---------------------------------------------------------------------------
// Writing a dump
// ---------------------------------------------------------------------------
TEST_F(CrashProbe, WriteMiniDumpDrivesTheModuleInOrderAndPrintsTheComment) {
  ProbeRun run = Run(Install(Module::kRecording), {"dump"}, {"FAKECRASH_ACCOUNTID=99"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  std::vector<std::string> calls = run.Calls();
  // A complete dump is seven module calls, from taking the handle to giving it back, plus the
  // probe's own marker. The marker comes last, showing that the request returned to its caller.
  ASSERT_EQ(calls.size(), 8u) << Joined(run.log);
  EXPECT_EQ(calls[0], "AcquireHandle 1");
  auto info = ReportInfo(calls[1]);
  // The prefix ties the report data to handle 1 from the line before, a detail that ReportInfo
  // drops.
  EXPECT_EQ(calls[1].rfind("SetReportInfo 1 ", 0), 0u) << calls[1];
  EXPECT_EQ(info["app"], "probe");
  EXPECT_EQ(info["build"], "1.0");
  EXPECT_TRUE(IsBuildTime(info["time"])) << info["time"];
  EXPECT_EQ(info["full"], "1");
  EXPECT_EQ(calls[1].substr(calls[1].size() - 4), " 0 0");
  // This is the account id supplied through FAKECRASH_ACCOUNTID above; the runs that do not set it
  // expect 0.
  EXPECT_EQ(calls[2], "SetAccountId 99");
  EXPECT_EQ(calls[3], "SetComment Assert( the text ):probe_file:42\\n");
  // The log shows the comment's newline as a backslash and an n, which keeps one call on one line
  // and the positions in calls valid.
  EXPECT_EQ(calls[4], "WriteDump 1 0 0");
  // The comment is cleared after the write and before the handle is released, so the text of this
  // dump does not stay set in the module.
  EXPECT_EQ(calls[5], "SetComment (null)");
  EXPECT_EQ(calls[6], "ReleaseHandle 1");
  EXPECT_EQ(calls[7], "probe: after dump");
  // Two newlines are expected: one ends the comment itself, as in the SetComment line, and the
  // other is added in printing it.
  EXPECT_EQ(run.err, "Assert( the text ):probe_file:42\n\n");
}

TEST_F(CrashProbe, WithoutAModuleAWriteOnlyFlushesTheLog) {
  ProbeRun run = Run(Install(Module::kNone), {"flush"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.Values()["flushes"], "2");  // the second, non-fatal, was too soon
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.log.empty()) << Joined(run.log);
}

TEST_F(CrashProbe, AFatalAssertionDuringAWriteEndsTheProcessAbnormally) {
  ProbeRun run = Run(Install(Module::kRecording), {"dump"}, {"FAKECRASH_MODE=fatalassert"});
  // Death by SIGABRT (134 here) sets this case apart from a fatal assertion outside a write, which
  // exits with status 1.
  EXPECT_EQ(run.nExitCode, 128 + SIGABRT) << run.out << run.err;
  // The whole output is compared, so the "Application exiting" line of an ordinary fatal assertion
  // must be absent as well.
  EXPECT_EQ(run.out, "writer_file (3) : Assertion Failed: inside the writer\n");
  std::string log = Joined(run.log);
  // Neither marker may appear: the first would mean that the assertion returned into the module,
  // the second that the dump request returned to the probe.
  EXPECT_EQ(log.find("fatalassert: returned"), std::string::npos) << log;
  EXPECT_EQ(log.find("probe: after dump"), std::string::npos) << log;
}

TEST_F(CrashProbe, AnEmptyWrittenSetListsOnlyItsHeader) {
  ProbeRun run = Run(Install(Module::kNone), {"spew-empty"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "Minidumps written:\nend\n");
}

TEST_F(CrashProbe, AZeroHandleIsNotReleased) {
  ProbeRun run = Run(Install(Module::kRecording), {"dump"}, {"FAKECRASH_MODE=handle0"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  std::vector<std::string> calls = run.Calls();
  // One call fewer than a normal dump, the missing one being ReleaseHandle. The write itself still
  // happens, with handle 0.
  ASSERT_EQ(calls.size(), 7u) << Joined(run.log);
  EXPECT_EQ(calls[4], "WriteDump 0 0 0");
  EXPECT_EQ(calls[5], "SetComment (null)");
  EXPECT_EQ(calls[6], "probe: after dump");
}

TEST_F(CrashProbe, IdentifierTextsComeFromTheSettingsOnceAndStay) {
  ProbeRun run = Run(Install(Module::kRecording), {"ids"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  std::vector<std::string> reports;
  for (const std::string& line : run.Calls())
    if (line.rfind("SetReportInfo", 0) == 0) reports.push_back(line);
  // Two reports are needed, since a single one could not show that the texts outlast a change of
  // the settings.
  ASSERT_EQ(reports.size(), 2u) << Joined(run.log);
  // App id 123 and build id 42 were set before the first dump; the changes
  // to 456 and 7 afterwards do not reach texts already derived.
  for (const std::string& report : reports) {
    EXPECT_EQ(ReportInfo(report)["app"], "123");
    EXPECT_EQ(ReportInfo(report)["build"], "42");
  }
}

TEST_F(CrashProbe, AppNameFromTheExecutableIsLoweredAndCutAtTheFirstDot) {
  // "My.Tool.bin" has two dots and two capitals: lowering gives "my.tool.bin" and the cut at the
  // first dot leaves "my", where a cut at the last dot would leave "my.tool".
  ProbeRun run = Run(Install(Module::kRecording, "My.Tool.bin"), {"names"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  ASSERT_GE(run.Calls().size(), 2u) << Joined(run.log);
  auto info = ReportInfo(run.Calls()[1]);
  EXPECT_EQ(info["app"], "my");
  EXPECT_EQ(info["build"], "1.0");
  EXPECT_EQ(info["full"], "0");
}

TEST_F(CrashProbe, NonFatalRequestsAreRateLimitedButFatalOnesAreNot) {
  ProbeRun run = Run(Install(Module::kRecording), {"ratelimit"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  // Collects only comments that carry an assertion text; the "SetComment (null)" calls that clear
  // them would otherwise be counted too.
  std::vector<std::string> comments;
  for (const std::string& line : run.Calls())
    if (line.rfind("SetComment Assert", 0) == 0) comments.push_back(line);
  // The line numbers 1 and 3 show which requests got through: request two left no comment.
  ASSERT_EQ(comments.size(), 2u) << Joined(run.log);
  EXPECT_EQ(comments[0], "SetComment Assert( one ):rate_file:1\\n");
  EXPECT_EQ(comments[1], "SetComment Assert( three ):rate_file:3\\n");
}

TEST_F(CrashProbe, ARequestFromInsideTheWriteIsRefusedAndKeepsTheOuterFlags) {
  ProbeRun run = Run(Install(Module::kRecording), {"reenter"}, {"FAKECRASH_MODE=reenter"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  std::string log = Joined(run.Calls());
  // Matching the three lines as one string proves that nothing else reached the module between the
  // start of the write and the clearing of the comment. It also shows that the outer request's
  // non-fatal flag was still set after the inner one was refused.
  EXPECT_NE(log.find("WriteDump 1 0 0\nreenter: nonfatal=1 fatal=0\nSetComment (null)\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("inner"), std::string::npos) << log;
  EXPECT_EQ(run.Values()["writing_after"], "0");
}

// ---------------------------------------------------------------------------
// Assertions reaching the module
// ---------------------------------------------------------------------------
TEST_F(CrashProbe, EachAssertionSiteAsksForOneMinidump) {
  ProbeRun run = Run(Install(Module::kRecording), {"assert-sites"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  // The comparison below covers the whole log, so any extra dump would fail it. Its second line is
  // taken from the log itself, because the report line holds a build stamp that differs between
  // builds.
  std::string log = Joined(run.Calls());
  // The first failure of the first site wrote the dump; the same site again,
  // and the other sites within ten seconds of it, did not.
  EXPECT_EQ(log, "AcquireHandle 1\n" + Joined({run.Calls()[1]}) +
                     "SetAccountId 0\nSetComment Assert( Assertion Failed: first ):site_file:30\\n\n"
                     "WriteDump 1 0 0\nSetComment (null)\nReleaseHandle 1\n");
  // Limiting the dumps does not limit the messages: all four failures are printed, including the
  // repeated one at the first site.
  EXPECT_NE(
      run.out.find("site_file (30) : Assertion Failed: first\nsite_file (30) : Assertion Failed: first\n"
                   "site_file (30) : Assertion Failed: second\nsite_file (12) : Assertion Failed: third\n"),
      std::string::npos)
      << run.out;
  // Every site entered the set: two string objects with one text are two sites.
  size_t iList = run.out.find("Minidumps written:\n");
  ASSERT_NE(iList, std::string::npos) << run.out;
  std::vector<std::string> listed = Lines(run.out.substr(iList));
  ASSERT_GE(listed.size(), 4u) << run.out;
  EXPECT_EQ(listed[1].rfind(" - file:site_file, line:12 ,time:", 0), 0u) << listed[1];
  EXPECT_EQ(listed[2].rfind(" - file:site_file, line:30 ,time:", 0), 0u) << listed[2];
  EXPECT_EQ(listed[3].rfind(" - file:site_file, line:30 ,time:", 0), 0u) << listed[3];
  EXPECT_TRUE(IsBuildTime(listed[1].substr(listed[1].size() - 14))) << listed[1];
  EXPECT_EQ(listed[4], "end");
}

TEST_F(CrashProbe, FatalAssertionWritesAFatalDumpAndExitsWithStatusOne) {
  ProbeRun run = Run(Install(Module::kRecording), {"fatal-assert"});
  EXPECT_EQ(run.nExitCode, 1) << run.out << run.err;
  EXPECT_EQ(run.out,
            "fatal_file (77) : Assertion Failed: fatal one\n"
            "fatal_file (77) : Fatal assert failed: fatal_file, line 77.  Application exiting.\n\n");
  std::vector<std::string> calls = run.Calls();
  // All seven module calls are present, so the handle is given back before the process exits. The
  // probe's marker, the eighth line of an ordinary dump, is missing because control does not
  // return.
  ASSERT_EQ(calls.size(), 7u) << Joined(run.log);
  EXPECT_EQ(calls[3], "SetComment Assert( Assertion Failed: fatal one ):fatal_file:77\\n");
  // The dump flag of the line does not reach the fatal dump.
  EXPECT_EQ(ReportInfo(calls[1])["full"], "0");
  EXPECT_EQ(run.err, "Assert( Assertion Failed: fatal one ):fatal_file:77\n\n");
}

// ---------------------------------------------------------------------------
// Catch-and-write wrappers
// ---------------------------------------------------------------------------
TEST_F(CrashProbe, WrapperArmsAroundTheFunctionAndNamesTheAppAfterArgvZero) {
  ProbeRun run = Run(Install(Module::kRecording), {"wrap-int"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.Values()["result"], "7");
  std::vector<std::string> calls = run.Calls();
  // Arming takes three calls, the function's marker follows, and the release comes last. There is
  // no SetComment or WriteDump, since nothing crashed.
  ASSERT_EQ(calls.size(), 5u) << Joined(run.log);
  EXPECT_EQ(calls[0], "AcquireHandle 1");
  auto info = ReportInfo(calls[1]);
  EXPECT_EQ(info["app"], "Tool.EXE");  // even though an app id was set
  EXPECT_EQ(info["build"], "1.0");
  EXPECT_TRUE(IsBuildTime(info["time"]));
  EXPECT_EQ(info["full"], "0");
  EXPECT_EQ(calls[2], "SetAccountId 0");
  EXPECT_EQ(calls[3], "probe: target argc=2 argv1=-x");
  EXPECT_EQ(calls[4], "ReleaseHandle 1");
  EXPECT_EQ(run.err, "") << "arming sets no comment and writes no dump";
}

TEST_F(CrashProbe, WrapperGivesTheHandleBackWhenAnExceptionPassesThrough) {
  ProbeRun run = Run(Install(Module::kRecording), {"wrap-throw"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.Values()["caught"], "5");
  std::vector<std::string> calls = run.Calls();
  ASSERT_EQ(calls.size(), 6u) << Joined(run.log);
  EXPECT_EQ(ReportInfo(calls[1])["app"], "Tool.Main");
  EXPECT_EQ(calls[3], "probe: target throws");
  // The release stands before the "caught" marker, so the handle is returned while the exception
  // unwinds and not at some later point.
  EXPECT_EQ(calls[4], "ReleaseHandle 1");
  EXPECT_EQ(calls[5], "probe: caught");
}

TEST_F(CrashProbe, VoidPointerWrappersPassThePointerAndNestWithTheirOwnHandles) {
  ProbeRun run = Run(Install(Module::kRecording), {"wrap-voidptr"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.Values()["calls"], "3");
  std::string log = Joined(run.Calls());
  EXPECT_EQ(log.find("changed"), std::string::npos) << log;
  // Earlier wrapper calls fill the log up to this marker, so the positions below are counted from
  // it. They have used handles 1 to 3, which is why the nested pair gets 4 and 5.
  size_t iNested = log.find("probe: nested\n");
  ASSERT_NE(iNested, std::string::npos) << log;
  std::vector<std::string> nested = Lines(log.substr(iNested));
  // One marker plus two wrappers of five lines each: three for arming, one for the body, one for
  // the release. The inner five lie between the outer body and the outer release, so handles go
  // back in reverse order.
  ASSERT_EQ(nested.size(), 11u) << log;
  EXPECT_EQ(nested[1], "AcquireHandle 4");
  EXPECT_EQ(nested[4], "probe: outer body");
  EXPECT_EQ(nested[5], "AcquireHandle 5");
  EXPECT_EQ(nested[8], "probe: inner body");
  EXPECT_EQ(nested[9], "ReleaseHandle 5");
  EXPECT_EQ(nested[10], "ReleaseHandle 4");
  // Without argv the app name comes from the executable.
  EXPECT_EQ(ReportInfo(Lines(log)[1])["app"], "probe");
}

TEST_F(CrashProbe, MainWrappersRunOnceAndCarryTheFullMemoryChoice) {
  ProbeRun run = Run(Install(Module::kRecording), {"wrap-main"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  std::vector<std::string> calls = run.Calls();
  // Two wrapped calls of five lines each, so the bodies stand at 3 and 8; a body that ran twice
  // would change the total.
  ASSERT_EQ(calls.size(), 10u) << Joined(run.log);
  EXPECT_EQ(ReportInfo(calls[1])["app"], "plainname");
  EXPECT_EQ(ReportInfo(calls[1])["full"], "1");
  EXPECT_EQ(calls[3], "probe: main argc=1 argv0=plainname");
  EXPECT_EQ(calls[8], "probe: main argc=1 argv0=plainname");
}

TEST_F(CrashProbe, WrappersRunOnManyThreadsAtOnce) {
  ProbeRun run = Run(Install(Module::kRecording), {"wrap-threads"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  // Every call must run its function, whether or not it obtained a handle, so this count is exact
  // while the number of handles below is only bounded.
  EXPECT_EQ(run.Values()["calls"], "400");
  int nAcquired = 0, nReleased = 0, nBinds = 0;
  for (const std::string& line : run.log) {
    nAcquired += line.rfind("AcquireHandle", 0) == 0;
    nReleased += line.rfind("ReleaseHandle", 0) == 0;
    nBinds += line.rfind("CreateInterface crashhandler002", 0) == 0;
  }
  EXPECT_EQ(nBinds, 1);
  // A wrapper that arrives while another thread is still binding runs
  // without a handle; every handle taken is given back.
  EXPECT_GT(nAcquired, 0);
  EXPECT_LE(nAcquired, 400);
  EXPECT_EQ(nReleased, nAcquired);
  EXPECT_EQ(run.err, "");
}

TEST_F(CrashProbe, WrappersWithoutAModuleStillRunTheFunction) {
  ProbeRun run = Run(Install(Module::kNone), {"wrap-int"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.Values()["result"], "7");
  // Compares the raw log, so binding lines would show as well. The marker is there without a
  // module because the probe writes to the same log file.
  EXPECT_EQ(Joined(run.log), "probe: target argc=2 argv1=-x\n");
}

TEST_F(CrashProbe, ANullFunctionIsAnError) {
  std::string probe = Install(Module::kRecording);
  ProbeRun run = Run(probe, {"wrap-null"});
  EXPECT_EQ(run.nExitCode, 1);
  // The message ends without a newline, which is why the messages of the second run below are
  // expected to follow one another directly.
  EXPECT_EQ(run.out, "CatchAndWriteContext_t::Set w/o a function pointer!");

  // When Error returns, nothing is called; a null argv is refused the same
  // way (after arming, which it then undoes).
  run = Run(probe, {"wrap-null", "proceed"});
  ASSERT_EQ(run.nExitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "CatchAndWriteContext_t::Set w/o a function pointer!"
            "CatchAndWriteContext_t::Set w/o a function pointer!"
            "CatchAndWriteContext_t::Invoke with bogus argc/argv\nresult=0\nend\n");
  std::string log = Joined(run.Calls());
  // No trace of the target's marker may appear, which shows that the refused calls did not reach
  // the function.
  EXPECT_EQ(log.find("main argc"), std::string::npos) << log;
}

}  // namespace
