// threadtools_thread.h - simple threads, per-thread settings and process
// control. Included by threadtools.h; hosts include that header, not this one.
//
// Offers:
//   - CreateSimpleThread: run a plain function on a new POSIX thread and get
//     its handle (and, if asked, its kernel thread id once it is running);
//   - per-thread settings: debug name (the kernel's thread name), priority,
//     background priority, affinity, cancellation. Priority and affinity are
//     accepted for interface compatibility and not applied on this platform;
//   - process control: start a shell command or a program in a child process,
//     probe, wait for, kill and collect processes, and list all processes of
//     the system with their parents from /proc.
//
// The usual way in:
//     ThreadId_t id;
//     ThreadHandle_t h = QuarlThreadTools::CreateSimpleThread(Work, pCtx, &id);
//     ...  pthread_join(h, nullptr);        // nothing here joins or detaches it
//
//     ProcessHandle_t pid = ThreadShellExecute("/usr/bin/tool", "-v out.txt", "/tmp", nullptr);
//     ThreadWaitForProcessExit(pid, 5000);
//
// A process handle is the process id; the open and close calls exist so that
// host code written for platforms with real handles keeps working.
#ifndef PLINTH_THREADTOOLS_THREAD_H
#define PLINTH_THREADTOOLS_THREAD_H

#include <pthread.h>

#include "plinth/plinthbase.h"

#ifndef PLINTH_THREADTOOLS_H
#include "plinth/threadtools.h"
#endif

// The function a simple thread runs; its result is the thread's exit value
// (as the void* that pthread_join hands back, widened without sign).
typedef uint32 (*ThreadFunc_t)(void* pParam);

namespace QuarlThreadTools {

// Starts pfnThread(pParam) on a new thread with default attributes (the
// stack size argument is not used: the platform default applies) and returns
// its handle, or 0 when the thread cannot be created. Returns at once; the
// thread is neither joined nor detached by the library, so the caller joins
// it (pthread_join) or detaches it. Thread-safe.
PLINTH_EXPORT ThreadHandle_t CreateSimpleThread(ThreadFunc_t pfnThread, void* pParam, uint32 stackSize = 0);

// As above, and returns only once the new thread has stored its kernel
// thread id (ThreadGetCurrentId) in *pThreadId (which is set to 0 first).
// The creator polls every 100 microseconds for about 10 seconds; if no id
// arrives (thread creation failed, or the thread never ran) it reports
// "Probably deadlock or failure waiting for thread to initialize." as an
// assertion and returns 0. A null pThreadId behaves like the overload above.
PLINTH_EXPORT ThreadHandle_t CreateSimpleThread(ThreadFunc_t pfnThread, void* pParam, ThreadId_t* pThreadId,
                                                uint32 stackSize = 0);

}  // namespace QuarlThreadTools

// ---------------------------------------------------------------------------
// Per-thread settings. None takes a lock; none fails loudly.
// ---------------------------------------------------------------------------
PLINTH_EXTERN_C_BEGIN

// Thread handles need no release: always true.
PLINTH_EXPORT bool ReleaseThreadHandle(ThreadHandle_t hThread);
// Always 0 (priorities are not applied on this platform).
PLINTH_EXPORT int ThreadGetPriority(ThreadHandle_t hThread);
// Always true; the priority is not applied. A 0 handle means the caller.
PLINTH_EXPORT bool ThreadSetPriority(ThreadHandle_t hThread, int priority);
// Lowers the calling thread's scheduling priority with nice(10) and returns
// what nice returns (the new niceness, or -1 with errno set).
PLINTH_EXPORT int ThreadSetBackgroundPriority(void);
// Requests cancellation of the thread (pthread_cancel); true when the
// request was delivered (false for a 0 handle). The thread ends at its next cancellation point
// without any cleanup of this library's objects; use with care.
PLINTH_EXPORT bool ThreadTerminate(ThreadHandle_t hThread);
// Does nothing: thread affinity is not set on this platform.
PLINTH_EXPORT void ThreadSetAffinity(ThreadHandle_t hThread, int nAffinityMask);
// Names the calling thread for debuggers and tools: the first 15 characters
// of pszName become the kernel's name of the thread (/proc/self/task/TID/comm).
// A null name does nothing; errors of the platform call are ignored.
PLINTH_EXPORT void ThreadSetDebugName(const char* pszName);

PLINTH_EXTERN_C_END

// ---------------------------------------------------------------------------
// Process control. Every function reports failure through its result (0,
// false or -1) and prints nothing. No function takes a lock.
// ---------------------------------------------------------------------------

// A process handle is the process id; 0 means none.
typedef int32 ProcessHandle_t;

// One entry of ThreadGetProcessListInfo.
struct ProcessListEntry {
  uint32 nPid;        // process id (the name of its /proc directory)
  uint32 nParentPid;  // parent's id, from its /proc/<pid>/stat line
};

PLINTH_EXTERN_C_BEGIN

// Forks a child that runs pszCommandLine through the shell (system) and ends
// with the command's exit code when it exited normally, else with 255 (the
// shell could not run it, or it was killed by a signal). The command line is
// handed to the shell as it stands: running it is the point of the call, so
// never build it from untrusted text. Returns the child's id, or 0 when the
// fork failed.
PLINTH_EXPORT ProcessHandle_t CreateSimpleProcess(const char* pszCommandLine);

// Starts pszFile in a child process, through the shell, and returns the
// child's id, or 0 when pszWorkingDir is given and is not a directory, when
// an argument is too long or when the fork failed. The command line is
//     LAUNCHER 'FILE' PARAMETERS
// run with system(3):
//   pszFile        the program (or script) to run: one shell word whatever it
//                  holds (single-quoted, a quote inside written as '\'').
//   pszParameters  may be null or empty. Shell text, handed to the shell
//                  unchanged: it splits, expands, quotes and redirects them
//                  ("'my file.txt' > out.txt" is one argument and a
//                  redirection).
//   pszWorkingDir  may be null; the child changes into it first (a child that
//                  cannot ends with status 255). Checked with letter-case
//                  repair, entered as given.
//   pszLauncher    may be null or empty: shell text put in front of the file
//                  with one space, unchanged, e.g. "nice -n 5".
// Parameters and launcher run as shell commands: never build them from text
// a caller does not trust (quote each piece of such text for the shell
// first, or start the program with fork and exec and an argument vector).
// Limits: launcher at most 2046 characters, file and parameters at most 2047
// each, and the command line above with its terminator at most 2048 bytes.
// The first call that gets past the directory check installs a SIGCHLD
// handler that collects every ended child of the process without blocking,
// for the rest of the process's life. It is installed with an empty mask and
// the flags SA_NOCLDSTOP (stopped children raise no signal) and SA_RESTART
// (a host's blocking reads and waits are restarted, not cut short with EINTR,
// each time a child ends). Host code that waits for its own children with
// waitpid must expect ECHILD after that.
PLINTH_EXPORT ProcessHandle_t ThreadShellExecute(const char* pszFile, const char* pszParameters,
                                                 const char* pszWorkingDir, const char* pszLauncher);

// This process's id.
PLINTH_EXPORT ProcessHandle_t ThreadGetCurrentProcessHandle(void);
PLINTH_EXPORT int32 ThreadGetCurrentProcessId(void);
// Conversions between ids and handles (the same number).
PLINTH_EXPORT ProcessHandle_t ThreadOpenProcess(int32 nProcessId);
PLINTH_EXPORT int32 ThreadGetProcessId(ProcessHandle_t hProcess);
// True when the handle is not 0; collects the process's exit status without
// waiting if it is an ended child, so that it does not linger.
PLINTH_EXPORT bool ThreadCloseProcess(ProcessHandle_t hProcess);
// False for 0; otherwise true unless a probe with signal 0 finds no such
// process. A process of another user (probe refused) counts as active, and
// so does an ended child not collected yet.
PLINTH_EXPORT bool ThreadIsProcessIdActive(int32 nProcessId);
PLINTH_EXPORT bool ThreadIsProcessActive(ProcessHandle_t hProcess);
// Sends SIGKILL; true when it was sent. The exit code is not used.
PLINTH_EXPORT bool ThreadTerminateProcessCode(ProcessHandle_t hProcess, int nExitCode);
// True when hProcess is an ended child of this process that this call has
// just collected (non-blocking waitpid); *pStatus then receives the wait
// status (exit code in bits 8-15). False for a running child, a process that
// is not a child, or one the SIGCHLD handler has already collected.
PLINTH_EXPORT bool ThreadGetProcessExitCode(ProcessHandle_t hProcess, int* pStatus);
// Waits until the process no longer exists (a probe with signal 0 finds no
// such process): true then, false once timeoutMs has run out. Pauses 10 ms
// while at least 10 ms remain, 1 ms otherwise. 0xFFFFFFFF is no special
// value (about 49.7 days).
PLINTH_EXPORT bool ThreadWaitForProcessExit(ProcessHandle_t hProcess, uint32 timeoutMs);
// Not supported on this platform: always 0.
PLINTH_EXPORT ProcessHandle_t ThreadFindProcessByName(const char* pszName);
// Lists the processes of the system from /proc: stores up to nCapacity
// entries in pEntries and returns how many processes there are (more than
// nCapacity: the array was too small; a null array or a negative capacity
// counts only). -1 when /proc cannot be read or a
// stat line cannot be parsed. A process that ends while it is being listed
// (before its stat file is opened or before it is read) is left out. The
// whole stat record is read, so a command name holding a newline is parsed
// like any other.
PLINTH_EXPORT int ThreadGetProcessListInfo(int nCapacity, ProcessListEntry* pEntries);

PLINTH_EXTERN_C_END

#endif  // PLINTH_THREADTOOLS_THREAD_H
