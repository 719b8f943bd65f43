// A library that knows nothing of libplinth.so and allocates with new from
// its static constructor, which the loader runs before the allocator has been
// built when the host lists this library after libplinth.so; the block is
// deleted from its static destructor, after the library's own teardown.
#include <dlfcn.h>

namespace {

int* g_pEarly = nullptr;
int g_nReadyAtConstruction = -1;

__attribute__((constructor)) void MakeEarlyBlock() {
  auto pfnReady = reinterpret_cast<bool (*)()>(dlsym(RTLD_DEFAULT, "MemAlloc_IsReady"));
  g_nReadyAtConstruction = pfnReady ? (pfnReady() ? 1 : 0) : -1;
  g_pEarly = new int[64];
  g_pEarly[63] = 7;
}

__attribute__((destructor)) void DropEarlyBlock() { delete[] g_pEarly; }

}  // namespace

extern "C" __attribute__((visibility("default"))) int EarlyNewReadyAtConstruction() {
  return g_nReadyAtConstruction;
}
extern "C" __attribute__((visibility("default"))) int EarlyNewValue() { return g_pEarly ? g_pEarly[63] : -1; }
