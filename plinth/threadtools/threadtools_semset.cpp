// threadtools_semset.cpp - the named back end of the synchronization objects:
// System V semaphore sets with one semaphore each, keyed by the CRC-32 of the
// object's name (and the user's login name for private objects), their
// creation protocol between racing processes, orphan reclaiming, and the unit
// operations (take, clear, post, release), with the hold record that tells a
// full mutex's next taker that its previous holder died holding it.
//
// A set made here has three semaphores:
//   0  the object's value (event: signalled; semaphore: units; mutex: free)
//   1  live users: every object that uses the set adds 1 with SEM_UNDO and
//      takes it back when it closes, so the kernel drops the count of a
//      process that ends in any way. A set whose count is above 0 is in use
//      and is never removed.
//   2  hold record (full mutexes): a taker adds 1 in the same atomic
//      operation that takes semaphore 0, a releaser takes 1 in the operation
//      that gives semaphore 0 back, both without SEM_UNDO. A holder that dies
//      has its take of semaphore 0 undone by the kernel but leaves its 1 here,
//      which the next taker finds.
// Older processes open the same key with one semaphore and use semaphore 0
// only: they are not counted as users and never see or leave the notice. Sets
// with a single semaphore (made by such processes) are used as they are.
#include "plinth/threadtools.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include "plinth/dbg.h"
#include "base/base_report.h"
#include "base/base_sys.h"

namespace {

const char kStem[] = "threadtools";
// Line reported when a set cannot be made.
enum : unsigned { kLineCreateFailed = 2650 };

// Permissions of the sets.
const int kModePrivate = 0600;
const int kModeAllAccess = 0666;

// Stop reclaiming orphans once this many have been removed.
const int kMaxOrphanRemovals = 101;
// Waiting for another process's creator: passes of kCreatorPolls status
// reads kCreatorPollMicros apart.
const int kCreatorPolls = 100;
const useconds_t kCreatorPollMicros = 250;
// The semaphores of a set made here (see the top of the file).
const unsigned short kSemValue = 0;
const unsigned short kSemUsers = 1;
const unsigned short kSemHold = 2;
const int kSetSemaphores = 3;
// A set nobody has operated on yet is taken for one still being set up by
// its creator for this long after it was made (the kernel keeps seconds).
const time_t kSetupGraceSeconds = 5;

// Largest 16-bit semaphore adjustment.
const int64 kMaxAdjust = 32767;

union SemUn {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
  struct seminfo* info;
};

// ---------------------------------------------------------------------------
// CRC-32 (IEEE 802.3, reflected 0xEDB88320, init and final complement)
// ---------------------------------------------------------------------------
struct Crc32Table {
  uint32 entry[256];
  constexpr Crc32Table() : entry() {
    for (uint32 i = 0; i < 256; ++i) {
      uint32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
      entry[i] = c;
    }
  }
};
constexpr Crc32Table kCrcTable;

uint32 Crc32Update(uint32 crc, const char* pszText) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pszText); *p; ++p)
    crc = kCrcTable.entry[(crc ^ *p) & 0xFFu] ^ (crc >> 8);
  return crc;
}

// The key of a name; 0xFFFFFFFF (refused by callers) on a null name.
uint32 KeyOfName(const char* pszName, bool bAllAccess) {
  if (pszName == nullptr) return 0xFFFFFFFFu;
  uint32 crc = Crc32Update(0xFFFFFFFFu, pszName);
  if (!bAllAccess) {
    const char* pszUser = getenv("USER");
    if (pszUser && *pszUser) crc = Crc32Update(crc, pszUser);
  }
  return ~crc;
}

// ---------------------------------------------------------------------------
// System V wrappers (through the swappable table)
// ---------------------------------------------------------------------------
// Opening an existing set asks for no semaphores (any set of the key fits);
// creating one makes kSetSemaphores.
inline int SysSemget(key_t key, int flags) {
  return PlinthSys().semget(key, (flags & IPC_CREAT) ? kSetSemaphores : 0, flags);
}

inline int SysSemctl(int id, int cmd) { return PlinthSys().semctl(id, 0, cmd); }

inline int SysSemctlNum(int id, int num, int cmd) { return PlinthSys().semctl(id, num, cmd); }

inline int SysSemctlArg(int id, int cmd, SemUn arg) { return PlinthSys().semctl(id, 0, cmd, arg); }

inline struct sembuf SemOp(unsigned short num, short op, short flags) {
  struct sembuf buf;
  buf.sem_num = num;
  buf.sem_op = op;
  buf.sem_flg = flags;
  return buf;
}

inline int SysSemop(int id, short op, short flags) {
  struct sembuf buf = SemOp(kSemValue, op, flags);
  return PlinthSys().semop(id, &buf, 1);
}

// semop, retried while interrupted.
int SysSemopNoInt(int id, short op, short flags) {
  return plinth::RetryOnEintr([&] { return SysSemop(id, op, flags); });
}

inline int ExclusiveCreate(key_t key, int mode) { return SysSemget(key, IPC_CREAT | IPC_EXCL | mode); }

inline int OpenSet(key_t key, int mode) { return SysSemget(key, mode); }

inline bool RemoveSet(int id) { return SysSemctl(id, IPC_RMID) == 0; }

// The status record of a set; false when it cannot be read.
bool StatSet(int id, struct semid_ds* pds) {
  SemUn arg;
  arg.buf = pds;
  return SysSemctlArg(id, IPC_STAT, arg) == 0;
}

// A private set must have been made by the calling user, still belong to it
// and carry exactly the private mode. Its key is predictable (the name and
// the login name), so another user could make the set first, with a mode that
// lets this user in, and hand its owner field to this user while keeping the
// creator's rights; such a set is refused.
bool PrivateSetIsCallers(int id) {
  struct semid_ds ds;
  if (!StatSet(id, &ds)) return false;
  const uid_t euid = geteuid();
  return ds.sem_perm.cuid == euid && ds.sem_perm.uid == euid && (ds.sem_perm.mode & 0777) == kModePrivate;
}

// The number of semaphores of a set; 0 when it cannot be read.
int SemaphoreCount(int id) {
  struct semid_ds ds;
  return StatSet(id, &ds) ? static_cast<int>(ds.sem_nsems) : 0;
}

// Counts the calling object as a user of the set (undone by the kernel when
// the process ends). False only when the set is gone; a set without the
// users' semaphore (made by an older process) is used without counting.
bool RegisterUse(int id) {
  struct sembuf buf = SemOp(kSemUsers, 1, SEM_UNDO | IPC_NOWAIT);
  if (PlinthSys().semop(id, &buf, 1) == 0) return true;
  return errno != EINVAL && errno != EIDRM;
}

// Takes the calling object's count back; a set without it is left alone.
void UnregisterUse(int id) {
  struct sembuf buf = SemOp(kSemUsers, -1, SEM_UNDO | IPC_NOWAIT);
  PlinthSys().semop(id, &buf, 1);
}

// A set that its creator never finished: made (by an exclusive creation) but
// never given its value nor used by anyone, for longer than the grace period
// a creator gets to set it up. Such a set is repaired in place, never removed:
// a process that opened it in the meantime may hold its id.
bool IsNeverFinished(int id) {
  struct semid_ds ds;
  if (!StatSet(id, &ds)) return false;
  if (ds.sem_otime != 0 || SysSemctl(id, GETPID) != 0) return false;
  if (ds.sem_nsems > kSemUsers && SysSemctlNum(id, kSemUsers, GETVAL) != 0) return false;
  return time(nullptr) - ds.sem_ctime >= kSetupGraceSeconds;
}

// Gives a set made (or repaired) here its value and counts this object in.
void FinishSet(int id, int64 initialValue) {
  SemUn arg;
  arg.val = static_cast<int>(initialValue);
  SysSemctlArg(id, SETVAL, arg);
  RegisterUse(id);
}

// ---------------------------------------------------------------------------
// Timed operations
// ---------------------------------------------------------------------------
// The budget of a finite take: the timeout in microseconds, held in a signed
// 32-bit count (longer finite timeouts are clamped to what it holds), spent
// against one deadline on the monotonic clock. The deadline is fixed when a
// take first has to wait, so an uncontended take reads no clock.
class CTakeDeadline {
 public:
  explicit CTakeDeadline(uint32 dwTimeout)
      : m_bInfinite(dwTimeout == TT_INFINITE),
        m_bZero(dwTimeout == 0),
        m_bStarted(false),
        m_nDeadlineNanos(0) {
    const uint64 budget64 = static_cast<uint64>(dwTimeout) * 1000u;
    m_nBudgetMicros = budget64 > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32>(budget64);
  }
  bool Infinite() const { return m_bInfinite; }
  bool Zero() const { return m_bZero; }
  bool Started() const { return m_bStarted; }
  // Nanoseconds left (fixing the deadline on the first call); 0 once passed.
  int64 RemainingNanos() {
    if (!m_bStarted) {
      m_bStarted = true;
      m_nDeadlineNanos = NowNanos() + static_cast<int64>(m_nBudgetMicros) * 1000;
    }
    const int64 nLeft = m_nDeadlineNanos - NowNanos();
    return nLeft > 0 ? nLeft : 0;
  }

 private:
  static int64 NowNanos() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  bool m_bInfinite;
  bool m_bZero;
  bool m_bStarted;
  int32 m_nBudgetMicros;
  int64 m_nDeadlineNanos;
};

// Tries the operations once without waiting; 0 on success, else the error
// (an interruption counts as "would block").
int OperateNoWait(int id, struct sembuf* pOps, size_t nOps) {
  pOps[0].sem_flg = static_cast<short>(pOps[0].sem_flg | IPC_NOWAIT);
  const int rc = PlinthSys().semop(id, pOps, nOps);
  const int err = errno;
  pOps[0].sem_flg = static_cast<short>(pOps[0].sem_flg & ~IPC_NOWAIT);
  return rc == 0 ? 0 : (err == EINTR ? EAGAIN : err);
}

// Performs the operations (the first one takes semaphore 0) within the
// deadline: without limit it blocks and is retried while interrupted; with a
// zero budget it is tried once without waiting; otherwise it is tried once
// without waiting and then blocks in semtimedop with the time that is left,
// and an interrupted wait is resumed with what is left then. 0 on success,
// else the error (EAGAIN: time is up or an operation marked not to wait
// could not be done).
int OperateWithin(int id, struct sembuf* pOps, size_t nOps, CTakeDeadline& deadline) {
  if (deadline.Infinite())
    return plinth::RetryOnEintr([&] { return PlinthSys().semop(id, pOps, nOps); }) == 0 ? 0 : errno;
  if (deadline.Zero()) return OperateNoWait(id, pOps, nOps);
  if (!deadline.Started()) {
    const int err = OperateNoWait(id, pOps, nOps);
    if (err != EAGAIN) return err;
  }
  for (;;) {
    const int64 nLeft = deadline.RemainingNanos();
    if (nLeft == 0) return EAGAIN;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(nLeft / 1000000000);
    ts.tv_nsec = static_cast<long>(nLeft % 1000000000);
    if (PlinthSys().semtimedop(id, pOps, nOps, &ts) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// ---------------------------------------------------------------------------
// Owner-died notices, per thread: the objects whose last successful take by
// this thread found the hold record of a holder that had died. Kept outside
// the objects (their layout is fixed). Only abandoned takes are noted, so the
// common case costs one test of the count.
// ---------------------------------------------------------------------------
const int kAbandonNotes = 16;
struct AbandonNote {
  const void* m_pObject;
  int32 m_nSemID;
};
thread_local AbandonNote t_rgAbandonNotes[kAbandonNotes];
thread_local int t_nAbandonNotes;
thread_local int t_iNextAbandonNote;

int FindAbandonNote(const void* pObject, int32 nSemID) {
  for (int i = 0; i < kAbandonNotes; ++i)
    if (t_rgAbandonNotes[i].m_pObject == pObject && t_rgAbandonNotes[i].m_nSemID == nSemID) return i;
  return -1;
}

void NoteTake(const void* pObject, int32 nSemID, bool bAbandoned) {
  if (!bAbandoned && t_nAbandonNotes == 0) return;
  const int i = FindAbandonNote(pObject, nSemID);
  if (bAbandoned) {
    if (i >= 0) return;
    // Full: the oldest note gives way.
    AbandonNote& note = t_rgAbandonNotes[t_iNextAbandonNote];
    if (note.m_pObject == nullptr) ++t_nAbandonNotes;
    note.m_pObject = pObject;
    note.m_nSemID = nSemID;
    t_iNextAbandonNote = (t_iNextAbandonNote + 1) % kAbandonNotes;
  } else if (i >= 0) {
    t_rgAbandonNotes[i].m_pObject = nullptr;
    --t_nAbandonNotes;
  }
}

}  // namespace

namespace QuarlThreadTools {

// ===========================================================================
// Orphan test
// ===========================================================================
bool CThreadSyncObject::IsSemaphoreOrphanedInternal(int nSemID, pid_t pid) {
  // Only a set that counts its users can be known to be unused: one made by
  // an older process may be open in live processes that never show up in it.
  const int nSemaphores = SemaphoreCount(nSemID);
  if (nSemaphores <= kSemUsers) return false;
  if (SysSemctlNum(nSemID, kSemUsers, GETVAL) != 0) return false;

  const int nWaitIncrease = SysSemctl(nSemID, GETNCNT);
  const int nWaitZero = SysSemctl(nSemID, GETZCNT);
  if (nWaitIncrease < 0 || nWaitZero < 0) return false;
  const int nWaiting = nWaitIncrease + nWaitZero;

  const int lastPid = SysSemctl(nSemID, GETPID);
  if (lastPid < 0) return false;

  // Nobody has operated on the set yet, not even its creator's initial
  // SETVAL: a process may have just created it exclusively and be about to
  // set it up, or its creator died first. Either way others may already hold
  // its id: it is repaired in place (IsNeverFinished), never removed.
  if (lastPid == 0 && pid == 0) return false;
  if (lastPid == 0 || lastPid == pid) return nWaiting == 0;

  if (kill(lastPid, 0) == 0) return false;
  return errno == ESRCH && nWaiting == 0;
}

// ===========================================================================
// Creating, opening and closing sets
// ===========================================================================
int CThreadSyncObject::CreateSemaphoreInternal(const char* pszName, int64 initialValue, bool bAllAccess,
                                               bool* pbCreated) {
  bool bLocalCreated;
  bool& bCreated = pbCreated ? *pbCreated : bLocalCreated;
  bCreated = true;

  const uint32 uKey = KeyOfName(pszName, bAllAccess);
  if (uKey == 0xFFFFFFFFu) return -1;
  const key_t key = static_cast<key_t>(uKey);
  const int mode = bAllAccess ? kModeAllAccess : kModePrivate;

  int err = 0;
  int id = ExclusiveCreate(key, mode);
  if (id == -1 && errno == ENOSPC) {
    // No set left in the system: reclaim sets left behind by ended
    // processes. The kernel's own table is walked by index (SEM_STAT), which
    // visits every existing set id once, instead of probing the whole id space.
    SemUn arg;
    struct seminfo info;
    arg.info = &info;
    const int nHighestIndex = SysSemctlArg(0, SEM_INFO, arg);
    int nRemoved = 0;
    for (int index = 0; index <= nHighestIndex && nRemoved < kMaxOrphanRemovals; ++index) {
      struct semid_ds ds;
      arg.buf = &ds;
      const int nOtherID = SysSemctlArg(index, SEM_STAT, arg);
      if (nOtherID < 0) continue;
      if (IsSemaphoreOrphanedInternal(nOtherID, 0) && RemoveSet(nOtherID)) ++nRemoved;
    }
    errno = ENOSPC;
    id = ExclusiveCreate(key, mode);
  }

  bool bWaitForCreator = false;
  if (id == -1) {
    err = errno;
    if (err != EEXIST) goto failed;

    for (;;) {
      id = OpenSet(key, mode);
      if (id == -1) {
        err = errno;
        if (err != ENOENT) goto failed;
        // It went away since: make it here after all.
        id = ExclusiveCreate(key, mode);
        if (id != -1) break;
        err = errno;
        if (err != EEXIST) goto failed;
        continue;
      }
      if (!bAllAccess && !PrivateSetIsCallers(id)) {
        err = EACCES;
        goto failed;
      }
      if (IsNeverFinished(id)) {
        FinishSet(id, initialValue);
        return id;
      }
      if (!IsSemaphoreOrphanedInternal(id, 0) || !RemoveSet(id)) {
        bCreated = false;
        if (RegisterUse(id)) return id;
        continue;  // removed meanwhile: look again
      }
      id = ExclusiveCreate(key, mode);
      if (id == -1) {
        err = errno;
        if (err != EEXIST) goto failed;
        bWaitForCreator = true;
      }
      break;
    }
  }

  if (bWaitForCreator) {
    // Another process won the exclusive creation: wait until it has set the
    // set up (it made its first operation, or at least set the initial
    // value), or take over if it vanished.
    bCreated = false;
    for (;;) {
      id = OpenSet(key, mode);
      if (id == -1) {
        id = ExclusiveCreate(key, mode);
        if (id == -1) {
          err = errno;
          goto failed;
        }
        bCreated = true;
        break;
      }
      if (!bAllAccess && !PrivateSetIsCallers(id)) {
        err = EACCES;
        goto failed;
      }
      for (int nPoll = 0; nPoll < kCreatorPolls; ++nPoll) {
        struct semid_ds ds;
        if (StatSet(id, &ds)) {
          if (initialValue == 0 || ds.sem_otime != 0 || SysSemctl(id, GETPID) > 0) {
            if (RegisterUse(id)) return id;
            break;  // removed meanwhile
          }
        } else if (errno == EINVAL || errno == EIDRM) {
          break;  // the set went away: look again at once
        }
        usleep(kCreatorPollMicros);
      }
      if (IsNeverFinished(id)) {
        // Its creator died before giving it a value: finish it in place.
        bCreated = true;
        FinishSet(id, initialValue);
        return id;
      }
      if (IsSemaphoreOrphanedInternal(id, 0) && RemoveSet(id)) {
        id = ExclusiveCreate(key, mode);
        if (id != -1) {
          bCreated = true;
          break;
        }
      }
    }
  }

  // Created here: give it its initial value.
  FinishSet(id, initialValue);
  return id;

failed : {
  PlinthReport(kStem, kLineCreateFailed, "%s", strerror(err));
  errno = err;
  return -1;
}
}

int CThreadSyncObject::OpenSemaphoreInternal(const char* pszName, bool bAllAccess) {
  const uint32 uKey = KeyOfName(pszName, bAllAccess);
  // Key 0 is IPC_PRIVATE: looking it up would make a fresh set, not find one.
  if (uKey == 0xFFFFFFFFu || uKey == 0) return -1;
  const int id = OpenSet(static_cast<key_t>(uKey), 0);
  if (id == -1) return -1;
  if (!bAllAccess && !PrivateSetIsCallers(id)) return -1;
  if (IsSemaphoreOrphanedInternal(id, 0)) {
    RemoveSet(id);
    return -1;
  }
  return RegisterUse(id) ? id : -1;
}

void CThreadSyncObject::CloseSemaphoreInternal(int nSemID, bool bOwner, const char* /*pszName*/) {
  UnregisterUse(nSemID);
  if (!bOwner) return;
  if (IsSemaphoreOrphanedInternal(nSemID, getpid())) RemoveSet(nSemID);
}

// ===========================================================================
// Unit operations
// ===========================================================================
bool CThreadSyncObject::AcquireSemaphoreInternal(uint32 dwTimeout) {
  const short undo = m_bSemUndo ? SEM_UNDO : 0;
  CTakeDeadline deadline(dwTimeout);

  if (m_bSemUndo) {
    // A full mutex: take semaphore 0 and raise the hold record in one
    // operation, but only while the record is clear (a record left raised
    // means the previous holder died holding the mutex).
    struct sembuf rgClean[3] = {SemOp(kSemValue, -1, undo), SemOp(kSemHold, 0, IPC_NOWAIT),
                                SemOp(kSemHold, 1, 0)};
    int err = OperateWithin(m_nSemID, rgClean, 3, deadline);
    if (err == 0) {
      NoteTake(this, m_nSemID, false);
      return true;
    }
    if (err == EAGAIN && (deadline.Infinite() || SysSemctlNum(m_nSemID, kSemHold, GETVAL) > 0)) {
      // The record is raised: take without the condition, then read the
      // record. Only the holder changes it, so a value above 1 is a dead
      // holder's record beside this one; it is brought back to 1.
      struct sembuf rgAny[2] = {SemOp(kSemValue, -1, undo), SemOp(kSemHold, 1, 0)};
      err = OperateWithin(m_nSemID, rgAny, 2, deadline);
      if (err != 0) return false;
      const int nRecord = SysSemctlNum(m_nSemID, kSemHold, GETVAL);
      const bool bAbandoned = nRecord > 1;
      if (bAbandoned) {
        struct sembuf fix = SemOp(kSemHold, static_cast<short>(1 - nRecord), IPC_NOWAIT);
        PlinthSys().semop(m_nSemID, &fix, 1);
      }
      NoteTake(this, m_nSemID, bAbandoned);
      return true;
    }
    if (err != EFBIG) return false;
    // A set without the record (made by an older process): the plain take.
  }

  struct sembuf take = SemOp(kSemValue, -1, undo);
  if (OperateWithin(m_nSemID, &take, 1, deadline) != 0) return false;
  if (m_bSemUndo) NoteTake(this, m_nSemID, false);
  // A manual-reset event stays signalled for the others.
  if (m_bManualReset)
    SysSemop(m_nSemID, 1, static_cast<short>(undo | (deadline.Infinite() ? 0 : IPC_NOWAIT)));
  return true;
}

bool CThreadSyncObject::ReleaseSemaphoreInternal(int nSemID, int64 nCount) {
  // A zero operation would wait for the value to reach 0, and a negative one
  // would take units: neither is a release.
  if (nCount == 0) return true;
  if (nCount < 0 || nCount > kMaxAdjust) return false;
  const short undo = m_bSemUndo ? SEM_UNDO : 0;
  if (m_bSemUndo) {
    // A full mutex: lower the hold record with the release. Where there is
    // none to lower (a release without a take, or a set without the record),
    // the plain release follows.
    struct sembuf rgOps[2] = {SemOp(kSemHold, -1, IPC_NOWAIT),
                              SemOp(kSemValue, static_cast<short>(nCount), undo)};
    if (PlinthSys().semop(nSemID, rgOps, 2) == 0) return true;
    if (errno != EAGAIN && errno != EFBIG) return false;
  }
  return SysSemop(nSemID, static_cast<short>(nCount), undo) == 0;
}

bool CThreadSyncObject::EnsureSemaphoreClearedInternal(int nSemID) {
  if (SysSemopNoInt(nSemID, -1, IPC_NOWAIT) == 0) return true;
  return errno == EAGAIN;
}

bool CThreadSyncObject::EnsureSemaphorePostedInternal(int nSemID) {
  if (SysSemopNoInt(nSemID, -1, IPC_NOWAIT) == 0 || errno == EAGAIN || errno == ERANGE)
    return SysSemop(nSemID, 1, IPC_NOWAIT) == 0;
  return true;
}

bool CThreadSyncObject::SaveNameToFile(const char* /*pszName*/) { return true; }

// ===========================================================================
// Owner-died notice
// ===========================================================================
bool CThreadFullMutex::WasAbandoned() const {
  if (!m_pszSemName || t_nAbandonNotes == 0) return false;
  return FindAbandonNote(this, m_nSemID) >= 0;
}

}  // namespace QuarlThreadTools
