// A host linked with the operator new override, for the tests of the
// allocator's environment switches and of its report at exit. It makes one
// new[] of 4000 bytes in LeakOneBlock and, with "free", releases it again;
// otherwise the block is still live when the process ends. "figures" prints
// the per-site figures and "folded" the tracked stacks as folded stacks
// (both to standard output) before it ends.
#include <string.h>
#include <unistd.h>

#include "plinth/dbg.h"
#include "plinth/memalloc.h"

extern "C" __attribute__((noinline, visibility("default"))) int* LeakOneBlock() {
  int* p = new int[1000];
  memset(p, 1, 1000 * sizeof(int));
  return p;
}

int main(int argc, char** argv) {
  int* volatile pLeak = LeakOneBlock();
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "free") == 0) delete[] pLeak;
    if (strcmp(argv[i], "figures") == 0) MemAlloc_DumpSiteFigures(0);
    if (strcmp(argv[i], "folded") == 0 && MemAlloc_WriteTrackedStacksFolded(STDOUT_FILENO) < 0) return 3;
  }
  return 0;
}
