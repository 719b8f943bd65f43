// Validator walk cost per node: 40,000 nodes with two claims each.
#include <benchmark/benchmark.h>
#include <plinth/memalloc.h>
#include <plinth/validator.h>

#include <string>
#include <vector>

namespace {

// Each iteration times a fresh validator, construction and destruction included, over a flat tree:
// one root whose children are pushed and popped in turn.
void BM_ValidatorWalk40k(benchmark::State& state) {
  const int kNodes = 40000;
  static std::vector<std::string> names;
  // The library may call this function several times while settling the iteration count; the names
  // are built once.
  if (names.empty())
    for (int i = 0; i < kNodes; ++i) names.push_back("obj" + std::to_string(i));
  static std::vector<char> objects(kNodes);
  void* pBlock = g_pMemAllocQuarl->Alloc(64);
  for (auto _ : state) {
    CValidator v(0, false);
    v.Push("CRoot", &objects[0], "root");
    // Starts at 1 because objects[0] is the root: 1 + 39,999 children give the kNodes items
    // reported per iteration.
    for (int i = 1; i < kNodes; ++i) {
      v.Push("CObject", &objects[i], names[i].c_str());
      v.ClaimMemory(pBlock);
      v.ClaimUntrackedMemory(16);
      v.Pop();
    }
    v.Pop();
    benchmark::DoNotOptimize(v.GetNodesInUse());
  }
  g_pMemAllocQuarl->Free(pBlock);
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_ValidatorWalk40k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
