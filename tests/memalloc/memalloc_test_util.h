// Helpers shared by the allocator's tests: capture of spew output and of
// standard output, and the sanitizer setting the out-of-memory paths need.
#ifndef PLINTH_TESTS_MEMALLOC_TEST_UTIL_H
#define PLINTH_TESTS_MEMALLOC_TEST_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "plinth/dbg.h"
#include "support/spew_capture.h"

// Sanitizer allocators abort on an impossible size unless told to return
// null like the C library does; the allocator's own failure paths are what
// these tests are after.
#if defined(__SANITIZE_ADDRESS__)
#define PLINTH_TEST_ALLOCATOR_MAY_RETURN_NULL \
  extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#elif defined(__SANITIZE_THREAD__)
#define PLINTH_TEST_ALLOCATOR_MAY_RETURN_NULL \
  extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#else
#define PLINTH_TEST_ALLOCATOR_MAY_RETURN_NULL
#endif

// The shared spew capture (tests/support/spew_capture.h).
using plinth_test::SpewCapture;

// Redirects standard output into a temporary file until Finish().
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    m_pFile = tmpfile();
    m_fdSaved = dup(STDOUT_FILENO);
    if (m_pFile) dup2(fileno(m_pFile), STDOUT_FILENO);
  }
  ~StdoutCapture() { Finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Finish() {
    if (m_fdSaved < 0) return m_text;
    fflush(stdout);
    dup2(m_fdSaved, STDOUT_FILENO);
    close(m_fdSaved);
    m_fdSaved = -1;
    if (m_pFile) {
      rewind(m_pFile);
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), m_pFile)) > 0) m_text.append(buf, n);
      fclose(m_pFile);
      m_pFile = nullptr;
    }
    return m_text;
  }

 private:
  FILE* m_pFile = nullptr;
  int m_fdSaved = -1;
  std::string m_text;
};

#endif  // PLINTH_TESTS_MEMALLOC_TEST_UTIL_H
