// A host linked with the installed operator new override: its new goes
// through the process allocator, and its delete gives the bytes back.
#include <plinth/memalloc.h>

#include <stdio.h>

int main() {
  size_t nStart = g_pMemAllocQuarl->GetLogicalBytes();
  int* volatile p = new int[1000];
  if (g_pMemAllocQuarl->GetLogicalBytes() < nStart + 4000) return 2;
  delete[] p;
  if (g_pMemAllocQuarl->GetLogicalBytes() != nStart) return 3;
  printf("new override ok\n");
  return 0;
}
