// platform_available.cpp - the processors and the memory this process may
// use: the affinity mask, limited by the CPU quota of its control group, and
// the installed memory, limited by the group's memory limits.
//
// Control groups: version 2 first (cpu.max, memory.max, memory.high,
// memory.current); where the unified hierarchy does not carry a controller
// (no such file in the process's group or any group above it), version 1
// (cpu.cfs_quota_us with cpu.cfs_period_us; memory.limit_in_bytes and
// memory.usage_in_bytes). Hierarchies are found through /proc/self/mountinfo
// and the process's group through /proc/self/cgroup. A limit anywhere on the
// way from the process's group up to the mount's root applies; the smallest
// one wins. Every reader takes the file's text; a missing, unreadable or
// malformed file means "no limit". Nothing here is cached: limits can change
// while the process runs, and these calls are rare.
#include "plinth/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/base_sys.h"
#include "platform/platform_internal.h"

namespace {

const char k_pszProcCgroup[] = "/proc/self/cgroup";
const char k_pszProcMountinfo[] = "/proc/self/mountinfo";
const char k_pszProcMeminfo[] = "/proc/meminfo";

// Largest text read from one file: far more than any of these files holds
// (mountinfo of a busy container host included).
const size_t k_cbMaxFile = 1u << 20;

// Figures at or above this are the "no limit" values of version 1 files
// (the largest page-aligned 64-bit count).
const int64 k_cbNoLimitV1 = int64(1) << 62;

// The whole text of a kernel file; false when it cannot be opened or read.
// Plain open: these paths are the kernel's, and letter-case repair could
// only find a different group.
bool ReadKernelFile(void* /*pContext*/, const char* pszPath, std::string* pText) {
  pText->clear();
  const int fd = plinth::OpenNoInt(pszPath, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  char rgchBuf[4096];
  bool bOk = true;
  for (;;) {
    const ssize_t cb = plinth::ReadNoInt(fd, rgchBuf, sizeof(rgchBuf));
    if (cb == 0) break;
    if (cb < 0) {
      bOk = false;
      break;
    }
    pText->append(rgchBuf, static_cast<size_t>(cb));
    if (pText->size() > k_cbMaxFile) break;
  }
  close(fd);
  return bOk;
}

// The next line of a text (without its newline); false at the end.
bool NextLine(const char*& pch, std::string* pLine) {
  if (!pch || !*pch) return false;
  const char* pchEnd = strchr(pch, '\n');
  const size_t cch = pchEnd ? static_cast<size_t>(pchEnd - pch) : strlen(pch);
  pLine->assign(pch, cch);
  pch += cch + (pchEnd ? 1 : 0);
  return true;
}

// Whether a comma-separated list holds the word.
bool ListHas(const std::string& list, const char* pszWord) {
  size_t pos = 0;
  const size_t cchWord = strlen(pszWord);
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    if (end - pos == cchWord && list.compare(pos, cchWord, pszWord) == 0) return true;
    pos = end + 1;
  }
  return false;
}

// A group path the kernel gave: absolute, without "." or ".." components
// (a process outside the namespace's root sees "/.." paths it cannot reach).
bool IsPlainGroupPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    if (part == "." || part == "..") return false;
    pos = end + 1;
  }
  return true;
}

// A strict decimal figure (optional sign, digits, then only white space).
bool ParseInt64(const char* psz, int64* pn) {
  if (!psz) return false;
  while (*psz == ' ' || *psz == '\t') ++psz;
  if (!*psz) return false;
  errno = 0;
  char* pchEnd = nullptr;
  const long long n = strtoll(psz, &pchEnd, 10);
  if (pchEnd == psz || errno == ERANGE) return false;
  while (*pchEnd == ' ' || *pchEnd == '\t' || *pchEnd == '\n') ++pchEnd;
  if (*pchEnd) return false;
  *pn = n;
  return true;
}

// The smaller of two byte limits, where a figure of 0 or less is none; the
// answer is -1 when neither is a limit (so a file holding 0 never becomes a
// limit of 0 bytes).
int64 MinLimit(int64 a, int64 b) {
  if (a <= 0) return b > 0 ? b : -1;
  if (b <= 0) return a;
  return a < b ? a : b;
}

double MinQuota(double a, double b) {
  if (!(a > 0.0)) return b;
  if (!(b > 0.0)) return a;
  return a < b ? a : b;
}

// The directory of the process's group in a hierarchy mounted at mount,
// whose root within the hierarchy is root; false when the group lies
// outside what the mount shows.
bool GroupDirectory(const std::string& mount, const std::string& root, const std::string& group,
                    std::string* pDir) {
  if (!IsPlainGroupPath(group)) return false;
  std::string rest;
  if (root == "/") {
    rest = group;
  } else if (group.compare(0, root.size(), root) == 0 &&
             (group.size() == root.size() || group[root.size()] == '/')) {
    rest = group.substr(root.size());
  } else {
    return false;
  }
  if (rest == "/") rest.clear();
  *pDir = mount + rest;
  return true;
}

// Calls pfnLevel for the group's directory and each one above it, up to and
// including the mount point.
template <class TFn>
void ForEachLevel(const std::string& mount, const std::string& dir, TFn pfnLevel) {
  std::string level = dir;
  for (;;) {
    pfnLevel(level);
    if (level.size() <= mount.size()) break;
    const size_t slash = level.rfind('/');
    if (slash == std::string::npos || slash < mount.size()) break;
    level.resize(slash);
  }
}

int AffinityProcessorCount() {
  // Any number of processors: grow the set until the kernel's fits.
  for (int nCpus = 1024; nCpus <= (1 << 22); nCpus *= 2) {
    cpu_set_t* pSet = CPU_ALLOC(nCpus);
    if (!pSet) break;
    const size_t cb = CPU_ALLOC_SIZE(nCpus);
    CPU_ZERO_S(cb, pSet);
    if (sched_getaffinity(0, cb, pSet) == 0) {
      const int nCount = CPU_COUNT_S(cb, pSet);
      CPU_FREE(pSet);
      return nCount > 0 ? nCount : 1;
    }
    const int err = errno;
    CPU_FREE(pSet);
    if (err != EINVAL) break;
  }
  const long nOnline = sysconf(_SC_NPROCESSORS_ONLN);
  return nOnline > 0 ? static_cast<int>(nOnline) : 1;
}

int64 InstalledMemoryBytes() {
  std::string text;
  if (!ReadKernelFile(nullptr, k_pszProcMeminfo, &text)) return 0;
  const char* pch = text.c_str();
  std::string line;
  while (NextLine(pch, &line)) {
    if (strncmp(line.c_str(), "MemTotal:", 9) != 0) continue;
    char* pchEnd = nullptr;
    const long long nKB = strtoll(line.c_str() + 9, &pchEnd, 10);
    return nKB > 0 && nKB < (int64(1) << 53) ? static_cast<int64>(nKB) * 1024 : 0;
  }
  return 0;
}

CgroupLimitsInternal MachineLimits() {
  CgroupLimitsInternal limits;
  Plat_ReadCgroupLimits(ReadKernelFile, nullptr, &limits);
  return limits;
}

}  // namespace

// ===========================================================================
// Readers (text in, figures out)
// ===========================================================================

bool Plat_CgroupPathFromText(const char* pszText, const char* pszController, std::string* pPath) {
  const char* pch = pszText;
  std::string line;
  while (NextLine(pch, &line)) {
    // "ID:CONTROLLERS:PATH"; the unified hierarchy is "0::PATH".
    const size_t colon1 = line.find(':');
    if (colon1 == std::string::npos) continue;
    const size_t colon2 = line.find(':', colon1 + 1);
    if (colon2 == std::string::npos) continue;
    const std::string id = line.substr(0, colon1);
    const std::string controllers = line.substr(colon1 + 1, colon2 - colon1 - 1);
    const bool bMatch =
        pszController ? ListHas(controllers, pszController) : (id == "0" && controllers.empty());
    if (!bMatch) continue;
    *pPath = line.substr(colon2 + 1);
    return IsPlainGroupPath(*pPath);
  }
  return false;
}

bool Plat_CgroupMountFromText(const char* pszText, const char* pszController, std::string* pMount,
                              std::string* pRoot) {
  const char* pch = pszText;
  std::string line;
  while (NextLine(pch, &line)) {
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - FSTYPE SOURCE SUPEROPTIONS"
    char szRoot[4096], szMount[4096];
    if (sscanf(line.c_str(), "%*s %*s %*s %4095s %4095s", szRoot, szMount) != 2) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    char szType[64], szSource[256], szSuper[1024];
    szSuper[0] = '\0';
    const int nFields = sscanf(line.c_str() + dash + 3, "%63s %255s %1023s", szType, szSource, szSuper);
    if (nFields < 2) continue;
    if (pszController ? (strcmp(szType, "cgroup") != 0 || !ListHas(szSuper, pszController))
                      : strcmp(szType, "cgroup2") != 0)
      continue;
    // Escaped names (spaces and the like as \ooo) are not followed, nor
    // anything but plain absolute paths.
    if (strchr(szRoot, '\\') || strchr(szMount, '\\')) continue;
    if (!IsPlainGroupPath(szRoot) || !IsPlainGroupPath(szMount)) continue;
    *pRoot = szRoot;
    *pMount = szMount;
    return true;
  }
  return false;
}

double Plat_QuotaFromCpuMaxText(const char* pszText) {
  // "QUOTA PERIOD" in microseconds, or "max PERIOD".
  if (!pszText) return 0.0;
  char szQuota[32];
  long long nPeriod = 100000;
  const int nFields = sscanf(pszText, "%31s %lld", szQuota, &nPeriod);
  if (nFields < 1 || strcmp(szQuota, "max") == 0) return 0.0;
  int64 nQuota = 0;
  if (!ParseInt64(szQuota, &nQuota) || nQuota <= 0 || nPeriod <= 0) return 0.0;
  return static_cast<double>(nQuota) / static_cast<double>(nPeriod);
}

double Plat_QuotaFromCfsTexts(const char* pszQuota, const char* pszPeriod) {
  int64 nQuota = 0, nPeriod = 0;
  if (!ParseInt64(pszQuota, &nQuota) || !ParseInt64(pszPeriod, &nPeriod)) return 0.0;
  if (nQuota <= 0 || nPeriod <= 0) return 0.0;  // -1: no quota
  return static_cast<double>(nQuota) / static_cast<double>(nPeriod);
}

int64 Plat_CgroupBytesFromText(const char* pszText) {
  int64 n = 0;
  if (!pszText || !ParseInt64(pszText, &n) || n < 0 || n >= k_cbNoLimitV1) return -1;  // "max", bad, none
  return n;
}

int Plat_ProcessorsFromFigures(int nAffinity, double flQuota) {
  int n = nAffinity > 0 ? nAffinity : 1;
  if (flQuota > 0.0) {
    // Rounded up: a quota of 1.5 processors keeps two busy part of the time.
    // A hair of tolerance keeps 2.0000000001 (a division's rounding) at 2.
    const double flCeil = ceil(flQuota - 1e-9);
    if (flCeil < n) n = flCeil < 1.0 ? 1 : static_cast<int>(flCeil);
  }
  return n;
}

int64 Plat_MemoryFromFigures(int64 cbInstalled, int64 cbLimit) { return MinLimit(cbInstalled, cbLimit); }

void Plat_ReadCgroupLimits(Plat_KernelFileReader pfnRead, void* pContext, CgroupLimitsInternal* pLimits) {
  *pLimits = CgroupLimitsInternal();
  std::string groups, mounts;
  if (!pfnRead(pContext, k_pszProcCgroup, &groups)) return;
  if (!pfnRead(pContext, k_pszProcMountinfo, &mounts)) return;

  std::string text, text2;
  auto Read = [&](const std::string& path, std::string* pOut) {
    return pfnRead(pContext, path.c_str(), pOut);
  };

  bool bCpuSeen = false, bMemorySeen = false;
  std::string group, mount, root, dir;
  if (Plat_CgroupPathFromText(groups.c_str(), nullptr, &group) &&
      Plat_CgroupMountFromText(mounts.c_str(), nullptr, &mount, &root) &&
      GroupDirectory(mount, root, group, &dir)) {
    ForEachLevel(mount, dir, [&](const std::string& level) {
      if (Read(level + "/cpu.max", &text)) {
        bCpuSeen = true;
        pLimits->m_flQuota = MinQuota(pLimits->m_flQuota, Plat_QuotaFromCpuMaxText(text.c_str()));
      }
      for (const char* pszFile : {"/memory.max", "/memory.high"}) {
        if (!Read(level + pszFile, &text)) continue;
        bMemorySeen = true;
        pLimits->m_cbLimit = MinLimit(pLimits->m_cbLimit, Plat_CgroupBytesFromText(text.c_str()));
      }
    });
    if (Read(dir + "/memory.current", &text)) pLimits->m_cbCurrent = Plat_CgroupBytesFromText(text.c_str());
    if (bCpuSeen) pLimits->m_nCpuVersion = 2;
    if (bMemorySeen) pLimits->m_nMemoryVersion = 2;
  }

  if (!bCpuSeen && Plat_CgroupPathFromText(groups.c_str(), "cpu", &group) &&
      Plat_CgroupMountFromText(mounts.c_str(), "cpu", &mount, &root) &&
      GroupDirectory(mount, root, group, &dir)) {
    ForEachLevel(mount, dir, [&](const std::string& level) {
      if (!Read(level + "/cpu.cfs_quota_us", &text)) return;
      bCpuSeen = true;
      if (!Read(level + "/cpu.cfs_period_us", &text2)) return;
      pLimits->m_flQuota = MinQuota(pLimits->m_flQuota, Plat_QuotaFromCfsTexts(text.c_str(), text2.c_str()));
    });
    if (bCpuSeen) pLimits->m_nCpuVersion = 1;
  }

  if (!bMemorySeen && Plat_CgroupPathFromText(groups.c_str(), "memory", &group) &&
      Plat_CgroupMountFromText(mounts.c_str(), "memory", &mount, &root) &&
      GroupDirectory(mount, root, group, &dir)) {
    ForEachLevel(mount, dir, [&](const std::string& level) {
      if (!Read(level + "/memory.limit_in_bytes", &text)) return;
      bMemorySeen = true;
      pLimits->m_cbLimit = MinLimit(pLimits->m_cbLimit, Plat_CgroupBytesFromText(text.c_str()));
    });
    if (Read(dir + "/memory.usage_in_bytes", &text))
      pLimits->m_cbCurrent = Plat_CgroupBytesFromText(text.c_str());
    if (bMemorySeen) pLimits->m_nMemoryVersion = 1;
  }
}

// ===========================================================================
// Exported functions
// ===========================================================================

extern "C" int Plat_GetAffinityProcessorCount(void) { return AffinityProcessorCount(); }

extern "C" int Plat_GetAvailableProcessorCount(void) {
  return Plat_ProcessorsFromFigures(AffinityProcessorCount(), MachineLimits().m_flQuota);
}

extern "C" double Plat_GetProcessorQuota(void) { return MachineLimits().m_flQuota; }

extern "C" int64 Plat_GetInstalledMemoryBytes(void) { return InstalledMemoryBytes(); }

extern "C" int64 Plat_GetMemoryLimitBytes(void) { return MachineLimits().m_cbLimit; }

extern "C" int64 Plat_GetAvailableMemoryBytes(void) {
  return Plat_MemoryFromFigures(InstalledMemoryBytes(), MachineLimits().m_cbLimit);
}

extern "C" int64 Plat_GetMemoryUsageBytes(void) { return MachineLimits().m_cbCurrent; }
