// File output throughput in lines per second: our file output (called
// directly with a finished line, and through Msg with formatting), against
// spdlog's basic file sink writing the same lines with the same prefix
// (UTC time stamp with milliseconds, thread id, level), on one thread and on
// four. Each benchmark writes into a fresh file in TMPDIR (or /tmp) and checks
// afterwards that every line reached it.
#include <plinth/spewout.h>

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#ifdef PLINTH_HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

std::string BenchPath(const char* pszName) {
  const char* pszBase = getenv("TMPDIR");
  return std::string(pszBase && pszBase[0] ? pszBase : "/tmp") + "/bench_spewout_" +
         std::to_string(getpid()) + "_" + pszName + ".log";
}

// Lines in the file (counted by newlines); the check that the work was done.
long CountLines(const std::string& path) {
  FILE* pFile = fopen(path.c_str(), "rb");
  if (!pFile) return -1;
  long n = 0;
  char ach[1 << 16];
  for (size_t cb; (cb = fread(ach, 1, sizeof(ach), pFile)) > 0;)
    for (size_t i = 0; i < cb; ++i) n += ach[i] == '\n';
  fclose(pFile);
  return n;
}

void RemoveRotated(const std::string& path) {
  unlink(path.c_str());
  unlink((path + ".1").c_str());
}

// One file per benchmark, made fresh by Setup (before the run's threads
// start) and checked and removed by Teardown (after they end): every line the
// threads wrote must be in the file.
enum Case { kOursDirect, kOursMsg, kSpdlogDirect, kSpdlogFormat, kCases };
const char* const kCaseNames[kCases] = {"direct", "msg", "spdlog_direct", "spdlog_format"};
std::string g_paths[kCases];
long g_nWritten[kCases];

void CountWritten(Case c, const benchmark::State& state) {
  __atomic_add_fetch(&g_nWritten[c], static_cast<long>(state.iterations()), __ATOMIC_RELAXED);
}

void CheckAndRemove(Case c) {
  long nLines = CountLines(g_paths[c]);
  long nWritten = __atomic_load_n(&g_nWritten[c], __ATOMIC_RELAXED);
  if (nLines != nWritten) {
    fprintf(stderr, "bench_spewout: %s: %ld lines in %s, %ld written\n", kCaseNames[c], nLines,
            g_paths[c].c_str(), nWritten);
    exit(1);
  }
  RemoveRotated(g_paths[c]);
}

void PrepareFile(Case c) {
  g_paths[c] = BenchPath(kCaseNames[c]);
  g_nWritten[c] = 0;
  RemoveRotated(g_paths[c]);
}

// Our file output with the full prefix and no rotation (so the count above
// sees every line in one file).
template <Case c>
void SetupOurs(const benchmark::State&) {
  PrepareFile(c);
  SpewOutFileSettings settings;
  SpewOutFileDefaults(&settings);
  settings.m_pszPath = g_paths[c].c_str();
  settings.m_fPrefix = SPEWOUT_PREFIX_ALL;
  SpewOutFileOpen(&settings);
  SpewOutputFunc(SpewOutFile);
}

template <Case c>
void TeardownOurs(const benchmark::State&) {
  SpewOutputFunc(nullptr);
  SpewOutFileClose();
  CheckAndRemove(c);
}

const char kLine[] = "frame 123456 took 16.7 ms in 42 scopes";
const char kLineNl[] = "frame 123456 took 16.7 ms in 42 scopes\n";

// The finished line handed straight to the output function.
void BM_SpewOutFile_Direct(benchmark::State& state) {
  for (auto _ : state) SpewOutFile(SPEWKIND_MESSAGE, kLineNl);
  state.SetItemsProcessed(state.iterations());
  CountWritten(kOursDirect, state);
}

// The whole spew path: Msg formats under the spew lock and hands the line to
// the file output.
void BM_SpewOutFile_Msg(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    Msg("frame %d took %.1f ms in %d scopes\n", i, 16.7, 42);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  CountWritten(kOursMsg, state);
}

#ifdef PLINTH_HAVE_SPDLOG
std::shared_ptr<spdlog::logger> g_pLogger;

// A basic file sink (the locked one, as several threads write) with the same
// prefix as ours: "2026-12-21T08:09:10.123Z [4242] info: ".
template <Case c>
void SetupSpdlog(const benchmark::State&) {
  PrepareFile(c);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_paths[c], true);
  g_pLogger = std::make_shared<spdlog::logger>("bench", sink);
  g_pLogger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ [%t] %l: %v", spdlog::pattern_time_type::utc);
  g_pLogger->set_level(spdlog::level::info);
}

template <Case c>
void TeardownSpdlog(const benchmark::State&) {
  g_pLogger->flush();
  g_pLogger.reset();
  CheckAndRemove(c);
}

void BM_Spdlog_BasicFileSink_Direct(benchmark::State& state) {
  const spdlog::string_view_t line(kLine);
  for (auto _ : state) g_pLogger->info(line);
  state.SetItemsProcessed(state.iterations());
  CountWritten(kSpdlogDirect, state);
}

void BM_Spdlog_BasicFileSink_Format(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    g_pLogger->info("frame {} took {:.1f} ms in {} scopes", i, 16.7, 42);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  CountWritten(kSpdlogFormat, state);
}
#endif

}  // namespace

BENCHMARK(BM_SpewOutFile_Direct)
    ->Setup(SetupOurs<kOursDirect>)
    ->Teardown(TeardownOurs<kOursDirect>)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_SpewOutFile_Msg)
    ->Setup(SetupOurs<kOursMsg>)
    ->Teardown(TeardownOurs<kOursMsg>)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
#ifdef PLINTH_HAVE_SPDLOG
BENCHMARK(BM_Spdlog_BasicFileSink_Direct)
    ->Setup(SetupSpdlog<kSpdlogDirect>)
    ->Teardown(TeardownSpdlog<kSpdlogDirect>)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_Spdlog_BasicFileSink_Format)
    ->Setup(SetupSpdlog<kSpdlogFormat>)
    ->Teardown(TeardownSpdlog<kSpdlogFormat>)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
#endif

BENCHMARK_MAIN();
