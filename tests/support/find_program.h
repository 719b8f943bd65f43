// find_program.h - a test helper that finds an installed program (a tool a
// test uses when it is there, such as python3, lldb or chromium).
#ifndef PLINTH_TESTS_SUPPORT_FIND_PROGRAM_H
#define PLINTH_TESTS_SUPPORT_FIND_PROGRAM_H

#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <sstream>
#include <string>

namespace plinth_test {

// The first of the candidates that is executable: an absolute path as it
// is, a plain name looked up in each directory of PATH (/usr/bin:/bin when
// PATH is unset); "" when none is.
inline std::string FindProgram(std::initializer_list<const char*> candidates) {
  const char* pszPath = getenv("PATH");
  for (const char* pszCandidate : candidates) {
    if (pszCandidate[0] == '/') {
      if (access(pszCandidate, X_OK) == 0) return pszCandidate;
      continue;
    }
    std::istringstream dirs(pszPath ? pszPath : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string path = dir + "/" + pszCandidate;
      if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return "";
}

}  // namespace plinth_test

#endif  // PLINTH_TESTS_SUPPORT_FIND_PROGRAM_H
