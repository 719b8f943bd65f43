// Spew costs: rejecting a message of an inactive group against a bare binary
// search over the same names, and delivering a formatted message against
// formatting it into a stack buffer, on one thread and on eight. With spdlog
// installed (PLINTH_HAVE_SPDLOG, see peers.cmake), its peers: a disabled
// debug() (through the default logger, and through a logger object held by
// the caller) and a message to a null_sink_mt logger. spdlog's null_sink_mt
// is built on its null_mutex (it takes no lock at all), so the message to a
// null sink built on std::mutex is the row with a lock around the sink, as
// the spew lock is around the output function.
#include <plinth/dbg.h>

#include <benchmark/benchmark.h>
#include <stdarg.h>
#include <stdio.h>
#include <strings.h>

#if PLINTH_HAVE_SPDLOG
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#endif

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

const int kGroups = 64;
const char kInactiveGroup[] = "net_inactive";

std::vector<std::string> GroupNames() {
  std::vector<std::string> names;
  for (int i = 0; i < kGroups; ++i) names.push_back("subsystem_" + std::to_string(i * 37 % 101));
  return names;
}

void ActivateGroupsOnce() {
  static bool s_bDone = false;
  if (s_bDone) return;
  std::vector<std::string> names = GroupNames();
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  for (const std::string& name : names) SpewActivate(name.c_str(), 2);
  s_bDone = true;
}

// _DMsg on a group without a record, with 64 groups in the table: the
// library's whole cost is the lookup.
void BM_DMsgInactiveGroup(benchmark::State& state) {
  ActivateGroupsOnce();
  int i = 0;
  for (auto _ : state) {
    _DMsg(kInactiveGroup, 1, "never formatted %d\n", i++);
  }
  if (GetNumberOfSpewAndLogGroups() != kGroups + 1) state.SkipWithError("group table not as set up");
}
BENCHMARK(BM_DMsgInactiveGroup);

// The same lookup written out: sorted 48-byte records, strcasecmp.
struct Record {
  char szName[MAX_GROUP_NAME_LENGTH];
  int nSpew;
  int nLog;
};

__attribute__((noinline)) bool BareIsActive(const Record* pRecords, int nCount, const char* pszName,
                                            int level) {
  int low = 0, high = nCount - 1;
  while (low <= high) {
    int middle = (low + high) >> 1;
    int cmp = strcasecmp(pszName, pRecords[middle].szName);
    if (cmp == 0) return pRecords[middle].nSpew >= level;
    if (cmp > 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return 0 >= level;
}

void BM_BareBinarySearch(benchmark::State& state) {
  std::vector<std::string> names = GroupNames();
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  std::vector<Record> records(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    snprintf(records[i].szName, sizeof(records[i].szName), "%s", names[i].c_str());
    records[i].nSpew = records[i].nLog = 2;
  }
  const char* volatile pszName = kInactiveGroup;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BareIsActive(records.data(), kGroups, pszName, 1));
  }
}
BENCHMARK(BM_BareBinarySearch);

SpewResult DiscardOutput(SpewKind, const char* pszText) {
  benchmark::DoNotOptimize(pszText[0]);
  return SPEW_PROCEED;
}

// Msg with two arguments to an output function that drops the text. With
// several threads the spew lock serialises the messages; items/s is the
// whole process's message rate.
void BM_MsgDiscarded(benchmark::State& state) {
  if (state.thread_index() == 0) SpewOutputFunc(DiscardOutput);
  int i = 0;
  for (auto _ : state) {
    Msg("frame %d took %s\n", i++, "4.2 ms");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) SpewOutputFunc(nullptr);
}
BENCHMARK(BM_MsgDiscarded)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

__attribute__((noinline)) int FormatOnStack(const char* pszFormat, ...) {
  char szBuf[SPEW_MESSAGE_BUFFER_SIZE];
  va_list args;
  va_start(args, pszFormat);
  int n = vsnprintf(szBuf, sizeof(szBuf) - 1, pszFormat, args);
  va_end(args);
  benchmark::DoNotOptimize(szBuf[0]);
  return n;
}

void BM_VsnprintfStackBuffer(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatOnStack("frame %d took %s\n", i++, "4.2 ms"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VsnprintfStackBuffer)->Threads(1)->Threads(8)->UseRealTime();

#if PLINTH_HAVE_SPDLOG
// spdlog's rejection of a message below the logger's level: the free
// function on the default logger, and a logger object the caller holds.
void BM_SpdlogDisabledDebug(benchmark::State& state) {
  spdlog::set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) {
    spdlog::debug("never formatted {}", i++);
  }
}
BENCHMARK(BM_SpdlogDisabledDebug);

std::shared_ptr<spdlog::logger> NullLogger() {
  static std::shared_ptr<spdlog::logger> s_logger =
      std::make_shared<spdlog::logger>("bench_null", std::make_shared<spdlog::sinks::null_sink_mt>());
  s_logger->set_level(spdlog::level::info);
  return s_logger;
}

void BM_SpdlogLoggerDisabledDebug(benchmark::State& state) {
  std::shared_ptr<spdlog::logger> logger = NullLogger();
  int i = 0;
  for (auto _ : state) {
    logger->debug("never formatted {}", i++);
  }
}
BENCHMARK(BM_SpdlogLoggerDisabledDebug);

// The same message as BM_MsgDiscarded through a logger whose one sink is
// null_sink_mt (a mutex around a sink that drops the text).
void BM_SpdlogNullSinkMt(benchmark::State& state) {
  std::shared_ptr<spdlog::logger> logger = NullLogger();
  int i = 0;
  for (auto _ : state) {
    logger->info("frame {} took {}", i++, "4.2 ms");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogNullSinkMt)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The same message through a logger whose one sink drops the text under a
// std::mutex: one lock per message around the sink.
void BM_SpdlogNullSinkStdMutex(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> s_logger = [] {
    auto logger = std::make_shared<spdlog::logger>("bench_null_mutex",
                                                   std::make_shared<spdlog::sinks::null_sink<std::mutex>>());
    logger->set_level(spdlog::level::info);
    return logger;
  }();
  int i = 0;
  for (auto _ : state) {
    s_logger->info("frame {} took {}", i++, "4.2 ms");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogNullSinkStdMutex)->Threads(1)->Threads(8)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
