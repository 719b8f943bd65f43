// kprof.cpp - the per-thread frame profiler (grows with its subsystem).
#include "plinth/kprof.h"

int32 volatile g_KProfProfilesRunningCount = 0;
