// sigsafe.h - PRIVATE to crashhandler.so: the async-signal-safe building
// blocks every part of the module uses on the crash path.
//
// System-call wrappers that retry on EINTR and write in full, bounded text
// building without stdio, number parsing, and little-endian stores. Every
// function here is async-signal-safe: no heap, no locks, no stdio. Each
// wrapper keeps errno as the failing call left it.
#ifndef CRASHHANDLER_SIGSAFE_H
#define CRASHHANDLER_SIGSAFE_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

namespace crashhandler {

// Runs fn until it returns something other than -1 with errno EINTR.
template <typename Fn>
auto RetryOnEintr(Fn fn) -> decltype(fn()) {
  decltype(fn()) r;
  do {
    r = fn();
  } while (r == -1 && errno == EINTR);
  return r;
}

// open/openat with O_CLOEXEC added; -1 with errno on failure.
int OpenNoInt(const char* pszPath, int flags, mode_t mode = 0);
int OpenAtNoInt(int dirFd, const char* pszPath, int flags, mode_t mode = 0);
ssize_t ReadNoInt(int fd, void* p, size_t n);
pid_t WaitNoInt(pid_t pid, int* pStatus, int options);
// Milliseconds as poll(2) takes them; EINTR restarts the whole wait.
int PollNoInt(int fd, short events, int timeoutMs);

// Reads until n bytes arrived or end of file; returns the bytes read, or -1
// when the first read failed.
ssize_t ReadFull(int fd, void* p, size_t n);

// Writes all n bytes. 0 on success, otherwise an errno value (ENOSPC when
// the kernel accepted nothing without saying why).
int WriteFull(int fd, const void* p, size_t n);
int PWriteFull(int fd, const void* p, size_t n, uint64_t off);

// Bounded text building without stdio; always NUL-terminated when cap > 0.
struct Text {
  char* m_p;
  size_t m_cap;
  size_t m_len;
  Text(char* p, size_t cap) : m_p(p), m_cap(cap), m_len(0) {
    if (cap) p[0] = 0;
  }
  Text& Add(const char* s);
  Text& AddDec(uint64_t v);
  // v in lower-case hex, zero-padded to nDigits (at most 16).
  Text& AddHex(uint64_t v, int nDigits);
};

// Digits of v, most significant first, into p (at least 21 bytes); returns
// their count (no terminator written).
int FormatDec(uint64_t v, char* p);

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parse a number at p, advancing p past it (stops at end or a non-digit).
uint64_t ParseHex(const char*& p, const char* end);
uint64_t ParseDec(const char*& p, const char* end);

inline void Put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
inline void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
inline void Put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

}  // namespace crashhandler

#endif  // CRASHHANDLER_SIGSAFE_H
