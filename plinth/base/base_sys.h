// base_sys.h - BASE: for every folder of the library (and white-box tests); never installed, never included
// by hosts.
//
// The library's system-call layer: the table of platform calls that
// white-box tests may swap to reach failure paths, and the wrappers every
// source uses where a call is retried while a signal interrupts it or a
// transfer is repeated until it is complete.
//
// Semantics shared by every wrapper here:
// - Each is async-signal-safe (plain system calls, no heap, no locks, no
//   stdio), so the crash paths may use them.
// - A call that fails with EINTR is made again with the same arguments; any
//   other result ends the wrapper. errno is left as the last call left it, so
//   a caller that reads errno after a failure sees the failing call's value.
// - The loops make exactly the calls a hand-written loop would: one call per
//   transfer, each picking up where the previous one stopped.
#ifndef PLINTH_BASE_SYS_H
#define PLINTH_BASE_SYS_H

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <time.h>

// ---------------------------------------------------------------------------
// Swappable platform calls (white-box tests replace entries to reach failure
// paths; tests/support/syscall_override.h restores them). Each entry starts
// as the C library's own function.
// ---------------------------------------------------------------------------
struct PlinthSysTable {
  int (*pthread_key_create)(pthread_key_t*, void (*)(void*));
  int (*pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  void* (*mmap)(void*, size_t, int, int, int, off_t);
  int (*semget)(key_t, int, int);
  void* (*dlopen)(const char*, int);
  FILE* (*fopen)(const char*, const char*);
  int (*semctl)(int, int, int, ...);
  int (*semop)(int, struct sembuf*, size_t);
  int (*nanosleep)(const struct timespec*, struct timespec*);
  int (*sched_yield)();
  int (*semtimedop)(int, struct sembuf*, size_t, const struct timespec*);
};
PlinthSysTable& PlinthSys();

namespace plinth {

// Calls fn until it returns something other than -1 with errno EINTR, and
// returns that result.
template <class Fn>
inline auto RetryOnEintr(Fn fn) -> decltype(fn()) {
  for (;;) {
    const auto result = fn();
    if (result != -1 || errno != EINTR) return result;
  }
}

// open(2) with the flags as given (callers pass O_CLOEXEC themselves);
// the descriptor, or -1 with errno.
int OpenNoInt(const char* pszPath, int flags, mode_t mode = 0);

// read(2) of at most cb bytes: the count read (0 at end of file), or -1 with
// errno.
ssize_t ReadNoInt(int fd, void* pv, size_t cb);

// pread(2) until cb bytes arrived (from offset off on), the end of the file
// or a failure; returns the bytes read. Fewer than cb means end of file or a
// failure (errno then tells which call failed; it is not cleared at end of
// file).
size_t PreadFull(int fd, void* pv, size_t cb, uint64_t off);

// write(2) until all cb bytes are written or a call fails. Returns 0 when
// everything was written, otherwise the error: errno of the failing call, or
// ENOSPC when a call wrote nothing without failing. *pcbWritten (when given)
// receives the bytes written either way, so the caller can tell where the
// rest begins.
int WriteFull(int fd, const void* pv, size_t cb, size_t* pcbWritten = nullptr);

}  // namespace plinth

#endif  // PLINTH_BASE_SYS_H
