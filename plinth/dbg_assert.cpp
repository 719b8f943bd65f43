// dbg_assert.cpp - assertions (minimal first cut; to be completed).
#include "plinth/dbg.h"

#include "private.h"

extern "C" {

void AssertMsgImplementation(const char* pszMessage, const char* pszFile, unsigned int line) {
  Msg("%s (%u) : %s\n", pszFile, line & ASSERT_LINE_NUMBER_MASK, pszMessage);
}

}  // extern "C"
