// spewout_switch.cpp - the -spew switch: the GROUP=LEVEL[,GROUP=LEVEL...]
// grammar, read from a text, the PLINTH_SPEW environment variable or the
// command line.
#include "plinth/spewout.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "plinth/platform.h"

namespace plinth_spewout {
namespace {

// Turns lists of GROUP=LEVEL entries into SpewActivate calls, one for each well-formed entry. The
// text comes from the caller, the environment or the command line, and all three take the same
// path: split at commas, trim, check, apply. A bad entry is reported with a warning that names its
// source, then skipped, so the entries around it still take effect. The results are counts of what
// was rejected, and 0 means nothing was.
const char kSwitchName[] = "-spew";
const char kSwitchEnv[] = "PLINTH_SPEW";

bool IsBlank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

void Trim(const char*& pBegin, const char*& pEnd) {
  while (pBegin < pEnd && IsBlank(*pBegin)) ++pBegin;
  while (pEnd > pBegin && IsBlank(pEnd[-1])) --pEnd;
}

// A decimal int: optional sign, at least one digit, nothing else.
bool ParseLevel(const char* pBegin, const char* pEnd, int* pLevel) {
  const char* p = pBegin;
  bool bNegative = false;
  // The sign is consumed here, so a lone "-" leaves no digits and fails the next test.
  if (p < pEnd && (*p == '+' || *p == '-')) bNegative = *p++ == '-';
  if (p == pEnd) return false;
  int64 value = 0;
  for (; p < pEnd; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Checked after every digit, so a long run of digits cannot overflow the 64-bit value. One
    // more than INT_MAX may pass because the sign is not applied yet: with 32-bit int,
    // "-2147483648" is valid, while "2147483648" is refused by the range test below.
    if (value > static_cast<int64>(INT_MAX) + 1) return false;
  }
  if (bNegative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return false;
  *pLevel = static_cast<int>(value);
  return true;
}

void WarnBadEntry(const char* pszSource, const char* pBegin, const char* pEnd, const char* pszWhy) {
  // The entry is a slice of a longer text with no terminator of its own, so its length is passed
  // as the precision.
  Warning("%s: ignoring \"%.*s\": %s\n", pszSource, static_cast<int>(pEnd - pBegin), pBegin, pszWhy);
}

// Applies one entry [pBegin, pEnd) (not yet trimmed); false when it is bad.
bool ApplyEntry(const char* pszSource, const char* pBegin, const char* pEnd) {
  const char* pEntryBegin = pBegin;
  const char* pEntryEnd = pEnd;
  Trim(pEntryBegin, pEntryEnd);
  if (pEntryBegin == pEntryEnd) {
    Warning("%s: ignoring an empty entry\n", pszSource);
    return false;
  }
  const char* pEquals =
      static_cast<const char*>(memchr(pEntryBegin, '=', static_cast<size_t>(pEntryEnd - pEntryBegin)));
  if (!pEquals) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "expected GROUP=LEVEL");
    return false;
  }
  const char* pGroupBegin = pEntryBegin;
  const char* pGroupEnd = pEquals;
  Trim(pGroupBegin, pGroupEnd);
  const char* pLevelBegin = pEquals + 1;
  const char* pLevelEnd = pEntryEnd;
  Trim(pLevelBegin, pLevelEnd);
  size_t cchGroup = static_cast<size_t>(pGroupEnd - pGroupBegin);
  if (cchGroup == 0) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "the group name is empty");
    return false;
  }
  // Equality is refused too, because szGroup needs one byte for the terminator.
  if (cchGroup >= MAX_GROUP_NAME_LENGTH) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "the group name is longer than 47 characters");
    return false;
  }
  int level = 0;
  // The split was at the first '=', so another one can only be in the level part. Testing for it
  // before ParseLevel gives "a=1=2" its own message.
  if (memchr(pLevelBegin, '=', static_cast<size_t>(pLevelEnd - pLevelBegin))) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "more than one '='");
    return false;
  }
  if (pLevelBegin == pLevelEnd) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "the level is missing");
    return false;
  }
  if (!ParseLevel(pLevelBegin, pLevelEnd, &level)) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "the level is not a whole number in the range of int");
    return false;
  }
  char szGroup[MAX_GROUP_NAME_LENGTH];
  memcpy(szGroup, pGroupBegin, cchGroup);
  szGroup[cchGroup] = '\0';
  SpewActivate(szGroup, level);
  return true;
}

}  // namespace
}  // namespace plinth_spewout

using namespace plinth_spewout;

// ===========================================================================
// Exported functions, in the order of the header
// ===========================================================================
extern "C" {

// Answers the number of bad entries. Entries are applied as they are read and not undone:
// "a=1,,b=2" activates a and b and returns 1 for the empty middle entry, and a trailing comma also
// counts as one.
int SpewActivateFromText(const char* pszText, const char* pszSource) {
  if (!pszText) return 0;
  if (!pszSource) pszSource = kSwitchName;
  // A text of blanks alone (an empty PLINTH_SPEW) asks for nothing.
  const char* pszFirst = pszText;
  while (IsBlank(*pszFirst)) ++pszFirst;
  if (*pszFirst == '\0') return 0;
  int nBad = 0;
  const char* p = pszText;
  for (;;) {
    const char* pComma = strchr(p, ',');
    const char* pEnd = pComma ? pComma : p + strlen(p);
    if (!ApplyEntry(pszSource, p, pEnd)) ++nBad;
    if (!pComma) break;
    p = pComma + 1;
  }
  return nBad;
}

// The environment is applied first and the command line second, so for a group named in both, the
// command line's SpewActivate call comes last. The bad entries of both are added up, and a switch
// without a value counts as one.
int SpewActivateFromSwitches(void) {
  int nBad = 0;
  const char* pszEnv = getenv(kSwitchEnv);
  if (pszEnv) nBad += SpewActivateFromText(pszEnv, kSwitchEnv);
  const char* pszValue = Plat_CommandLineParamValue(kSwitchName);
  if (pszValue) {
    nBad += SpewActivateFromText(pszValue, kSwitchName);
  } else if (Plat_CommandLineParamExists(kSwitchName)) {
    Warning("%s: no value given (expected %s GROUP=LEVEL[,GROUP=LEVEL...])\n", kSwitchName, kSwitchName);
    ++nBad;
  }
  return nBad;
}

}  // extern "C"
