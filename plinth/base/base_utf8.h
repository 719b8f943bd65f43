// base_utf8.h - BASE: for every folder of the library and the programs built
// beside it (plinth-flamegraph); never installed, never included by hosts.
//
// Validation of UTF-8 text, byte by byte, without the C library's locale.
#ifndef PLINTH_BASE_UTF8_H
#define PLINTH_BASE_UTF8_H

#include <stddef.h>
#include <stdint.h>

// Length of the valid UTF-8 sequence at p (at most n bytes, n >= 1), or 0
// when the bytes there do not start one. Overlong forms, surrogates and
// values past U+10FFFF are not valid.
inline size_t PlinthUtf8SequenceLength(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

#endif  // PLINTH_BASE_UTF8_H
