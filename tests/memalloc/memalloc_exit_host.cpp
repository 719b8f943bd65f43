// A host program that loads the library at run time, so that the exit
// handler it registers first runs after every teardown the library
// registers while loading. The handler allocates, reallocates and frees
// through the process allocator, with site recording on.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "plinth/memalloc.h"

namespace {

IMemAlloc* g_pAlloc = nullptr;

void LateExitHandler() {
  void* p = g_pAlloc->AllocWithSite(100, "late.cpp", 1);
  memset(p, 1, 100);
  p = g_pAlloc->ReallocWithSite(p, 5000, "late.cpp", 2);
  g_pAlloc->FreeWithSite(p);
  p = g_pAlloc->Alloc(64);
  g_pAlloc->Free(p);
  g_pAlloc->DumpSiteStats(0);
  g_pAlloc->ClearSiteStats();
  const char szOk[] = "exit handler: allocations work\n";
  if (write(STDOUT_FILENO, szOk, sizeof(szOk) - 1) < 0) _exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  atexit(LateExitHandler);
  void* pLib = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  if (pLib == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  IMemAlloc** ppAlloc = static_cast<IMemAlloc**>(dlsym(pLib, "g_pMemAllocQuarl"));
  if (ppAlloc == nullptr || *ppAlloc == nullptr) return 5;
  g_pAlloc = *ppAlloc;
  g_pAlloc->SetSiteTrackingThreshold(1);
  void* p = g_pAlloc->AllocWithSite(32, "main.cpp", 10);
  g_pAlloc->Free(p);
  return 0;
}
