// plinthbase.h - the few definitions every Plinth header shares.
//
// Offers the export macro that marks each name the library exports (the
// library is built with hidden visibility, so anything without PLINTH_EXPORT
// stays private to libplinth.so), the C-linkage brackets, and the fixed-width
// integer names used throughout the interface. Hosts never need to include
// this header directly; every public header includes it.
#ifndef PLINTH_PLINTHBASE_H
#define PLINTH_PLINTHBASE_H

#include <stddef.h>
#include <stdint.h>

#if defined(PLINTH_BUILDING_LIBRARY)
#define PLINTH_EXPORT __attribute__((visibility("default")))
#else
#define PLINTH_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define PLINTH_EXTERN_C_BEGIN extern "C" {
#define PLINTH_EXTERN_C_END }
#else
#define PLINTH_EXTERN_C_BEGIN
#define PLINTH_EXTERN_C_END
#endif

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;
typedef uintptr_t uintp;
typedef intptr_t intp;

#endif  // PLINTH_PLINTHBASE_H
