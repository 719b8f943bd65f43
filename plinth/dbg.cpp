// dbg.cpp - spew output core and spew groups (minimal first cut; to be completed).
#include "plinth/dbg.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "plinth/threadtools.h"
#include "private.h"

extern "C" {

SpewResult _SpewMessageType(int kind, const char* pszFormat, va_list args) {
  char szBuf[SPEW_MESSAGE_BUFFER_SIZE];
  // At most SPEW_MESSAGE_BUFFER_SIZE - 2 characters are kept; a formatting error returns before
  // anything is printed.
  if (vsnprintf(szBuf, sizeof(szBuf) - 1, pszFormat, args) < 0) return SPEW_ABORT;
  fputs(szBuf, stdout);
  if (kind == SPEWKIND_ERROR) {
    // _exit does not flush stdio buffers, so without this flush the error text could be lost.
    fflush(stdout);
    _exit(1);
  }
  return SPEW_PROCEED;
}

// The verdict is dropped here, so callers of these entries never see SPEW_ABORT.
#define PLINTH_SPEW_ENTRY(name, kind)     \
  void name(const char* pszFormat, ...) { \
    va_list args;                         \
    va_start(args, pszFormat);            \
    _SpewMessageType(kind, pszFormat, args); \
    va_end(args);                         \
  }
PLINTH_SPEW_ENTRY(Msg, SPEWKIND_MESSAGE)
PLINTH_SPEW_ENTRY(Warning, SPEWKIND_WARNING)
PLINTH_SPEW_ENTRY(Log, SPEWKIND_LOG)
PLINTH_SPEW_ENTRY(Error, SPEWKIND_ERROR)

}  // extern "C"
