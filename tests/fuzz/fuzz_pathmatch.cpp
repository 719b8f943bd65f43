// Path resolution on a small tree of names that differ only in letter case.
//
// The tree is built once, under a mkdtemp directory that also serves as HOME,
// so that the tree's base is the install root: its own text is kept and never
// lowered or searched, and the walk starts below it (nothing outside the
// temporary directory is read). The directory is removed at exit, or by the
// next run when this one was aborted.
//
// Input: byte 0 holds the number of components (1-4) and flags (a trailing
// "/", a doubled "/", a long run of "/" so the wrappers need a heap copy, a
// new file to create, the install root written in another case);
// then per component a vocabulary index and a 16-bit mask of letters whose
// case is flipped. Indices past the vocabulary take a short raw name from the
// input instead (letters, digits, "_", "-" and "~" only: no "." or "..", so
// that the path's meaning never depends on the directories it passes).
//
// The model is the set of every path in the tree. A path "has variants" when
// some existing path equals it without regard to case, component by
// component. The oracle:
// - PathMatchStat (the only call made for a path with a long run of "/")
//   and PathMatchFopen("r") succeed exactly when the path has
//   variants; the object they reach is one of them, the caller's own path
//   when that exists, and the lowered path when that exists;
// - QuarlRealPath gives the tree base plus one of the variants, or null when
//   there are none;
// - PathMatchFopen("r+") opens one of the file variants, and fails only when
//   there is none or a directory variant could have been taken instead;
// - PathMatchOpendir succeeds when all variants are directories and fails
//   when none is;
// - PathMatchFopen("w") on a new name in a directory written in another case
//   creates the file in that directory under the caller's spelling.
// With a trailing "/" only the soundness half is checked (what is found must
// be a directory variant), since a trailing "/" is taken as matched as soon
// as the name before it exists.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "plinth/dbg.h"
#include "plinth/platform.h"
#include "platform/platform_internal.h"

namespace {

std::string g_base;  // the install root without its final "/"

struct Entry {
  std::string rel;  // path below the base, components joined by "/"
  bool bDir;
  ino_t ino;
};
std::vector<Entry> g_entries;

// The tree: directories end in "/". Several names clash in case, including a
// file and a directory ("Mix/aB", "Mix/Ab"), and a directory that exists in
// one case but is empty in another ("Data/X", "data/").
const char* const kTree[] = {
    "Data/",       "Data/X",         "data/",        "Mix/",          "Mix/aB",      "Mix/Ab/",
    "Mix/Ab/Deep", "Mix/ab/",        "Mix/ab/deep/", "Mix/ab/deep/f", "mix/",        "mix/AB",
    "lower/",      "lower/file.txt", "UP/",          "UP/FILE.TXT",   "UP/File.txt", "aa/",
    "aa/B/",       "aa/B/c",         "AA/",          "AA/b",          "ScRatch/",
};

const char* const kVocabulary[] = {
    "data", "x", "mix", "ab", "deep",    "f",         "lower",  "file.txt", "up",  "aa",
    "b",    "c", "dat", "xx", "file.tx", "file.txt~", "deeper", "scratch",  "new",
};
const size_t kVocabularySize = sizeof(kVocabulary) / sizeof(kVocabulary[0]);

void Die(const char* pszWhat) {
  fprintf(stderr, "pathmatch fuzzer set-up: %s: %s\n", pszWhat, strerror(errno));
  abort();
}

void RemoveTree(const std::string& path) {
  // Names first, removal after: unlinking while reading a directory may make
  // the read skip entries.
  std::vector<std::string> children;
  if (DIR* pDir = opendir(path.c_str())) {
    while (dirent* pEnt = readdir(pDir))
      if (strcmp(pEnt->d_name, ".") && strcmp(pEnt->d_name, ".."))
        children.push_back(path + "/" + pEnt->d_name);
    closedir(pDir);
  }
  for (const std::string& child : children) {
    struct stat st;
    if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      RemoveTree(child);
    else
      unlink(child.c_str());
  }
  rmdir(path.c_str());
}

std::string g_temp;
void RemoveTemp() {
  if (!g_temp.empty()) RemoveTree(g_temp);
}

// A run that ends by abort (an oracle failure, a sanitizer report) cannot
// remove its tree. The trees carry their creator's process id, so each run
// first removes those whose creator is gone.
const char kTempPrefix[] = "plinth-fuzz-pathmatch.";
void RemoveStaleTrees() {
  std::vector<std::string> stale;
  if (DIR* pDir = opendir("/tmp")) {
    while (dirent* pEnt = readdir(pDir)) {
      if (strncmp(pEnt->d_name, kTempPrefix, sizeof(kTempPrefix) - 1) != 0) continue;
      const long nPid = strtol(pEnt->d_name + sizeof(kTempPrefix) - 1, nullptr, 10);
      if (nPid > 0 && kill(static_cast<pid_t>(nPid), 0) != 0 && errno == ESRCH)
        stale.push_back(std::string("/tmp/") + pEnt->d_name);
    }
    closedir(pDir);
  }
  for (const std::string& path : stale) RemoveTree(path);
}

void Build() {
  RemoveStaleTrees();
  char szTemplate[64];
  snprintf(szTemplate, sizeof(szTemplate), "/tmp/%s%d.XXXXXX", kTempPrefix, static_cast<int>(getpid()));
  if (!mkdtemp(szTemplate)) Die("mkdtemp");
  char szCanonical[4096];
  if (!realpath(szTemplate, szCanonical)) Die("realpath");
  g_temp = szCanonical;
  atexit(RemoveTemp);
  const std::string home = g_temp + "/Home";
  if (mkdir(home.c_str(), 0700) || mkdir((home + "/.quarl").c_str(), 0700) ||
      mkdir((home + "/.quarl/Quarl").c_str(), 0700))
    Die("mkdir");
  // The root is looked up as ".quarl/quarl": give it through a lowercase
  // link, so the root's canonical text (with its capital) differs from the
  // lowered one and must be kept.
  if (symlink("Quarl", (home + "/.quarl/quarl").c_str())) Die("symlink");
  g_base = home + "/.quarl/Quarl";
  setenv("HOME", home.c_str(), 1);
  unsetenv("DBG_PATHMATCH");

  for (const char* pszItem : kTree) {
    std::string rel = pszItem;
    const bool bDir = rel.back() == '/';
    if (bDir) rel.pop_back();
    const std::string full = g_base + "/" + rel;
    if (bDir) {
      if (mkdir(full.c_str(), 0700)) Die("mkdir");
    } else {
      FILE* pFile = fopen(full.c_str(), "w");
      if (!pFile) Die("fopen");
      fclose(pFile);
    }
    struct stat st;
    if (stat(full.c_str(), &st)) Die("stat");
    g_entries.push_back(Entry{rel, bDir, st.st_ino});
  }
  g_entries.push_back(Entry{"", true, 0});  // the base itself
  struct stat st;
  if (stat(g_base.c_str(), &st)) Die("stat");
  g_entries.back().ino = st.st_ino;
}

// The components of a relative path, without empty ones.
std::vector<std::string> Split(const std::string& rel) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) parts.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : "/") + p;
  return s;
}

std::vector<const Entry*> Variants(const std::string& rel) {
  std::vector<const Entry*> found;
  const std::string norm = Join(Split(rel));
  for (const Entry& e : g_entries)
    if (e.rel.size() == norm.size() && strcasecmp(e.rel.c_str(), norm.c_str()) == 0) found.push_back(&e);
  return found;
}

const Entry* Exact(const std::string& rel) {
  const std::string norm = Join(Split(rel));
  for (const Entry& e : g_entries)
    if (e.rel == norm) return &e;
  return nullptr;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return s;
}

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  fprintf(stderr, "pathmatch mismatch for \"%s\": %s\n  variants:", path.c_str(), what.c_str());
  const std::string rel = path.size() > g_base.size() ? path.substr(g_base.size() + 1) : "";
  for (const Entry* e : Variants(rel)) fprintf(stderr, " %s%s", e->rel.c_str(), e->bDir ? "/" : "");
  fprintf(stderr, "\n");
  abort();
}

// What an answer reached (by inode) must be one of the variants, and the
// caller's own path or the lowered one when those exist.
void CheckReached(const std::string& path, const std::string& rel, ino_t ino, bool bMustBeDir,
                  const char* pszCall, bool bRootAsWritten) {
  const std::vector<const Entry*> variants = Variants(rel);
  const Entry* pHit = nullptr;
  for (const Entry* e : variants)
    if (e->ino == ino) pHit = e;
  if (!pHit) Fail(path, std::string(pszCall) + " reached an object that is no case variant of the path");
  if (bMustBeDir && !pHit->bDir) Fail(path, std::string(pszCall) + " reached a file through a trailing /");
  // With a trailing "/" a file does not exist as written (nor lowered).
  const Entry* pExact = bRootAsWritten ? Exact(rel) : nullptr;
  if (pExact && bMustBeDir && !pExact->bDir) pExact = nullptr;
  const Entry* pLower = Exact(Lower(rel));
  if (pLower && bMustBeDir && !pLower->bDir) pLower = nullptr;
  if (pExact) {
    if (pExact != pHit) Fail(path, std::string(pszCall) + " did not use the path as written");
  } else if (pLower) {
    if (pLower != pHit) Fail(path, std::string(pszCall) + " did not use the lowered path");
  }
}

void CheckPath(const std::string& path, bool bTrailingSlash, bool bStatOnly, bool bRootAsWritten) {
  const std::string rel = path.substr(g_base.size() + 1);
  const std::vector<const Entry*> variants = Variants(rel);
  bool bAnyFile = false, bAnyDir = false;
  for (const Entry* e : variants) (e->bDir ? bAnyDir : bAnyFile) = true;
  const bool bStrict = !bTrailingSlash;

  struct stat64 st;
  const int rc = PathMatchStat(path.c_str(), &st);
  if (rc == 0)
    CheckReached(path, rel, st.st_ino, bTrailingSlash, "PathMatchStat", bRootAsWritten);
  else if (bStrict && !variants.empty())
    Fail(path, "PathMatchStat failed although a variant exists");
  // A path made long by a run of "/" costs a directory read per "/" when a
  // name is missing; one wrapper is enough to cover its heap copy.
  if (bStatOnly) return;

  if (FILE* pFile = PathMatchFopen(path.c_str(), "r")) {
    struct stat stFile;
    fstat(fileno(pFile), &stFile);
    fclose(pFile);
    CheckReached(path, rel, stFile.st_ino, bTrailingSlash, "PathMatchFopen(r)", bRootAsWritten);
  } else if (bStrict && !variants.empty()) {
    Fail(path, "PathMatchFopen(r) failed although a variant exists");
  }

  if (FILE* pFile = PathMatchFopen(path.c_str(), "r+")) {
    struct stat stFile;
    fstat(fileno(pFile), &stFile);
    fclose(pFile);
    CheckReached(path, rel, stFile.st_ino, false, "PathMatchFopen(r+)", bRootAsWritten);
  } else if (bStrict && bAnyFile && !bAnyDir) {
    Fail(path, "PathMatchFopen(r+) failed although a file variant exists");
  }

  if (DIR* pDir = PathMatchOpendir(path.c_str())) {
    closedir(pDir);
    if (!bAnyDir) Fail(path, "PathMatchOpendir succeeded without a directory variant");
  } else if (bStrict && bAnyDir && !bAnyFile) {
    Fail(path, "PathMatchOpendir failed although only directory variants exist");
  }

  char szOut[4096];
  if (const char* psz = QuarlRealPath(path.c_str(), szOut, sizeof(szOut))) {
    const std::string got = psz;
    if (got.compare(0, g_base.size(), g_base) != 0) Fail(path, "QuarlRealPath left the base: " + got);
    const std::string gotRel = got.size() > g_base.size() ? got.substr(g_base.size() + 1) : "";
    const Entry* pHit = Exact(gotRel);
    bool bIsVariant = false;
    for (const Entry* e : variants) bIsVariant |= e == pHit;
    if (!bIsVariant) Fail(path, "QuarlRealPath gave " + got + ", no case variant of the path");
    if (bTrailingSlash && !pHit->bDir) Fail(path, "QuarlRealPath gave a file for a trailing /");
  } else if (bStrict && !variants.empty()) {
    Fail(path, "QuarlRealPath found nothing although a variant exists");
  }
}

// Creating a file in the scratch directory written in another case.
void CheckCreate(const std::string& dirSpelling, const std::string& name) {
  const std::string path = g_base + "/" + dirSpelling + "/" + name;
  FILE* pFile = PathMatchFopen(path.c_str(), "w");
  if (!pFile) Fail(path, "PathMatchFopen(w) could not create the file");
  fclose(pFile);
  const std::string made = g_base + "/ScRatch/" + name;
  if (access(made.c_str(), F_OK) != 0) Fail(path, "PathMatchFopen(w) did not create " + made);
  unlink(made.c_str());
  // Nothing else may have been created.
  if (DIR* pDir = opendir((g_base + "/ScRatch").c_str())) {
    while (dirent* pEnt = readdir(pDir))
      if (strcmp(pEnt->d_name, ".") && strcmp(pEnt->d_name, ".."))
        Fail(path, std::string("PathMatchFopen(w) left ") + pEnt->d_name + " in scratch");
    closedir(pDir);
  }
}

SpewResult QuietSpew(SpewKind, const char*) { return SPEW_PROCEED; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SpewOutputFunc(QuietSpew);
  Build();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  if (g_base.empty()) Build();
  size_t iPos = 0;
  auto byte = [&]() -> uint8_t { return iPos < cbData ? pData[iPos++] : 0; };

  const uint8_t flags = byte();
  const int cComponents = (flags & 3) + 1;
  const bool bTrailingSlash = (flags & 4) != 0;
  const bool bDoubleSlash = (flags & 8) != 0;
  const bool bLongRun = (flags & 16) != 0;
  const bool bCreate = (flags & 32) != 0;
  const bool bRootInOtherCase = (flags & 64) != 0;

  std::vector<std::string> parts;
  for (int i = 0; i < cComponents; ++i) {
    const uint8_t index = byte();
    uint16_t mask = byte();
    mask = static_cast<uint16_t>(mask | (byte() << 8));
    std::string part;
    if (index < kVocabularySize) {
      part = kVocabulary[index];
    } else {
      const size_t cch = byte() % 12 + 1;
      for (size_t k = 0; k < cch; ++k) {
        const char ch = static_cast<char>(byte());
        if (isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '~') part += ch;
      }
      if (part.empty()) part = "q";
    }
    for (size_t k = 0; k < part.size() && k < 16; ++k)
      if (mask & (1u << k)) {
        const unsigned char ch = static_cast<unsigned char>(part[k]);
        part[k] = static_cast<char>(isupper(ch) ? tolower(ch) : toupper(ch));
      }
    parts.push_back(part);
  }

  if (bCreate) {
    // A fresh name (never a tree name) under the scratch directory.
    std::string dirSpelling = "scratch";
    for (size_t k = 0; k < dirSpelling.size(); ++k)
      if (parts[0].size() > k && isupper(static_cast<unsigned char>(parts[0][k])))
        dirSpelling[k] = static_cast<char>(toupper(static_cast<unsigned char>(dirSpelling[k])));
    CheckCreate(dirSpelling, "New" + parts.back());
    return 0;
  }

  // The install root is recognised without regard to case and then takes its
  // own text; written in another case, the path never exists as written.
  std::string path = g_base + "/";
  if (bRootInOtherCase)
    for (char& ch : path)
      ch = static_cast<char>(islower(static_cast<unsigned char>(ch)) ? toupper(ch) : tolower(ch));
  if (bLongRun) path += std::string(520, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) path += bDoubleSlash && i == 1 ? "//" : "/";
    path += parts[i];
  }
  if (bTrailingSlash) path += "/";
  CheckPath(path, bTrailingSlash, bLongRun, !bRootInOtherCase);
  return 0;
}
