// minidump.h - (grows with its subsystem)
#ifndef PLINTH_MINIDUMP_H
#define PLINTH_MINIDUMP_H

#include "plinth/plinthbase.h"

#endif  // PLINTH_MINIDUMP_H
