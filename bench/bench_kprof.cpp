// Profiler costs: a scope while no profile runs (against an empty loop), a
// scope while the thread's profile runs, without and with a timeline
// capture (against the two clock reads it needs), and a child lookup that
// hits among 8 siblings.
#include <benchmark/benchmark.h>
#include <plinth/kprof.h>

#include <time.h>

using namespace QuarlKProf;

namespace {

const char kScope[] = "BenchScope";

void BM_EmptyLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
}
BENCHMARK(BM_EmptyLoop);

void BM_ScopeWhileNoProfileRuns(benchmark::State& state) {
  if (g_KProfProfilesRunningCount != 0) state.SkipWithError("a profile is running");
  for (auto _ : state) {
    KPROF_SCOPE(kScope, 0, KPROF_BUDGETGROUP_NETCODE, 0);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScopeWhileNoProfileRuns);

void BM_TwoClockGettime(benchmark::State& state) {
  struct timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_TwoClockGettime);

void BM_ScopeWhileProfileRuns(benchmark::State& state) {
  CKProfile* pProfile = GetCurrentThreadKProfile();
  pProfile->StartProfiling();
  for (auto _ : state) {
    KPROF_SCOPE(kScope, 0, KPROF_BUDGETGROUP_NETCODE, 0);
    benchmark::ClobberMemory();
  }
  pProfile->StopProfiling();
  // Proof the scopes were measured: every iteration is an entry of the node.
  CKProfNode* pNode = pProfile->FindNode(pProfile->m_pRootNode, kScope);
  state.counters["entries"] = pNode ? pNode->m_nCallsThisFrame : -1;
  pProfile->m_pRootNode->Reset();
}
BENCHMARK(BM_ScopeWhileProfileRuns);

// The same scope while a timeline capture runs: one event stored per scope.
void BM_ScopeWhileCaptureRuns(benchmark::State& state) {
  CKProfile* pProfile = GetCurrentThreadKProfile();
  pProfile->StartProfiling();
  if (!KProf_StartTimeline(0)) state.SkipWithError("a capture is running");
  for (auto _ : state) {
    KPROF_SCOPE(kScope, 0, KPROF_BUDGETGROUP_NETCODE, 0);
    benchmark::ClobberMemory();
  }
  KProf_StopTimeline();
  pProfile->StopProfiling();
  // Proof the events were stored: a full ring drops, so events = iterations.
  state.counters["dropped"] = static_cast<double>(KProf_GetTimelineDroppedEvents());
  pProfile->m_pRootNode->Reset();
}
BENCHMARK(BM_ScopeWhileCaptureRuns);

void BM_GetSubNodeHitAmongEightSiblings(benchmark::State& state) {
  static const char kNames[8][4] = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"};
  CKProfile* pProfile = CreateKProfile();
  CKProfNode* pRoot = pProfile->m_pRootNode;
  for (const char* pszName : kNames) pRoot->GetSubNode(pszName, 0, KPROF_BUDGETGROUP_NETCODE);
  // The first child created is the last in the list: eight comparisons.
  const char* pszTarget = kNames[0];
  CKProfNode* pFound = nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pszTarget);
    pFound = pRoot->GetSubNode(pszTarget, 0, KPROF_BUDGETGROUP_NETCODE);
    benchmark::DoNotOptimize(pFound);
  }
  if (pFound != pRoot->GetSubNode(pszTarget, 0, KPROF_BUDGETGROUP_NETCODE) || pFound->m_pSibling != nullptr)
    state.SkipWithError("lookup did not hit the last sibling");
  delete pProfile;
}
BENCHMARK(BM_GetSubNodeHitAmongEightSiblings);

}  // namespace

BENCHMARK_MAIN();
