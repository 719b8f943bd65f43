// dbg_stack.cpp - stack-tracking filters: four text slots that the host sets
// (or reads from "-stack=" at start-up) and tests names against to decide
// what to track. The library only stores and answers them.
//
// The slots are plain globals without a lock: they are meant to be set while
// the process starts and only read afterwards.
#include "plinth/dbg.h"

#include <string.h>

#include "plinth/platform.h"

namespace {

const int kFilterSlots = 4;
const int kFilterSize = 256;  // 255 characters and the terminator

char s_rgszFilters[kFilterSlots][kFilterSize];
int32 s_nFilters;

void RecountFilters() {
  int32 n = 0;
  for (int i = 0; i < kFilterSlots; ++i)
    if (s_rgszFilters[i][0]) ++n;
  s_nFilters = n;
}

}  // namespace

extern "C" {

void ClearStackTrackingFilters(void) {
  memset(s_rgszFilters, 0, sizeof(s_rgszFilters));
  s_nFilters = 0;
}

int GetNumberOfStackTrackingFilters(void) { return kFilterSlots; }

const char* GetStackTrackingFilter(int index) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kFilterSlots)) return "";
  return s_rgszFilters[index];
}

bool SetStackTrackingFilter(int index, const char* pszFilter) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kFilterSlots)) return false;
  char* pszSlot = s_rgszFilters[index];
  size_t cch = pszFilter ? strnlen(pszFilter, kFilterSize - 1) : 0;
  memcpy(pszSlot, pszFilter ? pszFilter : "", cch);
  pszSlot[cch] = '\0';
  RecountFilters();
  return true;
}

bool IsStackTrackingFiltered(const char* pszName) {
  if (!pszName || s_nFilters == 0) return false;
  for (int i = 0; i < kFilterSlots; ++i) {
    if (s_rgszFilters[i][0] && strstr(pszName, s_rgszFilters[i])) return true;
  }
  return false;
}

bool HasStackTrackingFilters(void) { return s_nFilters != 0; }

bool AreStackTrackingFiltersEnabledAtStart(void) { return Plat_CommandLineParamExists("-stack="); }

void InitializeStackTrackingFilters(void) {
  ClearStackTrackingFilters();
  const char* pszValue = Plat_CommandLineParamValue("-stack=");
  if (!pszValue) return;

  // ',' and ';' move on to the next slot; a blank or the end of the value
  // stops; a full slot ignores the rest of the value, separators included.
  int iSlot = 0;
  int cch = 0;
  for (const char* pch = pszValue; *pch && *pch != ' ' && cch < kFilterSize - 1; ++pch) {
    if (*pch == ';' || *pch == ',') {
      s_rgszFilters[iSlot][cch] = '\0';
      if (++iSlot == kFilterSlots) break;
      cch = 0;
      continue;
    }
    s_rgszFilters[iSlot][cch++] = *pch;
  }
  if (iSlot < kFilterSlots) s_rgszFilters[iSlot][cch] = '\0';
  RecountFilters();
}

}  // extern "C"
