// validator_bytes.cpp - FormatByteCount: byte counts as text with units.
//
// Shared by the validator's reports and the allocator's site dump. The ring
// of result buffers is plain process-wide data without a lock (callers use it
// from one thread at a time); nothing here allocates.
#include "plinth/validator.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace {

const int kRingBuffers = 8;
const int kBufferChars = 32;

struct ByteUnit_t {
  double m_flDivisor;
  const char* m_pszName;  // begins with a blank: it ends the integer part
};

const ByteUnit_t kUnits1024[] = {
    {1073741824.0, " GiB"},
    {1048576.0, " MiB"},
    {1024.0, " KiB"},
};
const ByteUnit_t kUnits1000[] = {
    {1000000000.0, " GB"},
    {1000000.0, " MB"},
    {1000.0, " KB"},
};

char g_rgchRing[kRingBuffers][kBufferChars];
int g_iRingNext = 0;

// Copies pszText into pchOut (kBufferChars), putting "," in front of every
// character that lies a multiple of three characters before the end of the
// integer part. The integer part ends at the first '.' or, failing that, at
// the first blank. A leading sign never gets a separator after it.
void CopyWithThousands(const char* pszText, char* pchOut) {
  size_t cchText = strlen(pszText);
  const char* pchDot = strchr(pszText, '.');
  const char* pchBlank = strchr(pszText, ' ');
  size_t iIntEnd = pchDot ? static_cast<size_t>(pchDot - pszText)
                          : (pchBlank ? static_cast<size_t>(pchBlank - pszText) : cchText);
  size_t iFirst = (pszText[0] == '-' || pszText[0] == '+') ? 1 : 0;

  size_t iOut = 0;
  for (size_t i = 0; i < cchText && iOut < kBufferChars - 1; ++i) {
    if (i > iFirst && i < iIntEnd && (iIntEnd - i) % 3 == 0) {
      pchOut[iOut++] = ',';
      if (iOut >= kBufferChars - 1) break;
    }
    pchOut[iOut++] = pszText[i];
  }
  pchOut[iOut] = '\0';
}

}  // namespace

extern "C" const char* FormatByteCount(int nDecimals, bool bUnits1024, float flValue) {
  const ByteUnit_t* pUnits = bUnits1024 ? kUnits1024 : kUnits1000;

  char* pchResult = g_rgchRing[g_iRingNext];
  g_iRingNext = (g_iRingNext + 1) % kRingBuffers;

  double flScaled = static_cast<double>(flValue);
  const char* pszUnit = " bytes";
  for (int i = 0; i < 3; ++i) {
    if (flScaled > pUnits[i].m_flDivisor) {
      flScaled /= pUnits[i].m_flDivisor;
      pszUnit = pUnits[i].m_pszName;
      break;
    }
  }

  // Room for the whole number of any float (up to 39 digits and a sign), so
  // the digit groups are counted from the real end of the integer part even
  // when the result is then cut to the ring buffer's size.
  char szText[64];
  if (fabs(flScaled - trunc(flScaled)) < 0.00001) {
    // Whole numbers beyond the range of int are still written without
    // decimals, through the floating-point conversion.
    if (flScaled >= -2147483648.0 && flScaled <= 2147483647.0)
      snprintf(szText, sizeof(szText), "%i%s", static_cast<int>(flScaled), pszUnit);
    else
      snprintf(szText, sizeof(szText), "%.0f%s", flScaled, pszUnit);
  } else {
    snprintf(szText, sizeof(szText), "%.*f%s", nDecimals < 0 ? 0 : nDecimals, flScaled, pszUnit);
  }

  CopyWithThousands(szText, pchResult);
  return pchResult;
}
