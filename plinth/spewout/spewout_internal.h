// spewout_internal.h - PRIVATE to libplinth.so; may be included by higher
// folders. What the crash path needs of the ready-made outputs.
#ifndef PLINTH_SPEWOUT_INTERNAL_H
#define PLINTH_SPEWOUT_INTERNAL_H

// Writes out what the ready-made outputs still hold (the file output's
// buffer and pending pieces, the terminal output's pending pieces) and the
// C library's buffers of standard output and standard error, using only
// async-signal-safe calls: each output's lock is tried for a short bounded
// time and never waited on; when another thread keeps it (or the crashing
// thread itself holds it), the bytes are written as they stand and a note
// says so on standard error.
void SpewOut_FlushAtCrash();

#endif  // PLINTH_SPEWOUT_INTERNAL_H
