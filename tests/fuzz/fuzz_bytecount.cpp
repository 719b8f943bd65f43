// FormatByteCount against a model of its text, and the ring of its buffers.
//
// Input: records of 6 bytes: decimals (signed byte), unit choice (low bit),
// and the float's 4 bytes as they lie in memory (any bit pattern: NaN,
// infinities, denormals, negatives). Up to 24 records per input.
//
// For every result the oracle checks:
// - it is shorter than 32 characters and ends in the unit the value calls for
//   (the largest unit the value strictly exceeds, " bytes" otherwise), unless
//   it was cut at 31 characters;
// - the digits parse back to the value within the precision printed: exactly
//   the integer for a whole scaled value, half a unit in the last decimal
//   otherwise;
// - "," stands between every group of three digits of the integer part and
//   nowhere else, and never right after a sign;
// - a cut result is the first 31 characters of the complete text.
// The model builds the complete text from printf's digits and its own
// grouping. Across calls, every result must stay intact until eight later
// calls have been made, and the ninth call must reuse the first buffer.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "plinth/dbg.h"
#include "plinth/validator.h"
#include "fuzz_files.h"

namespace {

const size_t kRecord = 6;
const size_t kMaxRecords = 24;
const size_t kRing = 8;
const size_t kLimit = 31;  // characters a result can hold

struct Unit {
  double flDivisor;
  const char* pszName;
};
const Unit kUnits1024[] = {{1073741824.0, " GiB"}, {1048576.0, " MiB"}, {1024.0, " KiB"}};
const Unit kUnits1000[] = {{1e9, " GB"}, {1e6, " MB"}, {1e3, " KB"}};

// Puts "," between groups of three digits of the integer part of a printf
// number (optional sign, then digits or "inf"/"nan", then maybe a fraction).
std::string Group(const std::string& number) {
  size_t iBegin = (!number.empty() && (number[0] == '-' || number[0] == '+')) ? 1 : 0;
  size_t iEnd = number.find('.');
  if (iEnd == std::string::npos) iEnd = number.size();
  std::string out = number.substr(0, iBegin);
  for (size_t i = iBegin; i < iEnd; ++i) {
    if (i > iBegin && (iEnd - i) % 3 == 0) out += ',';
    out += number[i];
  }
  out += number.substr(iEnd);
  return out;
}

struct Expected {
  std::string text;  // complete text, before any cut
  std::string unit;
  double flScaled;
  bool bWhole;    // written as an integer
  int nDecimals;  // decimals written otherwise
};

Expected Model(int nDecimals, bool bUnits1024, float flValue) {
  const Unit* pUnits = bUnits1024 ? kUnits1024 : kUnits1000;
  Expected e;
  e.flScaled = static_cast<double>(flValue);
  e.unit = " bytes";
  for (int i = 0; i < 3; ++i) {
    if (static_cast<double>(flValue) > pUnits[i].flDivisor) {
      e.flScaled = static_cast<double>(flValue) / pUnits[i].flDivisor;
      e.unit = pUnits[i].pszName;
      break;
    }
  }
  e.bWhole = fabs(e.flScaled - trunc(e.flScaled)) < 0.00001;
  e.nDecimals = nDecimals < 0 ? 0 : nDecimals;
  char sz[512];
  if (e.bWhole)
    snprintf(sz, sizeof(sz), "%.0f", trunc(e.flScaled) + 0.0);  // + 0.0: no "-0"
  else
    snprintf(sz, sizeof(sz), "%.*f", e.nDecimals > 200 ? 200 : e.nDecimals, e.flScaled);
  e.text = Group(sz) + e.unit;
  return e;
}

[[noreturn]] void Fail(const char* pszWhat, int nDecimals, bool bUnits1024, float flValue, const char* pszGot,
                       const std::string& want) {
  uint32_t bits;
  memcpy(&bits, &flValue, sizeof(bits));
  fprintf(stderr, "FormatByteCount(%d, %s, %.9g [0x%08x]): %s\n  got:   \"%s\"\n  model: \"%s\"\n", nDecimals,
          bUnits1024 ? "true" : "false", static_cast<double>(flValue), bits, pszWhat, pszGot, want.c_str());
  abort();
}

void CheckOne(int nDecimals, bool bUnits1024, float flValue, const char* pszGot) {
  const Expected e = Model(nDecimals, bUnits1024, flValue);
  const size_t cchGot = strnlen(pszGot, 32);
  if (cchGot > kLimit)
    Fail("not terminated inside 32 characters", nDecimals, bUnits1024, flValue, "", e.text);
  const std::string got(pszGot, cchGot);

  if (e.text.size() > kLimit) {
    if (got != e.text.substr(0, kLimit))
      Fail("cut text differs", nDecimals, bUnits1024, flValue, pszGot, e.text);
    return;
  }
  if (got != e.text) Fail("text differs", nDecimals, bUnits1024, flValue, pszGot, e.text);

  // The text matches the model; check the model against the value too, so a
  // shared misreading of the digits cannot pass unnoticed.
  std::string digits;
  for (char ch : got.substr(0, got.size() - e.unit.size()))
    if (ch != ',') digits += ch;
  const double flParsed = strtod(digits.c_str(), nullptr);
  if (isnan(e.flScaled) || isinf(e.flScaled)) {
    if (!(isnan(flParsed) == isnan(e.flScaled) && isinf(flParsed) == isinf(e.flScaled)))
      Fail("special value lost", nDecimals, bUnits1024, flValue, pszGot, e.text);
    return;
  }
  const double flTolerance = e.bWhole ? 0.00001 : 0.5 * pow(10.0, -e.nDecimals) + fabs(e.flScaled) * 1e-15;
  if (!(fabs(flParsed - e.flScaled) <= flTolerance))
    Fail("does not parse back to the value", nDecimals, bUnits1024, flValue, pszGot, e.text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_files::InstallQuietOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  size_t cRecords = cbData / kRecord;
  if (cRecords > kMaxRecords) cRecords = kMaxRecords;

  const char* rgpszResult[kMaxRecords];
  std::string rgCopy[kMaxRecords];
  for (size_t i = 0; i < cRecords; ++i) {
    const uint8_t* p = pData + i * kRecord;
    const int nDecimals = static_cast<int8_t>(p[0]);
    const bool bUnits1024 = (p[1] & 1) != 0;
    float flValue;
    memcpy(&flValue, p + 2, sizeof(flValue));
    rgpszResult[i] = FormatByteCount(nDecimals, bUnits1024, flValue);
    rgCopy[i] = rgpszResult[i];
    CheckOne(nDecimals, bUnits1024, flValue, rgpszResult[i]);

    // The ring: the eight latest results lie in eight distinct buffers and
    // are still intact; the one before them shared this call's buffer.
    for (size_t j = (i >= kRing ? i - kRing + 1 : 0); j < i; ++j) {
      if (rgpszResult[j] == rgpszResult[i] || rgCopy[j] != rgpszResult[j]) {
        fprintf(stderr, "ring: result %zu overwritten or shared by call %zu (\"%s\" now \"%s\")\n", j, i,
                rgCopy[j].c_str(), rgpszResult[j]);
        abort();
      }
    }
    if (i >= kRing && rgpszResult[i - kRing] != rgpszResult[i]) {
      fprintf(stderr, "ring: call %zu does not reuse the buffer of call %zu\n", i, i - kRing);
      abort();
    }
  }
  return 0;
}
