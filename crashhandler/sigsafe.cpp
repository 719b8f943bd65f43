// sigsafe.cpp - the module's async-signal-safe helpers (see sigsafe.h).
#include "sigsafe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crashhandler {

// Wraps system calls so that an interrupted call is run again, and adds full-length I/O loops,
// bounded text building and number parsing. The single-call wrappers hand a lambda to
// RetryOnEintr; ReadFull, WriteFull and PWriteFull loop over such calls until the count is met.
// Text appends into the caller's buffer, with AddDec and AddHex formatting on the stack and then
// going through Add. The parsers advance the caller's pointer, so successive calls can walk one
// string.
int OpenNoInt(const char* pszPath, int flags, mode_t mode) {
  return RetryOnEintr([&] { return open(pszPath, flags | O_CLOEXEC, mode); });
}

int OpenAtNoInt(int dirFd, const char* pszPath, int flags, mode_t mode) {
  return RetryOnEintr([&] { return openat(dirFd, pszPath, flags | O_CLOEXEC, mode); });
}

ssize_t ReadNoInt(int fd, void* p, size_t n) {
  return RetryOnEintr([&] { return read(fd, p, n); });
}

pid_t WaitNoInt(pid_t pid, int* pStatus, int options) {
  return RetryOnEintr([&] { return waitpid(pid, pStatus, options); });
}

int PollNoInt(int fd, short events, int timeoutMs) {
  return RetryOnEintr([&] {
    pollfd pfd{fd, events, 0};
    return poll(&pfd, 1, timeoutMs);
  });
}

ssize_t ReadFull(int fd, void* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ReadNoInt(fd, static_cast<uint8_t*>(p) + got, n - got);
    // An error after some bytes arrived is reported as a short count, not as -1.
    if (r < 0 && got == 0) return -1;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

int WriteFull(int fd, const void* p, size_t n) {
  const uint8_t* s = static_cast<const uint8_t*>(p);
  size_t done = 0;
  while (done < n) {
    ssize_t w = RetryOnEintr([&] { return write(fd, s + done, n - done); });
    // Falls back to EIO because 0 would read as success.
    if (w < 0) return errno ? errno : EIO;
    if (w == 0) return ENOSPC;
    done += static_cast<size_t>(w);
  }
  return 0;
}

int PWriteFull(int fd, const void* p, size_t n, uint64_t off) {
  const uint8_t* s = static_cast<const uint8_t*>(p);
  size_t done = 0;
  while (done < n) {
    ssize_t w = RetryOnEintr([&] { return pwrite(fd, s + done, n - done, static_cast<off_t>(off + done)); });
    if (w < 0) return errno ? errno : EIO;
    if (w == 0) return ENOSPC;
    done += static_cast<size_t>(w);
  }
  return 0;
}

int FormatDec(uint64_t v, char* p) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = 0; i < n; ++i) p[i] = tmp[n - 1 - i];
  return n;
}

// One byte is kept back for the terminator; text that does not fit is cut without notice.
Text& Text::Add(const char* s) {
  while (s && *s && m_len + 1 < m_cap) m_p[m_len++] = *s++;
  if (m_cap) m_p[m_len] = 0;
  return *this;
}

Text& Text::AddDec(uint64_t v) {
  char out[24];
  out[FormatDec(v, out)] = 0;
  return Add(out);
}

Text& Text::AddHex(uint64_t v, int nDigits) {
  // Only the low nDigits digits survive: 0x1a2 with nDigits 2 gives "a2".
  if (nDigits > 16) nDigits = 16;
  char out[17];
  for (int i = nDigits - 1; i >= 0; --i) {
    out[i] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  }
  out[nDigits > 0 ? nDigits : 0] = 0;
  return Add(out);
}

uint64_t ParseHex(const char*& p, const char* end) {
  uint64_t v = 0;
  while (p < end) {
    char c = *p;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    // There is no overflow check: past 16 significant digits the highest ones are shifted out.
    v = (v << 4) | static_cast<uint64_t>(d);
    ++p;
  }
  return v;
}

uint64_t ParseDec(const char*& p, const char* end) {
  uint64_t v = 0;
  while (p < end && IsDigit(*p)) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  return v;
}

}  // namespace crashhandler
