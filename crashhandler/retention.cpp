// retention.cpp - keeps the dump directory within its limits (retention.h).
//
// Each pass reads the directory once, adds up the dumps it may count, and
// keeps the oldest kCandidates of them in a small sorted table; it then
// removes from the oldest up until the limits hold, and passes again only
// when the table ran out first. A directory of n dumps with k to remove
// costs about n * (k / kCandidates + 1) stat calls.
#include "retention.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace crashhandler {
namespace {

std::atomic<uint32_t> g_nMaxFiles{kDefaultRetentionFiles};
std::atomic<uint64_t> g_cbMaxBytes{kDefaultRetentionBytes};

constexpr int kCandidates = 64;
constexpr int kMaxPasses = 1000;

struct Candidate {
  int64_t m_nMtimeNs;
  uint64_t m_cb;
  char m_szName[256];
};

Candidate g_candidates[kCandidates];
alignas(8) char g_direntBuf[32 * 1024];

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsTailChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}
bool IsAppChar(char c) { return IsTailChar(c) || c == '.'; }

// (mtime, name) ordering: true when a is older than b.
bool Older(int64_t nA, const char* pszA, int64_t nB, const char* pszB) {
  if (nA != nB) return nA < nB;
  return strcmp(pszA, pszB) < 0;
}

}  // namespace

void SetRetentionLimits(uint32_t nMaxFiles, uint64_t cbMaxBytes) {
  g_nMaxFiles.store(nMaxFiles, std::memory_order_relaxed);
  g_cbMaxBytes.store(cbMaxBytes, std::memory_order_relaxed);
}

bool IsDumpFileName(const char* pszName) {
  size_t n = strlen(pszName);
  if (n < 4 + 1 + 2 + 16 || strcmp(pszName + n - 4, ".dmp") != 0) return false;
  n -= 4;
  // Try every '_' that could start "_<pid>_<YYYYMMDD>-<HHMMSS>".
  for (size_t i = 1; i < n; ++i) {
    if (pszName[i] != '_') continue;
    size_t j = i + 1, nPid = 0;
    while (j < n && IsDigit(pszName[j])) ++j, ++nPid;
    if (nPid == 0 || nPid > 10 || j >= n || pszName[j] != '_') continue;
    ++j;
    if (j + 15 > n) continue;
    bool bStamp = true;
    for (size_t k = 0; k < 15; ++k) {
      char c = pszName[j + k];
      if (k == 8 ? c != '-' : !IsDigit(c)) bStamp = false;
    }
    if (!bStamp) continue;
    bool bTail = true;
    for (size_t k = j + 15; k < n; ++k)
      if (!IsTailChar(pszName[k])) bTail = false;
    if (!bTail) continue;
    bool bApp = true;
    for (size_t k = 0; k < i; ++k)
      if (!IsAppChar(pszName[k])) bApp = false;
    if (bApp) return true;
  }
  return false;
}

void PruneDumpDir(int dirFd, const char* pszKeep) {
  const uint32_t nMaxFiles = g_nMaxFiles.load(std::memory_order_relaxed);
  const uint64_t cbMaxBytes = g_cbMaxBytes.load(std::memory_order_relaxed);
  if (nMaxFiles == 0 && cbMaxBytes == 0) return;
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const uid_t uid = geteuid();

  for (int nPass = 0; nPass < kMaxPasses; ++nPass) {
    if (lseek(fd, 0, SEEK_SET) != 0) break;
    uint64_t nCount = 0, cbTotal = 0;
    int nCand = 0;
    for (;;) {
      long nRead = syscall(SYS_getdents64, fd, g_direntBuf, sizeof(g_direntBuf));
      if (nRead <= 0) break;
      for (long off = 0; off < nRead;) {
        struct Dirent64 {
          uint64_t d_ino;
          int64_t d_off;
          unsigned short d_reclen;
          unsigned char d_type;
          char d_name[1];
        };
        const Dirent64* pEnt = reinterpret_cast<const Dirent64*>(g_direntBuf + off);
        off += pEnt->d_reclen;
        if (pEnt->d_reclen == 0) break;
        const char* pszName = pEnt->d_name;
        if (pEnt->d_type != DT_REG && pEnt->d_type != DT_UNKNOWN) continue;
        if (!IsDumpFileName(pszName)) continue;
        struct stat st;
        if (fstatat(fd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid)
          continue;
        ++nCount;
        cbTotal += static_cast<uint64_t>(st.st_size);
        if (pszKeep && strcmp(pszName, pszKeep) == 0) continue;
        if (strlen(pszName) >= sizeof(g_candidates[0].m_szName)) continue;
        int64_t nMtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        // Sorted insertion, oldest first, keeping the kCandidates oldest.
        if (nCand == kCandidates &&
            !Older(nMtime, pszName, g_candidates[nCand - 1].m_nMtimeNs, g_candidates[nCand - 1].m_szName))
          continue;
        int i = nCand < kCandidates ? nCand++ : kCandidates - 1;
        while (i > 0 &&
               Older(nMtime, pszName, g_candidates[i - 1].m_nMtimeNs, g_candidates[i - 1].m_szName)) {
          g_candidates[i] = g_candidates[i - 1];
          --i;
        }
        g_candidates[i].m_nMtimeNs = nMtime;
        g_candidates[i].m_cb = static_cast<uint64_t>(st.st_size);
        memcpy(g_candidates[i].m_szName, pszName, strlen(pszName) + 1);
      }
    }
    auto Over = [&] { return (nMaxFiles && nCount > nMaxFiles) || (cbMaxBytes && cbTotal > cbMaxBytes); };
    int nRemoved = 0;
    for (int i = 0; i < nCand && Over(); ++i) {
      if (unlinkat(fd, g_candidates[i].m_szName, 0) != 0 && errno != ENOENT) continue;
      ++nRemoved;
      --nCount;
      cbTotal -= g_candidates[i].m_cb;
    }
    if (!Over() || nRemoved == 0 || nCand < kCandidates) break;  // done, stuck, or nothing more to find
  }
  close(fd);
}

}  // namespace crashhandler
