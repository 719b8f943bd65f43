// Named synchronization objects on System V semaphore sets, across real
// processes: keys and permissions, sharing, the undo flag of full mutexes,
// twins of the other reset kind, orphan reclaiming, the creation race and the
// unit operations. Every test removes the sets it made (SetJanitor).
#include <plinth/threadtools.h>

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

#include "sync_testutil.h"

using namespace QuarlThreadTools;
using synctest::AssertCapture;
using synctest::KeyOf;
using synctest::SetExists;
using synctest::SetJanitor;
using synctest::SetOfKey;
using synctest::SetValue;
using synctest::UniqueName;

namespace {

// Exposes the protected members of the named back end.
struct Probe : CThreadSyncObject {
  using CThreadSyncObject::AcquireSemaphoreInternal;
  using CThreadSyncObject::CloseSemaphoreInternal;
  using CThreadSyncObject::CreateSemaphoreInternal;
  using CThreadSyncObject::EnsureSemaphoreClearedInternal;
  using CThreadSyncObject::EnsureSemaphorePostedInternal;
  using CThreadSyncObject::IsSemaphoreOrphanedInternal;
  using CThreadSyncObject::OpenSemaphoreInternal;
  using CThreadSyncObject::ReleaseSemaphoreInternal;
  // Lets AcquireSemaphoreInternal work on a set made through this probe.
  void Use(int id, bool bManualReset) {
    m_nSemID = id;
    m_bManualReset = bManualReset;
  }
};

struct EventProbe : CThreadEvent {
  EventProbe(const char* pszName, bool bAllAccess, bool bManualReset)
      : CThreadEvent(pszName, bAllAccess, bManualReset) {}
  int Id() const { return m_nSemID; }
  bool Owner() const { return m_bSemOwner; }
  bool Manual() const { return m_bManualReset; }
  const char* SetName() const { return m_pszSemName; }
};

struct MutexProbe : CThreadFullMutex {
  MutexProbe(bool bOwned, const char* pszName, bool bAllAccess = false)
      : CThreadFullMutex(bOwned, pszName, bAllAccess) {}
  int Id() const { return m_nSemID; }
  const char* SetName() const { return m_pszSemName; }
};

int Mode(int id) {
  struct semid_ds ds;
  if (semctl(id, 0, IPC_STAT, &ds) != 0) return -1;
  return ds.sem_perm.mode & 0777;
}

key_t KernelKey(int id) {
  struct semid_ds ds;
  if (semctl(id, 0, IPC_STAT, &ds) != 0) return -1;
  return ds.sem_perm.__key;
}

// Waits for a child; its exit status, or -1 if it did not exit normally
// within the limit (then it is killed).
int WaitChild(pid_t pid, int limitSeconds = 60) {
  int status = 0;
  for (int i = 0; i < limitSeconds * 100; ++i) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Starts the helper program with the arguments; its standard output comes
// back through *pFdOut.
pid_t SpawnPeer(const std::vector<std::string>& args, int* pFdOut) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(PLINTH_SYNCPROG_PEER));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PLINTH_SYNCPROG_PEER, argv.data());
    _exit(127);
  }
  close(fds[1]);
  *pFdOut = fds[0];
  return pid;
}

// Reads one line (bounded) from fd.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (line.size() < 256 && read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Polls until pfn answers true or about 20 s passed.
template <class TPred>
bool Eventually(TPred pfn) {
  for (int i = 0; i < 2000; ++i) {
    if (pfn()) return true;
    usleep(10000);
  }
  return pfn();
}

}  // namespace

// Sets USER for the life of the object and restores it afterwards.
class ScopedUser {
 public:
  explicit ScopedUser(const char* pszUser) {
    const char* pszOld = getenv("USER");
    m_bHad = pszOld != nullptr;
    if (m_bHad) m_old = pszOld;
    if (pszUser)
      setenv("USER", pszUser, 1);
    else
      unsetenv("USER");
  }
  ~ScopedUser() {
    if (m_bHad)
      setenv("USER", m_old.c_str(), 1);
    else
      unsetenv("USER");
  }

 private:
  bool m_bHad;
  std::string m_old;
};

TEST(NamedSets, KeysAreTheCrcOfNameAndUser) {
  AssertCapture capture;
  SetJanitor janitor;
  ScopedUser user("plinth-user-a");
  const std::string name = UniqueName("key");
  janitor.WatchEvent(name);
  const std::string mutexName = "/tmp/" + UniqueName("mtx");
  janitor.Watch(mutexName);

  EventProbe priv(name.c_str(), false, true);
  ASSERT_FALSE(!priv);
  EXPECT_STREQ(priv.SetName(), ("/e" + name + "m").c_str());
  EXPECT_EQ(static_cast<uint32>(KernelKey(priv.Id())), synctest::Crc32("/e" + name + "mplinth-user-a"));
  EXPECT_EQ(Mode(priv.Id()), 0600);

  EventProbe all(name.c_str(), true, false);
  ASSERT_FALSE(!all);
  EXPECT_NE(all.Id(), priv.Id());
  EXPECT_EQ(static_cast<uint32>(KernelKey(all.Id())), synctest::Crc32("/e" + name));
  EXPECT_EQ(Mode(all.Id()), 0666);

  // The drive prefix is not part of a mutex's name.
  MutexProbe mtx(false, ("C:" + mutexName).c_str());
  ASSERT_FALSE(!mtx);
  EXPECT_STREQ(mtx.SetName(), mutexName.c_str());
  EXPECT_EQ(static_cast<uint32>(KernelKey(mtx.Id())), synctest::Crc32(mutexName + "plinth-user-a"));

  // Another user's private object has another key; all-access ones meet.
  {
    ScopedUser other("plinth-user-b");
    janitor.WatchEvent(name);
    EventProbe otherPriv(name.c_str(), false, true);
    EventProbe otherAll(name.c_str(), true, false);
    EXPECT_NE(otherPriv.Id(), priv.Id());
    EXPECT_EQ(static_cast<uint32>(KernelKey(otherPriv.Id())),
              synctest::Crc32("/e" + name + "mplinth-user-b"));
    EXPECT_EQ(otherAll.Id(), all.Id());
    EXPECT_FALSE(otherAll.Owner());
  }
  // Without a user name (unset or empty) a private key is the name's CRC.
  for (const char* pszUser : {static_cast<const char*>(nullptr), ""}) {
    ScopedUser none(pszUser);
    Probe probe;
    bool bCreated = false;
    const std::string setName = "/" + UniqueName("nouser");
    janitor.Watch(setName);
    const int id = probe.CreateSemaphoreInternal(setName.c_str(), 0, false, &bCreated);
    EXPECT_EQ(static_cast<uint32>(KernelKey(id)), synctest::Crc32(setName));
  }
  EXPECT_EQ(AssertCapture::Total(), 0u) << AssertCapture::All();
}

TEST(NamedSets, ManualEventSetInOneProcessReleasesAWaitInAnother) {
  SetJanitor janitor;
  const std::string name = UniqueName("ev");
  janitor.WatchEvent(name);
  {
    EventProbe ev(name.c_str(), false, true);
    ASSERT_FALSE(!ev);
    ASSERT_TRUE(ev.Owner());

    // A freshly executed program waits without limit; once the kernel counts
    // it as waiting, a Set here releases it.
    int fdOut = -1;
    pid_t peer = SpawnPeer({"event-wait", name, "4294967295"}, &fdOut);
    ASSERT_GT(peer, 0);
    EXPECT_TRUE(Eventually([&] { return semctl(ev.Id(), 0, GETNCNT) == 1; }));
    EXPECT_TRUE(ev.Set());
    EXPECT_EQ(WaitChild(peer), 0);
    close(fdOut);
    EXPECT_TRUE(ev.Check());  // still set: manual reset
    EXPECT_TRUE(ev.Reset());

    // And the other way round, from a forked child that opens the same name.
    pid_t child = fork();
    if (child == 0) {
      CThreadEvent other(name.c_str(), false, true);
      usleep(20000);
      _exit(other.Set() ? 0 : 1);
    }
    EXPECT_TRUE(ev.Wait(20000));
    EXPECT_EQ(WaitChild(child), 0);
  }
  // Its creator, the last to use it, removed the set.
  EXPECT_EQ(SetOfKey(KeyOf("/e" + name + "m", false)), -1);
}

TEST(NamedSets, FullMutexOfAKilledHolderIsFreeAgain) {
  AssertCapture capture;
  SetJanitor janitor;
  const std::string name = "/" + UniqueName("kill");
  janitor.Watch(name);
  MutexProbe mtx(false, name.c_str());
  ASSERT_FALSE(!mtx);
  EXPECT_TRUE(mtx.IsCreator());

  int fdOut = -1;
  pid_t peer = SpawnPeer({"mutex-hold", name}, &fdOut);
  ASSERT_GT(peer, 0);
  ASSERT_EQ(ReadLine(fdOut), "held");
  EXPECT_FALSE(mtx.Wait(0));
  EXPECT_EQ(SetValue(mtx.Id()), 0);

  // A second constructor of the existing mutex is not its creator and does
  // not reset the value.
  {
    MutexProbe second(false, name.c_str());
    EXPECT_FALSE(second.IsCreator());
    EXPECT_EQ(second.Id(), mtx.Id());
    EXPECT_FALSE(second.Wait(0));
    EXPECT_EQ(SetValue(mtx.Id()), 0);
  }

  kill(peer, SIGKILL);
  int status = 0;
  waitpid(peer, &status, 0);
  close(fdOut);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The kernel undid the dead holder's take.
  EXPECT_TRUE(mtx.Wait(0));
  EXPECT_FALSE(mtx.Wait(0));
  EXPECT_TRUE(mtx.Release());
  EXPECT_EQ(AssertCapture::Total(), 0u) << AssertCapture::All();
}

TEST(NamedSets, InitiallyOwnedMutexIsHeldUntilItsProcessEnds) {
  SetJanitor janitor;
  const std::string name = "/" + UniqueName("owned");
  janitor.Watch(name);
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  pid_t child = fork();
  if (child == 0) {
    CThreadFullMutex owner(true, name.c_str());
    char c = owner.IsCreator() ? 'k' : 'n';
    if (write(fromChild[1], &c, 1) != 1) _exit(2);
    if (read(toChild[0], &c, 1) != 1) _exit(2);
    _exit(0);  // ends holding it, without a Release
  }
  char c = 0;
  ASSERT_EQ(read(fromChild[0], &c, 1), 1);
  EXPECT_EQ(c, 'k');
  MutexProbe second(false, name.c_str());
  EXPECT_FALSE(second.IsCreator());
  EXPECT_FALSE(second.Wait(0));
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_TRUE(second.Wait(0));
  EXPECT_TRUE(second.Release());
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

TEST(NamedSets, TwinOfTheOtherResetKindIsAdopted) {
  AssertCapture capture;
  SetJanitor janitor;
  const std::string name = UniqueName("twin");
  janitor.WatchEvent(name);
  EventProbe autoEv(name.c_str(), false, false);
  ASSERT_TRUE(autoEv.Owner());

  EventProbe manualEv(name.c_str(), false, true);
  EXPECT_EQ(AssertCapture::Count(("the same event name (" + name +
                                  ") was created as both manual and auto reset, something's fubar'd")
                                     .c_str()),
            1)
      << AssertCapture::All();
  ASSERT_FALSE(!manualEv);
  EXPECT_EQ(manualEv.Id(), autoEv.Id());
  EXPECT_FALSE(manualEv.Manual());
  EXPECT_FALSE(manualEv.Owner());
  EXPECT_STREQ(manualEv.SetName(), ("/e" + name).c_str());
  // The set it made for itself is gone again.
  EXPECT_EQ(SetOfKey(KeyOf("/e" + name + "m", false)), -1);
  // It behaves as the auto-reset event it shares.
  EXPECT_TRUE(manualEv.Set());
  EXPECT_TRUE(autoEv.Check());
  EXPECT_FALSE(manualEv.Check());
}

TEST(NamedSets, PrivateSetOwnedByAnotherUserIsNeitherJoinedNorOpened) {
  // The key of a private object is predictable, so another user can make its
  // set first, with a mode that lets this user in. Here the test's own set
  // is handed to another owner to stand for that set.
  AssertCapture capture;
  SetJanitor janitor;
  const std::string name = UniqueName("foreign");
  janitor.WatchEvent(name);
  const std::string setName = "/e" + name + "m";
  const int foreign = semget(KeyOf(setName, false), 1, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_NE(foreign, -1);
  ASSERT_EQ(semctl(foreign, 0, SETVAL, 1), 0);
  struct semid_ds ds;
  ASSERT_EQ(semctl(foreign, 0, IPC_STAT, &ds), 0);
  ds.sem_perm.uid = geteuid() == 65534 ? 65533 : 65534;
  ASSERT_EQ(semctl(foreign, 0, IPC_SET, &ds), 0);

  {
    EventProbe ev(name.c_str(), false, true);
    EXPECT_TRUE(!ev);
    EXPECT_EQ(AssertCapture::Count(("semaphore creation failed " + std::string(strerror(EACCES))).c_str()), 1)
        << AssertCapture::All();
    Probe probe;
    EXPECT_EQ(probe.OpenSemaphoreInternal(setName.c_str(), false), -1);
    // Nor is it the twin of an auto-reset event of the name.
    EventProbe autoEv(name.c_str(), false, false);
    EXPECT_FALSE(!autoEv);
    EXPECT_TRUE(autoEv.Owner());
    EXPECT_NE(autoEv.Id(), foreign);
    EXPECT_EQ(AssertCapture::Count("was created as both manual and auto reset"), 0);
  }
  EXPECT_TRUE(SetExists(foreign));
  EXPECT_EQ(SetValue(foreign), 1);

  // An all-access object of the name has its own key and is made as usual.
  EventProbe shared(name.c_str(), true, true);
  EXPECT_FALSE(!shared);
}

TEST(NamedSets, SetsOfEndedProcessesAreReclaimed) {
  SetJanitor janitor;
  const std::string name = UniqueName("orphan");
  janitor.WatchEvent(name);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    // Leaves a signalled set behind: ends without running destructors.
    CThreadEvent* pEv = new CThreadEvent(name.c_str(), false, true);
    pEv->Set();
    int id = SetOfKey(KeyOf("/e" + name + "m", false));
    if (write(fds[1], &id, sizeof(id)) != sizeof(id)) _exit(2);
    _exit(0);
  }
  int oldId = -1;
  ASSERT_EQ(read(fds[0], &oldId, sizeof(oldId)), static_cast<ssize_t>(sizeof(oldId)));
  ASSERT_EQ(WaitChild(child), 0);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(SetExists(oldId));
  EXPECT_EQ(SetValue(oldId), 1);

  // Its last user is gone and nobody waits: the next creator starts afresh.
  EventProbe ev(name.c_str(), false, true);
  EXPECT_TRUE(ev.Owner());
  EXPECT_FALSE(SetExists(oldId));
  EXPECT_FALSE(ev.Check());
}

TEST(NamedSets, FreshSetIsNotTakenForAnOrphanWhileItsCreatorSetsItUp) {
  // A set just made by an exclusive creation has a last-operation pid of 0
  // until its creator gives it its value. Another process that opens it in
  // that moment must neither remove it nor become a second creator.
  SetJanitor janitor;
  const std::string name = UniqueName("fresh");
  janitor.WatchEvent(name);
  const key_t key = KeyOf("/e" + name + "m", false);
  const int freshId = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(freshId, -1);
  ASSERT_EQ(semctl(freshId, 0, GETPID), 0);

  Probe probe;
  EXPECT_FALSE(probe.IsSemaphoreOrphanedInternal(freshId, 0));
  EXPECT_EQ(probe.OpenSemaphoreInternal(("/e" + name + "m").c_str(), false), freshId);
  EventProbe ev(name.c_str(), false, true);
  EXPECT_FALSE(ev.Owner());
  EXPECT_EQ(ev.Id(), freshId);
  EXPECT_TRUE(SetExists(freshId));
  // Closing (the creator's own test) still takes an unused set for orphaned.
  EXPECT_TRUE(probe.IsSemaphoreOrphanedInternal(freshId, getpid()));
}

TEST(NamedSets, RacingCreatorsEndOnOneSetWithOneCreator) {
  // 8 processes construct the same named event at the same moment, in
  // several rounds. Each reports its set id and whether it created it while
  // all are still alive; none may hold the id of a removed set.
  const int kProcesses = 8;
  const int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SetJanitor janitor;
    const std::string name = UniqueName("race");
    janitor.WatchEvent(name);
    int go[2], results[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(done), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        close(done[1]);
        char c;
        if (read(go[0], &c, 1) != 0) _exit(2);  // released by EOF
        EventProbe ev(name.c_str(), false, true);
        int report[2] = {ev.Owner() ? 1 : 0, ev.Id()};
        if (write(results[1], report, sizeof(report)) != sizeof(report)) _exit(2);
        if (read(done[0], &c, 1) != 0) _exit(2);
        _exit(0);  // the janitor removes the set
      }
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    close(go[0]);
    close(done[0]);
    close(go[1]);  // go

    int nCreators = 0;
    std::vector<int> ids;
    for (int i = 0; i < kProcesses; ++i) {
      int report[2];
      ASSERT_EQ(read(results[0], report, sizeof(report)), static_cast<ssize_t>(sizeof(report)));
      nCreators += report[0];
      ids.push_back(report[1]);
    }
    const int liveId = SetOfKey(KeyOf("/e" + name + "m", false));
    EXPECT_EQ(nCreators, 1) << "round " << round;
    for (int id : ids) {
      EXPECT_EQ(id, liveId) << "round " << round;
      EXPECT_TRUE(SetExists(id)) << "round " << round;
    }
    close(done[1]);
    for (pid_t pid : children) EXPECT_EQ(WaitChild(pid), 0);
    close(results[0]);
    close(results[1]);
  }
}

TEST(NamedSets, UnitOperations) {
  SetJanitor janitor;
  const std::string name = UniqueName("units");
  janitor.Watch(name);
  Probe probe;
  bool bCreated = false;
  const int id = probe.CreateSemaphoreInternal(name.c_str(), 0, false, &bCreated);
  ASSERT_NE(id, -1);
  EXPECT_TRUE(bCreated);
  probe.Use(id, false);

  // Posting makes 0 into 1 and leaves a larger value alone.
  EXPECT_TRUE(probe.EnsureSemaphorePostedInternal(id));
  EXPECT_EQ(SetValue(id), 1);
  EXPECT_TRUE(probe.ReleaseSemaphoreInternal(id, 2));
  EXPECT_TRUE(probe.EnsureSemaphorePostedInternal(id));
  EXPECT_EQ(SetValue(id), 3);
  // Clearing takes one unit if there is one.
  EXPECT_TRUE(probe.EnsureSemaphoreClearedInternal(id));
  EXPECT_EQ(SetValue(id), 2);
  EXPECT_TRUE(probe.AcquireSemaphoreInternal(0));
  EXPECT_TRUE(probe.AcquireSemaphoreInternal(10));
  EXPECT_EQ(SetValue(id), 0);
  EXPECT_TRUE(probe.EnsureSemaphoreClearedInternal(id));
  EXPECT_EQ(SetValue(id), 0);
  EXPECT_FALSE(probe.AcquireSemaphoreInternal(0));
  EXPECT_FALSE(probe.AcquireSemaphoreInternal(10));

  // A manual-reset take leaves the unit in place.
  EXPECT_TRUE(probe.ReleaseSemaphoreInternal(id, 1));
  probe.Use(id, true);
  EXPECT_TRUE(probe.AcquireSemaphoreInternal(0));
  EXPECT_EQ(SetValue(id), 1);

  // Creating again finds the live set and leaves its value alone.
  bool bCreatedAgain = true;
  EXPECT_EQ(probe.CreateSemaphoreInternal(name.c_str(), 5, false, &bCreatedAgain), id);
  EXPECT_FALSE(bCreatedAgain);
  EXPECT_EQ(SetValue(id), 1);

  // Only the owner's close removes it.
  probe.CloseSemaphoreInternal(id, false, name.c_str());
  EXPECT_TRUE(SetExists(id));
  probe.CloseSemaphoreInternal(id, true, name.c_str());
  EXPECT_FALSE(SetExists(id));
  // Operations on a removed set fail quietly.
  EXPECT_FALSE(probe.AcquireSemaphoreInternal(0));
  EXPECT_FALSE(probe.EnsureSemaphoreClearedInternal(id));
  EXPECT_FALSE(probe.ReleaseSemaphoreInternal(id, 1));
  EXPECT_EQ(probe.OpenSemaphoreInternal(name.c_str(), false), -1);
  EXPECT_FALSE(probe.IsSemaphoreOrphanedInternal(id, 0));
}

TEST(NamedSets, NullNameIsRefused) {
  Probe probe;
  bool bCreated = false;
  EXPECT_EQ(probe.CreateSemaphoreInternal(nullptr, 0, false, &bCreated), -1);
  EXPECT_EQ(probe.OpenSemaphoreInternal(nullptr, false), -1);
}
