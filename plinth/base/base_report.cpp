// base_report.cpp - formatted assertion reports (base_report.h).
#include "base/base_report.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

#include "plinth/dbg.h"

void PlinthReport(const char* pszStem, unsigned nLine, const char* pszFormat, ...) {
  // Saved first, since formatting and the assertion handler may both change errno.
  const int nSavedErrno = errno;
  // Longer text is cut to fit; a formatting error leaves an empty string, so the report still goes
  // out.
  char szText[SPEW_MESSAGE_BUFFER_SIZE];
  va_list args;
  va_start(args, pszFormat);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): args is started just above
  if (vsnprintf(szText, sizeof(szText), pszFormat, args) < 0) szText[0] = '\0';
  va_end(args);
  AssertMsgImplementation(szText, pszStem, nLine);
  errno = nSavedErrno;
}
