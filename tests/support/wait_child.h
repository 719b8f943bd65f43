// wait_child.h - a test helper that waits for a child process with a time
// limit, so a child that hangs fails its test instead of the whole suite.
#ifndef PLINTH_TESTS_SUPPORT_WAIT_CHILD_H
#define PLINTH_TESTS_SUPPORT_WAIT_CHILD_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plinth_test {

// The child's exit status, or -1 if it did not exit normally within
// limitSeconds (a child still running then is killed and reaped). Polls
// every 10 ms.
inline int WaitChild(pid_t pid, int limitSeconds) {
  int status = 0;
  for (int i = 0; i < limitSeconds * 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace plinth_test

#endif  // PLINTH_TESTS_SUPPORT_WAIT_CHILD_H
