// version.cpp - the library's own version, for hosts that check at run time
// that the headers they were built with match the library they loaded.
#include "plinth/plinthbase.h"

int PlinthVersion(void) { return PLINTH_VERSION; }
