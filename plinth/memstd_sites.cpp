// memstd_sites.cpp - allocation-site statistics (first cut: off).
#include "memstd_private.h"

void plinth_memstd::SiteRecord(void*, size_t, const char*, int32, int32) {}
void plinth_memstd::SiteErase(void*) {}
void plinth_memstd::SiteClear() {}
void plinth_memstd::SiteDump(int32) {}
