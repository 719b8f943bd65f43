// platform_process.cpp - process facts: the command line, executable path
// and machine facts, host names and debug text, and debugger detection.
//
// Divisions, in order:
//   1. command line and process facts
//   2. host names and debug text
//   3. debugger detection
//   4. start-up hooks
#include "plinth/platform.h"

#include <errno.h>
#include <gnu/libc-version.h>
#include <netdb.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(PLINTH_HAVE_VALGRIND_H)
#include <valgrind/valgrind.h>
#endif

#include "platform/platform_internal.h"
#include "base/base.h"
#include "base/base_sys.h"

// ===========================================================================
// 1. Command line and process facts
// ===========================================================================

namespace {

// The argument vector the loader gave us (or an override). Referenced, not
// copied. Written at load and by Plat_InternalOverrideArgv only.
int s_nArgc = 0;
char** s_ppArgv = nullptr;

// Cached answers: 0 = not known yet, 1 = false, 2 = true. Two threads making
// the first call together both compute the same answer.
int s_nConsoleMode = 0;
int s_nIs64BitOS = 0;

inline int CacheLoad(const int* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline bool CacheStore(int* p, bool b) {
  __atomic_store_n(p, b ? 2 : 1, __ATOMIC_RELAXED);
  return b;
}

// The index of the first argument (from 1 on) that begins with the name, at
// or after nFrom, or -1.
int FindPrefixed(const char* pszName, size_t cchName, int nFrom) {
  for (int i = nFrom; i < s_nArgc; ++i) {
    const char* pszArg = s_ppArgv[i];
    if (pszArg && strncmp(pszArg, pszName, cchName) == 0) return i;
  }
  return -1;
}

const char k_pszMeminfoPath[] = "/proc/meminfo";

}  // namespace

bool Plat_MeminfoMegabytes(const char* pszPath, const char* pszLabel, int64* pnMegabytes) {
  FILE* pFile = PathMatchFopen(pszPath, "re");
  if (!pFile) return false;
  const size_t cchLabel = strlen(pszLabel);
  char szLine[256];
  bool bFound = false;
  while (fgets(szLine, sizeof(szLine), pFile)) {
    if (strncasecmp(szLine, pszLabel, cchLabel) != 0) continue;
    const char* pch = szLine + cchLabel;
    while (*pch == ' ' || *pch == '\t') ++pch;
    *pnMegabytes = strtoll(pch, nullptr, 10) / 1024;
    bFound = true;
    break;
  }
  fclose(pFile);
  return bFound;
}

uint32 Plat_CapInstalledRAM(int64 nMegabytes) {
  const int64 k_nCap = 131072;
  return static_cast<uint32>((nMegabytes < 0 || nMegabytes > k_nCap) ? k_nCap : nMegabytes);
}

extern "C" {

void Plat_InternalOverrideArgv(int argc, char** argv) {
  s_nArgc = argc;
  s_ppArgv = argv;
}

char** Plat_GetProcessArgv(int* pArgc) {
  if (pArgc) *pArgc = s_nArgc;
  return s_ppArgv;
}

bool Plat_CommandLineParamExists(const char* pszName) {
  if (!pszName || !*pszName) return false;
  const size_t cchName = strlen(pszName);
  const bool bNameHasEquals = pszName[cchName - 1] == '=';
  for (int i = FindPrefixed(pszName, cchName, 1); i >= 0; i = FindPrefixed(pszName, cchName, i + 1)) {
    const char chAfter = s_ppArgv[i][cchName];
    if (bNameHasEquals || chAfter == '\0' || chAfter == '=') return true;
  }
  return false;
}

const char* Plat_CommandLineParamValue(const char* pszName) {
  if (!pszName || !*pszName) return nullptr;
  const size_t cchName = strlen(pszName);
  const bool bNameHasEquals = pszName[cchName - 1] == '=';
  for (int i = FindPrefixed(pszName, cchName, 1); i >= 0; i = FindPrefixed(pszName, cchName, i + 1)) {
    const char* pszArg = s_ppArgv[i];
    if (bNameHasEquals) return pszArg + cchName;
    if (pszArg[cchName] == '\0') return (i + 1 < s_nArgc) ? s_ppArgv[i + 1] : nullptr;
    if (pszArg[cchName] == '=') return pszArg + cchName + 1;
  }
  return nullptr;
}

bool Plat_IsQuarlConsoleMode(void) {
  const int nKnown = CacheLoad(&s_nConsoleMode);
  if (nKnown) return nKnown == 2;
  return CacheStore(&s_nConsoleMode, Plat_CommandLineParamExists("-quarlconsole") ||
                                         Plat_CommandLineParamExists("-quarlos") ||
                                         Plat_CommandLineParamExists("-hometest"));
}

bool Plat_IsQuarlOS(void) { return Plat_IsQuarlConsoleMode(); }

bool Plat_GetExecutablePath(char* pszBuf, size_t cbBuf) {
  if (!pszBuf || cbBuf == 0) return false;
  // readlink refuses a size of 0, so a one-byte buffer reads into a scratch
  // byte: the path is then cut to nothing but the answer is still true.
  char chScratch;
  const ssize_t cch = cbBuf > 1 ? readlink("/proc/self/exe", pszBuf, cbBuf - 1)
                                : (readlink("/proc/self/exe", &chScratch, 1) < 0 ? -1 : 0);
  if (cch < 0) {
    pszBuf[0] = '\0';
    return false;
  }
  pszBuf[cch] = '\0';
  return true;
}

bool Plat_GetExecutablePathUTF8(char* pszBuf, uint32 cbBuf) { return Plat_GetExecutablePath(pszBuf, cbBuf); }

bool Is64BitOS(void) {
  const int nKnown = CacheLoad(&s_nIs64BitOS);
  if (nKnown) return nKnown == 2;
  struct utsname name;
  const bool b = uname(&name) == 0 && strncasecmp(name.machine, "x86_64", 6) == 0;
  return CacheStore(&s_nIs64BitOS, b);
}

uint32 GetInstalledRAM(void) {
  int64 nMB = 0;
  if (!Plat_MeminfoMegabytes(k_pszMeminfoPath, "MemTotal:", &nMB)) return 0;
  return Plat_CapInstalledRAM(nMB);
}

int GetAvailableRAM(void) {
  int64 nMB = 0;
  if (!Plat_MeminfoMegabytes(k_pszMeminfoPath, "MemFree:", &nMB)) return 0;
  return static_cast<int>(nMB);
}

const char* GetCRunTimeVersion(void) { return gnu_get_libc_version(); }

}  // extern "C"

// ===========================================================================
// 2. Host names and debug text
// ===========================================================================

namespace {

// A name cache of 256 bytes published once: 0 empty, 1 being filled by one
// thread, 2 full. A thread that loses the race to fill it uses its own
// answer (BGetLocalFQDN) or waits the few instructions until it is full
// (GetLocalHostname, which hands out the cache itself).
struct NameCache {
  int m_nState;
  char m_szName[256];
};
NameCache s_fqdnCache;
NameCache s_hostnameCache;

bool Publish(NameCache* pCache, const char* pszName) {
  int expected = 0;
  if (!__atomic_compare_exchange_n(&pCache->m_nState, &expected, 1, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED))
    return false;
  snprintf(pCache->m_szName, sizeof(pCache->m_szName), "%s", pszName);
  __atomic_store_n(&pCache->m_nState, 2, __ATOMIC_RELEASE);
  return true;
}

bool IsFull(const NameCache* pCache) { return __atomic_load_n(&pCache->m_nState, __ATOMIC_ACQUIRE) == 2; }

// gethostname into a 256-byte buffer, always terminated.
bool ReadHostName(char (&szName)[256]) {
  if (gethostname(szName, sizeof(szName)) != 0) return false;
  szName[sizeof(szName) - 1] = '\0';
  return true;
}

}  // namespace

extern "C" {

bool BGetLocalFQDN(char* pszBuf, size_t cbBuf) {
  if (!pszBuf || cbBuf == 0) return false;
  char szCanonical[256];
  const char* pszSource = s_fqdnCache.m_szName;
  if (!IsFull(&s_fqdnCache)) {
    char szHost[256];
    if (!ReadHostName(szHost)) return false;
    // The reentrant resolver: gethostbyname's static result is not safe when
    // two threads ask at once.
    struct hostent hostBuf;
    struct hostent* pHost = nullptr;
    char rgchWork[8192];
    int nErr = 0;
    if (gethostbyname_r(szHost, &hostBuf, rgchWork, sizeof(rgchWork), &pHost, &nErr) != 0 || !pHost ||
        !pHost->h_name)
      return false;
    snprintf(szCanonical, sizeof(szCanonical), "%s", pHost->h_name);
    if (!Publish(&s_fqdnCache, szCanonical) && !IsFull(&s_fqdnCache)) pszSource = szCanonical;
  }
  strncpy(pszBuf, pszSource, cbBuf);
  pszBuf[cbBuf - 1] = '\0';
  return true;
}

const char* GetLocalHostname(void) {
  if (!IsFull(&s_hostnameCache)) {
    char szHost[256];
    if (!ReadHostName(szHost) || !szHost[0]) snprintf(szHost, sizeof(szHost), "unknown");
    if (char* pchDot = strchr(szHost, '.')) *pchDot = '\0';
    if (!Publish(&s_hostnameCache, szHost)) {
      while (!IsFull(&s_hostnameCache)) sched_yield();
    }
  }
  return s_hostnameCache.m_szName;
}

int Plat_OutputDebugString(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): args is started just above
  const int n = vfprintf(stderr, pszFormat, args);
  va_end(args);
  return n;
}

int Plat_OutputDebugStringRaw(const char* pszText) { return fputs(pszText, stderr); }

void Plat_AttachDebuggerToProcess(void) {}
int vtune(void) { return 0; }
void InitPME(void) {}
void ShutdownPME(void) {}

}  // extern "C"

// ===========================================================================
// 3. Debugger detection
// ===========================================================================

namespace {

// The status file, opened once per process and never closed, packed with
// the pid it belongs to: (pid << 32) | fd. A forked child sees a different
// pid and opens its own file rather than reading its parent's.
uint64 s_nStatusFile = 0;

int StatusFileDescriptor() {
  const uint64 nPid = static_cast<uint32>(getpid());
  uint64 nCurrent = __atomic_load_n(&s_nStatusFile, __ATOMIC_ACQUIRE);
  if (nCurrent != 0 && (nCurrent >> 32) == nPid) return static_cast<int>(nCurrent & 0xFFFFFFFFu);

  char szPath[256];
  snprintf(szPath, sizeof(szPath), "/proc/%d/status", static_cast<int>(nPid));
  FILE* pFile = PathMatchFopen(szPath, "re");
  if (!pFile) return -1;
  const uint64 nMine = (nPid << 32) | static_cast<uint32>(fileno(pFile));
  while (!__atomic_compare_exchange_n(&s_nStatusFile, &nCurrent, nMine, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
    if ((nCurrent >> 32) == nPid) {  // another thread of this process won
      fclose(pFile);
      return static_cast<int>(nCurrent & 0xFFFFFFFFu);
    }
  }
  return fileno(pFile);  // kept open for the life of the process
}

}  // namespace

namespace {

// The decimal integer at the start of [pch, pchEnd) the way atoi reads one
// (white space, a sign, digits), but never past the end of the range and
// saturating at the int range: an empty value must not take the next line's
// number, and an overflowing one must not wrap to 0.
int DecimalInRange(const char* pch, const char* pchEnd) {
  while (pch < pchEnd && (*pch == ' ' || (*pch >= '\t' && *pch <= '\r'))) ++pch;
  bool bNegative = false;
  if (pch < pchEnd && (*pch == '+' || *pch == '-')) bNegative = *pch++ == '-';
  const int64 nLimit = bNegative ? 2147483648LL : 2147483647LL;  // the int range
  int64 n = 0;
  for (; pch < pchEnd && *pch >= '0' && *pch <= '9'; ++pch) {
    n = n * 10 + (*pch - '0');
    if (n > nLimit) n = nLimit;
  }
  return static_cast<int>(bNegative ? -n : n);
}

}  // namespace

int Plat_TracerPidFromStatusText(const char* pszText) {
  const char* pszLine = pszText;
  while (pszLine && *pszLine) {
    const char* pszEnd = strchr(pszLine, '\n');
    const size_t cchLine = pszEnd ? static_cast<size_t>(pszEnd - pszLine) : strlen(pszLine);
    if (cchLine >= 10 && strncasecmp(pszLine, "TracerPid:", 10) == 0)
      return cchLine > 11 ? DecimalInRange(pszLine + 11, pszLine + cchLine) : 0;
    pszLine = pszEnd ? pszEnd + 1 : nullptr;
  }
  return 0;
}

extern "C" bool Plat_IsInDebugSession(void) {
#if defined(PLINTH_HAVE_VALGRIND_H)
  if (RUNNING_ON_VALGRIND) return true;
#endif
  const int fd = StatusFileDescriptor();
  if (fd < 0) return false;

  // Read afresh from offset 0 every time: a rewound stdio stream could hand
  // back a stale buffer and miss an attach or a detach.
  char szStatus[4096];
  const size_t cbRead = plinth::PreadFull(fd, szStatus, sizeof(szStatus) - 1, 0);
  szStatus[cbRead] = '\0';
  return Plat_TracerPidFromStatusText(szStatus) != 0;
}

// ===========================================================================
// 4. Start-up hooks
// ===========================================================================

void PlinthInit_CommandLine(int argc, char** argv) {
  s_nArgc = argc;
  s_ppArgv = argv;
}
