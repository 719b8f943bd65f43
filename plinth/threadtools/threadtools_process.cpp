// threadtools_process.cpp - child processes, process probes and the process
// list from /proc.
//
// A process handle is the process id. ThreadShellExecute installs, once, a
// SIGCHLD handler that collects every ended child; the only state of this
// file is the flag that says so.
#include "plinth/threadtools.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform_internal.h"
#include "threadtools/threadtools_process_internal.h"

namespace {

// Size limits of ThreadShellExecute's pieces and of the whole command line.
const size_t k_cchMaxLauncher = 2046;
const size_t k_cchMaxFile = 2047;
const size_t k_cchMaxParameters = 2047;
const size_t k_cbMaxCommandLine = 2048;

// The longest stat line read (plus terminator).
const int k_cbStatLine = 4096;

// Exit status of a child whose command did not exit normally.
const int k_nChildFailedStatus = 255;

bool g_bChildReaperInstalled = false;

// Collects every ended child without blocking. Signal-safe; keeps errno.
void ChildReaper(int /*signo*/) {
  int savedErrno = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = savedErrno;
}

void InstallChildReaper() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = ChildReaper;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART: the host's blocking calls are not cut short with EINTR each
  // time a child ends.
  sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
  sigaction(SIGCHLD, &sa, nullptr);
  __atomic_store_n(&g_bChildReaperInstalled, true, __ATOMIC_RELEASE);
}

// Runs the command through the shell and ends the child with its exit code,
// or 255 when it did not exit normally. Child side of a fork only.
[[noreturn]] void RunInChildAndExit(const char* pszCommandLine) {
  int status = system(pszCommandLine);
  _exit(status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : k_nChildFailedStatus);
}

// Appends text to a bounded buffer; false when it does not fit.
struct CommandBuffer {
  char* pszOut;
  size_t cbOut;
  size_t cch;
  bool Append(char c) {
    if (cch + 1 >= cbOut) return false;
    pszOut[cch++] = c;
    pszOut[cch] = '\0';
    return true;
  }
  bool Append(const char* psz) {
    for (; *psz; ++psz)
      if (!Append(*psz)) return false;
    return true;
  }
  // One shell word in single quotes; a quote inside becomes '\''.
  bool AppendQuoted(const char* pszWord, size_t cchWord) {
    if (!Append('\'')) return false;
    for (size_t i = 0; i < cchWord; ++i) {
      if (pszWord[i] == '\'') {
        if (!Append("'\\''")) return false;
      } else if (!Append(pszWord[i])) {
        return false;
      }
    }
    return Append('\'');
  }
};

// Reads a decimal number; false when no digit is there or it overflows.
bool ParseDecimal(const char*& p, uint32* pnValue) {
  if (*p < '0' || *p > '9') return false;
  uint64 n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + uint64(*p - '0');
    if (n > 0xFFFFFFFFull) return false;
    ++p;
  }
  *pnValue = uint32(n);
  return true;
}

// One space, then any number more.
bool SkipSpaces(const char*& p) {
  if (*p != ' ') return false;
  while (*p == ' ') ++p;
  return true;
}

// The stat file is one line, but the command name in it is the process's
// own choice and may hold a newline; reading up to the first newline would
// then cut the record short and fail the whole listing. So the whole record
// (at most cb - 1 bytes) is read; the parser stops at the fields it needs.
char* ReadStatLineDefault(char* pszBuf, int cb, FILE* pFile, uint32 /*nPid*/) {
  if (cb <= 0) return nullptr;
  size_t cbRead = fread(pszBuf, 1, size_t(cb - 1), pFile);
  if (cbRead == 0) return nullptr;
  pszBuf[cbRead] = '\0';
  return pszBuf;
}

bool ProcessIsGone(uint32 nPid) { return kill(pid_t(nPid), 0) != 0 && errno == ESRCH; }

}  // namespace

// ---------------------------------------------------------------------------
// Internals shared with the white-box tests
// ---------------------------------------------------------------------------

ThreadProcessOps& ThreadProcessOpsTable() {
  static ThreadProcessOps s_ops = {usleep, ReadStatLineDefault};
  return s_ops;
}

bool ThreadParseProcStatLine(const char* pszLine, uint32 nPid, uint32* pnParentPid) {
  const char* p = pszLine;
  uint32 nLinePid;
  if (!ParseDecimal(p, &nLinePid) || nLinePid != nPid) return false;
  if (!SkipSpaces(p) || *p != '(') return false;
  // The command name may itself hold ")" and spaces: it ends at the last ")".
  const char* pszClose = strrchr(p, ')');
  if (!pszClose) return false;
  p = pszClose + 1;
  if (!SkipSpaces(p)) return false;
  // One letter. The kernel reports lower-case ones too ('t' for a tracing
  // stop, 'x' on old kernels); rejecting them would fail the whole listing
  // whenever any process of the system is under a debugger.
  if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))) return false;
  ++p;
  if (!SkipSpaces(p)) return false;
  uint32 nParent;
  if (!ParseDecimal(p, &nParent) || *p != ' ') return false;
  *pnParentPid = nParent;
  return true;
}

bool ThreadBuildShellCommand(const char* pszFile, const char* pszParameters, const char* pszLauncher,
                             char* pszOut, size_t cbOut) {
  if (!pszFile || !pszOut || cbOut == 0) return false;
  if (pszLauncher && strlen(pszLauncher) > k_cchMaxLauncher) return false;
  if (strlen(pszFile) > k_cchMaxFile) return false;
  if (pszParameters && strlen(pszParameters) > k_cchMaxParameters) return false;
  CommandBuffer buf = {pszOut, cbOut < k_cbMaxCommandLine ? cbOut : k_cbMaxCommandLine, 0};
  pszOut[0] = '\0';
  // The launcher and the parameters are shell text: the shell splits,
  // expands and redirects them as the caller wrote them. Only the file is
  // one word whatever it holds.
  if (pszLauncher && pszLauncher[0] && !(buf.Append(pszLauncher) && buf.Append(' '))) return false;
  if (!buf.AppendQuoted(pszFile, strlen(pszFile))) return false;
  if (pszParameters && pszParameters[0] && !(buf.Append(' ') && buf.Append(pszParameters))) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Exported functions
// ---------------------------------------------------------------------------

ProcessHandle_t CreateSimpleProcess(const char* pszCommandLine) {
  pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid > 0) return pid;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  RunInChildAndExit(pszCommandLine);
}

ProcessHandle_t ThreadShellExecute(const char* pszFile, const char* pszParameters, const char* pszWorkingDir,
                                   const char* pszLauncher) {
  if (pszWorkingDir) {
    struct stat64 st;
    if (PathMatchStat(pszWorkingDir, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  }
  if (!__atomic_load_n(&g_bChildReaperInstalled, __ATOMIC_ACQUIRE)) InstallChildReaper();

  char szCommandLine[k_cbMaxCommandLine];
  if (!ThreadBuildShellCommand(pszFile, pszParameters, pszLauncher, szCommandLine, sizeof(szCommandLine)))
    return 0;

  pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid > 0) return pid;
  if (pszWorkingDir && chdir(pszWorkingDir) != 0) _exit(k_nChildFailedStatus);
  RunInChildAndExit(szCommandLine);
}

ProcessHandle_t ThreadGetCurrentProcessHandle(void) { return getpid(); }

int32 ThreadGetCurrentProcessId(void) { return getpid(); }

ProcessHandle_t ThreadOpenProcess(int32 nProcessId) { return nProcessId; }

int32 ThreadGetProcessId(ProcessHandle_t hProcess) { return hProcess; }

bool ThreadCloseProcess(ProcessHandle_t hProcess) {
  if (hProcess == 0) return false;
  if (hProcess > 0) waitpid(hProcess, nullptr, WNOHANG);
  return true;
}

bool ThreadIsProcessIdActive(int32 nProcessId) {
  // 0 and negative numbers name no process (kill would take them as a
  // process group).
  if (nProcessId <= 0) return false;
  return !(kill(nProcessId, 0) != 0 && errno == ESRCH);
}

bool ThreadIsProcessActive(ProcessHandle_t hProcess) { return ThreadIsProcessIdActive(hProcess); }

bool ThreadTerminateProcessCode(ProcessHandle_t hProcess, int /*nExitCode*/) {
  // Never a process group: kill(0, SIGKILL) would end this process's own.
  if (hProcess <= 0) return false;
  return kill(hProcess, SIGKILL) == 0;
}

bool ThreadGetProcessExitCode(ProcessHandle_t hProcess, int* pStatus) {
  int status = 0;
  if (hProcess <= 0 || waitpid(hProcess, &status, WNOHANG) != hProcess) return false;
  if (pStatus) *pStatus = status;
  return true;
}

bool ThreadWaitForProcessExit(ProcessHandle_t hProcess, uint32 timeoutMs) {
  if (hProcess <= 0) return true;  // names no process
  ThreadProcessOps& ops = ThreadProcessOpsTable();
  for (;;) {
    if (kill(hProcess, 0) != 0 && errno == ESRCH) return true;
    if (timeoutMs == 0) return false;
    if (timeoutMs >= 10) {
      ops.pfnPause(10000);
      timeoutMs -= 10;
    } else {
      ops.pfnPause(1000);
      timeoutMs -= 1;
    }
  }
}

ProcessHandle_t ThreadFindProcessByName(const char* /*pszName*/) { return 0; }

int ThreadGetProcessListInfo(int nCapacity, ProcessListEntry* pEntries) {
  if (!pEntries || nCapacity < 0) nCapacity = 0;  // count only
  DIR* pDir = PathMatchOpendir("/proc");
  if (!pDir) return -1;
  ThreadProcessOps& ops = ThreadProcessOpsTable();
  int nCount = 0;
  char szLine[k_cbStatLine];
  while (struct dirent* pEntry = readdir(pDir)) {
    const char* pszName = pEntry->d_name;
    bool bDigits = *pszName != '\0';
    for (const char* p = pszName; *p; ++p)
      if (*p < '0' || *p > '9') bDigits = false;
    if (!bDigits) continue;
    const char* p = pszName;
    uint32 nPid;
    if (!ParseDecimal(p, &nPid)) continue;

    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/proc/%u/stat", nPid);
    FILE* pFile = PathMatchFopen(szPath, "r");
    if (!pFile) continue;  // ended before we got here
    char* pszLine = ops.pfnReadStatLine(szLine, sizeof(szLine), pFile, nPid);
    fclose(pFile);
    if (!pszLine) {
      // A process that ends between the open and the read leaves a file
      // that cannot be read: skip it like one that ended before the open.
      if (ProcessIsGone(nPid)) continue;
      closedir(pDir);
      return -1;
    }
    uint32 nParent;
    if (!ThreadParseProcStatLine(szLine, nPid, &nParent)) {
      closedir(pDir);
      return -1;
    }
    if (nCount < nCapacity) {
      pEntries[nCount].nPid = nPid;
      pEntries[nCount].nParentPid = nParent;
    }
    ++nCount;
  }
  closedir(pDir);
  return nCount;
}
