// The test harness when its thread cannot be created: the assertion, and the
// harness left marked running for the rest of the process (so the check runs
// in a child process).
#include "plinth/testthread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "plinth/dbg.h"
#include "base/base_sys.h"
#include "support/syscall_override.h"

namespace {

int FailCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

SpewResult AssertsToStderr(SpewKind kind, const char* pszText) {
  if (kind == SPEWKIND_ASSERT) fprintf(stderr, "[assert] %s", pszText);
  return SPEW_PROCEED;
}

int NeverRuns(void*) {
  fprintf(stderr, "[ran]\n");
  return 0;
}

void CreateFailureScenario() {
  SpewOutputFunc(AssertsToStderr);
  plinth_test::SyscallOverride createOverride(&PlinthSysTable::pthread_create, FailCreate);
  Test_RunTest(NeverRuns, nullptr);
  Test_RunFrame();                   // no thread: nothing to run, no hang
  Test_TerminateThread();            // finds no handle, changes nothing
  Test_RunTest(NeverRuns, nullptr);  // still marked running
  fprintf(stderr, "[done]\n");
  _exit(0);
}

}  // namespace

TEST(TestHarnessDeathTest, ThreadCreationFailureLeavesHarnessRunning) {
  EXPECT_EXIT(CreateFailureScenario(), ::testing::ExitedWithCode(0),
              "\\[assert\\] testthread \\([0-9]+\\) : Assertion Failed: ret == 0\n"
              "\\[assert\\] testthread \\([0-9]+\\) : Assertion Failed: !m_bTestThreadRunning\n"
              "\\[done\\]");
}
