// memalloc.h - (grows with its subsystem)
#ifndef PLINTH_MEMALLOC_H
#define PLINTH_MEMALLOC_H

#include "plinth/plinthbase.h"

#endif  // PLINTH_MEMALLOC_H
