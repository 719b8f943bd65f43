// kprof.h - the per-thread frame profiler (grows with its subsystem).
#ifndef PLINTH_KPROF_H
#define PLINTH_KPROF_H

#include "plinth/plinthbase.h"

PLINTH_EXTERN_C_BEGIN
// Number of profile starts in effect in the process; scopes do nothing while 0.
PLINTH_EXPORT extern int32 volatile g_KProfProfilesRunningCount;
PLINTH_EXTERN_C_END

#endif  // PLINTH_KPROF_H
