// plinthbase.h - the few definitions every Plinth header shares.
//
// Offers the export macro that marks each name the library exports (the
// library is built with hidden visibility, so anything without PLINTH_EXPORT
// stays private to libplinth.so), the C-linkage brackets, and the fixed-width
// integer names used throughout the interface, and the library's version.
// Hosts never need to include this header directly; every public header
// includes it.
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

// The version of these headers. The build reads it from here, so the CMake
// package, plinth.pc and the shared library's file name all carry the same
// numbers. PLINTH_VERSION is one integer that compares as the version does:
// MAJOR * 10000 + MINOR * 100 + PATCH (1.2.3 is 10203).
#define PLINTH_VERSION_MAJOR 1
#define PLINTH_VERSION_MINOR 0
#define PLINTH_VERSION_PATCH 0
#define PLINTH_VERSION (PLINTH_VERSION_MAJOR * 10000 + PLINTH_VERSION_MINOR * 100 + PLINTH_VERSION_PATCH)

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

PLINTH_EXTERN_C_BEGIN
// The version of the library that is loaded, as PLINTH_VERSION encodes it.
// A host that wants to be sure it runs with the library its headers came
// from compares it with PLINTH_VERSION (the major number must match; the
// library's file name and symbol version already refuse another major).
PLINTH_EXPORT int PlinthVersion(void);
PLINTH_EXTERN_C_END

#endif  // PLINTH_PLINTHBASE_H
