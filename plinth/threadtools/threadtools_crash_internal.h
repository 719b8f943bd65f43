// threadtools_crash_internal.h - PRIVATE to libplinth.so; may be included by
// higher folders (minidump). Alternate signal stacks for crash capture.
//
// While crash capture is armed (minidump.h, ArmCrashCapture), every thread
// the library starts gets an alternate signal stack before it runs the
// caller's code, so that a stack overflow still reaches the crash handler.
#ifndef PLINTH_THREADTOOLS_CRASH_INTERNAL_H
#define PLINTH_THREADTOOLS_CRASH_INTERNAL_H

// Raised once by the arming call; never lowered.
void ThreadCrashStacks_SetArmed();
bool ThreadCrashStacks_Armed();

// Called first by every thread entry of the library: installs an alternate
// signal stack on the calling thread when capture is armed and the thread
// has none. Not async-signal-safe.
void ThreadCrashStacks_OnThreadStart();

#endif  // PLINTH_THREADTOOLS_CRASH_INTERNAL_H
