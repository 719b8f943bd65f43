// child_process.h - a test helper that runs a program in a child process and
// collects its exit status, standard output and standard error.
//
// RunChild forks, applies the options in the child and execs argv[0] (a
// path; PATH is not searched) with argv. Standard output and standard error
// each go to an unlinked temporary file, so nothing is written to the
// child's working directory and nothing is left behind; standard input is
// inherited unless the options give its text. A child that cannot be set up
// or exec'd ends with status 127. Meant for a test's own thread: it waits
// for the child before it returns. RunInChild runs a function of the test in
// a forked child instead.
#ifndef PLINTH_TESTS_SUPPORT_CHILD_PROCESS_H
#define PLINTH_TESTS_SUPPORT_CHILD_PROCESS_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace plinth_test {

struct ChildRun {
  int m_status = -1;  // the raw waitpid status; -1: no child was made
  std::string m_out;
  std::string m_err;
  bool Exited(int code) const {
    return m_status != -1 && WIFEXITED(m_status) && WEXITSTATUS(m_status) == code;
  }
};

struct ChildOptions {
  std::map<std::string, std::string> env;  // changes: NAME to value, an empty value unsets NAME
  std::string cwd;                         // the child's working directory ("": this process's)
  const char* pszInput = nullptr;          // the text of standard input (nullptr: inherited)
  unsigned nAlarmSeconds = 0;              // SIGALRM ends the child after so long (0: never)
  std::function<void()> preExec;           // run in the child just before the exec
};

namespace detail {

// An unlinked read-write temporary file, closed on exec (-1 if none could be
// made); the child's copies on 0, 1 and 2 stay open.
inline int UnlinkedTempFile() {
  char szPath[] = "/tmp/plinth-child-XXXXXX";
  const int fd = mkostemp(szPath, O_CLOEXEC);
  if (fd >= 0) unlink(szPath);
  return fd;
}

inline std::string ReadAll(int fd) {
  std::string text;
  char ach[4096];
  off_t off = 0;
  for (ssize_t n; (n = pread(fd, ach, sizeof(ach), off)) > 0; off += n)
    text.append(ach, static_cast<size_t>(n));
  return text;
}

}  // namespace detail

inline ChildRun RunChild(const std::vector<std::string>& argv, const ChildOptions& options = ChildOptions()) {
  ChildRun run;
  if (argv.empty()) return run;
  // Everything the child needs is built before the fork.
  std::vector<std::string> envStrings;
  for (char** ppsz = environ; *ppsz; ++ppsz) {
    const std::string entry = *ppsz;
    if (!options.env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  for (const auto& kv : options.env)
    if (!kv.second.empty()) envStrings.push_back(kv.first + "=" + kv.second);
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : envStrings) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const int fdOut = detail::UnlinkedTempFile(), fdErr = detail::UnlinkedTempFile();
  int fdIn = -1;
  if (options.pszInput) {
    fdIn = detail::UnlinkedTempFile();
    const std::string input = options.pszInput;
    if (fdIn >= 0 && pwrite(fdIn, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size())) {
      close(fdIn);
      fdIn = -1;
    }
  }
  const bool bReady = fdOut >= 0 && fdErr >= 0 && (!options.pszInput || fdIn >= 0);
  const pid_t pid = bReady ? fork() : -1;
  if (pid == 0) {
    if (dup2(fdOut, STDOUT_FILENO) < 0 || dup2(fdErr, STDERR_FILENO) < 0 ||
        (fdIn >= 0 && dup2(fdIn, STDIN_FILENO) < 0) ||
        (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0))
      _exit(127);
    if (options.nAlarmSeconds) alarm(options.nAlarmSeconds);
    if (options.preExec) options.preExec();
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) {
    while (waitpid(pid, &run.m_status, 0) < 0) {
      if (errno != EINTR) {
        run.m_status = -1;
        break;
      }
    }
    run.m_out = detail::ReadAll(fdOut);
    run.m_err = detail::ReadAll(fdErr);
  }
  for (int fd : {fdOut, fdErr, fdIn})
    if (fd >= 0) close(fd);
  return run;
}

// Runs fn (returning int) in a forked child that ends with _exit(fn()), after
// stdio is flushed so that nothing buffered is written twice; the child's
// exit status, or -1 if it did not exit normally (or could not be made).
template <class TFn>
int RunInChild(TFn fn) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace plinth_test

#endif  // PLINTH_TESTS_SUPPORT_CHILD_PROCESS_H
