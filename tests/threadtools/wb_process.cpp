// Process control internals: the stat-line parser, the shell command line,
// the pause pattern of ThreadWaitForProcessExit, and a process that ends
// between the open and the read of its stat file.
#include "plinth/threadtools.h"

#include <gtest/gtest.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "threadtools/threadtools_process_internal.h"

namespace {

struct StatLineCase {
  const char* pszName;
  const char* pszLine;
  uint32 nPid;
  bool bOk;
  uint32 nParent;
};

class ProcStatLine : public ::testing::TestWithParam<StatLineCase> {};

TEST_P(ProcStatLine, Parses) {
  const StatLineCase& c = GetParam();
  uint32 nParent = 0xDEAD;
  EXPECT_EQ(ThreadParseProcStatLine(c.pszLine, c.nPid, &nParent), c.bOk) << c.pszLine;
  if (c.bOk) {
    EXPECT_EQ(nParent, c.nParent);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcStatLine,
    ::testing::Values(StatLineCase{"Good", "1234 (bash) S 1 1234 1234 34816 0\n", 1234, true, 1},
                      StatLineCase{"ExtraSpaces", "7  (x)   R   42 7 7\n", 7, true, 42},
                      StatLineCase{"NameWithParensAndSpaces", "99 ((a) b)) S 5 99 99 0\n", 99, true, 5},
                      StatLineCase{"NameLooksLikeFields", "99 (x) S 5 6) Z 77 1\n", 99, true, 77},
                      StatLineCase{"Truncated", "1234 (bash) S", 1234, false, 0},
                      StatLineCase{"TruncatedInName", "1234 (ba", 1234, false, 0},
                      StatLineCase{"WrongPid", "1235 (bash) S 1 1234\n", 1234, false, 0},
                      StatLineCase{"PidPrefix", "12345 (bash) S 1 1\n", 1234, false, 0},
                      // A process in a tracing stop (under a debugger) reports 't'.
                      StatLineCase{"LowerCaseState", "1234 (gdb target) t 77 1234\n", 1234, true, 77},
                      StatLineCase{"DigitState", "1234 (bash) 5 1 1234\n", 1234, false, 0},
                      StatLineCase{"TwoLetterState", "1234 (bash) SS 1 1234\n", 1234, false, 0},
                      StatLineCase{"MissingParent", "1234 (bash) S \n", 1234, false, 0},
                      StatLineCase{"ParentWithoutSpace", "1234 (bash) S 1\n", 1234, false, 0},
                      StatLineCase{"NoParen", "1234 bash S 1 1\n", 1234, false, 0},
                      StatLineCase{"Empty", "", 1234, false, 0},
                      StatLineCase{"PidOverflow", "99999999999 (x) S 1 1\n", 1234, false, 0}),
    [](const ::testing::TestParamInfo<StatLineCase>& rowInfo) { return std::string(rowInfo.param.pszName); });

// Only the file is quoted; launcher and parameters pass unchanged, each
// with one space, and only when not empty.
TEST(ShellCommand, TheFileIsQuotedLauncherAndParametersPassUnchanged) {
  struct Case {
    const char* pszFile;
    const char* pszParameters;
    const char* pszLauncher;
    const char* pszLine;
  } cases[] = {
      {"/tmp/it's a;b", nullptr, nullptr, "'/tmp/it'\\''s a;b'"},
      {"/bin/prog", "  -v  $HOME;rm x ", "nice -n 5", "nice -n 5 '/bin/prog'   -v  $HOME;rm x "},
      {"f", "'my file.txt' > out.txt", "sh -c 'exit 0'", "sh -c 'exit 0' 'f' 'my file.txt' > out.txt"},
      {"f", "", "", "'f'"},
      {"", nullptr, "x", "x ''"},
  };
  for (const Case& c : cases) {
    char sz[2048];
    ASSERT_TRUE(ThreadBuildShellCommand(c.pszFile, c.pszParameters, c.pszLauncher, sz, sizeof(sz)))
        << c.pszLine;
    EXPECT_STREQ(sz, c.pszLine);
  }
}

TEST(ShellCommand, Limits) {
  char sz[4096];
  // File alone: quotes (2) + name + terminator must fit 2048 bytes.
  EXPECT_TRUE(ThreadBuildShellCommand(std::string(2045, 'f').c_str(), nullptr, nullptr, sz, sizeof(sz)));
  EXPECT_FALSE(ThreadBuildShellCommand(std::string(2046, 'f').c_str(), nullptr, nullptr, sz, sizeof(sz)));
  // A line of exactly 2048 bytes with its terminator: launcher 1000 and a
  // space, the quoted file (502), a space and parameters 543; one more byte
  // is too many.
  const std::string launcher(1000, 'l'), file(500, 'f');
  EXPECT_TRUE(
      ThreadBuildShellCommand(file.c_str(), std::string(543, 'p').c_str(), launcher.c_str(), sz, sizeof(sz)));
  EXPECT_EQ(strlen(sz), 2047u);
  EXPECT_FALSE(
      ThreadBuildShellCommand(file.c_str(), std::string(544, 'p').c_str(), launcher.c_str(), sz, sizeof(sz)));
  // Per-piece limits hold on their own.
  EXPECT_FALSE(ThreadBuildShellCommand("f", std::string(2048, 'p').c_str(), nullptr, sz, sizeof(sz)));
  EXPECT_FALSE(ThreadBuildShellCommand("f", nullptr, std::string(2047, 'l').c_str(), sz, sizeof(sz)));
  // A quote inside the file costs four bytes.
  std::string quotes(600, '\'');
  EXPECT_FALSE(ThreadBuildShellCommand(quotes.c_str(), nullptr, nullptr, sz, sizeof(sz)));
  // The output size bounds the line too.
  EXPECT_TRUE(ThreadBuildShellCommand("ab", "c", "x", sz, 9));
  EXPECT_FALSE(ThreadBuildShellCommand("ab", "c", "x", sz, 8));
}

std::vector<useconds_t> g_pauses;
int RecordPause(useconds_t us) {
  g_pauses.push_back(us);
  return 0;
}

TEST(WaitForProcessExit, PausePattern) {
  ThreadProcessOps saved = ThreadProcessOpsTable();
  ThreadProcessOpsTable().pfnPause = RecordPause;
  g_pauses.clear();
  EXPECT_FALSE(ThreadWaitForProcessExit(getpid(), 25));
  ThreadProcessOpsTable() = saved;
  EXPECT_EQ(g_pauses, (std::vector<useconds_t>{10000, 10000, 1000, 1000, 1000, 1000, 1000}));
}

// The reader kills and collects one child between the open and the read of
// its stat file, so the read fails the way it does when a process vanishes;
// every other file is read by the library's own reader.
pid_t g_victim = 0;
char* (*g_pfnDefaultRead)(char*, int, FILE*, uint32) = nullptr;
char* ReadAfterKillingVictim(char* pszBuf, int cb, FILE* pFile, uint32 nPid) {
  if (g_victim && nPid == uint32(g_victim)) {
    kill(g_victim, SIGKILL);
    waitpid(g_victim, nullptr, 0);
    g_victim = 0;
  }
  return g_pfnDefaultRead(pszBuf, cb, pFile, nPid);
}

// A child that waits until killed, named pszName (a line break in a name is
// the process's own choice, and other tests' processes make such names too).
pid_t StartPausedChild(const char* pszName) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (pszName) prctl(PR_SET_NAME, pszName);
    if (write(fds[1], "r", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  char ch;
  if (pid > 0 && read(fds[0], &ch, 1) != 1) pid = -1;
  close(fds[0]);
  return pid;
}

TEST(ProcessList, ProcessEndingBetweenOpenAndReadIsSkipped) {
  pid_t child = StartPausedChild(nullptr);
  ASSERT_GT(child, 0);
  pid_t named = StartPausedChild("line\nbreak) S");
  ASSERT_GT(named, 0);
  g_victim = child;
  ThreadProcessOps saved = ThreadProcessOpsTable();
  g_pfnDefaultRead = saved.pfnReadStatLine;
  ThreadProcessOpsTable().pfnReadStatLine = ReadAfterKillingVictim;
  std::vector<ProcessListEntry> entries(65536);
  int n = ThreadGetProcessListInfo(int(entries.size()), entries.data());
  ThreadProcessOpsTable() = saved;
  kill(named, SIGKILL);
  waitpid(named, nullptr, 0);
  EXPECT_EQ(g_victim, 0) << "the reader met the child";
  ASSERT_GT(n, 0);
  bool bSelf = false, bNamed = false;
  for (int i = 0; i < n && i < int(entries.size()); ++i) {
    EXPECT_NE(entries[i].nPid, uint32(child));
    if (entries[i].nPid == uint32(getpid())) bSelf = true;
    if (entries[i].nPid == uint32(named)) bNamed = entries[i].nParentPid == uint32(getpid());
  }
  EXPECT_TRUE(bSelf);
  EXPECT_TRUE(bNamed) << "the child with a line break in its name";
}

// A stat file that cannot be read although its process lives is an error.
char* FailRead(char*, int, FILE*, uint32) { return nullptr; }

TEST(ProcessList, UnreadableStatOfLiveProcessFails) {
  ThreadProcessOps saved = ThreadProcessOpsTable();
  ThreadProcessOpsTable().pfnReadStatLine = FailRead;
  int n = ThreadGetProcessListInfo(0, nullptr);
  ThreadProcessOpsTable() = saved;
  EXPECT_EQ(n, -1);
}

}  // namespace
