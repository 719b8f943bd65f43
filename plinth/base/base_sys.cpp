// base_sys.cpp - the system-call layer (see base_sys.h).
#include "base/base_sys.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

PlinthSysTable& PlinthSys() {
  // The entries are positional, so they must follow the member order of PlinthSysTable.
  static PlinthSysTable s_table = {
      pthread_key_create, pthread_create, mmap,       semget, dlopen, fopen, semctl, semop,
      nanosleep,          sched_yield,    semtimedop,
  };
  // Callers share this one table by reference, so a replaced entry takes effect for later calls
  // through it.
  return s_table;
}

namespace plinth {

int OpenNoInt(const char* pszPath, int flags, mode_t mode) {
  return RetryOnEintr([&] { return open(pszPath, flags, mode); });
}

ssize_t ReadNoInt(int fd, void* pv, size_t cb) {
  return RetryOnEintr([&] { return read(fd, pv, cb); });
}

size_t PreadFull(int fd, void* pv, size_t cb, uint64_t off) {
  char* pch = static_cast<char*>(pv);
  size_t cbDone = 0;
  while (cbDone < cb) {
    // Buffer position and file offset advance together: with cb 100 and off 4096, a first read of
    // 60 bytes leaves 40 to read at 4156.
    const ssize_t n =
        RetryOnEintr([&] { return pread(fd, pch + cbDone, cb - cbDone, static_cast<off_t>(off + cbDone)); });
    if (n <= 0) break;
    cbDone += static_cast<size_t>(n);
  }
  return cbDone;
}

int WriteFull(int fd, const void* pv, size_t cb, size_t* pcbWritten) {
  const char* pch = static_cast<const char*>(pv);
  size_t cbDone = 0;
  int err = 0;
  while (cbDone < cb && err == 0) {
    const ssize_t n = RetryOnEintr([&] { return write(fd, pch + cbDone, cb - cbDone); });
    // A count of 0 becomes ENOSPC, since repeating a write that makes no progress might never end.
    // With cb 0 no call is made.
    if (n > 0)
      cbDone += static_cast<size_t>(n);
    else
      err = n < 0 ? errno : ENOSPC;
  }
  if (pcbWritten) *pcbWritten = cbDone;
  return err;
}

}  // namespace plinth
