// memalloc_report.cpp - the allocator's switches from the environment and its
// reports of live memory: per-site figures, tracked stacks as folded stacks,
// and the live report written at exit when PLINTH_ALLOC_REPORT asks for it.
//
// Reports go to a file descriptor with write(), not through spew: at exit
// the host's output function may already be gone, and a report is data that
// belongs in one place. Every container here takes memory from the C heap
// (HeapAllocator of the site table is private to that file, so this one has
// its own), never through a host's operator new.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "dbg/dbg_symbols_internal.h"
#include "memalloc/memalloc_private.h"
#include "plinth/dbg.h"
#include "plinth/memalloc.h"
#include "base/base.h"
#include "base/base_sys.h"

using namespace plinth_memstd;

// The allocator's internal walks, for the reports below.
struct CStdMemAllocReports {
  static CStdMemAlloc* Std() { return static_cast<CStdMemAlloc*>(g_pMemAllocQuarl); }
  static bool ForEachLiveTrackedBlock(void (*pfn)(const CCallStackStorage&, size_t, void*), void* pContext) {
    return Std()->ForEachLiveTrackedBlock(pfn, pContext);
  }
  static bool ArmStackTrackingQuietly(size_t nMin, size_t nMax, int32 nCount) {
    return Std()->ArmStackTrackingQuietly(nMin, nMax, nCount);
  }
};

namespace {

typedef std::basic_string<char, std::char_traits<char>, HeapAllocator<char>> HeapString_t;

// ---------------------------------------------------------------------------
// Output to a descriptor.
// ---------------------------------------------------------------------------
bool WriteText(int fd, const HeapString_t& s) { return plinth::WriteFull(fd, s.data(), s.size()) == 0; }

__attribute__((format(printf, 2, 3))) void Append(HeapString_t& s, const char* pszFormat, ...) {
  char sz[1024];
  va_list args;
  va_start(args, pszFormat);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): args is started just above
  int n = vsnprintf(sz, sizeof(sz), pszFormat, args);
  va_end(args);
  if (n > 0) s.append(sz, std::min(static_cast<size_t>(n), sizeof(sz) - 1));
}

// ---------------------------------------------------------------------------
// Frame names, as the printed stacks name them (the function, demangled,
// else module+0xOFF); ';' and whitespace become '_' so that a name is one
// folded-stack frame.
// ---------------------------------------------------------------------------
HeapString_t FrameName(void* pReturnAddress) {
  char sz[512];
  DbgSymbols_FrameName(pReturnAddress, DBGSYM_RETURN_ADDRESS, sz, sizeof(sz));
  HeapString_t name(sz);
  for (char& c : name)
    if (c == ';' || c == ' ' || c == '\t' || c == '\n') c = '_';
  return name;
}

// The allocation path of a global operator new sits above the host's frame;
// leading frames of operator new themselves are not the host's.
bool IsAllocatorFrame(const HeapString_t& name) {
  return name.compare(0, 12, "operator_new") == 0 || name.compare(0, 12, "operator new") == 0;
}

// ---------------------------------------------------------------------------
// Tracked stacks grouped by their frames.
// ---------------------------------------------------------------------------
struct StackGroup_t {
  CCallStackStorage m_stack;
  uint64 m_nBytes;
  uint64 m_nBlocks;
};
typedef std::vector<StackGroup_t, HeapAllocator<StackGroup_t>> StackGroups_t;

bool SameFrames(const CCallStackStorage& a, const CCallStackStorage& b) {
  if (a.m_ulHash != b.m_ulHash || a.m_nFrames != b.m_nFrames) return false;
  return memcmp(a.m_rgpFrames, b.m_rgpFrames, sizeof(void*) * static_cast<size_t>(a.m_nFrames)) == 0;
}

void AddToGroups(const CCallStackStorage& stack, size_t nSize, void* pContext) {
  StackGroups_t& groups = *static_cast<StackGroups_t*>(pContext);
  try {
    for (StackGroup_t& group : groups) {
      if (SameFrames(group.m_stack, stack)) {
        group.m_nBytes += nSize;
        group.m_nBlocks += 1;
        return;
      }
    }
    groups.push_back(StackGroup_t{stack, nSize, 1});
  } catch (...) {
    // No memory: this block goes unlisted.
  }
}

// Live tracked blocks by stack, largest first; false when tracking is busy.
bool CollectStacks(StackGroups_t& groups) {
  if (!CStdMemAllocReports::ForEachLiveTrackedBlock(AddToGroups, &groups)) return false;
  std::sort(groups.begin(), groups.end(),
            [](const StackGroup_t& a, const StackGroup_t& b) { return a.m_nBytes > b.m_nBytes; });
  return true;
}

// True for an address inside this library.
bool InThisLibrary(void* pAddress) {
  static Dl_info s_self;
  static bool s_bSelf = dladdr(reinterpret_cast<void*>(&InThisLibrary), &s_self) != 0;
  Dl_info info;
  return s_bSelf && dladdr(pAddress, &info) != 0 && info.dli_fbase == s_self.dli_fbase;
}

// The frames of a stack, innermost first, without the leading frames of the
// allocation path (this library's, then a global operator new's).
void StackNames(const CCallStackStorage& stack,
                std::vector<HeapString_t, HeapAllocator<HeapString_t>>& names) {
  int nFrames = std::min(std::max(stack.m_nFrames, 0), static_cast<int>(CALLSTACK_MAX_FRAMES));
  bool bLeading = true;
  for (int i = 0; i < nFrames; ++i) {
    if (stack.m_rgpFrames[i] == nullptr) break;
    // A return address points after the call; one byte back is inside it.
    void* pInside = static_cast<char*>(stack.m_rgpFrames[i]) - 1;
    if (bLeading && InThisLibrary(pInside)) continue;
    HeapString_t name = FrameName(stack.m_rgpFrames[i]);
    if (bLeading && IsAllocatorFrame(name)) continue;
    bLeading = false;
    names.push_back(name);
  }
}

// ---------------------------------------------------------------------------
// The environment switches.
// ---------------------------------------------------------------------------
bool ParseUnsigned(const char* psz, uint64 nMax, uint64* pnValue) {
  if (psz == nullptr || *psz < '0' || *psz > '9') return false;
  uint64 n = 0;
  for (; *psz >= '0' && *psz <= '9'; ++psz) {
    n = n * 10 + static_cast<uint64>(*psz - '0');
    if (n > nMax) return false;
  }
  if (*psz != '\0') return false;
  *pnValue = n;
  return true;
}

char g_szReportPath[4096];
bool g_bReportAtExit = false;

void WriteReportAtExit() {
  if (g_szReportPath[0] == '\0') {
    MemAlloc_WriteLiveReport(STDERR_FILENO);
    return;
  }
  int fd = open(g_szReportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    char sz[256];
    int n = snprintf(sz, sizeof(sz), "plinth: cannot write the allocation report to %s: %s\n", g_szReportPath,
                     strerror(errno));
    if (n > 0) plinth::WriteFull(STDERR_FILENO, sz, std::min(static_cast<size_t>(n), sizeof(sz) - 1));
    return;
  }
  MemAlloc_WriteLiveReport(fd);
  close(fd);
}

}  // namespace

void MemAlloc_DumpSiteFigures(int32 nMinTotal) {
  SiteForEachFigure(
      nMinTotal,
      [](const SiteFigure_t& site, void*) {
        Msg("\t%llu bytes in %llu blocks, peak %llu, %llu allocations - %s:%d\n",
            static_cast<unsigned long long>(site.m_nLiveBytes),
            static_cast<unsigned long long>(site.m_nLiveBlocks),
            static_cast<unsigned long long>(site.m_nPeakBytes),
            static_cast<unsigned long long>(site.m_nAllocations), site.m_pszFile, site.m_nLine);
      },
      nullptr);
}

int MemAlloc_WriteTrackedStacksFolded(int fd) {
  StackGroups_t groups;
  if (!CollectStacks(groups)) return -1;
  int nLines = 0;
  try {
    for (const StackGroup_t& group : groups) {
      std::vector<HeapString_t, HeapAllocator<HeapString_t>> names;
      StackNames(group.m_stack, names);
      HeapString_t line;
      for (size_t i = names.size(); i-- > 0;) {
        line += names[i];
        if (i != 0) line += ';';
      }
      if (line.empty()) line = "unknown";
      Append(line, " %llu\n", static_cast<unsigned long long>(group.m_nBytes));
      if (!WriteText(fd, line)) return -1;
      ++nLines;
    }
  } catch (...) {
    return -1;
  }
  return nLines;
}

void MemAlloc_WriteLiveReport(int fd) {
  try {
    HeapString_t text;
    Append(text, "==== plinth: live allocations\nlogical bytes in use: %llu\n",
           static_cast<unsigned long long>(g_pMemAllocQuarl->GetLogicalBytes()));
    text += "live blocks by site, largest first:\n";
    size_t nSites = 0;
    SiteForEachFigure(
        0,
        [](const SiteFigure_t& site, void* pContext) {
          if (site.m_nLiveBlocks == 0) return;
          HeapString_t& out = *static_cast<HeapString_t*>(pContext);
          Append(out, "  %llu bytes in %llu blocks - %s:%d\n",
                 static_cast<unsigned long long>(site.m_nLiveBytes),
                 static_cast<unsigned long long>(site.m_nLiveBlocks), site.m_pszFile, site.m_nLine);
        },
        &text);
    nSites = text.size();
    text += "live blocks by call stack, largest first:\n";
    StackGroups_t groups;
    if (!CollectStacks(groups)) text += "  (call-stack tracking is busy on another thread)\n";
    for (const StackGroup_t& group : groups) {
      Append(text, "  %llu bytes in %llu blocks:\n", static_cast<unsigned long long>(group.m_nBytes),
             static_cast<unsigned long long>(group.m_nBlocks));
      std::vector<HeapString_t, HeapAllocator<HeapString_t>> names;
      StackNames(group.m_stack, names);
      for (const HeapString_t& name : names) {
        text += "    ";
        text += name;
        text += '\n';
      }
    }
    (void)nSites;
    WriteText(fd, text);
  } catch (...) {
    static const char kNoMemory[] = "==== plinth: live allocations: no memory left to build the report\n";
    plinth::WriteFull(fd, kNoMemory, sizeof(kNoMemory) - 1);
  }
}

void PlinthInit_AllocSwitches() {
  const char* pszSites = getenv("PLINTH_ALLOC_SITES");
  if (pszSites != nullptr) {
    uint64 n = 0;
    if (ParseUnsigned(pszSites, 0x7fffffff, &n) && n > 0)
      g_pMemAllocQuarl->SetSiteTrackingThreshold(static_cast<int32>(n));
    else
      Warning("PLINTH_ALLOC_SITES=%s is not a byte count from 1 to 2147483647; site recording is unchanged\n",
              pszSites);
  }

  const char* pszStacks = getenv("PLINTH_ALLOC_STACKS");
  if (pszStacks != nullptr) {
    const char* pszDash = strchr(pszStacks, '-');
    uint64 nMin = 0, nMax = 0;
    bool bOk = false;
    if (pszDash != nullptr && static_cast<size_t>(pszDash - pszStacks) < 32) {
      char szMin[32];
      memcpy(szMin, pszStacks, static_cast<size_t>(pszDash - pszStacks));
      szMin[pszDash - pszStacks] = '\0';
      bOk = ParseUnsigned(szMin, static_cast<uint64>(-1) >> 1, &nMin) &&
            ParseUnsigned(pszDash + 1, static_cast<uint64>(-1) >> 1, &nMax) && nMin <= nMax;
    }
    if (bOk)
      CStdMemAllocReports::ArmStackTrackingQuietly(static_cast<size_t>(nMin), static_cast<size_t>(nMax),
                                                   0x7fffffff);
    else
      Warning("PLINTH_ALLOC_STACKS=%s is not a size band MIN-MAX; call-stack tracking is unchanged\n",
              pszStacks);
  }

  const char* pszReport = getenv("PLINTH_ALLOC_REPORT");
  if (pszReport != nullptr && pszReport[0] != '\0' && strcmp(pszReport, "0") != 0) {
    if (strcmp(pszReport, "1") == 0) {
      g_szReportPath[0] = '\0';
      g_bReportAtExit = true;
    } else if (strlen(pszReport) < sizeof(g_szReportPath)) {
      memcpy(g_szReportPath, pszReport, strlen(pszReport) + 1);
      g_bReportAtExit = true;
    } else {
      Warning("PLINTH_ALLOC_REPORT names a path too long to use; no report will be written\n");
    }
    if (g_bReportAtExit) PlinthAtExit(WriteReportAtExit);
  }
}
