// Failure paths of the named sets and of thread creation, reached by swapping
// the platform calls of the library's private call table.
#include <plinth/threadtools.h>

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/base_sys.h"
#include "support/syscall_override.h"
#include "support/wait_child.h"
#include "sync_testutil.h"

using namespace QuarlThreadTools;
using synctest::AssertCapture;
using synctest::KeyOf;
using synctest::SetExists;
using synctest::SetJanitor;
using synctest::SetOfKey;
using synctest::UniqueName;

namespace {

struct Probe : CThreadSyncObject {
  using CThreadSyncObject::AcquireSemaphoreInternal;
  using CThreadSyncObject::CreateSemaphoreInternal;
  using CThreadSyncObject::ReleaseSemaphoreInternal;
  void Use(int id) { m_nSemID = id; }
};

int (*g_pfnRealSemget)(key_t, int, int) = nullptr;
int (*g_pfnRealSemop)(int, struct sembuf*, size_t) = nullptr;
int g_nFailures = 0;
int g_failErrno = 0;

// Fails the next g_nFailures creating calls with g_failErrno.
int FailingSemget(key_t key, int nsems, int flags) {
  if ((flags & IPC_CREAT) && g_nFailures > 0) {
    --g_nFailures;
    errno = g_failErrno;
    return -1;
  }
  return g_pfnRealSemget(key, nsems, flags);
}

int (*g_pfnRealSemtimedop)(int, struct sembuf*, size_t, const struct timespec*) = nullptr;

// Interrupts the next g_nFailures operations, waiting or timed.
int InterruptedSemop(int id, struct sembuf* ops, size_t n) {
  if (g_nFailures > 0) {
    --g_nFailures;
    errno = EINTR;
    return -1;
  }
  return g_pfnRealSemop(id, ops, n);
}
int InterruptedSemtimedop(int id, struct sembuf* ops, size_t n, const struct timespec* pTimeout) {
  if (g_nFailures > 0) {
    --g_nFailures;
    errno = EINTR;
    return -1;
  }
  return g_pfnRealSemtimedop(id, ops, n, pTimeout);
}

// Keeps the no-space scan to one set: other sets of the machine (of tests
// running at the same time, say) stay out of its sight.
int (*g_pfnRealSemctl)(int, int, int, ...) = nullptr;
int g_visibleId = -1;
int ScopedSemctl(int id, int num, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  union {
    int val;
    void* p;
  } arg;
  arg.p = va_arg(args, void*);
  va_end(args);
  const int rc = g_pfnRealSemctl(id, num, cmd, arg.p);
  if (cmd == SEM_STAT && rc != -1 && rc != g_visibleId) {
    errno = EINVAL;
    return -1;
  }
  return rc;
}

// A child's exit status, or -1 if it did not exit normally within 30 s
// (then it is killed).
int WaitChild(pid_t pid) { return plinth_test::WaitChild(pid, 30); }

// Leaves a set behind for key, last used by a process that has ended.
int PlantOrphan(key_t key, int value) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int id = semget(key, 3, IPC_CREAT | IPC_EXCL | 0600);  // the library's layout
    if (id != -1) semctl(id, 0, SETVAL, value);
    _exit(write(fds[1], &id, sizeof(id)) == sizeof(id) ? 0 : 1);
  }
  int id = -1;
  if (read(fds[0], &id, sizeof(id)) != sizeof(id)) id = -1;
  WaitChild(pid);
  close(fds[0]);
  close(fds[1]);
  return id;
}

}  // namespace

TEST(NamedSetFailures, CreationFailureIsReportedAndLeavesObjectsUnusable) {
  AssertCapture capture;
  plinth_test::SyscallOverride semgetOverride(&PlinthSysTable::semget, FailingSemget);
  g_pfnRealSemget = semgetOverride.Previous();
  g_failErrno = EACCES;
  const std::string perm = strerror(EACCES);

  g_nFailures = 1;
  Probe probe;
  bool bCreated = true;
  EXPECT_EQ(probe.CreateSemaphoreInternal("/plinth-wb-denied", 0, false, &bCreated), -1);
  EXPECT_EQ(capture.CountAsserts(perm.c_str()), 1);

  g_nFailures = 1;
  CThreadEvent ev(UniqueName("denied").c_str(), false, true);
  EXPECT_TRUE(!ev);
  EXPECT_EQ(capture.CountAsserts(("semaphore creation failed " + perm).c_str()), 1);
  EXPECT_FALSE(ev.Set());
  EXPECT_FALSE(ev.Reset());
  EXPECT_FALSE(ev.Check());

  g_nFailures = 1;
  CThreadFullMutex mtx(false, ("/" + UniqueName("denied")).c_str());
  EXPECT_TRUE(!mtx);
  EXPECT_FALSE(mtx.Release());

  g_nFailures = 1;
  CThreadSemaphore sem(1, 1);
  EXPECT_TRUE(!sem);
  EXPECT_FALSE(sem.Wait(0));
  EXPECT_EQ(capture.CountAsserts("Thread synchronization object is unuseable"), 5);
}

TEST(NamedSetFailures, NoSpaceReclaimsOrphansAndRetries) {
  AssertCapture capture;
  SetJanitor janitor;
  const std::string orphanName = "/" + UniqueName("left");
  const std::string name = "/" + UniqueName("nospace");
  janitor.Watch(orphanName);
  janitor.Watch(name);
  const int orphan = PlantOrphan(KeyOf(orphanName, false), 1);
  ASSERT_NE(orphan, -1);

  plinth_test::SyscallOverride semgetOverride(&PlinthSysTable::semget, FailingSemget);
  g_pfnRealSemget = semgetOverride.Previous();
  g_failErrno = ENOSPC;
  g_visibleId = orphan;
  plinth_test::SyscallOverride semctlOverride(&PlinthSysTable::semctl, ScopedSemctl);
  g_pfnRealSemctl = semctlOverride.Previous();
  g_nFailures = 1;
  Probe probe;
  bool bCreated = false;
  const int id = probe.CreateSemaphoreInternal(name.c_str(), 2, false, &bCreated);
  EXPECT_NE(id, -1);
  EXPECT_TRUE(bCreated);
  EXPECT_EQ(synctest::SetValue(id), 2);
  EXPECT_FALSE(SetExists(orphan));
  EXPECT_EQ(capture.Asserts().size(), 0u) << capture.Text();

  // Still no space after the scan: the error is reported.
  g_nFailures = 2;
  EXPECT_EQ(probe.CreateSemaphoreInternal(("/" + UniqueName("full")).c_str(), 0, false, &bCreated), -1);
  EXPECT_EQ(capture.CountAsserts(strerror(ENOSPC)), 1);
}

TEST(NamedSetFailures, InterruptedTakesAreRetried) {
  SetJanitor janitor;
  const std::string name = "/" + UniqueName("eintr");
  janitor.Watch(name);
  Probe probe;
  bool bCreated = false;
  const int id = probe.CreateSemaphoreInternal(name.c_str(), 2, false, &bCreated);
  ASSERT_NE(id, -1);
  probe.Use(id);

  plinth_test::SyscallOverride semopOverride(&PlinthSysTable::semop, InterruptedSemop);
  g_pfnRealSemop = semopOverride.Previous();
  plinth_test::SyscallOverride semtimedopOverride(&PlinthSysTable::semtimedop, InterruptedSemtimedop);
  g_pfnRealSemtimedop = semtimedopOverride.Previous();
  g_nFailures = 3;
  EXPECT_TRUE(probe.AcquireSemaphoreInternal(TT_INFINITE));
  // A finite take tries again after an interruption while budget remains;
  // with no budget (timeout 0) its one attempt is all it gets.
  g_nFailures = 1;
  EXPECT_TRUE(probe.AcquireSemaphoreInternal(10));
  EXPECT_EQ(synctest::SetValue(id), 0);
  ASSERT_TRUE(probe.ReleaseSemaphoreInternal(id, 1));
  g_nFailures = 1;
  EXPECT_FALSE(probe.AcquireSemaphoreInternal(0));
  EXPECT_EQ(synctest::SetValue(id), 1);
}

namespace {
// The rival of the test below: creates the set at the moment the library is
// about to retry its exclusive creation, gives it its value, and stays alive
// without ever operating on it.
key_t g_rivalKey = 0;
int g_nExclusiveCalls = 0;
pid_t g_rivalPid = 0;
int RivalSemget(key_t key, int nsems, int flags) {
  if (key == g_rivalKey && (flags & IPC_EXCL) && ++g_nExclusiveCalls == 2) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    g_rivalPid = fork();
    if (g_rivalPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the worker
      if (getppid() == 1) _exit(1);
      int id = semget(key, 3, IPC_CREAT | IPC_EXCL | 0600);
      semctl(id, 0, SETVAL, 1);
      char c = 'r';
      if (write(fds[1], &c, 1) != 1) _exit(1);
      for (;;) pause();
    }
    char c;
    if (read(fds[0], &c, 1) != 1) return -1;
    close(fds[0]);
    close(fds[1]);
  }
  return g_pfnRealSemget(key, nsems, flags);
}
}  // namespace

TEST(NamedSetFailures, WaitForAnotherCreatorEndsOnceItSetTheValue) {
  // Our creator finds an orphan, removes it, and loses the new exclusive
  // creation to a rival that sets the value but never operates on the set.
  // The wait for the rival must end (run in a child: a hang fails the test).
  SetJanitor janitor;
  const std::string name = "/" + UniqueName("rival");
  janitor.Watch(name);
  const key_t key = KeyOf(name, false);
  ASSERT_NE(PlantOrphan(key, 1), -1);

  pid_t worker = fork();
  if (worker == 0) {
    g_rivalKey = key;
    plinth_test::SyscallOverride semgetOverride(&PlinthSysTable::semget, RivalSemget);
    g_pfnRealSemget = semgetOverride.Previous();
    Probe probe;
    bool bCreated = true;
    const int id = probe.CreateSemaphoreInternal(name.c_str(), 1, false, &bCreated);
    const bool bOk = id != -1 && !bCreated && id == semget(key, 1, 0) && synctest::SetValue(id) == 1;
    if (g_rivalPid > 0) {
      kill(g_rivalPid, SIGKILL);
      waitpid(g_rivalPid, nullptr, 0);
    }
    _exit(bOk ? 0 : 1);
  }
  EXPECT_EQ(WaitChild(worker), 0);
}

namespace {
// Reports every set's change time a minute earlier than it is, as if the set
// had been made long ago.
int AgingSemctl(int id, int num, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* pArg = va_arg(args, void*);
  va_end(args);
  const int rc = g_pfnRealSemctl(id, num, cmd, pArg);
  if (cmd == IPC_STAT && rc == 0) static_cast<struct semid_ds*>(pArg)->sem_ctime -= 60;
  return rc;
}
}  // namespace

TEST(NamedSetFailures, NeverFinishedSetIsFinishedInPlace) {
  // Its creator died between the exclusive creation and giving it a value.
  // Others may hold its id already, so it is given the value where it is,
  // not removed and made again.
  SetJanitor janitor;
  const std::string name = "/" + UniqueName("unfinished");
  janitor.Watch(name);
  const key_t key = KeyOf(name, false);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int id = semget(key, 3, IPC_CREAT | IPC_EXCL | 0600);
    _exit(write(fds[1], &id, sizeof(id)) == sizeof(id) ? 0 : 1);
  }
  int planted = -1;
  ASSERT_EQ(read(fds[0], &planted, sizeof(planted)), static_cast<ssize_t>(sizeof(planted)));
  ASSERT_EQ(WaitChild(pid), 0);
  close(fds[0]);
  close(fds[1]);
  ASSERT_NE(planted, -1);

  plinth_test::SyscallOverride semctlOverride(&PlinthSysTable::semctl, AgingSemctl);
  g_pfnRealSemctl = semctlOverride.Previous();
  Probe probe;
  bool bCreated = false;
  EXPECT_EQ(probe.CreateSemaphoreInternal(name.c_str(), 1, false, &bCreated), planted);
  EXPECT_TRUE(bCreated);
  EXPECT_EQ(synctest::SetValue(planted), 1);
  // Once finished (and counted as used) it is an ordinary live set.
  bool bCreatedAgain = true;
  EXPECT_EQ(probe.CreateSemaphoreInternal(name.c_str(), 1, false, &bCreatedAgain), planted);
  EXPECT_FALSE(bCreatedAgain);
}

namespace {
int FailingPthreadCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

class CIdleThread : public CThread {
 public:
  int Run() override { return 0; }
};
}  // namespace

TEST(CThreadFailures, ThreadCreationFailureIsReported) {
  AssertCapture capture;
  plinth_test::SyscallOverride createOverride(&PlinthSysTable::pthread_create, FailingPthreadCreate);
  CIdleThread th;
  EXPECT_FALSE(th.Start());
  EXPECT_FALSE(th.BHasValidThreadID());
  char szExpected[64];
  snprintf(szExpected, sizeof(szExpected), "Failed to create thread (error 0x%x)", EAGAIN);
  EXPECT_EQ(capture.CountAsserts(szExpected), 1) << capture.Text();
}
