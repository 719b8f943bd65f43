// Process control on real child processes.
//
// ThreadShellExecute installs a SIGCHLD handler that collects every ended
// child of the process, which would also steal the children of death tests
// and of the waits below. Tests that call it therefore run in a forked child
// (RunIsolated) and report failures back through a pipe.
#include "plinth/threadtools.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// --- isolation --------------------------------------------------------------

int g_failPipe = -1;

void ChildFail(const char* pszFormat, ...) {
  char sz[512];
  va_list ap;
  va_start(ap, pszFormat);
  int n = vsnprintf(sz, sizeof(sz) - 1, pszFormat, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > int(sizeof(sz)) - 2) n = int(sizeof(sz)) - 2;
  sz[n++] = '\n';
  if (write(g_failPipe, sz, size_t(n)) < 0) {
  }
}
#define CHILD_CHECK(cond, ...)                                            \
  do {                                                                    \
    if (!(cond)) ChildFail("line %d: %s: " __VA_ARGS__, __LINE__, #cond); \
  } while (0)

// Runs fn in a forked child; its CHILD_CHECK failures become test failures.
void RunIsolated(const std::function<void()>& fn) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    g_failPipe = fds[1];
    fn();
    _exit(0);
  }
  close(fds[1]);
  std::string failures;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) failures.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "isolated child status " << status;
  EXPECT_EQ(failures, "");
}

// --- fixtures ---------------------------------------------------------------

std::string MakeTempDir() { return plinth_test::MakeTempDir("plinth_process"); }

void WriteScript(const std::string& path, const std::string& body) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
  fclose(f);
  chmod(path.c_str(), 0755);
}

std::string ReadFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return "<missing>";
  std::string s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

using plinth_test::RemoveTree;

int WaitStatus(pid_t pid) {
  int status = -1;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

}  // namespace

// --- CreateSimpleProcess ----------------------------------------------------

TEST(CreateSimpleProcess, ExitCodesThroughTheShell) {
  struct Row {
    const char* pszCommand;
    int nExit;
  } rows[] = {
      {"exit 3", 3},
      {"true", 0},
      {"kill -9 $$", 255},  // the shell is killed by a signal
      {"/nonexistent/program", 127},
  };
  for (const Row& r : rows) {
    pid_t pid = CreateSimpleProcess(r.pszCommand);
    ASSERT_GT(pid, 0);
    int status = WaitStatus(pid);
    ASSERT_TRUE(WIFEXITED(status)) << r.pszCommand;
    EXPECT_EQ(WEXITSTATUS(status), r.nExit) << r.pszCommand;
  }
}

TEST(ProcessExitCode, CollectsEndedChildOnce) {
  pid_t pid = CreateSimpleProcess("exit 3");
  ASSERT_GT(pid, 0);
  int status = 0;
  while (!ThreadGetProcessExitCode(pid, &status)) usleep(1000);
  EXPECT_EQ((status >> 8) & 0xFF, 3);
  EXPECT_FALSE(ThreadGetProcessExitCode(pid, &status)) << "already collected";
  EXPECT_FALSE(ThreadIsProcessIdActive(pid));
  EXPECT_TRUE(ThreadWaitForProcessExit(pid, 0));
}

TEST(ProcessProbes, ActiveTerminateAndWait) {
  EXPECT_FALSE(ThreadIsProcessIdActive(0));
  EXPECT_FALSE(ThreadIsProcessIdActive(-1));
  EXPECT_TRUE(ThreadIsProcessIdActive(getpid()));
  EXPECT_TRUE(ThreadIsProcessIdActive(1)) << "init counts as active even if the probe is refused";
  EXPECT_EQ(ThreadGetCurrentProcessId(), getpid());
  EXPECT_EQ(ThreadGetCurrentProcessHandle(), getpid());
  EXPECT_EQ(ThreadOpenProcess(1234), 1234);
  EXPECT_EQ(ThreadGetProcessId(1234), 1234);
  EXPECT_EQ(ThreadFindProcessByName("init"), 0);
  EXPECT_FALSE(ThreadCloseProcess(0));
  EXPECT_FALSE(ThreadTerminateProcessCode(0, 0)) << "0 must never reach kill as a process group";

  // A plain forked child: a shell's own children would outlive the kill
  // below and hold the test's output open.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (;;) pause();
  }
  EXPECT_TRUE(ThreadIsProcessActive(pid));
  EXPECT_FALSE(ThreadWaitForProcessExit(pid, 25));
  EXPECT_TRUE(ThreadTerminateProcessCode(pid, 0));
  // Ended but not collected: still there for the probe.
  usleep(100000);
  EXPECT_TRUE(ThreadIsProcessIdActive(pid));
  EXPECT_TRUE(ThreadCloseProcess(pid));
  int status = WaitStatus(pid);
  if (status != -1) {  // CloseProcess may already have collected it
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  EXPECT_TRUE(ThreadWaitForProcessExit(pid, 10000));
}

// --- ThreadShellExecute -----------------------------------------------------

// The file is one word whatever it holds; the parameters are shell text:
// quotes group words and a redirection redirects.
TEST(ThreadShellExecute, FileIsOneWordParametersAreShellText) {
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  // If the name were split at ';' the shell would run "touch pwned".
  std::string name = dir + "/it's a;touch pwned";
  WriteScript(name, "echo \"$0|$#|$1|$2\"");
  RunIsolated([&] {
    pid_t pid = ThreadShellExecute(name.c_str(), "'my file.txt' second > out.txt", dir.c_str(), nullptr);
    CHILD_CHECK(pid > 0, "no child");
    CHILD_CHECK(ThreadWaitForProcessExit(pid, 20000), "child did not end");
  });
  EXPECT_EQ(ReadFile(dir + "/out.txt"), name + "|2|my file.txt|second\n");
  EXPECT_FALSE(Exists(dir + "/pwned"));
  EXPECT_FALSE(Exists(dir + "/file.txt'"));
  EXPECT_FALSE(Exists("pwned"));
  RemoveTree(dir);
}

TEST(ThreadShellExecute, WorkingDirectoryAndLauncher) {
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  std::string script = dir + "/pwd.sh";
  WriteScript(script, "echo \"$(pwd)|$PLINTH_X\" > \"$(dirname \"$0\")/where\"");
  std::string regular = dir + "/plain";
  WriteScript(regular, "true");
  RunIsolated([&] {
    // A regular file as the working directory: nothing starts.
    CHILD_CHECK(ThreadShellExecute(script.c_str(), nullptr, regular.c_str(), nullptr) == 0, "started");
    CHILD_CHECK(ThreadShellExecute(script.c_str(), nullptr, (dir + "/missing").c_str(), nullptr) == 0,
                "started");
    // Too long: 2049 bytes with the file's quotes.
    std::string longName = "/" + std::string(2045, 'x');
    CHILD_CHECK(ThreadShellExecute(longName.c_str(), nullptr, nullptr, nullptr) == 0, "started");
    // Through a launcher that is shell text (an assignment with quotes), in
    // the directory.
    pid_t pid = ThreadShellExecute(script.c_str(), "", "/", "PLINTH_X='a b' sh");
    CHILD_CHECK(pid > 0, "no child");
    CHILD_CHECK(ThreadWaitForProcessExit(pid, 20000), "child did not end");
  });
  EXPECT_EQ(ReadFile(dir + "/where"), "/|a b\n");
  RemoveTree(dir);
}

TEST(ThreadShellExecute, ReaperCollectsEveryEndedChild) {
  RunIsolated([] {
    pid_t first = ThreadShellExecute("/bin/true", nullptr, nullptr, nullptr);
    CHILD_CHECK(first > 0, "no child");
    // As the header says: SA_NOCLDSTOP and SA_RESTART, an empty mask.
    struct sigaction sa;
    CHILD_CHECK(sigaction(SIGCHLD, nullptr, &sa) == 0, "no handler");
    CHILD_CHECK((sa.sa_flags & (SA_NOCLDSTOP | SA_RESTART | SA_SIGINFO)) == (SA_NOCLDSTOP | SA_RESTART),
                "flags");
    CHILD_CHECK(sigisemptyset(&sa.sa_mask) == 1, "mask not empty");
    CHILD_CHECK(ThreadWaitForProcessExit(first, 20000), "shell child not collected");
    // Children started by other means are collected too.
    pid_t other = CreateSimpleProcess("exit 3");
    CHILD_CHECK(other > 0, "no child");
    CHILD_CHECK(ThreadWaitForProcessExit(other, 20000), "other child not collected");
    int status = 0;
    CHILD_CHECK(!ThreadGetProcessExitCode(other, &status), "the reaper should have taken it");
  });
}

// --- ThreadGetProcessListInfo -------------------------------------------------

namespace {
int CountProcDirs() {
  DIR* d = opendir("/proc");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    const char* p = e->d_name;
    bool digits = *p != 0;
    for (; *p; ++p)
      if (*p < '0' || *p > '9') digits = false;
    if (digits) ++n;
  }
  closedir(d);
  return n;
}
}  // namespace

// Forks a child that names itself pszName and sleeps until killed; returns
// once the name is set (-1 on failure).
static pid_t ForkNamedSleeper(const char* pszName) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, pszName, 0, 0, 0);
    if (write(ready[1], "r", 1) < 0) _exit(1);
    for (;;) pause();
  }
  char c;
  if (child > 0 && read(ready[0], &c, 1) != 1) child = -1;
  close(ready[0]);
  close(ready[1]);
  return child;
}

TEST(ProcessList, MatchesProcAndParsesAwkwardCommandNames) {
  // A child named "(a) b)" whose parent is this process.
  pid_t child = ForkNamedSleeper("(a) b)");
  ASSERT_GT(child, 0);

  ProcessListEntry poison[2] = {{7, 7}, {7, 7}};
  int nBefore = CountProcDirs();
  int nZero = ThreadGetProcessListInfo(0, poison);
  std::vector<ProcessListEntry> entries(size_t(nBefore) + 256);
  int n = ThreadGetProcessListInfo(int(entries.size()), entries.data());
  int nAfter = CountProcDirs();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  EXPECT_EQ(poison[0].nPid, 7u) << "capacity 0 writes nothing";
  // Other processes may come and go meanwhile; allow for some.
  const int nSlack = 32;
  for (int got : {nZero, n}) {
    EXPECT_GE(got, std::min(nBefore, nAfter) - nSlack);
    EXPECT_LE(got, std::max(nBefore, nAfter) + nSlack);
  }
  ASSERT_LE(n, int(entries.size()));
  bool bChild = false, bSelf = false;
  for (int i = 0; i < n; ++i) {
    if (entries[i].nPid == uint32(child)) {
      bChild = true;
      EXPECT_EQ(entries[i].nParentPid, uint32(getpid()));
    }
    if (entries[i].nPid == uint32(getpid())) {
      bSelf = true;
      EXPECT_EQ(entries[i].nParentPid, uint32(getppid()));
    }
  }
  EXPECT_TRUE(bChild);
  EXPECT_TRUE(bSelf);

  // A capacity below the count: only that many written, the full count returned.
  std::vector<ProcessListEntry> two(3, ProcessListEntry{9, 9});
  int nTwo = ThreadGetProcessListInfo(2, two.data());
  EXPECT_GE(nTwo, 2);
  EXPECT_EQ(two[2].nPid, 9u);
}

// Lists the processes, then kills and reaps child: 1 if child was listed as
// this process's child, 0 if not, -1 if the listing failed.
static int ListThenKill(pid_t child) {
  std::vector<ProcessListEntry> entries(size_t(CountProcDirs()) + 256);
  int n = ThreadGetProcessListInfo(int(entries.size()), entries.data());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (n <= 0) return -1;
  bool bChild = false;
  for (int i = 0; i < n && i < int(entries.size()); ++i)
    if (entries[i].nPid == uint32(child)) bChild = entries[i].nParentPid == uint32(getpid());
  return bChild ? 1 : 0;
}

TEST(ProcessList, CommandNameWithNewlineIsListed) {
  // Any process may put a newline into its name; the listing must not fail
  // because of it.
  pid_t child = ForkNamedSleeper("a\nb) S 1 ");
  ASSERT_GT(child, 0);

  EXPECT_EQ(ListThenKill(child), 1);
}

TEST(ProcessList, ProcessInTracingStopIsListed) {
  // A child that asks to be traced and stops itself sits in a tracing stop,
  // which the kernel reports with the lower-case state 't'.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char ok = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) < 0) _exit(1);
    raise(SIGSTOP);
    _exit(0);
  }
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  close(ready[1]);
  if (ok != 'y') {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << "ptrace is not permitted here";
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));

  EXPECT_EQ(ListThenKill(child), 1);
}
