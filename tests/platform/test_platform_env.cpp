// Process environment: command-line matching, console mode, process and
// machine facts, debug text, and debugger detection with a real tracer.
#include "plinth/platform.h"

#include <errno.h>
#include <gnu/libc-version.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_test_support.h"
#include "support/sanitizers.h"

namespace {

using plinth_test::ChildResult;
using plinth_test::RunProgram;
using plinth_test::RunSelf;

// Installs an argument vector for the scope and restores the real one.
class ScopedArgv {
 public:
  explicit ScopedArgv(std::vector<std::string> args) : args_(std::move(args)) {
    savedArgv_ = Plat_GetProcessArgv(&savedArgc_);
    for (std::string& a : args_) ptrs_.push_back(&a[0]);
    ptrs_.push_back(nullptr);
    Plat_InternalOverrideArgv(static_cast<int>(args_.size()), ptrs_.data());
  }
  ~ScopedArgv() { Plat_InternalOverrideArgv(savedArgc_, savedArgv_); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
  int savedArgc_ = 0;
  char** savedArgv_ = nullptr;
};

struct ParamRow {
  std::vector<std::string> args;  // args[0] is the program name
  const char* name;
  bool exists;
  const char* value;  // null: no value
};

TEST(PlatCommandLine, MatchingRules) {
  const ParamRow rows[] = {
      {{"prog", "-mode", "fast", "-quiet"}, "-mode", true, "fast"},
      {{"prog", "-mode", "fast", "-quiet"}, "-quiet", true, nullptr},  // last argument
      {{"prog", "-mode", "fast", "-quiet"}, "fast", true, "-quiet"},   // any argument is a name
      {{"prog", "-x=5"}, "-x", true, "5"},
      {{"prog", "-x=5"}, "-x=", true, "5"},
      {{"prog", "-xy"}, "-x", false, nullptr},
      {{"prog", "-xy", "-x", "7"}, "-x", true, "7"},  // a mere prefix is passed over
      {{"prog", "-foo"}, "-foo", true, nullptr},
      {{"prog", "-foo=1"}, "-foo", true, "1"},
      {{"prog", "-foobar"}, "-foo", false, nullptr},
      {{"prog", "-stack=4"}, "-stack=", true, "4"},
      {{"prog", "-stack="}, "-stack=", true, ""},  // name ending in "=" and empty rest
      {{"prog", "-stack=a=b"}, "-stack", true, "a=b"},
      {{"prog", "-a", "-b"}, "-a", true, "-b"},           // the next argument, whatever it is
      {{"prog", "-Mode", "x"}, "-mode", false, nullptr},  // case-sensitive
      {{"-mode", "-mode", "x"}, "-mode", true, "x"},      // index 1 is the first examined
      {{"-mode", "x"}, "-mode", false, nullptr},
      {{"-mode"}, "-mode", false, nullptr},  // the program name never matches
      {{"prog"}, "prog", false, nullptr},
      {{"prog", "-mode"}, "", false, nullptr},
  };
  for (const ParamRow& row : rows) {
    std::string joined;
    for (const std::string& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined + "| " + row.name);
    ScopedArgv argv(row.args);
    EXPECT_EQ(Plat_CommandLineParamExists(row.name), row.exists);
    const char* value = Plat_CommandLineParamValue(row.name);
    if (row.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, row.value);
    }
  }
}

TEST(PlatCommandLine, NullNamesAndNullEntries) {
  char* args[] = {const_cast<char*>("prog"), nullptr, const_cast<char*>("-z=1"), nullptr};
  int savedArgc;
  char** saved = Plat_GetProcessArgv(&savedArgc);
  Plat_InternalOverrideArgv(3, args);
  EXPECT_FALSE(Plat_CommandLineParamExists(nullptr));
  EXPECT_EQ(Plat_CommandLineParamValue(nullptr), nullptr);
  EXPECT_TRUE(Plat_CommandLineParamExists("-z"));
  EXPECT_STREQ(Plat_CommandLineParamValue("-z"), "1");
  Plat_InternalOverrideArgv(savedArgc, saved);
}

TEST(PlatCommandLine, ValuePointsIntoTheVector) {
  ScopedArgv argv({"prog", "-name=abc", "-n", "def"});
  EXPECT_EQ(Plat_CommandLineParamValue("-name"), argv.argv()[1] + 6);
  EXPECT_EQ(Plat_CommandLineParamValue("-n"), argv.argv()[3]);
  int argc = 0;
  EXPECT_EQ(Plat_GetProcessArgv(&argc), argv.argv());
  EXPECT_EQ(argc, 4);
}

// The vector captured at load is the process's own, and the console-mode
// answer, once given, survives an override.
TEST(PlatCommandLineChild, CapturedAtLoadAndConsoleModeCached) {
  PLINTH_CHILD_ONLY();
  int argc = 0;
  char** argv = Plat_GetProcessArgv(&argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_GE(argc, 2);
  EXPECT_EQ(std::string(argv[0]), plinth_test::SelfPath());  // the parent passes the full path
  // GoogleTest has since taken its own flags out of the same vector (it is
  // referenced, not copied), so look for ours among the entries left.
  bool bSeen = false;
  for (int i = 1; i < argc && argv[i]; ++i) bSeen |= strcmp(argv[i], "-hometest") == 0;
  EXPECT_TRUE(bSeen);
  EXPECT_TRUE(Plat_CommandLineParamExists("-hometest"));
  EXPECT_TRUE(Plat_IsQuarlConsoleMode());

  char* plain[] = {argv[0], nullptr};
  Plat_InternalOverrideArgv(1, plain);
  EXPECT_FALSE(Plat_CommandLineParamExists("-hometest"));
  EXPECT_TRUE(Plat_IsQuarlConsoleMode());
  EXPECT_TRUE(Plat_IsQuarlOS());
}

TEST(PlatCommandLine, CapturedAtLoadAndConsoleModeCached) {
  const ChildResult r = RunSelf("PlatCommandLineChild.CapturedAtLoadAndConsoleModeCached", {"-hometest"}, {});
  EXPECT_TRUE(r.Exited0()) << r.out;
  EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
}

TEST(PlatProcess, ExecutablePath) {
  const std::string self = plinth_test::SelfPath();
  char buf[4096];
  ASSERT_TRUE(Plat_GetExecutablePath(buf, sizeof(buf)));
  EXPECT_EQ(self, buf);
  ASSERT_TRUE(Plat_GetExecutablePathUTF8(buf, sizeof(buf)));
  EXPECT_EQ(self, buf);

  // Too small: cut to size - 1 characters, still true.
  char small[8];
  memset(small, 'z', sizeof(small));
  ASSERT_TRUE(Plat_GetExecutablePath(small, sizeof(small)));
  EXPECT_EQ(std::string(small), self.substr(0, 7));

  char one[1] = {'z'};
  EXPECT_TRUE(Plat_GetExecutablePath(one, 1));
  EXPECT_EQ(one[0], '\0');
  EXPECT_FALSE(Plat_GetExecutablePath(buf, 0));
  EXPECT_FALSE(Plat_GetExecutablePath(nullptr, 16));
}

TEST(PlatProcess, MachineFacts) {
  struct utsname name;
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(Is64BitOS(), strncasecmp(name.machine, "x86_64", 6) == 0);
  EXPECT_EQ(Is64BitOS(), Is64BitOS());
  EXPECT_STREQ(GetCRunTimeVersion(), gnu_get_libc_version());

  // Installed memory is MemTotal in megabytes (no machine here has 128 GB+,
  // where the figure is capped; the cap is checked on a fixture elsewhere).
  const std::string meminfo = plinth_test::ReadFile("/proc/meminfo");
  const size_t at = meminfo.find("MemTotal:");
  ASSERT_NE(at, std::string::npos);
  const long long kb = strtoll(meminfo.c_str() + at + 9, nullptr, 10);
  const long long mb = kb / 1024 > 131072 ? 131072 : kb / 1024;
  EXPECT_EQ(GetInstalledRAM(), static_cast<uint32>(mb));
  EXPECT_GT(GetAvailableRAM(), 0);
  EXPECT_LE(static_cast<uint32>(GetAvailableRAM()), GetInstalledRAM());
}

TEST(PlatProcess, HostNames) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  std::string shortName = host;
  shortName = shortName.substr(0, shortName.find('.'));
  if (shortName.empty()) shortName = "unknown";
  const char* cached = GetLocalHostname();
  EXPECT_EQ(shortName, cached);
  EXPECT_EQ(GetLocalHostname(), cached);  // the same buffer every time

  char fqdn[256];
  EXPECT_FALSE(BGetLocalFQDN(fqdn, 0));
  EXPECT_FALSE(BGetLocalFQDN(nullptr, sizeof(fqdn)));
  if (!BGetLocalFQDN(fqdn, sizeof(fqdn))) GTEST_SKIP() << "the host name does not resolve here";
  EXPECT_NE(fqdn[0], '\0');
  char small[4];
  memset(small, 'z', sizeof(small));
  ASSERT_TRUE(BGetLocalFQDN(small, sizeof(small)));
  EXPECT_EQ(std::string(small), std::string(fqdn).substr(0, 3));
}

TEST(PlatDebugText, GoesToStandardErrorUnchanged) {
  plinth_test::StreamCapture capture(STDERR_FILENO);
  EXPECT_EQ(Plat_OutputDebugString("x=%d %s", 5, "y"), 5);
  EXPECT_GE(Plat_OutputDebugStringRaw("100%s\n"), 0);
  EXPECT_EQ(capture.Finish(), "x=5 y100%s\n");
}

// ---------------------------------------------------------------------------
// Debugger detection
// ---------------------------------------------------------------------------

bool ReadByte(int fd, char* pch) {
  for (;;) {
    const ssize_t n = read(fd, pch, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

TEST(PlatDebugSession, TracerAttachAndDetachAreSeenAtOnce) {
  // The parent opens its status file first; the forked child must read its
  // own, not the inherited one.
  if (Plat_IsInDebugSession()) GTEST_SKIP() << "this test process is already being debugged";

  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char ch;
    // Untraced, traced, detached: one answer each, on the same open file.
    for (int step = 0; step < 3; ++step) {
      const char answer = Plat_IsInDebugSession() ? '1' : '0';
      if (write(toParent[1], &answer, 1) != 1) _exit(2);
      if (step < 2 && !ReadByte(toChild[0], &ch)) _exit(3);
    }
    _exit(0);
  }

  char answers[3] = {};
  ASSERT_TRUE(ReadByte(toParent[0], &answers[0]));
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
    const int err = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "ptrace is not permitted here: " << strerror(err);
  }
  char go = 'g';
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  ASSERT_TRUE(ReadByte(toParent[0], &answers[1]));

  // Detaching needs the tracee stopped.
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0);
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  ASSERT_TRUE(ReadByte(toParent[0], &answers[2]));

  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::string(answers, 3), "010");
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

TEST(PlatDebugSessionChild, Report) {
  PLINTH_CHILD_ONLY();
  printf("in-debug-session=%d\n", Plat_IsInDebugSession() ? 1 : 0);
}

TEST(PlatDebugSession, ValgrindCountsAsADebugger) {
#if defined(PLINTH_TEST_SANITIZED)
  GTEST_SKIP() << "a sanitizer build cannot run under valgrind";
#else
#if !__has_include(<valgrind/valgrind.h>)
  GTEST_SKIP() << "built without valgrind/valgrind.h: the library cannot ask Valgrind";
#endif
  if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
  const ChildResult r = RunProgram({"/usr/bin/valgrind", "-q", "--tool=none", plinth_test::SelfPath(),
                                    "--gtest_filter=PlatDebugSessionChild.Report"},
                                   {"PLINTH_PLATFORM_TEST_CHILD=1"});
  EXPECT_TRUE(r.Exited0()) << r.out;
  EXPECT_NE(r.out.find("in-debug-session=1"), std::string::npos) << r.out;

  const ChildResult plain = RunSelf("PlatDebugSessionChild.Report", {}, {});
  EXPECT_NE(plain.out.find("in-debug-session=0"), std::string::npos) << plain.out;
#endif
}

}  // namespace
