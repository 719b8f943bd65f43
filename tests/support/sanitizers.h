// sanitizers.h - macros that tell a test which sanitizer it is built with
// (GCC's __SANITIZE_*__ and clang's __has_feature both count):
// PLINTH_TEST_UNDER_ASAN, PLINTH_TEST_UNDER_TSAN, and PLINTH_TEST_SANITIZED
// for either.
#ifndef PLINTH_TESTS_SUPPORT_SANITIZERS_H
#define PLINTH_TESTS_SUPPORT_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#define PLINTH_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLINTH_TEST_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define PLINTH_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLINTH_TEST_UNDER_TSAN 1
#endif
#endif

#if defined(PLINTH_TEST_UNDER_ASAN) || defined(PLINTH_TEST_UNDER_TSAN)
#define PLINTH_TEST_SANITIZED 1
#endif

#endif  // PLINTH_TESTS_SUPPORT_SANITIZERS_H
