// spewout_crash.cpp - writing out buffered output from a crash handler.
//
// Everything here is async-signal-safe in practice: write(2), nanosleep(2),
// gettid, and glibc's non-blocking lock attempts (pthread_mutex_trylock on a
// plain mutex and ftrylockfile are one atomic compare-and-exchange each;
// neither is on POSIX's list, but neither can wait). A lock held by another
// thread is tried for about 50 ms, since that thread keeps running while the
// crash is handled and usually lets go; after that the bytes are written as
// found. Counts are read once and bounded by the buffer's size, so a torn
// read gives at worst a repeated or cut line, never a read outside it.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "base/base_sys.h"
#include "spewout/spewout_internal.h"
#include "spewout/spewout_private.h"

namespace plinth_spewout {

void CrashWriteAll(int fd, const void* pv, size_t cb) {
  if (fd >= 0) plinth::WriteFull(fd, pv, cb);
}

namespace {
const int kTryLockAttempts = 50;
const long kTryLockStepNs = 1000 * 1000;

void NapOnce() {
  struct timespec ts = {0, kTryLockStepNs};
  nanosleep(&ts, nullptr);
}

void Note(const char* psz) {
  size_t cch = 0;
  while (psz[cch]) ++cch;
  CrashWriteAll(2, psz, cch);
}
}  // namespace

bool CrashTryLock(OutputLock& lock) {
  const ThreadId_t tid = static_cast<ThreadId_t>(syscall(SYS_gettid));
  if (__atomic_load_n(&lock.m_tidOwner, __ATOMIC_RELAXED) == tid) return false;  // we crashed inside it
  for (int i = 0; i < kTryLockAttempts; ++i) {
    if (pthread_mutex_trylock(&lock.m_mutex) == 0) {
      __atomic_store_n(&lock.m_tidOwner, tid, __ATOMIC_RELAXED);
      return true;
    }
    NapOnce();
  }
  return false;
}

void CrashFlushStdio(FILE* pStream) {
  if (!pStream) return;
  bool bLocked = false;
  for (int i = 0; i < kTryLockAttempts && !bLocked; ++i) {
    bLocked = ftrylockfile(pStream) == 0;
    if (!bLocked) NapOnce();
  }
  char* pBase = __atomic_load_n(&pStream->_IO_write_base, __ATOMIC_ACQUIRE);
  char* pPtr = __atomic_load_n(&pStream->_IO_write_ptr, __ATOMIC_ACQUIRE);
  char* pBufBase = pStream->_IO_buf_base;
  char* pBufEnd = pStream->_IO_buf_end;
  if (pBase && pPtr > pBase && pBase >= pBufBase && pPtr <= pBufEnd) {
    if (!bLocked) Note("plinth: standard output was locked at the crash; its buffer is written as found\n");
    CrashWriteAll(pStream->_fileno, pBase, static_cast<size_t>(pPtr - pBase));
    if (bLocked) pStream->_IO_write_ptr = pBase;  // written: a later flush must not repeat it
  }
  if (bLocked) funlockfile(pStream);
}

}  // namespace plinth_spewout

void SpewOut_FlushAtCrash() {
  using namespace plinth_spewout;
  // File output first: it usually holds the log the crash is read with.
  if (!FileOutputCrashFlush(false)) {
    Note("plinth: the file output was busy at the crash; its buffer is written as found\n");
    FileOutputCrashFlush(true);
  }
  // Also when the terminal output was never configured: the default output
  // function prints through standard output's buffer.
  CrashFlushStdio(stdout);
  CrashFlushStdio(stderr);
  if (!TerminalCrashFlush(false)) {
    Note("plinth: the terminal output was busy at the crash; its pending text is written as found\n");
    TerminalCrashFlush(true);
  }
}
