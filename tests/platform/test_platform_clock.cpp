// Clocks and time: tick arithmetic, readings since load, absolute time.
#include "plinth/platform.h"

#include <sys/time.h>
#include <time.h>

#include <gtest/gtest.h>

namespace {

constexpr uint64 kSecond = 1000000000ull;
constexpr uint64 kYear = 365ull * 24 * 3600 * kSecond;

TEST(PlatClock, FrequencyAndGlobalsDescribeNanoseconds) {
  EXPECT_EQ(Plat_RelativeTickFrequency(), 1000000000);
  EXPECT_EQ(g_ClockSpeed, 1000000000);
  EXPECT_DOUBLE_EQ(g_ClockSpeedSecondsMultiplier, 1e-9);
  EXPECT_DOUBLE_EQ(g_ClockSpeedMillisecondsMultiplier, 1e-6);
  EXPECT_DOUBLE_EQ(g_ClockSpeedMicrosecondsMultiplier, 1e-3);
}

TEST(PlatClock, RelativeTicksAreMonotonicNanoseconds) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64 before = static_cast<uint64>(ts.tv_sec) * kSecond + static_cast<uint64>(ts.tv_nsec);
  const uint64 t = Plat_RelativeTicks();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64 after = static_cast<uint64>(ts.tv_sec) * kSecond + static_cast<uint64>(ts.tv_nsec);
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

struct DiffRow {
  const char* name;
  uint64 start, end;
  uint64 ms, us;
};

TEST(PlatClock, TickDifferencesAreExact) {
  const uint64 t = 123456789012345ull;
  // Several years of nanoseconds: a naive d * 1000 / 1e9 would overflow.
  const uint64 big = 7 * kYear + 987654321ull;
  const DiffRow rows[] = {
      {"zero", t, t, 0, 0},
      {"just under 2 ms", t, t + 1999999, 1, 1999},
      {"just under 2 us", t, t + 1999, 0, 1},
      {"one second", t, t + kSecond, 1000, 1000000},
      {"seven years", t, t + big, (big / kSecond) * 1000 + 987, (big / kSecond) * 1000000 + 987654},
      {"largest difference", 0, UINT64_MAX, 18446744073709ull, 18446744073709551ull},
  };
  for (const DiffRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Plat_TickDiffMilliSec(row.start, row.end), row.ms);
    EXPECT_EQ(Plat_TickDiffMicroSec(row.start, row.end), row.us);
  }
}

TEST(PlatClock, EndBeforeStartWrapsUnsigned) {
  const uint64 t = 5 * kSecond;
  // d = 2^64 - 1 ms worth of nanoseconds: a huge value, never "negative".
  EXPECT_EQ(Plat_TickDiffMilliSec(t, t - 1000000), Plat_TickDiffMilliSec(0, UINT64_MAX - 999999));
  EXPECT_GT(Plat_TickDiffMilliSec(t, t - 1), 18446744073709ull - 1);
  EXPECT_GT(Plat_TickDiffMicroSec(t, t - 1), 18446744073709551ull - 1);
}

TEST(PlatClock, TickAddMicroSecMovesBothWays) {
  const uint64 t = 1000 * kSecond;
  EXPECT_EQ(Plat_TickAddMicroSec(t, -5), t - 5000);
  EXPECT_EQ(Plat_TickAddMicroSec(t, 5), t + 5000);
  EXPECT_EQ(Plat_TickAddMicroSec(t, 0), t);
  EXPECT_EQ(Plat_TickAddMicroSec(t, -1000000), t - kSecond);
  EXPECT_EQ(Plat_TickAddMicroSec(t, 3000000000ll), t + 3000 * kSecond);
  // Shifts beyond the range of a signed 64-bit nanosecond delta saturate.
  EXPECT_EQ(Plat_TickAddMicroSec(t, INT64_MAX), t + static_cast<uint64>(INT64_MAX));
  EXPECT_EQ(Plat_TickAddMicroSec(t, INT64_MIN), t + static_cast<uint64>(INT64_MIN));
  EXPECT_EQ(Plat_TickAddMicroSec(0, 9300000000000000ll), static_cast<uint64>(INT64_MAX));
}

TEST(PlatClock, ReadingsSinceLoadAgree) {
  // The base was taken at load, a moment ago; a loaded CI machine gets slack.
  const double first = Plat_FloatTime();
  EXPECT_GE(first, 0.0);
  EXPECT_LT(first, 120.0);

  const uint64 ms = Plat_MSTime64();
  const uint64 us = Plat_USTime();
  const double secs = Plat_FloatTime();
  const uint32 ms32 = Plat_MSTime();
  // Read in order, so each later reading is at least the earlier one.
  EXPECT_LE(static_cast<double>(ms) / 1e3, secs + 1e-9);
  EXPECT_LE(static_cast<double>(us) / 1e6, secs + 1e-9);
  EXPECT_LE(static_cast<uint32>(ms), ms32);  // the low 32 bits of the same count
  // ... and close to it (one second of slack for a descheduled thread).
  EXPECT_NEAR(static_cast<double>(ms) / 1e3, secs, 1.0);
  EXPECT_NEAR(static_cast<double>(us) / 1e6, secs, 1.0);

  const uint64 t0 = Plat_RelativeTicks();
  const double f0 = Plat_FloatTime();
  struct timespec nap = {0, 20 * 1000 * 1000};
  nanosleep(&nap, nullptr);
  const double f1 = Plat_FloatTime();
  const uint64 t1 = Plat_RelativeTicks();
  EXPECT_GE(f1 - f0, 0.019);
  EXPECT_LE(f1 - f0, static_cast<double>(t1 - t0) / 1e9 + 1e-6);
}

TEST(PlatClock, AbsoluteTimeMatchesWallClock) {
  EXPECT_DOUBLE_EQ(Plat_AbsoluteTimeToFloat(116444736000000000ull), 0.0);

  struct timeval before, after;
  gettimeofday(&before, nullptr);
  const uint64 abs = Plat_AbsoluteTime();
  gettimeofday(&after, nullptr);
  const uint64 lo =
      static_cast<uint64>(before.tv_sec) * 10000000ull + before.tv_usec * 10ull + 116444736000000000ull;
  const uint64 hi =
      static_cast<uint64>(after.tv_sec) * 10000000ull + after.tv_usec * 10ull + 116444736000000000ull;
  EXPECT_LE(lo, abs);
  EXPECT_LE(abs, hi);
  EXPECT_EQ(abs % 10, 0u);  // microsecond resolution in 100 ns units

  const double secs = Plat_AbsoluteTimeToFloat(abs);
  EXPECT_GE(secs, static_cast<double>(before.tv_sec) + static_cast<double>(before.tv_usec) * 1e-6 - 1e-6);
  EXPECT_LE(secs, static_cast<double>(after.tv_sec) + static_cast<double>(after.tv_usec) * 1e-6 + 1e-6);
}

// Exact to well within a microsecond over the whole range of dates a host
// meets, before 1970 as well: today's values are past the 53 bits a double
// holds, so the conversion must not scale the raw count first.
TEST(PlatClock, AbsoluteTimeToFloatIsExactToAMicrosecond) {
  const uint64 k_nEpoch = 116444736000000000ull;
  struct Case {
    bool bBefore;  // seconds before 1970 rather than after
    uint64 nSeconds;
  };
  const Case cases[] = {{false, 0},  {false, 1766300000ull}, {false, 1800000000ull}, {false, 4102444800ull},
                        {true, 100}, {true, 3000000000ull}};
  for (const Case& c : cases) {
    for (uint64 nRem = 0; nRem < 10000000ull; nRem += 9973) {
      const uint64 nUnits = c.nSeconds * 10000000ull + nRem;
      const uint64 abs = c.bBefore ? k_nEpoch - nUnits : k_nEpoch + nUnits;
      long double want = static_cast<long double>(c.nSeconds) + static_cast<long double>(nRem) / 1e7L;
      if (c.bBefore) want = -want;
      const long double err = static_cast<long double>(Plat_AbsoluteTimeToFloat(abs)) - want;
      ASSERT_LE(err < 0 ? -err : err, 1e-6L) << "absolute time " << abs;
    }
  }
}

TEST(PlatClock, CalendarWrappersPassThrough) {
  const time_t t = 86400 * 365;  // 1971-01-01 00:00:00 UTC
  struct tm tmUtc = {};
  ASSERT_EQ(Plat_gmtime(&t, &tmUtc), &tmUtc);
  EXPECT_EQ(tmUtc.tm_year, 71);
  EXPECT_EQ(tmUtc.tm_yday, 0);
  EXPECT_EQ(Plat_timegm(&tmUtc), t);

  char buf[64];
  EXPECT_STREQ(Plat_asctime(&tmUtc, buf), "Fri Jan  1 00:00:00 1971\n");
  struct tm tmLocal = {};
  ASSERT_EQ(Plat_localtime(&t, &tmLocal), &tmLocal);
  char expected[64];
  EXPECT_STREQ(Plat_ctime(&t, buf), asctime_r(&tmLocal, expected));
  tzset();
  EXPECT_EQ(Plat_timezone(), timezone);
  EXPECT_EQ(Plat_daylight(), daylight);
}

}  // namespace
