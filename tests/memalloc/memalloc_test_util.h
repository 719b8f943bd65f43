// Helpers shared by the allocator's tests: capture of spew output and of
// standard output, and the sanitizer setting the out-of-memory paths need.
#ifndef PLINTH_TESTS_MEMALLOC_TEST_UTIL_H
#define PLINTH_TESTS_MEMALLOC_TEST_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "plinth/dbg.h"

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

// Collects every spew message while alive; assertions proceed instead of
// breaking. Restores the previous output function on destruction.
class SpewCapture {
 public:
  SpewCapture() : m_pfnPrev(GetSpewOutputFunc()) {
    Clear();
    SpewOutputFunc(&SpewCapture::Output);
  }
  ~SpewCapture() { SpewOutputFunc(m_pfnPrev); }
  SpewCapture(const SpewCapture&) = delete;
  SpewCapture& operator=(const SpewCapture&) = delete;

  std::string Text() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Buffer();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Buffer().clear();
  }

  // Called (with the spew lock held) for every message while installed;
  // tests may hook it to act from inside a message.
  static void (*&Hook())(const char*) {
    static void (*s_pfn)(const char*) = nullptr;
    return s_pfn;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex s_mutex;
    return s_mutex;
  }
  static std::string& Buffer() {
    static std::string s_text;
    return s_text;
  }
  static SpewResult Output(SpewKind, const char* pszText) {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Buffer() += pszText;
    }
    if (Hook()) Hook()(pszText);
    return SPEW_PROCEED;
  }
  SpewOutputCallback m_pfnPrev;
};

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
