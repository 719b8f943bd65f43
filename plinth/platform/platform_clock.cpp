// platform_clock.cpp - clocks and time: the tick base, the clock-speed
// globals and the calendar wrappers, and the start-up hooks that set them.
#include "plinth/platform.h"

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/base.h"

// ===========================================================================
// Clocks and time
// ===========================================================================

namespace {

constexpr uint64 k_nTicksPerSecond = 1000000000ull;
// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64 k_nAbsoluteTimeEpochOffset = 116444736000000000ull;

// Tick of the moment the library was loaded; 0 until set, then fixed. It is
// read on every elapsed-time reading, so loads and the one store are relaxed
// atomics (plain moves on x86) to keep concurrent readers race-free.
uint64 s_nTickBase = 0;

inline uint64 ReadMonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64>(ts.tv_sec) * k_nTicksPerSecond + static_cast<uint64>(ts.tv_nsec);
}

inline void EnsureTickBase() {
  if (__builtin_expect(__atomic_load_n(&s_nTickBase, __ATOMIC_RELAXED) == 0, 0)) {
    uint64 expected = 0;
    __atomic_compare_exchange_n(&s_nTickBase, &expected, ReadMonotonicNs(), false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
  }
}

// Reads the clock directly rather than through the exported
// Plat_RelativeTicks, whose call goes through the symbol table.
inline uint64 TicksSinceBase() {
  EnsureTickBase();
  uint64 now = ReadMonotonicNs();
  return now - __atomic_load_n(&s_nTickBase, __ATOMIC_RELAXED);
}

}  // namespace

extern "C" {

// A nominal 2 GHz clock until the start-up hook stores the real rate.
int64 g_ClockSpeed = 2000000000;
double g_ClockSpeedSecondsMultiplier = 5e-10;
double g_ClockSpeedMillisecondsMultiplier = 5e-07;
double g_ClockSpeedMicrosecondsMultiplier = 0.0005;

uint64 Plat_RelativeTicks(void) {
  EnsureTickBase();
  return ReadMonotonicNs();
}

int64 Plat_RelativeTickFrequency(void) {
  EnsureTickBase();
  return static_cast<int64>(k_nTicksPerSecond);
}

uint64 Plat_TickDiffMilliSec(uint64 tickStart, uint64 tickEnd) {
  EnsureTickBase();
  const uint64 d = tickEnd - tickStart;
  return (d / k_nTicksPerSecond) * 1000ull + ((d % k_nTicksPerSecond) * 1000ull) / k_nTicksPerSecond;
}

uint64 Plat_TickDiffMicroSec(uint64 tickStart, uint64 tickEnd) {
  EnsureTickBase();
  const uint64 d = tickEnd - tickStart;
  return (d / k_nTicksPerSecond) * 1000000ull + ((d % k_nTicksPerSecond) * 1000000ull) / k_nTicksPerSecond;
}

uint64 Plat_TickAddMicroSec(uint64 tick, int64 microseconds) {
  EnsureTickBase();
  // A shift of more than about 292 years of nanoseconds does not fit the
  // signed 64-bit delta; it saturates rather than being converted with
  // undefined behaviour.
  const double flDelta = static_cast<double>(microseconds) * 1e9 / 1e6;
  int64 nDelta;
  if (flDelta >= 9223372036854775808.0)
    nDelta = INT64_MAX;
  else if (flDelta < -9223372036854775808.0)
    nDelta = INT64_MIN;
  else
    nDelta = static_cast<int64>(flDelta);
  return tick + static_cast<uint64>(nDelta);
}

double Plat_FloatTime(void) { return static_cast<double>(static_cast<int64>(TicksSinceBase())) / 1e9; }

uint32 Plat_MSTime(void) { return static_cast<uint32>(TicksSinceBase() / 1000000ull); }

uint64 Plat_MSTime64(void) { return TicksSinceBase() / 1000000ull; }

uint64 Plat_USTime(void) { return static_cast<uint64>(static_cast<double>(TicksSinceBase()) * 0.001); }

uint64 Plat_AbsoluteTime(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64>(tv.tv_sec) * 10000000ull + static_cast<uint64>(tv.tv_usec) * 10ull +
         k_nAbsoluteTimeEpochOffset;
}

// The offset is taken off in integers and the whole seconds split from the
// 100 ns remainder before the one division: a value near today's is about
// 1.3e17, past the 53 bits a double holds exactly, so scaling it first and
// subtracting the epoch afterwards lost up to a few microseconds.
double Plat_AbsoluteTimeToFloat(uint64 absoluteTime) {
  const uint64 k_nUnitsPerSecond = 10000000ull;
  const bool bBeforeEpoch = absoluteTime < k_nAbsoluteTimeEpochOffset;
  const uint64 nUnits =
      bBeforeEpoch ? k_nAbsoluteTimeEpochOffset - absoluteTime : absoluteTime - k_nAbsoluteTimeEpochOffset;
  const double secs =
      // NOLINTNEXTLINE(bugprone-integer-division): the whole seconds, on purpose
      static_cast<double>(nUnits / k_nUnitsPerSecond) +
      static_cast<double>(nUnits % k_nUnitsPerSecond) / static_cast<double>(k_nUnitsPerSecond);
  return bBeforeEpoch ? -secs : secs;
}

char* Plat_asctime(const struct tm* pTm, char* pchBuf) { return asctime_r(pTm, pchBuf); }
char* Plat_ctime(const time_t* pTime, char* pchBuf) { return ctime_r(pTime, pchBuf); }
struct tm* Plat_gmtime(const time_t* pTime, struct tm* pTm) {
  return gmtime_r(pTime, pTm);
}
struct tm* Plat_localtime(const time_t* pTime, struct tm* pTm) {
  return localtime_r(pTime, pTm);
}
time_t Plat_timegm(struct tm* pTm) { return timegm(pTm); }
long Plat_timezone(void) { return timezone; }
int Plat_daylight(void) { return daylight; }

}  // extern "C"

// ===========================================================================
// Start-up hooks
// ===========================================================================

void PlinthInit_ClockSpeed() {
  const int64 nFrequency = Plat_RelativeTickFrequency();
  g_ClockSpeed = nFrequency;
  g_ClockSpeedSecondsMultiplier = 1.0 / static_cast<double>(nFrequency);
  g_ClockSpeedMillisecondsMultiplier = 1000.0 / static_cast<double>(nFrequency);
  g_ClockSpeedMicrosecondsMultiplier = 1000000.0 / static_cast<double>(nFrequency);
}

void PlinthInit_ElapsedBase() { EnsureTickBase(); }
