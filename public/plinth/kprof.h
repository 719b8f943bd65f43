// kprof.h - (grows with its subsystem)
#ifndef PLINTH_KPROF_H
#define PLINTH_KPROF_H

#include "plinth/plinthbase.h"

#endif  // PLINTH_KPROF_H
