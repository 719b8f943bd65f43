// platform.h - (grows with its subsystem)
#ifndef PLINTH_PLATFORM_H
#define PLINTH_PLATFORM_H

#include "plinth/plinthbase.h"

#endif  // PLINTH_PLATFORM_H
