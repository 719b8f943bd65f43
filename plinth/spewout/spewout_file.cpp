// spewout_file.cpp - the file spew output: line buffer, size rotation and the
// fall-back to standard error.
//
// Divisions, in order:
//   1. state
//   2. writing: the descriptor, failures, the buffer
//   3. opening and rotation
//   4. the line sink
//   5. exported functions
//
// Everything runs under the output's one lock (see spewout_private.h), which
// the core takes inside its spew lock. Rotation is write-buffer, close,
// rename chain, reopen, all under that lock: no thread can add a line in the
// middle, so none is split or lost.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plinth/spewout.h"
#include "base/base_sys.h"
#include "spewout/spewout_private.h"

namespace plinth_spewout {
namespace {

// ===========================================================================
// 1. State
// ===========================================================================
const size_t kBufferSize = 64 * 1024;
const int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
const mode_t kOpenMode = 0640;

struct FileState {
  OutputLock m_lock;
  bool m_bOpen;  // m_fd is an open descriptor
  int m_fd;
  bool m_bFailing;  // in a spell of failures: its one line is out
  uint64 m_cbRotateSize;
  int32 m_nRotateCount;
  uint32 m_fPrefix;
  bool m_bFlushEachMessage;
  bool m_bFlushNext;  // the last message was an assertion or error
  uint64 m_cbFile;    // bytes in the file: size at open plus what we wrote
  dev_t m_dev;        // device and inode of m_fd, to tell whether the path still names it
  ino_t m_ino;
  char* m_pBuffer;  // kBufferSize bytes (C heap) once a file was opened; may stay null
  size_t m_cbBuffered;
  PrefixCache m_prefix;
  LineAssembler m_lines;
  char m_szPath[SPEWOUT_PATH_MAX + 1];
};
FileState g_file = {
    {PTHREAD_MUTEX_INITIALIZER, 0}, false, -1, false, 0, 0, 0, false, false, 0, 0, 0, nullptr, 0, {}, {}, {}};

// ===========================================================================
// 2. Writing
// ===========================================================================

// "spewout: cannot <what> <path>: <reason>\n", once per spell of failures.
void ReportFailure(const char* pszWhat, int nErrno) {
  if (g_file.m_bFailing) return;
  g_file.m_bFailing = true;
  char szLine[SPEWOUT_PATH_MAX + 256];
  int cch = snprintf(szLine, sizeof(szLine), "spewout: cannot %s %s: %s\n", pszWhat, g_file.m_szPath,
                     strerror(nErrno));
  if (cch > 0)
    WriteStderr(szLine,
                static_cast<size_t>(cch) < sizeof(szLine) ? static_cast<size_t>(cch) : sizeof(szLine) - 1);
}

// Writes to the file what it takes, the rest (after a failure, or with no
// file open) to standard error.
void WriteOut(const char* pch, size_t cb) {
  FileState& f = g_file;
  if (!f.m_bOpen) {
    WriteStderr(pch, cb);
    return;
  }
  size_t cbWritten = 0;
  const int err = plinth::WriteFull(f.m_fd, pch, cb, &cbWritten);
  f.m_cbFile += static_cast<uint64>(cbWritten);
  if (err != 0) {
    ReportFailure("write", err);
    WriteStderr(pch + cbWritten, cb - cbWritten);
    return;
  }
  f.m_bFailing = false;
}

void FlushBuffer() {
  FileState& f = g_file;
  if (!f.m_cbBuffered) return;
  size_t cb = f.m_cbBuffered;
  f.m_cbBuffered = 0;
  WriteOut(f.m_pBuffer, cb);
}

// ===========================================================================
// 3. Opening and rotation
// ===========================================================================

// Opens the path in m_szPath; on failure reports it and leaves the output
// writing to standard error.
void OpenPath() {
  FileState& f = g_file;
  const int fd = plinth::OpenNoInt(f.m_szPath, kOpenFlags, kOpenMode);
  if (fd < 0) {
    f.m_bOpen = false;
    ReportFailure("open", errno);
    return;
  }
  struct stat st;
  bool bStat = fstat(fd, &st) == 0;
  f.m_cbFile = bStat && S_ISREG(st.st_mode) ? static_cast<uint64>(st.st_size) : 0;
  f.m_dev = bStat ? st.st_dev : 0;
  f.m_ino = bStat ? st.st_ino : 0;
  f.m_fd = fd;
  f.m_bOpen = true;
}

void ClosePath() {
  FileState& f = g_file;
  if (!f.m_bOpen) return;
  close(f.m_fd);
  f.m_fd = -1;
  f.m_bOpen = false;
}

// NAME.i into pszOut (SPEWOUT_PATH_MAX + 16 bytes); i == 0 gives NAME.
void RotatedName(char* pszOut, size_t cbOut, int i) {
  if (i == 0)
    snprintf(pszOut, cbOut, "%s", g_file.m_szPath);
  else
    snprintf(pszOut, cbOut, "%s.%d", g_file.m_szPath, i);
}

// "spewout: rotation is off for <path>: <reason>\n". Rotation then stays
// off until the next SpewOutFileOpen, so the line comes once.
void RotationOff(const char* pszWhy) {
  FileState& f = g_file;
  f.m_cbRotateSize = 0;
  char szLine[SPEWOUT_PATH_MAX + 256];
  int cch = snprintf(szLine, sizeof(szLine), "spewout: rotation is off for %s: %s\n", f.m_szPath, pszWhy);
  if (cch > 0)
    WriteStderr(szLine,
                static_cast<size_t>(cch) < sizeof(szLine) ? static_cast<size_t>(cch) : sizeof(szLine) - 1);
}

enum PathState {
  PATH_OURS,                // the path names the regular file this output opened: it may rotate
  PATH_REPLACED,            // the path names another file, or none: reopen it
  PATH_NOT_OURS_TO_ROTATE,  // a device, a pipe, a symbolic link, or a path that cannot be checked
};

// Compares what the path names now with the open descriptor. Renaming the
// path is only safe when it is the very regular file we opened: a device
// node (/dev/null, as root) or a link would be moved away and later
// deleted, and a file that another program put in our file's place (a log
// rotated by it) would be renamed over the lines we wrote.
PathState CheckPath(const char** ppszWhy) {
  FileState& f = g_file;
  struct stat stFd, stPath;
  if (fstat(f.m_fd, &stFd) != 0) {
    *ppszWhy = strerror(errno);
    return PATH_NOT_OURS_TO_ROTATE;
  }
  if (!S_ISREG(stFd.st_mode)) {
    *ppszWhy = "not a regular file";
    return PATH_NOT_OURS_TO_ROTATE;
  }
  if (stat(f.m_szPath, &stPath) != 0) {
    if (errno == ENOENT) return PATH_REPLACED;
    *ppszWhy = strerror(errno);
    return PATH_NOT_OURS_TO_ROTATE;
  }
  if (stPath.st_dev != stFd.st_dev || stPath.st_ino != stFd.st_ino) return PATH_REPLACED;
  if (lstat(f.m_szPath, &stPath) != 0 || !S_ISREG(stPath.st_mode)) {
    *ppszWhy = "a symbolic link";
    return PATH_NOT_OURS_TO_ROTATE;
  }
  return PATH_OURS;
}

void RenameChainAndReopen() {
  FileState& f = g_file;
  ClosePath();
  char szFrom[SPEWOUT_PATH_MAX + 16];
  char szTo[SPEWOUT_PATH_MAX + 16];
  // Oldest first, so each rename moves a file onto a name already freed
  // (the oldest is replaced). The first failure ends the chain: a rename
  // after it would replace a file that was not moved on, and lose it. Every
  // name then still holds its lines, NAME is appended to, and rotation stays
  // off (until the next SpewOutFileOpen) rather than fail with every line.
  for (int i = f.m_nRotateCount - 1; i >= 0; --i) {
    RotatedName(szFrom, sizeof(szFrom), i);
    RotatedName(szTo, sizeof(szTo), i + 1);
    if (rename(szFrom, szTo) != 0 && errno != ENOENT) {
      ReportFailure("rotate", errno);
      f.m_cbRotateSize = 0;
      break;
    }
  }
  OpenPath();
}

// Rotates, if it still must and safely can, before a line of cbLine bytes.
void Rotate(size_t cbLine) {
  FileState& f = g_file;
  FlushBuffer();
  const char* pszWhy = nullptr;
  switch (CheckPath(&pszWhy)) {
    case PATH_NOT_OURS_TO_ROTATE:
      RotationOff(pszWhy);
      return;
    case PATH_REPLACED:
      // Write on into the file the path names now; the lines written so
      // far stay where the other program put them.
      ClosePath();
      OpenPath();
      if (!f.m_bOpen || CheckPath(&pszWhy) != PATH_OURS || f.m_cbFile + cbLine <= f.m_cbRotateSize) return;
      break;
    case PATH_OURS:
      break;
  }
  // Nothing reached the file since it was opened (a full disk: the lines
  // went to standard error): a rotation would only push an empty file over
  // the kept ones.
  if (f.m_cbFile == 0) return;
  if (f.m_nRotateCount == 0) {
    if (ftruncate(f.m_fd, 0) == 0) {
      f.m_cbFile = 0;
    } else {
      // As with a failed rename: keep appending, stop trying.
      ReportFailure("truncate", errno);
      f.m_cbRotateSize = 0;
    }
    return;
  }
  RenameChainAndReopen();
}

// ===========================================================================
// 4. The line sink
// ===========================================================================
class CFileSink : public CLineSink {
 public:
  void WriteLine(ThreadId_t tid, SpewKind kind, bool bPrefix, const char* pA, size_t cbA, const char* pB,
                 size_t cbB, bool bNewline) override {
    FileState& f = g_file;
    char achPrefix[kPrefixMax];
    achPrefix[0] = '\0';  // unread without a prefix (cbPrefix is 0); keeps -Wmaybe-uninitialized quiet
    size_t cbPrefix = bPrefix ? FormatPrefix(achPrefix, f.m_fPrefix, kind, tid, f.m_prefix) : 0;
    size_t cbLine = cbPrefix + cbA + cbB + (bNewline ? 1 : 0);

    // Only where a line starts: a line whose start already went out (an
    // early piece) is finished in the same file, never split between two.
    if (bPrefix && f.m_bOpen && f.m_cbRotateSize) {
      uint64 cbNow = f.m_cbFile + f.m_cbBuffered;
      if (cbNow > 0 && cbNow + cbLine > f.m_cbRotateSize) Rotate(cbLine);
    }
    if (!f.m_bOpen || !f.m_pBuffer) {
      // Unbuffered: standard error (no file), or a file without a buffer.
      WriteOut(achPrefix, cbPrefix);
      WriteOut(pA, cbA);
      WriteOut(pB, cbB);
      if (bNewline) WriteOut("\n", 1);
      return;
    }
    if (f.m_cbBuffered + cbLine > kBufferSize) FlushBuffer();
    if (cbLine > kBufferSize) {
      WriteOut(achPrefix, cbPrefix);
      WriteOut(pA, cbA);
      WriteOut(pB, cbB);
      if (bNewline) WriteOut("\n", 1);
      return;
    }
    char* p = f.m_pBuffer + f.m_cbBuffered;
    memcpy(p, achPrefix, cbPrefix);
    p += cbPrefix;
    if (cbA) memcpy(p, pA, cbA);
    p += cbA;
    if (cbB) memcpy(p, pB, cbB);
    p += cbB;
    if (bNewline) *p = '\n';
    f.m_cbBuffered += cbLine;
  }
};

// Ends pending lines, writes the buffer and closes; with the lock held.
void CloseLocked() {
  CFileSink sink;
  g_file.m_lines.EndAll(sink);
  FlushBuffer();
  ClosePath();
}

}  // namespace

void FileOutputAtExit() {
  OutputLockHold hold(g_file.m_lock);
  if (!hold.Held()) return;
  CFileSink sink;
  g_file.m_lines.EndAll(sink);
  FlushBuffer();
  // Left open: an exit handler that runs later may still print, and its
  // lines reach the file written through (OutputsExiting), as nothing
  // flushes after this.
}

void FileOutputFlush() {
  OutputLockHold hold(g_file.m_lock);
  if (hold.Held()) FlushBuffer();
}

}  // namespace plinth_spewout

using namespace plinth_spewout;

// ===========================================================================
// 5. Exported functions
// ===========================================================================
extern "C" {

void SpewOutFileDefaults(SpewOutFileSettings* pSettings) {
  if (!pSettings) return;
  pSettings->m_pszPath = nullptr;
  pSettings->m_cbRotateSize = 0;
  pSettings->m_nRotateCount = 5;
  pSettings->m_fPrefix = SPEWOUT_PREFIX_ALL;
  pSettings->m_bFlushEachMessage = false;
}

bool SpewOutFileOpen(const SpewOutFileSettings* pSettings) {
  const char* pszWhy = nullptr;
  if (!pSettings || !pSettings->m_pszPath || !pSettings->m_pszPath[0])
    pszWhy = "no path given";
  else if (strlen(pSettings->m_pszPath) > SPEWOUT_PATH_MAX)
    pszWhy = "the path is too long";
  else if (pSettings->m_nRotateCount < 0 || pSettings->m_nRotateCount > SPEWOUT_ROTATE_COUNT_MAX)
    pszWhy = "the rotation count is outside 0 to 999";
  if (pszWhy) {
    char szLine[128];
    int cch = snprintf(szLine, sizeof(szLine), "spewout: cannot open the log file: %s\n", pszWhy);
    if (cch > 0) WriteStderr(szLine, static_cast<size_t>(cch));
    return false;
  }

  EnsureExitHandler();
  OutputLockHold hold(g_file.m_lock);
  if (!hold.Held()) return false;
  FileState& f = g_file;
  CloseLocked();
  snprintf(f.m_szPath, sizeof(f.m_szPath), "%s", pSettings->m_pszPath);
  f.m_cbRotateSize = pSettings->m_cbRotateSize;
  f.m_nRotateCount = pSettings->m_nRotateCount;
  f.m_fPrefix = pSettings->m_fPrefix;
  f.m_bFlushEachMessage = pSettings->m_bFlushEachMessage;
  f.m_bFailing = false;
  // Without a buffer (no memory) the output still works, one write a line.
  if (!f.m_pBuffer) f.m_pBuffer = static_cast<char*>(malloc(kBufferSize));
  OpenPath();
  return f.m_bOpen;
}

void SpewOutFileClose(void) {
  OutputLockHold hold(g_file.m_lock);
  if (hold.Held()) CloseLocked();
}

SpewResult SpewOutFile(SpewKind kind, const char* pszText) {
  if (!pszText) return SpewDefaultVerdict(kind);
  EnsureExitHandler();
  OutputLockHold hold(g_file.m_lock);
  if (!hold.Held()) {
    WriteStderr(pszText, strlen(pszText));
    return SpewDefaultVerdict(kind);
  }
  // After an error the core may print its exit line before it ends the
  // process without flushing anything: that message is written through too.
  FileState& f = g_file;
  bool bUrgent = kind == SPEWKIND_ASSERT || kind == SPEWKIND_ERROR;
  bool bThrough = bUrgent || f.m_bFlushNext || OutputsExiting();
  CFileSink sink;
  f.m_lines.Feed(sink, kind, pszText, bThrough);
  if (bThrough || f.m_bFlushEachMessage) FlushBuffer();
  f.m_bFlushNext = bUrgent;
  return SpewDefaultVerdict(kind);
}

}  // extern "C"

namespace plinth_spewout {

// Crash path (async-signal-safe: a try-lock, plain loads and write(2)).
// The buffer's byte count only grows after the bytes are copied, so the
// first m_cbBuffered bytes are whole lines even while another thread holds
// the lock; pending pieces are written as they stand, each ended with a
// newline.
bool FileOutputCrashFlush(bool bLockedElsewhereOk) {
  FileState& f = g_file;
  const bool bLocked = CrashTryLock(f.m_lock);
  if (!bLocked && !bLockedElsewhereOk) return false;
  size_t cb = __atomic_load_n(&f.m_cbBuffered, __ATOMIC_ACQUIRE);
  if (f.m_bOpen && f.m_pBuffer && cb <= kBufferSize) {
    CrashWriteAll(f.m_fd, f.m_pBuffer, cb);
    if (bLocked) f.m_cbBuffered = 0;
  }
  for (PendingLine* pLine : f.m_lines.m_rgpSlots) {
    if (!pLine || !__atomic_load_n(&pLine->m_tid, __ATOMIC_ACQUIRE)) continue;
    size_t cbPiece = pLine->m_cb;
    if (!cbPiece || cbPiece > sizeof(pLine->m_ach)) continue;
    int fd = f.m_bOpen ? f.m_fd : 2;
    CrashWriteAll(fd, pLine->m_ach, cbPiece);
    CrashWriteAll(fd, "\n", 1);
    if (bLocked) pLine->m_cb = 0;
  }
  if (bLocked) f.m_lock.Unlock();
  return true;
}

}  // namespace plinth_spewout
