// platform_internal.h - INTERNAL: for plinth/platform/ and the folders above it (and white-box tests); never
// installed.
//
// Internals of the platform services shared between the library's sources
// and its white-box tests: the file-call wrappers every source uses instead
// of the plain C library calls, and the text parsers behind the processor,
// memory and debugger queries, which take text or a path so that tests can
// feed them fixtures.
#ifndef PLINTH_PLATFORM_INTERNAL_H
#define PLINTH_PLATFORM_INTERNAL_H

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "plinth/plinthbase.h"

// ---------------------------------------------------------------------------
// File-call wrappers with letter-case repair. A path that exists as written
// is passed through after one existence check; otherwise it is lowered and
// then searched for component by component without regard to case. Whatever
// path they settle on (the repaired one, or the caller's when no repair
// works) goes to the real call, whose result comes back unchanged, so a
// failure carries the C library's own errno. Null and empty paths go to the
// real call untouched. Thread-safe.
// ---------------------------------------------------------------------------

// fopen; the last component may be missing when the mode holds any of "wa+"
// (the name to be created then keeps the caller's letter case). Where the
// directories can be matched in several letter cases and the file exists in
// one of them, that one is taken over a directory that lacks it, so "r+"
// opens and "a" appends to the existing file.
FILE* PathMatchFopen(const char* pszPath, const char* pszMode);
// opendir; the directory must exist in some letter case.
DIR* PathMatchOpendir(const char* pszPath);
// stat64; the file must exist in some letter case.
int PathMatchStat(const char* pszPath, struct stat64* pStat);
// dlopen; the file must exist in some letter case.
void* PathMatchDlopen(const char* pszPath, int nFlags);

// ---------------------------------------------------------------------------
// Parsers (text or path in, numbers out).
// ---------------------------------------------------------------------------

// Processor counts of a /proc/cpuinfo text: "processor" lines give the
// logical count; the physical count is (distinct "core id" values) x
// (distinct "physical id" values), or the logical count when that is 0.
struct CPUCountsInternal {
  uint8 m_nLogical;
  uint8 m_nPhysical;
};
CPUCountsInternal CPU_CountProcessorsInText(const char* pszText);
// The same for a file; false (counts untouched) when it cannot be opened.
bool CPU_CountProcessorsInFile(const char* pszPath, CPUCountsInternal* pCounts);
// The first line of a cpufreq file as kilohertz, in Hz; 0 when the file is
// missing, unreadable, holds 0 or less, or a figure too big for 64 bits of Hz.
uint64 CPU_SpeedFromCpufreqFile(const char* pszPath);
// "cpu MHz" of a /proc/cpuinfo file, in Hz; 0 when absent, and when the first
// readable such line holds 0 or less or a figure too big for 64 bits of Hz.
uint64 CPU_SpeedFromCpuinfoFile(const char* pszPath);
// The value of CPU_MHZ (megahertz) in Hz; 0 for null, empty or unparsable
// text, and for figures outside 1..2147483647.
uint64 CPU_SpeedFromMHzText(const char* pszValue);

// Decodes the extension flags and cache sizes of PlatCPUFeatures from cpuid
// results handed over by pfnCpuid (leaf, sub-leaf -> EAX, EBX, ECX, EDX)
// and the XCR0 value (used only when OSXSAVE is set), so tests can feed a
// table of results for a made-up processor.
typedef void (*CPU_CpuidFn)(void* pContext, uint32 nLeaf, uint32 nSubLeaf, uint32 rgRegs[4]);
struct PlatCPUFeatures;
void CPU_DecodeFeatures(CPU_CpuidFn pfnCpuid, void* pContext, uint64 nXCR0, PlatCPUFeatures* pFeatures);

// ---------------------------------------------------------------------------
// Processors and memory available to the process (platform_available.cpp).
// ---------------------------------------------------------------------------

// The limits of the process's control groups. m_flQuota: processors' worth
// of CPU time (quota / period), 0 for no quota; m_cbLimit: the smallest memory
// limit, -1 for none; m_cbCurrent: the group's memory use, -1 when unknown;
// the versions say which hierarchy gave each (2, 1, or 0 for none).
struct CgroupLimitsInternal {
  double m_flQuota = 0.0;
  int64 m_cbLimit = -1;
  int64 m_cbCurrent = -1;
  int m_nCpuVersion = 0;
  int m_nMemoryVersion = 0;
};
// Reads the whole text of a kernel file; false when it is missing or
// unreadable. Tests pass a table of made-up files.
typedef bool (*Plat_KernelFileReader)(void* pContext, const char* pszPath, std::string* pText);
// Finds the process's groups through /proc/self/cgroup and /proc/self/
// mountinfo (read through pfnRead) and collects the limits of every group
// from the process's own up to the mount's root.
void Plat_ReadCgroupLimits(Plat_KernelFileReader pfnRead, void* pContext, CgroupLimitsInternal* pLimits);
// The group path of a /proc/self/cgroup text: of the unified hierarchy
// ("0::PATH") when pszController is null, else of the version 1 hierarchy
// whose controller list names it. False when absent or not a plain path.
bool Plat_CgroupPathFromText(const char* pszText, const char* pszController, std::string* pPath);
// Mount point and root of the cgroup2 hierarchy (pszController null) or of
// the version 1 hierarchy carrying the controller, from a mountinfo text.
bool Plat_CgroupMountFromText(const char* pszText, const char* pszController, std::string* pMount,
                              std::string* pRoot);
// cpu.max ("QUOTA PERIOD" or "max PERIOD") as processors; 0 for no limit or
// a malformed text.
double Plat_QuotaFromCpuMaxText(const char* pszText);
// cpu.cfs_quota_us over cpu.cfs_period_us; 0 for -1 (no quota) or bad text.
double Plat_QuotaFromCfsTexts(const char* pszQuota, const char* pszPeriod);
// A byte figure of memory.max, memory.high, memory.current or a version 1
// file; -1 for "max", the version 1 "no limit" values (2^62 and more) and
// malformed text.
int64 Plat_CgroupBytesFromText(const char* pszText);
// The affinity count limited by a quota rounded up (at least 1).
int Plat_ProcessorsFromFigures(int nAffinity, double flQuota);
// The smaller of the installed memory and a limit (either may be <= 0 for
// unknown / none).
int64 Plat_MemoryFromFigures(int64 cbInstalled, int64 cbLimit);

// The kilobyte figure of the line starting (without regard to case) with
// pszLabel, e.g. "MemTotal:", in a /proc/meminfo file, divided by 1024.
// False when the file cannot be opened or has no such line.
bool Plat_MeminfoMegabytes(const char* pszPath, const char* pszLabel, int64* pnMegabytes);
// Caps a MemTotal figure the way GetInstalledRAM reports it.
uint32 Plat_CapInstalledRAM(int64 nMegabytes);

// The TracerPid value of a /proc/<pid>/status text; 0 when the line is absent.
// The value is read from 11 characters into the line, within that line only,
// and saturates at the int range.
int Plat_TracerPidFromStatusText(const char* pszText);

#endif  // PLINTH_PLATFORM_INTERNAL_H
