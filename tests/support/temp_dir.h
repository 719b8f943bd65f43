// temp_dir.h - test helpers that make a fresh scratch directory and remove a
// directory tree.
//
// MakeTempDir("plinth-demo") makes /tmp/plinth-demo-XXXXXX (mkdtemp, mode
// 0700) and returns its path, or "" when it cannot. RemoveTree removes a
// path and everything below it without following links, and says whether
// nothing is left. TempDir is the scoped form: made on construction,
// removed on destruction.
#ifndef PLINTH_TESTS_SUPPORT_TEMP_DIR_H
#define PLINTH_TESTS_SUPPORT_TEMP_DIR_H

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace plinth_test {

inline std::string MakeTempDir(const std::string& tag) {
  std::string pattern = "/tmp/" + tag + "-XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  return mkdtemp(path.data()) ? std::string(path.data()) : std::string();
}

inline bool RemoveTree(const std::string& path) {
  if (path.empty()) return true;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  nftw(
      path.c_str(),
      [](const char* pszPath, const struct stat*, int, struct FTW*) {
        remove(pszPath);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "plinth-test") : m_path(MakeTempDir(tag)) {}
  ~TempDir() { RemoveTree(m_path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory ("" if it could not be made).
  const std::string& Path() const { return m_path; }
  // A name inside it.
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

}  // namespace plinth_test

#endif  // PLINTH_TESTS_SUPPORT_TEMP_DIR_H
