// streams.h - PRIVATE to crashhandler.so: the file writer and the streams.
//
// WriteDumpFile turns a captured arena (capture.h) into the minidump file:
// the header and directory (filled in last), the thread contexts and the
// planned memory, then one stream per directory slot. The slot list is the
// EStreamSlot enumeration in streams.cpp: to add a stream, give it a slot
// before kSlotCount and a writer called from WriteDumpFile; a slot left
// unwritten stays a null entry, which readers skip. Async-signal-safe.
#ifndef CRASHHANDLER_STREAMS_H
#define CRASHHANDLER_STREAMS_H

#include "capture.h"

namespace crashhandler {

// The steps a write can fail in, as static texts. The helper process sends
// the index across its result pipe.
enum EWriteStep : int {
  kStepNone,
  kStepFile,    // writing the dump file
  kStepHeader,  // writing the dump header
  kStepLayout,  // laying out the dump (over 4 GiB)
  kStepOther,   // writing the dump
  kStepCount
};
extern const char* const kStepTexts[kStepCount];
int StepIndex(const char* pszWhat);

// Writes the file from the arena; lets the stopped threads go once their
// memory is copied. Returns 0 or an errno value with the step in ppszWhat.
int WriteDumpFile(Gather& g, const char** ppszWhat);

}  // namespace crashhandler

#endif  // CRASHHANDLER_STREAMS_H
