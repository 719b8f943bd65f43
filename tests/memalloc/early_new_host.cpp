// A host linked with the operator new override and with a library whose
// static constructor allocates before the allocator exists (early_new_lib).
// Prints what that library saw and checks that new and delete work on both
// sides of start-up and that the late delete of the early block is harmless.
#include <stdio.h>

#include "plinth/memalloc.h"

extern "C" int EarlyNewReadyAtConstruction();
extern "C" int EarlyNewValue();

int main() {
  size_t nStart = g_pMemAllocQuarl->GetLogicalBytes();
  int* volatile p = new int[100];
  delete[] p;
  printf("early ready=%d value=%d counted=%d\n", EarlyNewReadyAtConstruction(), EarlyNewValue(),
         g_pMemAllocQuarl->GetLogicalBytes() == nStart ? 1 : 0);
  return 0;
}
