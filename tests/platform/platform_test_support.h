// Helpers shared by the platform tests: temporary trees, writing files (the
// file reader and the stream capture come from tests/support/), and re-running
// this test binary in a child process with other arguments and environment
// (for behaviour fixed at load or on first use).
#ifndef PLINTH_TESTS_PLATFORM_TEST_SUPPORT_H
#define PLINTH_TESTS_PLATFORM_TEST_SUPPORT_H

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/stream_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace plinth_test {

inline void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "we");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// A directory under /tmp whose own path is lower case (so that lowering a
// path below it never has to search /tmp), removed with its contents at the
// end of the scope.
class TempTree {
 public:
  TempTree() {
    static int s_counter = 0;
    char buf[128];
    snprintf(buf, sizeof(buf), "/tmp/plinth-pt-%d-%d", static_cast<int>(getpid()), ++s_counter);
    root_ = buf;
    mkdir(root_.c_str(), 0700);
  }
  ~TempTree() {
    if (!RemoveTree(root_)) fprintf(stderr, "could not remove %s\n", root_.c_str());
  }
  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void Dir(const std::string& rel) const { mkdir(Path(rel).c_str(), 0700); }
  void File(const std::string& rel, const std::string& text = "x") const { WriteFile(Path(rel), text); }

 private:
  std::string root_;
};

struct ChildResult {
  int status = -1;  // raw waitpid status
  std::string out;  // standard output and standard error together
  bool Exited0() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs argv (argv[0] is the program) with extra "NAME=value" environment
// entries (an entry "NAME" alone removes the variable) and collects output.
inline ChildResult RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> envStore;
  for (char** pp = environ; *pp; ++pp) {
    std::string entry = *pp;
    bool replaced = false;
    for (const std::string& e : env) {
      const std::string name = e.substr(0, e.find('='));
      if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    }
    if (!replaced) envStore.push_back(entry);
  }
  for (const std::string& e : env)
    if (e.find('=') != std::string::npos) envStore.push_back(e);

  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  char outPath[] = "/tmp/plinth-child-XXXXXX";
  const int fd = mkstemp(outPath);
  unlink(outPath);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  ChildResult result;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0)
    waitpid(pid, &result.status, 0);
  posix_spawn_file_actions_destroy(&actions);
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  while ((n = pread(fd, buf, sizeof(buf), off)) > 0) {
    result.out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  close(fd);
  return result;
}

inline std::string SelfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Re-runs this test binary on one test, with extra arguments after the
// filter and extra environment. The gate variable lets child-only tests know
// they were started this way.
inline ChildResult RunSelf(const std::string& testName, const std::vector<std::string>& extraArgs,
                           std::vector<std::string> env) {
  std::vector<std::string> args = {SelfPath(), "--gtest_filter=" + testName};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  env.push_back("PLINTH_PLATFORM_TEST_CHILD=1");
  return RunProgram(args, env);
}

inline bool InChild() { return getenv("PLINTH_PLATFORM_TEST_CHILD") != nullptr; }

#define PLINTH_CHILD_ONLY() \
  if (!::plinth_test::InChild()) GTEST_SKIP() << "runs only when started by its parent test"

}  // namespace plinth_test

#endif  // PLINTH_TESTS_PLATFORM_TEST_SUPPORT_H
