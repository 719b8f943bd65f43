// threadtools_semset.cpp - the named back end of the synchronization objects:
// System V semaphore sets with one semaphore each, keyed by the CRC-32 of the
// object's name (and the user's login name for private objects), their
// creation protocol between racing processes, orphan reclaiming, and the unit
// operations (take, clear, post, release).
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
#include "base/base.h"

namespace {

const char kStem[] = "threadtools";
const unsigned kLineCreateFailed = 2650;

// Permissions of the sets.
const int kModePrivate = 0600;
const int kModeAllAccess = 0666;

// Stop reclaiming orphans once this many have been removed.
const int kMaxOrphanRemovals = 101;
// Waiting for another process's creator: passes of kCreatorPolls status
// reads kCreatorPollMicros apart.
const int kCreatorPolls = 100;
const useconds_t kCreatorPollMicros = 250;
// Finite takes poll this often.
const int32 kTakePollMicros = 500;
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
inline int SysSemget(key_t key, int flags) { return PlinthSys().semget(key, 1, flags); }

inline int SysSemctl(int id, int cmd) { return PlinthSys().semctl(id, 0, cmd); }

inline int SysSemctlArg(int id, int cmd, SemUn arg) { return PlinthSys().semctl(id, 0, cmd, arg); }

inline int SysSemop(int id, short op, short flags) {
  struct sembuf buf;
  buf.sem_num = 0;
  buf.sem_op = op;
  buf.sem_flg = flags;
  return PlinthSys().semop(id, &buf, 1);
}

// semop, retried while interrupted.
int SysSemopNoInt(int id, short op, short flags) {
  int rc;
  do {
    rc = SysSemop(id, op, flags);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

inline int ExclusiveCreate(key_t key, int mode) { return SysSemget(key, IPC_CREAT | IPC_EXCL | mode); }

inline bool RemoveSet(int id) { return SysSemctl(id, IPC_RMID) == 0; }

// The status record of a set; false when it cannot be read.
bool StatSet(int id, struct semid_ds* pds) {
  SemUn arg;
  arg.buf = pds;
  return SysSemctlArg(id, IPC_STAT, arg) == 0;
}

// A private set must belong to the calling user. Its key is predictable (the
// name and the login name), so another user could make the set first, with a
// mode that lets this user in, and so watch or steer this user's objects.
bool OwnedByCaller(int id) {
  struct semid_ds ds;
  return StatSet(id, &ds) && ds.sem_perm.uid == geteuid();
}

}  // namespace

namespace QuarlThreadTools {

// ===========================================================================
// Orphan test
// ===========================================================================
bool CThreadSyncObject::IsSemaphoreOrphanedInternal(int nSemID, pid_t pid) {
  const int nWaitIncrease = SysSemctl(nSemID, GETNCNT);
  const int nWaitZero = SysSemctl(nSemID, GETZCNT);
  if (nWaitIncrease < 0 || nWaitZero < 0) return false;
  const int nWaiting = nWaitIncrease + nWaitZero;

  const int lastPid = SysSemctl(nSemID, GETPID);
  if (lastPid < 0) return false;

  if (lastPid == 0 && pid == 0) {
    // Nobody has operated on the set yet, not even its creator's initial
    // SETVAL: a process may have just created it exclusively and be about to
    // set it up. Only a set that has stayed like that for a while is treated
    // as left behind by a creator that died.
    struct semid_ds ds;
    if (!StatSet(nSemID, &ds)) return false;
    const time_t now = time(nullptr);
    if (now - ds.sem_ctime < kSetupGraceSeconds) return false;
    return nWaiting == 0;
  }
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

    id = SysSemget(key, mode);
    if (id == -1) {
      err = errno;
      goto failed;
    }
    if (!bAllAccess && !OwnedByCaller(id)) {
      err = EACCES;
      goto failed;
    }
    if (!IsSemaphoreOrphanedInternal(id, 0)) {
      bCreated = false;
      return id;
    }
    if (!RemoveSet(id)) {
      bCreated = false;
      return id;
    }
    id = ExclusiveCreate(key, mode);
    if (id == -1) {
      err = errno;
      if (err != EEXIST) goto failed;
      bWaitForCreator = true;
    }
  }

  if (bWaitForCreator) {
    // Another process won the exclusive creation: wait until it has set the
    // set up (it made its first operation, or at least set the initial
    // value), or take over if it vanished.
    bCreated = false;
    for (;;) {
      id = SysSemget(key, mode);
      if (id == -1) {
        id = ExclusiveCreate(key, mode);
        if (id == -1) {
          err = errno;
          goto failed;
        }
        bCreated = true;
        break;
      }
      if (!bAllAccess && !OwnedByCaller(id)) {
        err = EACCES;
        goto failed;
      }
      for (int nPoll = 0; nPoll < kCreatorPolls; ++nPoll) {
        struct semid_ds ds;
        if (StatSet(id, &ds)) {
          if (initialValue == 0 || ds.sem_otime != 0 || SysSemctl(id, GETPID) > 0) return id;
        } else if (errno == EINVAL || errno == EIDRM) {
          break;  // the set went away: look again at once
        }
        usleep(kCreatorPollMicros);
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

  {
    // Created here: give it its initial value.
    SemUn arg;
    arg.val = static_cast<int>(initialValue);
    SysSemctlArg(id, SETVAL, arg);
    return id;
  }

failed : {
  char szText[256];
  snprintf(szText, sizeof(szText), "%s", strerror(err));
  AssertMsgImplementation(szText, kStem, kLineCreateFailed);
  errno = err;
  return -1;
}
}

int CThreadSyncObject::OpenSemaphoreInternal(const char* pszName, bool bAllAccess) {
  const uint32 uKey = KeyOfName(pszName, bAllAccess);
  // Key 0 is IPC_PRIVATE: looking it up would make a fresh set, not find one.
  if (uKey == 0xFFFFFFFFu || uKey == 0) return -1;
  const int id = SysSemget(static_cast<key_t>(uKey), 0);
  if (id == -1) return -1;
  if (!bAllAccess && !OwnedByCaller(id)) return -1;
  if (IsSemaphoreOrphanedInternal(id, 0)) {
    RemoveSet(id);
    return -1;
  }
  return id;
}

void CThreadSyncObject::CloseSemaphoreInternal(int nSemID, bool bOwner, const char* /*pszName*/) {
  if (!bOwner) return;
  if (IsSemaphoreOrphanedInternal(nSemID, getpid())) RemoveSet(nSemID);
}

// ===========================================================================
// Unit operations
// ===========================================================================
bool CThreadSyncObject::AcquireSemaphoreInternal(uint32 dwTimeout) {
  const short undo = m_bSemUndo ? SEM_UNDO : 0;
  short flags;
  if (dwTimeout == TT_INFINITE) {
    flags = undo;
    if (SysSemopNoInt(m_nSemID, -1, flags) != 0) return false;
  } else {
    flags = static_cast<short>(undo | IPC_NOWAIT);
    // The budget is kept in a signed 32-bit count of microseconds; longer
    // finite timeouts are clamped to what it holds.
    const uint64 budget64 = static_cast<uint64>(dwTimeout) * 1000u;
    int32 budget = budget64 > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32>(budget64);
    for (;;) {
      if (SysSemop(m_nSemID, -1, flags) == 0) break;
      if (errno != EAGAIN && errno != EINTR) return false;
      if (budget >= kTakePollMicros) {
        if (usleep(kTakePollMicros) != 0 && errno == EINTR) continue;
        budget -= kTakePollMicros;
        if (budget <= 0) return false;
      } else {
        if (budget > 0) usleep(static_cast<useconds_t>(budget));
        return false;
      }
    }
  }
  // A manual-reset event stays signalled for the others.
  if (m_bManualReset) SysSemop(m_nSemID, 1, flags);
  return true;
}

bool CThreadSyncObject::ReleaseSemaphoreInternal(int nSemID, int64 nCount) {
  // A zero operation would wait for the value to reach 0, and a negative one
  // would take units: neither is a release.
  if (nCount == 0) return true;
  if (nCount < 0 || nCount > kMaxAdjust) return false;
  const short undo = m_bSemUndo ? SEM_UNDO : 0;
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

}  // namespace QuarlThreadTools
