// Named synchronization objects on System V semaphore sets, across real
// processes: keys and permissions, sharing, the undo flag of full mutexes,
// twins of the other reset kind, orphan reclaiming, the creation race and the
// unit operations. Every test removes the sets it made (SetJanitor).
#include <plinth/threadtools.h>

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <pthread.h>
#include <time.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_child.h"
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

// A child's exit status, or -1 if it did not exit normally within a minute
// (then it is killed).
int WaitChild(pid_t pid) { return plinth_test::WaitChild(pid, 60); }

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
  EXPECT_EQ(capture.Asserts().size(), 0u) << capture.Text();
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
  EXPECT_EQ(capture.Asserts().size(), 0u) << capture.Text();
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
  EXPECT_EQ(capture.CountAsserts(("the same event name (" + name +
                                  ") was created as both manual and auto reset, something's fubar'd")
                                     .c_str()),
            1)
      << capture.Text();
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
    EXPECT_EQ(capture.CountAsserts(("semaphore creation failed " + std::string(strerror(EACCES))).c_str()), 1)
        << capture.Text();
    Probe probe;
    EXPECT_EQ(probe.OpenSemaphoreInternal(setName.c_str(), false), -1);
    // Nor is it the twin of an auto-reset event of the name.
    EventProbe autoEv(name.c_str(), false, false);
    EXPECT_FALSE(!autoEv);
    EXPECT_TRUE(autoEv.Owner());
    EXPECT_NE(autoEv.Id(), foreign);
    EXPECT_EQ(capture.CountAsserts("was created as both manual and auto reset"), 0);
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
  // Made as the library makes its sets (three semaphores), then left as a
  // creator leaves it between the exclusive creation and its SETVAL.
  const int freshId = semget(key, 3, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(freshId, -1);
  ASSERT_EQ(semctl(freshId, 0, GETPID), 0);

  Probe probe;
  EXPECT_FALSE(probe.IsSemaphoreOrphanedInternal(freshId, 0));
  EXPECT_EQ(probe.OpenSemaphoreInternal(("/e" + name + "m").c_str(), false), freshId);
  {
    EventProbe ev(name.c_str(), false, true);
    EXPECT_FALSE(ev.Owner());
    EXPECT_EQ(ev.Id(), freshId);
    EXPECT_TRUE(SetExists(freshId));
    // In use by the objects of this process: not orphaned even for the
    // creator's own test.
    EXPECT_FALSE(probe.IsSemaphoreOrphanedInternal(freshId, getpid()));
  }
  EXPECT_TRUE(SetExists(freshId));
  // Once the open's share is given back too, the creator's own test takes
  // the unused set for orphaned.
  probe.CloseSemaphoreInternal(freshId, false, nullptr);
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

// ===========================================================================
// Who may hand over a private set, and which sets stay
// ===========================================================================
namespace {

// Runs pfn in a forked child, which ends with _exit(pfn()).
template <class TFn>
pid_t ForkChild(TFn pfn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(pfn());
  return pid;
}

// A one-byte pipe handshake between the test and one child.
struct Handshake {
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  bool Open() { return pipe(toChild) == 0 && pipe(fromChild) == 0; }
  ~Handshake() {
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
      if (fd != -1) close(fd);
  }
  // Child side.
  bool Tell(char c) { return write(fromChild[1], &c, 1) == 1; }
  bool Await() {
    char c;
    return read(toChild[0], &c, 1) == 1;
  }
  // Test side.
  char Hear() {
    char c = 0;
    return read(fromChild[0], &c, 1) == 1 ? c : 0;
  }
  bool Go() { return write(toChild[1], "g", 1) == 1; }
};

}  // namespace

TEST(NamedSets, PrivateSetMustBeMadeByTheCallerWithThePrivateMode) {
  // A private object's key is predictable. A set of that key is used only
  // when the caller made it, still owns it and it has exactly mode 0600;
  // otherwise creating the object fails as for a set that cannot be used.
  struct Row {
    const char* pszCase;
    bool bOtherCreator;  // made by another user, owner field handed to us
    int mode;
  };
  const Row rgRows[] = {
      {"made by the caller with mode 0666", false, 0666},
      {"made by the caller with mode 0640", false, 0640},
      {"made by another user, owner handed to the caller", true, 0666},
  };
  for (const Row& row : rgRows) {
    SCOPED_TRACE(row.pszCase);
    if (row.bOtherCreator && geteuid() != 0) {
      printf("skipped: \"%s\" needs root to make a set as another user\n", row.pszCase);
      continue;
    }
    AssertCapture capture;
    SetJanitor janitor;
    const std::string name = UniqueName("planted");
    janitor.WatchEvent(name);
    const std::string setName = "/e" + name + "m";
    const key_t key = KeyOf(setName, false);
    int planted = -1;
    if (row.bOtherCreator) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      const uid_t victim = geteuid();
      pid_t child = ForkChild([&] {
        if (setresuid(65534, 65534, 65534) != 0) return 2;
        int id = semget(key, 3, IPC_CREAT | IPC_EXCL | row.mode);
        if (id == -1 || semctl(id, 0, SETVAL, 1) != 0) return 3;
        struct semid_ds ds;
        if (semctl(id, 0, IPC_STAT, &ds) != 0) return 4;
        ds.sem_perm.uid = victim;  // the creator keeps its rights
        if (semctl(id, 0, IPC_SET, &ds) != 0) return 5;
        return write(fds[1], &id, sizeof(id)) == sizeof(id) ? 0 : 6;
      });
      ASSERT_EQ(WaitChild(child), 0);
      ASSERT_EQ(read(fds[0], &planted, sizeof(planted)), static_cast<ssize_t>(sizeof(planted)));
      close(fds[0]);
      close(fds[1]);
      struct semid_ds ds;
      ASSERT_EQ(semctl(planted, 0, IPC_STAT, &ds), 0);
      ASSERT_EQ(ds.sem_perm.uid, geteuid());
      ASSERT_NE(ds.sem_perm.cuid, geteuid());
    } else {
      planted = semget(key, 3, IPC_CREAT | IPC_EXCL | row.mode);
      ASSERT_NE(planted, -1);
      ASSERT_EQ(semctl(planted, 0, SETVAL, 1), 0);
    }

    {
      EventProbe ev(name.c_str(), false, true);
      EXPECT_TRUE(!ev);
      EXPECT_EQ(capture.CountAsserts(("semaphore creation failed " + std::string(strerror(EACCES))).c_str()),
                1)
          << capture.Text();
      Probe probe;
      EXPECT_EQ(probe.OpenSemaphoreInternal(setName.c_str(), false), -1);
    }
    // Left as it was.
    EXPECT_TRUE(SetExists(planted));
    EXPECT_EQ(SetValue(planted), 1);
  }
}

TEST(NamedSets, SetInUseStaysWhenItsHolderIsKilled) {
  // The kernel undoes a killed holder's take; the set is sound, and the
  // objects still using it must not lose it to another creator's reclaim.
  AssertCapture capture;
  SetJanitor janitor;
  const std::string name = "/" + UniqueName("inuse");
  janitor.Watch(name);
  MutexProbe first(false, name.c_str());
  ASSERT_FALSE(!first);
  Handshake hs;
  ASSERT_TRUE(hs.Open());
  pid_t child = ForkChild([&] {
    CThreadFullMutex mtx(false, name.c_str());
    if (!mtx.Wait(0)) return 3;
    hs.Tell('h');
    for (;;) pause();
  });
  ASSERT_EQ(hs.Hear(), 'h');
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  MutexProbe second(false, name.c_str());
  EXPECT_FALSE(second.IsCreator());
  EXPECT_EQ(second.Id(), first.Id());
  EXPECT_TRUE(first.Wait(0));
  EXPECT_FALSE(second.Wait(0));
  EXPECT_TRUE(first.Release());
  EXPECT_TRUE(second.Wait(0));
  EXPECT_TRUE(second.Release());
  EXPECT_EQ(capture.Asserts().size(), 0u) << capture.Text();
}

TEST(NamedSets, SetStaysWhenItsCreatorEndsWhileOthersUseIt) {
  SetJanitor janitor;
  const std::string name = UniqueName("creatorgone");
  janitor.WatchEvent(name);
  Handshake hs;
  ASSERT_TRUE(hs.Open());
  pid_t child = ForkChild([&] {
    {
      EventProbe ev(name.c_str(), false, true);
      if (!ev.Owner()) return 3;
      ev.Set();
      hs.Tell('c');
      if (!hs.Await()) return 4;
    }  // closed as its creator, with the test still using it
    return 0;
  });
  ASSERT_EQ(hs.Hear(), 'c');
  EventProbe ev(name.c_str(), false, true);
  ASSERT_FALSE(!ev);
  EXPECT_FALSE(ev.Owner());
  ASSERT_TRUE(hs.Go());
  ASSERT_EQ(WaitChild(child), 0);

  EXPECT_TRUE(SetExists(ev.Id()));
  EXPECT_TRUE(ev.Check());  // the creator's signal is still there
  EXPECT_TRUE(ev.Reset());
  EXPECT_FALSE(ev.Check());
  EXPECT_TRUE(ev.Set());
  EXPECT_TRUE(ev.Check());
}

// ===========================================================================
// Timed named waits block in the kernel
// ===========================================================================
namespace {
void NoteSignal(int) {}
}  // namespace

TEST(NamedSets, TimedWaitsBlockUntilAnotherProcessReleases) {
  // A child holds the object (a taken mutex, an unset auto-reset event) and
  // releases it when told. A waiting take is queued in the kernel (the set
  // counts it in GETNCNT), which a polling take never is.
  enum Kind { kMutex, kEvent };
  struct Row {
    const char* pszCase;
    Kind kind;
    uint32 dwTimeout;
    bool bRelease;    // the child releases once the wait is queued
    bool bInterrupt;  // the waiting thread gets a signal first
    bool bExpected;
  };
  const Row rgRows[] = {
      {"mutex, 0 ms while held", kMutex, 0, false, false, false},
      {"mutex, 30 ms while held", kMutex, 30, false, false, false},
      {"mutex, 20 s, released while waiting", kMutex, 20000, true, false, true},
      {"mutex, 20 s, interrupted, then released", kMutex, 20000, true, true, true},
      {"mutex, beyond the 32-bit budget, released", kMutex, 3000000u, true, false, true},
      {"mutex, without limit, interrupted, then released", kMutex, TT_INFINITE, true, true, true},
      {"event, 30 ms while unset", kEvent, 30, false, false, false},
      {"event, 20 s, set while waiting", kEvent, 20000, true, false, true},
  };
  struct sigaction sa = {};
  sa.sa_handler = NoteSignal;  // no SA_RESTART: the wait sees EINTR
  struct sigaction saOld;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &saOld), 0);

  for (const Row& row : rgRows) {
    SCOPED_TRACE(row.pszCase);
    SetJanitor janitor;
    const std::string name = (row.kind == kMutex ? "/" : "") + UniqueName("timed");
    if (row.kind == kMutex)
      janitor.Watch(name);
    else
      janitor.WatchEvent(name);
    // On the stack: a forked child that ends with _exit still reaches them.
    std::optional<MutexProbe> mutex;
    std::optional<EventProbe> event;
    if (row.kind == kMutex)
      mutex.emplace(false, name.c_str());
    else
      event.emplace(name.c_str(), false, false);
    CThreadSyncObject& obj = mutex ? static_cast<CThreadSyncObject&>(*mutex) : *event;
    const int id = mutex ? mutex->Id() : event->Id();
    ASSERT_FALSE(!obj);

    Handshake hs;
    ASSERT_TRUE(hs.Open());
    pid_t child = ForkChild([&] {
      if (row.kind == kMutex) {
        CThreadFullMutex mtx(false, name.c_str());
        if (!mtx.Wait(0)) return 3;
        hs.Tell('h');
        if (!hs.Await()) return 0;
        return mtx.Release() ? 0 : 4;
      }
      CThreadEvent ev(name.c_str(), false, false);
      hs.Tell('h');
      if (!hs.Await()) return 0;
      return ev.Set() ? 0 : 4;
    });
    ASSERT_EQ(hs.Hear(), 'h');

    const pthread_t waiter = pthread_self();
    bool bQueued = false, bRequeued = false;
    std::thread releaser;
    if (row.bRelease) {
      releaser = std::thread([&] {
        bQueued = Eventually([&] { return semctl(id, 0, GETNCNT) == 1; });
        if (row.bInterrupt) {
          pthread_kill(waiter, SIGUSR1);
          // Give the signal time to land, then see the wait queued again.
          usleep(20000);
          bRequeued = Eventually([&] { return semctl(id, 0, GETNCNT) == 1; });
        }
        hs.Go();
      });
    }
    EXPECT_EQ(obj.Wait(row.dwTimeout), row.bExpected);
    if (releaser.joinable()) releaser.join();
    if (row.bRelease) {
      EXPECT_TRUE(bQueued);
    }
    if (row.bInterrupt) {
      EXPECT_TRUE(bRequeued);
    }
    if (!row.bRelease) hs.Go();
    EXPECT_EQ(WaitChild(child), 0);
    if (mutex && row.bExpected) {
      EXPECT_TRUE(mutex->Release());
    }
  }
  sigaction(SIGUSR1, &saOld, nullptr);
}

// ===========================================================================
// Owner-died notice of named full mutexes
// ===========================================================================
TEST(NamedSets, NextTakerIsToldWhenTheHolderDiedHoldingTheMutex) {
  enum Action {
    kTakeThenKilled,
    kTakeThenExit,
    kTakeReleaseThenExit,
    kKilledWithoutTaking,
    kPlainTakeThenKilled
  };
  struct Row {
    const char* pszCase;
    Action action;
    bool bAbandoned;
  };
  const Row rgRows[] = {
      {"killed (SIGKILL) while holding", kTakeThenKilled, true},
      {"exited while holding", kTakeThenExit, true},
      {"released, then exited normally", kTakeReleaseThenExit, false},
      {"killed without holding", kKilledWithoutTaking, false},
      // An older process takes semaphore 0 alone and leaves no record.
      {"older process killed while holding", kPlainTakeThenKilled, false},
  };
  for (const Row& row : rgRows) {
    SCOPED_TRACE(row.pszCase);
    AssertCapture capture;
    SetJanitor janitor;
    const std::string name = "/" + UniqueName("died");
    janitor.Watch(name);
    MutexProbe mtx(false, name.c_str());
    ASSERT_FALSE(!mtx);
    ASSERT_TRUE(mtx.IsCreator());

    Handshake hs;
    ASSERT_TRUE(hs.Open());
    pid_t child = ForkChild([&] {
      CThreadFullMutex other(false, name.c_str());
      if (!other) return 2;
      switch (row.action) {
        case kTakeThenKilled:
          if (!other.Wait(0)) return 3;
          hs.Tell('h');
          for (;;) pause();
        case kTakeThenExit:
          if (!other.Wait(0)) return 3;
          _exit(0);  // no Release, no destructors
        case kTakeReleaseThenExit:
          if (!other.Wait(0) || !other.Release()) return 3;
          return 0;
        case kKilledWithoutTaking:
          hs.Tell('h');
          for (;;) pause();
        case kPlainTakeThenKilled: {
          struct sembuf take = {0, -1, SEM_UNDO};
          if (semop(mtx.Id(), &take, 1) != 0) return 3;
          hs.Tell('h');
          for (;;) pause();
        }
      }
      return 9;
    });
    if (row.action == kTakeThenKilled || row.action == kKilledWithoutTaking ||
        row.action == kPlainTakeThenKilled) {
      ASSERT_EQ(hs.Hear(), 'h');
      kill(child, SIGKILL);
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      EXPECT_EQ(WaitChild(child), 0);
    }

    ASSERT_TRUE(mtx.Wait(5000));
    EXPECT_EQ(mtx.WasAbandoned(), row.bAbandoned);
    // The notice is the taking thread's alone.
    bool bOtherThreadSees = true;
    std::thread([&] { bOtherThreadSees = mtx.WasAbandoned(); }).join();
    EXPECT_FALSE(bOtherThreadSees);
    // A clean release clears the record: the next take is not told again.
    EXPECT_TRUE(mtx.Release());
    ASSERT_TRUE(mtx.Wait(0));
    EXPECT_FALSE(mtx.WasAbandoned());
    EXPECT_FALSE(mtx.Wait(0));
    EXPECT_TRUE(mtx.Release());
    EXPECT_EQ(capture.Asserts().size(), 0u) << capture.Text();
  }
}

TEST(NamedSets, MutexOnASetOfAnOlderVersionWorksWithoutTheNotice) {
  // A set with one semaphore, as older versions make them: joined and used
  // as it is; it is never reclaimed and never carries the notice.
  AssertCapture capture;
  SetJanitor janitor;
  const std::string name = "/" + UniqueName("oldset");
  janitor.Watch(name);
  const int oldId = semget(KeyOf(name, false), 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(oldId, -1);
  ASSERT_EQ(semctl(oldId, 0, SETVAL, 1), 0);

  MutexProbe mtx(false, name.c_str());
  ASSERT_FALSE(!mtx);
  EXPECT_FALSE(mtx.IsCreator());
  EXPECT_EQ(mtx.Id(), oldId);
  Handshake hs;
  ASSERT_TRUE(hs.Open());
  pid_t child = ForkChild([&] {
    CThreadFullMutex other(false, name.c_str());
    if (!other.Wait(0)) return 3;
    hs.Tell('h');
    for (;;) pause();
  });
  ASSERT_EQ(hs.Hear(), 'h');
  EXPECT_FALSE(mtx.Wait(0));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(mtx.Wait(5000));
  EXPECT_FALSE(mtx.WasAbandoned());
  EXPECT_EQ(SetValue(oldId), 0);
  EXPECT_TRUE(mtx.Release());
  EXPECT_EQ(SetValue(oldId), 1);
  EXPECT_EQ(capture.Asserts().size(), 0u) << capture.Text();
}
