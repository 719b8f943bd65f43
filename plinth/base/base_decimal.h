// base_decimal.h - BASE: for every folder of the library; never installed, never included by hosts.
//
// Decimal text of an unsigned integer without the C library: no locale, no
// allocation, no lock, so it may run in a signal handler or on the crash
// path. A signed value is written as '-' and this of its magnitude.
#ifndef PLINTH_BASE_DECIMAL_H
#define PLINTH_BASE_DECIMAL_H

#include <stddef.h>

#include "plinth/plinthbase.h"

// Longest text PlinthFormatDecimal writes (18446744073709551615).
const size_t kPlinthDecimalMaxDigits = 20;

// Writes the digits of value to pszOut (room for kPlinthDecimalMaxDigits),
// most significant first, without a terminator; answers their count (1 for 0).
inline size_t PlinthFormatDecimal(char* pszOut, uint64 value) {
  char ach[kPlinthDecimalMaxDigits];
  size_t n = 0;
  do {
    ach[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (size_t i = 0; i < n; ++i) pszOut[i] = ach[n - 1 - i];
  return n;
}

#endif  // PLINTH_BASE_DECIMAL_H
