// pathmatch.cpp - case-insensitive resolution of file paths.
//
// A path that exists as written is used as written (one access() check).
// Otherwise a private copy is lowered (all but the install-root prefix,
// whose text is taken from the root itself) and, if that does not exist
// either, repaired component by component: each directory is read and its
// entries compared without regard to case, depth first, so the first case
// variant under which the rest of the path also resolves wins.
//
// Where the last name may be missing (QuarlRealPath, and fopen in a mode
// that may create), an existing file beats a missing one: if the first
// answer names directories that lack the last name, the walk is repeated
// requiring it, so that a file present under another letter case of those
// directories is found; only when none is does the first answer stand.
//
// Setting DBG_PATHMATCH traces every repair on standard error; when its value
// contains the path being repaired (ignoring case), a breakpoint trap is
// raised as well, so a debugger stops on that lookup.
#include "plinth/platform.h"

#include <alloca.h>
#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform_internal.h"
#include "base/base_assert.h"
#include "base/base_sys.h"

namespace {

constexpr size_t k_cchRealPathInline = 4096;  // QuarlRealPath's working copy
constexpr size_t k_cchWrapperInline = 512;    // the wrappers' working copy
constexpr size_t k_cchHomeBuffer = 4096;

// ---------------------------------------------------------------------------
// Process-wide state, each piece set up once.
// ---------------------------------------------------------------------------

pthread_once_t s_onceDebugValue = PTHREAD_ONCE_INIT;
const char* s_pszDebugValue = nullptr;  // DBG_PATHMATCH as read once; null if unset

pthread_once_t s_onceInstallRoot = PTHREAD_ONCE_INIT;
const char* s_pszInstallRoot = nullptr;  // canonical, ends in "/"; never freed
size_t s_cchInstallRoot = 0;

void ReadDebugValue() { s_pszDebugValue = getenv("DBG_PATHMATCH"); }

void ComputeInstallRoot() {
  static const char k_szSlash[] = "/";
  s_pszInstallRoot = k_szSlash;
  s_cchInstallRoot = 1;

  const char* pszHome = getenv("HOME");
  if (!pszHome) return;
  char szInstall[k_cchHomeBuffer];
  snprintf(szInstall, sizeof(szInstall), "%s/.quarl/quarl", pszHome);
  char szCanonical[PATH_MAX];
  if (!realpath(szInstall, szCanonical) || !szCanonical[0]) return;

  const size_t cch = strlen(szCanonical);
  const bool bNeedSlash = szCanonical[cch - 1] != '/';
  char* pszRoot = static_cast<char*>(malloc(cch + 2));
  if (!pszRoot) return;
  memcpy(pszRoot, szCanonical, cch);
  if (bNeedSlash) pszRoot[cch] = '/';
  pszRoot[cch + (bNeedSlash ? 1 : 0)] = '\0';
  s_pszInstallRoot = pszRoot;
  s_cchInstallRoot = cch + (bNeedSlash ? 1 : 0);
}

inline bool Exists(const char* pszPath) { return access(pszPath, F_OK) == 0; }

// ---------------------------------------------------------------------------
// Failed searches of one walk. Whether the components from a given depth on
// resolve depends only on the directory they are looked up in, not on the
// letter case of the names that led there: two links "a -> ." and "A -> ."
// reach the same directory by two names at every level, and without this
// record each level would double the work. So every directory (by device and
// inode) is searched at most once per depth; a repeat answers the earlier
// failure at once, and the first success, and so the answer, is the same.
// The first entries live on the stack, so an ordinary repair does not
// allocate; without memory for more the walk simply searches again.
// ---------------------------------------------------------------------------
struct WalkKey {
  dev_t m_dev;
  ino_t m_ino;
  size_t m_nDepth;
};

class CWalkFailures {
 public:
  CWalkFailures() = default;
  ~CWalkFailures() { free(m_pHeap); }
  CWalkFailures(const CWalkFailures&) = delete;
  CWalkFailures& operator=(const CWalkFailures&) = delete;

  bool Contains(const WalkKey& key) const {
    const WalkKey* p = Entries();
    for (size_t i = 0; i < m_nCount; ++i)
      if (p[i].m_dev == key.m_dev && p[i].m_ino == key.m_ino && p[i].m_nDepth == key.m_nDepth) return true;
    return false;
  }
  void Add(const WalkKey& key) {
    if (m_nCount == m_nCapacity && !Grow()) return;
    Entries()[m_nCount++] = key;
  }

 private:
  static constexpr size_t k_nInline = 32;
  WalkKey* Entries() { return m_pHeap ? m_pHeap : m_aInline; }
  const WalkKey* Entries() const { return m_pHeap ? m_pHeap : m_aInline; }
  bool Grow() {
    const size_t nCapacity = m_nCapacity * 2;
    WalkKey* p = static_cast<WalkKey*>(malloc(nCapacity * sizeof(WalkKey)));
    if (!p) return false;
    memcpy(p, Entries(), m_nCount * sizeof(WalkKey));
    free(m_pHeap);
    m_pHeap = p;
    m_nCapacity = nCapacity;
    return true;
  }
  WalkKey m_aInline[k_nInline];
  WalkKey* m_pHeap = nullptr;
  size_t m_nCount = 0;
  size_t m_nCapacity = k_nInline;
};

// The identity of the directory a component is looked up in: the copy cut
// at nPos, or "/" or "." at the start.
bool DirectoryKey(char* pszCopy, size_t nPos, bool bRelativeStart, size_t nDepth, WalkKey* pKey) {
  struct stat st;
  int rc;
  if (nPos != 0) {
    const char chSaved = pszCopy[nPos];
    pszCopy[nPos] = '\0';
    rc = stat(pszCopy, &st);
    pszCopy[nPos] = chSaved;
  } else {
    rc = stat(bRelativeStart ? "." : "/", &st);
  }
  if (rc != 0) return false;
  *pKey = WalkKey{st.st_dev, st.st_ino, nDepth};
  return true;
}

// The walk's two uses of the record. Kept out of Walk, and the key is read
// again for a failure rather than kept, so that no key or stat buffer sits
// in the frame of every level: a path of thousands of components must fit
// a small thread stack.
__attribute__((noinline)) bool SearchFailedBefore(const CWalkFailures& failures, char* pszCopy, size_t nPos,
                                                  bool bRelativeStart, size_t nDepth) {
  WalkKey key;
  return DirectoryKey(pszCopy, nPos, bRelativeStart, nDepth, &key) && failures.Contains(key);
}

__attribute__((noinline)) void RecordFailedSearch(CWalkFailures& failures, char* pszCopy, size_t nPos,
                                                  bool bRelativeStart, size_t nDepth) {
  WalkKey key;
  if (DirectoryKey(pszCopy, nPos, bRelativeStart, nDepth, &key)) failures.Add(key);
}

// ---------------------------------------------------------------------------
// The directory walk. pszCopy is the writable working copy; nPos is the
// index of the "/" before the component to match (or 0 at the start of the
// path). On success the copy carries the names found on disk.
// ---------------------------------------------------------------------------
bool Walk(char* pszCopy, size_t nPos, bool bAllowMissingLast, size_t nDepth, bool bVerbose,
          CWalkFailures& failures) {
  if (bVerbose)
    fprintf(stderr, "(%zu) Descend: %s, (%s), %s\n", nDepth, pszCopy, pszCopy + nPos,
            bAllowMissingLast ? "true" : "false ");

  // A relative path's first component starts at index 0; any other starts
  // just after the "/" at nPos.
  const bool bRelativeStart = nPos == 0 && pszCopy[0] != '/';
  const size_t nBegin = bRelativeStart ? 0 : nPos + 1;
  if (pszCopy[nBegin] == '\0') return true;  // nothing left (a trailing "/")

  if (SearchFailedBefore(failures, pszCopy, nPos, bRelativeStart, nDepth)) return false;

  size_t nEnd = nBegin;
  while (pszCopy[nEnd] != '\0' && pszCopy[nEnd] != '/') ++nEnd;
  const bool bMore = pszCopy[nEnd] == '/';
  const size_t cchComponent = nEnd - nBegin;

  // The component as it stands.
  {
    const char chSaved = pszCopy[nEnd];
    pszCopy[nEnd] = '\0';
    const bool bExists = Exists(pszCopy);
    pszCopy[nEnd] = chSaved;
    if (bExists) {
      if (!bMore) return true;
      if (Walk(pszCopy, nEnd, bAllowMissingLast, nDepth + 1, bVerbose, failures)) return true;
    }
  }

  // Other letter cases, in directory order.
  DIR* pDir;
  if (nPos != 0) {
    const char chSaved = pszCopy[nPos];
    pszCopy[nPos] = '\0';
    pDir = opendir(pszCopy);
    pszCopy[nPos] = chSaved;
  } else {
    pDir = opendir(bRelativeStart ? "." : "/");
  }

  if (pDir) {
    // The component's original text, to skip the entry already tried above.
    // Sized to the component rather than to NAME_MAX: the walk recurses once
    // per level, and a path of thousands of short components ("./" over and
    // over) must still fit a small thread stack. No entry is longer than
    // NAME_MAX, so a longer component needs no copy.
    const bool bCanSkipTried = cchComponent <= NAME_MAX;
    char* szTried = nullptr;
    if (bCanSkipTried) {
      szTried = static_cast<char*>(alloca(cchComponent + 1));
      memcpy(szTried, pszCopy + nBegin, cchComponent);
      szTried[cchComponent] = '\0';
    }
    while (struct dirent* pEntry = readdir(pDir)) {
      if (bVerbose)
        fprintf(stderr, "\t(%zu) comparing %s with %.*s\n", nDepth, pEntry->d_name,
                static_cast<int>(cchComponent), pszCopy + nBegin);
      if (strlen(pEntry->d_name) != cchComponent ||
          strncasecmp(pEntry->d_name, pszCopy + nBegin, cchComponent) != 0)
        continue;
      if (bCanSkipTried && memcmp(pEntry->d_name, szTried, cchComponent) == 0) continue;
      memcpy(pszCopy + nBegin, pEntry->d_name, cchComponent);
      if (!bMore || Walk(pszCopy, nEnd, bAllowMissingLast, nDepth + 1, bVerbose, failures)) {
        closedir(pDir);
        return true;
      }
    }
    closedir(pDir);
  }

  if (bVerbose && bMore)
    fprintf(stderr, "(%zu) readdir failed to find '%.*s' in '%.*s'\n", nDepth, static_cast<int>(cchComponent),
            pszCopy + nBegin, static_cast<int>(nBegin), pszCopy);
  if (!bMore && bAllowMissingLast) return true;
  RecordFailedSearch(failures, pszCopy, nPos, bRelativeStart, nDepth);
  return false;
}

// ---------------------------------------------------------------------------
// Preparing a path: the part shared by every entry point.
// ---------------------------------------------------------------------------

enum EPathOutcome {
  PATH_EXISTS,       // exists as written; use the caller's path
  PATH_LOWERED,      // the lowered copy exists
  PATH_MATCHED,      // the walk repaired the copy
  PATH_UNMATCHED,    // nothing found; use the caller's path
  PATH_COPY_FAILED,  // no memory for the working copy
};

// The working copy: an inline buffer for ordinary paths, the heap for
// longer ones; the heap copy goes when this object does.
class CWorkingCopy {
 public:
  CWorkingCopy(char* pchInline, size_t cbInline) : m_pchInline(pchInline), m_cbInline(cbInline) {}
  ~CWorkingCopy() { free(m_pchHeap); }
  CWorkingCopy(const CWorkingCopy&) = delete;
  CWorkingCopy& operator=(const CWorkingCopy&) = delete;

  char* Make(const char* pszPath, size_t cch) {
    char* pch = m_pchInline;
    if (cch >= m_cbInline) {
      m_pchHeap = static_cast<char*>(malloc(cch + 1));
      if (!m_pchHeap) return nullptr;
      pch = m_pchHeap;
    }
    memcpy(pch, pszPath, cch + 1);
    return pch;
  }

 private:
  char* m_pchInline;
  size_t m_cbInline;
  char* m_pchHeap = nullptr;
};

struct PrepareOptions {
  bool m_bAllowMissingLast;    // a name to be created may be missing
  bool m_bKeepCallerLastCase;  // copy the last component back from the caller's path
};

// Fills the working copy from the caller's path: the install-root prefix (if
// the path begins with it, ignoring case) takes the root's own text, the rest
// is lowered. With bKeepLastCase the last component is then copied back from
// the caller's path, so that a name to be created keeps its letter case.
// Answers the walk's start position (the root's final "/", or 0).
size_t LowerCopy(char* pszCopy, const char* pszPath, size_t cchPath, bool bKeepLastCase) {
  memcpy(pszCopy, pszPath, cchPath + 1);
  size_t nStart = 0;
  if (strncasecmp(pszCopy, s_pszInstallRoot, s_cchInstallRoot) == 0) {
    memcpy(pszCopy, s_pszInstallRoot, s_cchInstallRoot);
    nStart = s_cchInstallRoot - 1;
  }
  size_t nLastBegin = nStart;
  for (size_t i = nStart; pszCopy[i] != '\0'; ++i) {
    pszCopy[i] = static_cast<char>(tolower(static_cast<unsigned char>(pszCopy[i])));
    if (pszCopy[i] == '/') nLastBegin = i + 1;
  }
  if (bKeepLastCase && pszCopy[nLastBegin] != '\0')
    memcpy(pszCopy + nLastBegin, pszPath + nLastBegin, cchPath - nLastBegin);
  return nStart;
}

// Settles on a path for pszPath. *ppszResult is the copy for LOWERED and
// MATCHED, the caller's path otherwise.
EPathOutcome PreparePath(const char* pszPath, const PrepareOptions& options, CWorkingCopy* pCopy,
                         const char** ppszResult) {
  pthread_once(&s_onceDebugValue, ReadDebugValue);
  const char* pszDebug = s_pszDebugValue;
  const bool bVerbose = pszDebug != nullptr;
  *ppszResult = pszPath;

  if (Exists(pszPath)) return PATH_EXISTS;

  const size_t cchPath = strlen(pszPath);
  char* pszCopy = pCopy->Make(pszPath, cchPath);
  if (!pszCopy) return PATH_COPY_FAILED;

  pthread_once(&s_onceInstallRoot, ComputeInstallRoot);
  const size_t nStart = LowerCopy(pszCopy, pszPath, cchPath, false);

  if (Exists(pszCopy)) {
    if (bVerbose) fprintf(stderr, "Lowered '%s' -> '%s'\n", pszPath, pszCopy);
    *ppszResult = pszCopy;
    return PATH_LOWERED;
  }

  if (options.m_bKeepCallerLastCase) LowerCopy(pszCopy, pszPath, cchPath, true);

  if (pszDebug && strcasestr(pszDebug, pszPath)) {
    if (bVerbose) fprintf(stderr, "Breaking '%s' in '%s'\n", pszPath, pszDebug);
    PlinthBreakpointTrap();
  }

  // Each walk keeps its own record of failed searches: what fails with the
  // last name required may succeed with it allowed to be missing.
  CWalkFailures failures, failuresRequired, failuresAllowed;
  bool bMatched = Walk(pszCopy, nStart, options.m_bAllowMissingLast, 0, bVerbose, failures);
  if (bMatched && options.m_bAllowMissingLast && !Exists(pszCopy)) {
    // The walk settled on directories that lack the last name. If another
    // letter case of those directories holds it, that existing file wins:
    // otherwise "r+" and QuarlRealPath would fail, and "a" would start a new
    // file beside the one that exists. Failing that, the first answer stands
    // (the walk is repeated on a fresh copy, so it gives the same answer).
    LowerCopy(pszCopy, pszPath, cchPath, options.m_bKeepCallerLastCase);
    if (!Walk(pszCopy, nStart, false, 0, bVerbose, failuresRequired)) {
      LowerCopy(pszCopy, pszPath, cchPath, options.m_bKeepCallerLastCase);
      bMatched = Walk(pszCopy, nStart, true, 0, bVerbose, failuresAllowed);
    }
  }
  if (bMatched) {
    if (bVerbose) fprintf(stderr, "Matched '%s' -> '%s'\n", pszPath, pszCopy);
    *ppszResult = pszCopy;
    return PATH_MATCHED;
  }
  if (bVerbose) fprintf(stderr, "Unmatched %s\n", pszPath);
  return PATH_UNMATCHED;
}

inline bool Usable(const char* pszPath) { return pszPath && *pszPath; }

}  // namespace

// ===========================================================================
// Exported resolver
// ===========================================================================

extern "C" char* QuarlRealPath(const char* pszPath, char* pszOut, uint32 cbOut) {
  if (!pszOut || cbOut == 0 || !Usable(pszPath)) return nullptr;

  char szInline[k_cchRealPathInline];
  CWorkingCopy copy(szInline, sizeof(szInline));
  const char* pszChosen = nullptr;
  const EPathOutcome outcome = PreparePath(pszPath, PrepareOptions{true, true}, &copy, &pszChosen);
  if (outcome == PATH_UNMATCHED || outcome == PATH_COPY_FAILED) return nullptr;

  char szCanonical[PATH_MAX];
  if (!realpath(pszChosen, szCanonical)) return nullptr;
  const size_t cch = strlen(szCanonical);
  if (cch > cbOut - 1) {
    pszOut[0] = '\0';
    return nullptr;
  }
  memcpy(pszOut, szCanonical, cch + 1);
  return pszOut;
}

// ===========================================================================
// Internal wrappers
// ===========================================================================

namespace {

// The path a wrapper hands to the real call: the repair when there is one,
// the caller's path otherwise (also when the copy could not be made).
template <typename TCall>
auto WithMatchedPath(const char* pszPath, const PrepareOptions& options, TCall call) {
  if (!Usable(pszPath)) return call(pszPath);
  char szInline[k_cchWrapperInline];
  CWorkingCopy copy(szInline, sizeof(szInline));
  const char* pszChosen = nullptr;
  PreparePath(pszPath, options, &copy, &pszChosen);
  return call(pszChosen);
}

}  // namespace

FILE* PathMatchFopen(const char* pszPath, const char* pszMode) {
  const bool bCreating = pszMode && strpbrk(pszMode, "wa+") != nullptr;
  return WithMatchedPath(pszPath, PrepareOptions{bCreating, bCreating},
                         [pszMode](const char* psz) { return PlinthSys().fopen(psz, pszMode); });
}

DIR* PathMatchOpendir(const char* pszPath) {
  return WithMatchedPath(pszPath, PrepareOptions{false, false}, [](const char* psz) { return opendir(psz); });
}

int PathMatchStat(const char* pszPath, struct stat64* pStat) {
  return WithMatchedPath(pszPath, PrepareOptions{false, false},
                         [pStat](const char* psz) { return stat64(psz, pStat); });
}

void* PathMatchDlopen(const char* pszPath, int nFlags) {
  return WithMatchedPath(pszPath, PrepareOptions{false, false},
                         [nFlags](const char* psz) { return PlinthSys().dlopen(psz, nFlags); });
}
