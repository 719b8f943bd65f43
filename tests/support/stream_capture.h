// stream_capture.h - a test helper that collects what this process writes to
// standard output or standard error (the descriptor) while alive.
//
// StreamCapture(STDOUT_FILENO) or StreamCapture(STDERR_FILENO) flushes the
// matching stdio stream and points the descriptor at an unlinked temporary
// file, so writes through stdio and through write(2) are both caught and
// nothing is left behind. Finish() flushes again, puts the descriptor back
// and returns what was written; later calls return the same text, and the
// destructor finishes a capture that was not. Not thread-safe: the
// descriptor is process-wide, so the test owns it while the capture lives.
#ifndef PLINTH_TESTS_SUPPORT_STREAM_CAPTURE_H
#define PLINTH_TESTS_SUPPORT_STREAM_CAPTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace plinth_test {

class StreamCapture {
 public:
  explicit StreamCapture(int fd) : m_fd(fd) {
    Flush();
    char szPath[] = "/tmp/plinth-stream-XXXXXX";
    m_fdFile = mkstemp(szPath);
    if (m_fdFile < 0) return;
    unlink(szPath);
    m_fdSaved = dup(m_fd);
    if (m_fdSaved >= 0) dup2(m_fdFile, m_fd);
  }
  ~StreamCapture() { Finish(); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  std::string Finish() {
    if (m_fdSaved >= 0) {
      Flush();
      dup2(m_fdSaved, m_fd);
      close(m_fdSaved);
      m_fdSaved = -1;
    }
    if (m_fdFile >= 0) {
      char ach[4096];
      off_t off = 0;
      for (ssize_t n; (n = pread(m_fdFile, ach, sizeof(ach), off)) > 0; off += n)
        m_text.append(ach, static_cast<size_t>(n));
      close(m_fdFile);
      m_fdFile = -1;
    }
    return m_text;
  }

 private:
  void Flush() const {
    if (m_fd == STDOUT_FILENO) fflush(stdout);
    if (m_fd == STDERR_FILENO) fflush(stderr);
  }

  int m_fd;
  int m_fdFile = -1;
  int m_fdSaved = -1;
  std::string m_text;
};

}  // namespace plinth_test

#endif  // PLINTH_TESTS_SUPPORT_STREAM_CAPTURE_H
