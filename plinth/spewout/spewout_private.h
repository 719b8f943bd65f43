// spewout_private.h - PRIVATE: for plinth/spewout/ and its white-box tests only; never installed.
//
// Shared by the ready-made spew
// outputs (spewout.cpp, spewout_stream.cpp, spewout_file.cpp). Never installed.
//
// Every piece here is a plain aggregate so that the outputs' process-wide
// state is constant-initialised: the outputs work from the first message of
// the first static initialiser, and no per-file initialiser runs at load.
#ifndef PLINTH_SPEWOUT_PRIVATE_H
#define PLINTH_SPEWOUT_PRIVATE_H

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>

#include "plinth/spewout.h"
#include "plinth/threadtools.h"

namespace plinth_spewout {

// Room for the longest prefix: time stamp (24 characters for years up to
// 9999, more for later ones), thread id, kind name, separators.
const size_t kPrefixMax = 96;

// The "YYYY-MM-DDTHH:MM:SS" part of the time stamp, formatted once per second.
struct PrefixCache {
  bool m_bValid;
  int64 m_nSecond;    // seconds since the epoch the text belongs to
  char m_szDate[40];  // "2026-12-21T08:09:10"
  size_t m_cchDate;
};

// Writes the fields of fPrefix into pszOut (at least kPrefixMax bytes) and
// answers the length; no terminator. Reads the clock once. tid is the thread
// the line belongs to, which need not be the calling one.
size_t FormatPrefix(char* pszOut, uint32 fPrefix, SpewKind kind, ThreadId_t tid, PrefixCache& cache);

// Receives the lines an assembler hands out. A call writes one line or one
// early part of a line: the prefix when bPrefix (the start of a line), then
// the two body parts, then a newline when bNewline. tid is the thread that
// printed the line: a pending line may be finished by another thread (at
// exit, on close, or when its slot is taken), and keeps its owner's id.
class CLineSink {
 public:
  virtual void WriteLine(ThreadId_t tid, SpewKind kind, bool bPrefix, const char* pA, size_t cbA,
                         const char* pB, size_t cbB, bool bNewline) = 0;

 protected:
  ~CLineSink() = default;
};

// One thread's piece of a line that has not seen its newline yet.
struct PendingLine {
  ThreadId_t m_tid;   // 0: slot free (the allocation is kept for reuse)
  SpewKind m_kind;    // kind of the piece that started the line
  bool m_bContinued;  // the line's start (and prefix) is already written
  uint64 m_nAge;      // order of creation, to pick the oldest when full
  size_t m_cb;        // bytes in m_ach
  char m_ach[SPEWOUT_PENDING_MAX];
};

// Cuts messages into lines per thread (see "Lines and pieces" in spewout.h).
// Not locked: its owner calls it with the owner's mutex held.
struct LineAssembler {
  PendingLine* m_rgpSlots[SPEWOUT_PENDING_THREADS];
  int m_nActive;  // slots with a thread id
  uint64 m_nNextAge;

  // Cuts the text into lines for the sink. With bWriteThrough (and for every
  // assertion and error) the calling thread's pending piece goes out too.
  void Feed(CLineSink& sink, SpewKind kind, const char* pszText, bool bWriteThrough);
  // Ends every pending line with a newline (exit, close, new settings).
  void EndAll(CLineSink& sink);

 private:
  PendingLine* Find(ThreadId_t tid);
  PendingLine* Acquire(CLineSink& sink, ThreadId_t tid, SpewKind kind);
  void End(CLineSink& sink, PendingLine* pLine);
  void Release(PendingLine* pLine);
};

// A plain mutex with the thread that holds it, so an output entered again on
// the same thread can tell and step aside instead of deadlocking.
struct OutputLock {
  pthread_mutex_t m_mutex;
  ThreadId_t m_tidOwner;

  // False (not locked) when the calling thread already holds it.
  bool Lock();
  void Unlock();
};

class OutputLockHold {
 public:
  explicit OutputLockHold(OutputLock& lock) : m_lock(lock), m_bHeld(lock.Lock()) {}
  ~OutputLockHold() {
    if (m_bHeld) m_lock.Unlock();
  }
  bool Held() const { return m_bHeld; }
  OutputLockHold(const OutputLockHold&) = delete;
  OutputLockHold& operator=(const OutputLockHold&) = delete;

 private:
  OutputLock& m_lock;
  bool m_bHeld;
};

// write(2) of everything to standard error, retrying short writes and EINTR;
// errors are dropped (there is nowhere left to report them).
void WriteStderr(const void* pv, size_t cb);

// Registers the outputs' exit handler the first time any output is used.
void EnsureExitHandler();
// True once the exit handler has run: outputs then hold nothing back.
bool OutputsExiting();

// The terminal and syslog outputs' shares of the exit handler
// (spewout_stream.cpp).
void TerminalAtExit();
void SyslogAtExit();

// The file output's share of the exit handler and of SpewOutFlush.
void FileOutputAtExit();
void FileOutputFlush();

// Crash path (spewout_crash.cpp, async-signal-safe). CrashTryLock takes an
// output's lock only without waiting on it (a few tries over about 50 ms),
// never when the calling thread holds it already; the holder releases it
// with Unlock. CrashFlushStdio writes a C stream's pending buffer with
// write(2) and empties it.
bool CrashTryLock(OutputLock& lock);
void CrashWriteAll(int fd, const void* pv, size_t cb);
void CrashFlushStdio(FILE* pStream);
// The outputs' shares: false when their lock could not be had and
// bLockedElsewhereOk is false (nothing written then).
bool FileOutputCrashFlush(bool bLockedElsewhereOk);
bool TerminalCrashFlush(bool bLockedElsewhereOk);

}  // namespace plinth_spewout

#endif  // PLINTH_SPEWOUT_PRIVATE_H
