// list_dir.h - test helpers that list a directory (the dumps a run left, the
// files a test's program wrote).
#ifndef PLINTH_TESTS_SUPPORT_LIST_DIR_H
#define PLINTH_TESTS_SUPPORT_LIST_DIR_H

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace plinth_test {

// The names in dir but "." and "..", sorted; none when it cannot be read.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* pDir = opendir(dir.c_str());
  if (!pDir) return names;
  while (const dirent* pEntry = readdir(pDir)) {
    const std::string name = pEntry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(pDir);
  std::sort(names.begin(), names.end());
  return names;
}

// The paths (dir/NAME) of the names in dir that end with suffix and are
// longer than it, sorted by name.
inline std::vector<std::string> ListFiles(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> paths;
  for (const std::string& name : ListDir(dir))
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      paths.push_back(dir + "/" + name);
  return paths;
}

}  // namespace plinth_test

#endif  // PLINTH_TESTS_SUPPORT_LIST_DIR_H
