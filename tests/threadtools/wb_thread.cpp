// Simple threads when thread creation fails, and the start record's release.
#include "plinth/threadtools.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "base/base_sys.h"
#include "support/syscall_override.h"

namespace {

int FailCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

uint32 Nothing(void*) { return 0; }

}  // namespace

TEST(CreateSimpleThreadFailure, WithoutIdPlaceReturnsZeroAtOnce) {
  plinth_test::SyscallOverride createOverride(&PlinthSysTable::pthread_create, FailCreate);
  ThreadHandle_t h = QuarlThreadTools::CreateSimpleThread(Nothing, nullptr);
  createOverride.Restore();
  // The record is freed on this path; the leak checker of the sanitizer
  // build would report it otherwise.
  EXPECT_EQ(h, ThreadHandle_t(0));
}
