// retention.h - PRIVATE to crashhandler.so: the dump directory's limits.
//
// After each dump is written the oldest dumps of the directory are removed
// until at most the set number remain and together they hold at most the set
// bytes. A file counts only when it is a regular file owned by the
// process's effective user whose name has the module's dump pattern
// (<app>_<pid>_<YYYYMMDD>-<HHMMSS>, then an optional tail of letters,
// digits, '-' and '_', then ".dmp"); nothing else is ever removed, and the
// dump just written is always kept. Oldest means the earliest modification
// time (the name breaks ties).
#ifndef CRASHHANDLER_RETENTION_H
#define CRASHHANDLER_RETENTION_H

#include <stddef.h>
#include <stdint.h>

namespace crashhandler {

constexpr uint32_t kDefaultRetentionFiles = 50;
constexpr uint64_t kDefaultRetentionBytes = 500ull << 20;

// 0 removes the limit of that measure. Thread-safe (relaxed atomics).
void SetRetentionLimits(uint32_t nMaxFiles, uint64_t cbMaxBytes);

// Whether a file name has the dump pattern.
bool IsDumpFileName(const char* pszName);

// Applies the limits to the directory open at dirFd, never removing
// pszKeep. Async-signal-safe (openat, getdents64, fstatat, unlinkat);
// calls must not overlap (it works in static buffers).
void PruneDumpDir(int dirFd, const char* pszKeep);

}  // namespace crashhandler

#endif  // CRASHHANDLER_RETENTION_H
