// Helpers for the fuzzers of the file parsers: one private temporary
// directory per process (made on first use, removed with its files at exit),
// a fixed file inside it that each input overwrites, a spew output function
// that swallows text (and keeps the last assertion line for the oracle), and
// the line splitting of fgets that the models share.
#ifndef PLINTH_TESTS_FUZZ_FILES_H
#define PLINTH_TESTS_FUZZ_FILES_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plinth/dbg.h"

namespace fuzz_files {

// Kept on the heap and never destroyed, so that the exit handler that
// removes the files still finds them after static destructors have run.
struct TempFile {
  std::string path;
  int fd;
};

inline std::string& DirPath() {
  static std::string* s_pDir = new std::string;
  return *s_pDir;
}

inline std::vector<TempFile>& Files() {
  static std::vector<TempFile>* s_pFiles = new std::vector<TempFile>;
  return *s_pFiles;
}

inline void RemoveAll() {
  for (const TempFile& file : Files()) {
    close(file.fd);
    unlink(file.path.c_str());
  }
  if (!DirPath().empty()) rmdir(DirPath().c_str());
}

// The named file inside the private directory, made (with the directory, on
// the first call) and kept open for writing; removed at exit.
inline const TempFile& FileOf(const char* pszName) {
  if (DirPath().empty()) {
    // A memory file system where there is one: rewriting a file on a disk
    // file system for every input costs more than the parse itself.
    char szShm[] = "/dev/shm/plinth-fuzz-XXXXXX";
    char szTmp[] = "/tmp/plinth-fuzz-XXXXXX";
    char* szTemplate = mkdtemp(szShm);
    if (!szTemplate) szTemplate = mkdtemp(szTmp);
    if (!szTemplate) {
      perror("mkdtemp");
      abort();
    }
    DirPath() = szTemplate;
    atexit(RemoveAll);
  }
  std::string path = DirPath() + "/" + pszName;
  for (const TempFile& file : Files())
    if (file.path == path) return file;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  Files().push_back(TempFile{path, fd});
  return Files().back();
}

// Makes the bytes (NULs included) the whole content of the named file and
// answers its path.
inline std::string WriteFile(const char* pszName, const uint8_t* pData, size_t cbData) {
  const TempFile& file = FileOf(pszName);
  if (ftruncate(file.fd, 0) != 0 || (cbData && pwrite(file.fd, pData, cbData, 0) != ssize_t(cbData))) {
    perror(file.path.c_str());
    abort();
  }
  return file.path;
}

// The lines fgets hands over with a buffer of cbBuffer bytes: up to and
// including a newline, or cbBuffer - 1 bytes without one. Each is then seen
// as a C string, so it ends at its first NUL.
inline std::vector<std::string> FgetsLines(const std::string& content, size_t cbBuffer) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t cch = 0;
    while (pos + cch < content.size() && cch < cbBuffer - 1) {
      if (content[pos + cch++] == '\n') break;
    }
    std::string line = content.substr(pos, cch);
    size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);
    lines.push_back(line);
    pos += cch;
  }
  return lines;
}

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline bool StartsWithNoCase(const std::string& text, const char* pszPrefix) {
  size_t n = strlen(pszPrefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (LowerAscii(text[i]) != LowerAscii(pszPrefix[i])) return false;
  return true;
}

// White space as the C library's number parsers skip it in the C locale.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The library reports assertions on bad input on purpose; this output
// function swallows all text, keeps the last assertion line, and answers
// "proceed" so that nothing traps or ends the fuzzer.
inline std::string& LastAssertLine() {
  static std::string s_line;
  return s_line;
}

inline SpewResult QuietOutput(SpewKind kind, const char* pszText) {
  if (kind == SPEWKIND_ASSERT) LastAssertLine() = pszText;
  return SPEW_PROCEED;
}

inline void InstallQuietOutput() { SpewOutputFunc(QuietOutput); }

inline void Fail(const char* pszWhat, const std::string& input, const std::string& want,
                 const std::string& got) {
  fprintf(stderr, "ORACLE MISMATCH: %s\ninput (%zu bytes):", pszWhat, input.size());
  for (unsigned char c : input.substr(0, 512)) fprintf(stderr, " %02x", c);
  fprintf(stderr, "\nwant: %s\ngot:  %s\n", want.c_str(), got.c_str());
  RemoveAll();  // abort() runs no exit handler
  abort();
}

}  // namespace fuzz_files

#endif  // PLINTH_TESTS_FUZZ_FILES_H
