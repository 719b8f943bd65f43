// read_file.h - a test helper that reads a whole file into a string.
#ifndef PLINTH_TESTS_SUPPORT_READ_FILE_H
#define PLINTH_TESTS_SUPPORT_READ_FILE_H

#include <stdio.h>

#include <string>

namespace plinth_test {

// The bytes of the file at path, as they are; "" when it cannot be opened.
inline std::string ReadFile(const std::string& path) {
  std::string text;
  FILE* pFile = fopen(path.c_str(), "rbe");
  if (!pFile) return text;
  char ach[4096];
  for (size_t n; (n = fread(ach, 1, sizeof(ach), pFile)) > 0;) text.append(ach, n);
  fclose(pFile);
  return text;
}

}  // namespace plinth_test

#endif  // PLINTH_TESTS_SUPPORT_READ_FILE_H
