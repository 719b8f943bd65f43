// Helpers shared by the allocator's tests: capture of spew output and of
// standard output, and the sanitizer setting the out-of-memory paths need.
#ifndef PLINTH_TESTS_MEMALLOC_TEST_UTIL_H
#define PLINTH_TESTS_MEMALLOC_TEST_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "plinth/dbg.h"
#include "support/spew_capture.h"
#include "support/stream_capture.h"

// Sanitizer allocators abort on an impossible size unless told to return
// null like the C library does; the allocator's own failure paths are what
// these tests are after.
#if defined(__SANITIZE_ADDRESS__)
#define PLINTH_TEST_ALLOCATOR_MAY_RETURN_NULL \
  extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#elif defined(__SANITIZE_THREAD__)
#define PLINTH_TEST_ALLOCATOR_MAY_RETURN_NULL \
  extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#else
#define PLINTH_TEST_ALLOCATOR_MAY_RETURN_NULL
#endif

// The shared spew and stream captures (tests/support/).
using plinth_test::SpewCapture;
using plinth_test::StreamCapture;

#endif  // PLINTH_TESTS_MEMALLOC_TEST_UTIL_H
