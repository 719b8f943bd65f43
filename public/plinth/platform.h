// platform.h - platform services: clocks and time, the process and its
// machine, debugger detection, raw and virtual memory, processor information
// and case-insensitive resolution of file paths.
//
// What it offers:
//   - one time base: relative ticks are nanoseconds of the monotonic clock
//     (Plat_RelativeTicks), with conversions (Plat_TickDiffMilliSec, ...),
//     readings since the library was loaded (Plat_FloatTime, Plat_MSTime,
//     Plat_USTime) and an absolute wall-clock time in 100 ns units since
//     1601-01-01 (Plat_AbsoluteTime); thin calendar wrappers over the C
//     library's reentrant calls;
//   - the command line captured at load (Plat_CommandLineParamExists and
//     Plat_CommandLineParamValue), console mode, the executable's path, memory
//     figures, host names and whether a debugger or Valgrind watches us;
//   - Plat_Alloc/Plat_Realloc/Plat_Free, a C front door to the process
//     allocator (g_pMemAllocQuarl) with a failure hook, and Plat_Virtual*
//     for anonymous pages straight from the kernel;
//   - GetCPUInformation, a description of the processor built once, and
//     GetPortableSystemInformation, the same as a fixed 128-byte record;
//     Plat_GetCPUFeatures, the extensions (AVX2, AVX-512, BMI2, SHA, ...)
//     that a code path may use and the cache sizes;
//   - what this process may use of the machine: Plat_GetAvailableProcessorCount
//     (affinity mask and control-group CPU quota) and
//     Plat_GetAvailableMemoryBytes (installed memory and control-group limits);
//   - QuarlRealPath, which finds a file whose name on disk differs in letter
//     case from the path given and returns its canonical absolute path.
//
// The usual way in:
//     uint64 t0 = Plat_RelativeTicks();
//     ...work...
//     uint64 ms = Plat_TickDiffMilliSec(t0, Plat_RelativeTicks());
//     if (Plat_CommandLineParamExists("-verbose")) ...
//     const char* pszMode = Plat_CommandLineParamValue("-mode");
//
// Unless a comment says otherwise, every function may be called from any
// thread, takes no lock and does not allocate. None of them is meant for a
// signal handler except where noted.
//
// Inside the library, the file-call wrappers PathMatchFopen, PathMatchOpendir,
// PathMatchStat and PathMatchDlopen are declared in the library's own header
// platform/platform_internal.h, which the sources that use them include.
// They are not exported.
#ifndef PLINTH_PLATFORM_H
#define PLINTH_PLATFORM_H

#include <stdarg.h>
#include <time.h>

#include "plinth/plinthbase.h"

// ===========================================================================
// Clocks and time
// ===========================================================================

PLINTH_EXTERN_C_BEGIN

// Tick rate for code that converts tick counts itself. Set at load from
// Plat_RelativeTickFrequency (before that they describe a nominal 2 GHz
// clock): g_ClockSpeed is ticks per second (1e9), the multipliers are
// seconds, milliseconds and microseconds per tick (1e-9, 1e-6, 1e-3).
PLINTH_EXPORT extern int64 g_ClockSpeed;
PLINTH_EXPORT extern double g_ClockSpeedSecondsMultiplier;
PLINTH_EXPORT extern double g_ClockSpeedMillisecondsMultiplier;
PLINTH_EXPORT extern double g_ClockSpeedMicrosecondsMultiplier;

// The current tick: CLOCK_MONOTONIC in nanoseconds, not reduced by the base.
// Only differences of ticks mean anything. One clock_gettime call.
PLINTH_EXPORT uint64 Plat_RelativeTicks(void);
// Ticks per second: always 1,000,000,000.
PLINTH_EXPORT int64 Plat_RelativeTickFrequency(void);
// Milliseconds / microseconds from start to end, exact for any difference
// (the difference is split into whole seconds and a remainder). An end
// before the start wraps in unsigned arithmetic to a very large value.
PLINTH_EXPORT uint64 Plat_TickDiffMilliSec(uint64 tickStart, uint64 tickEnd);
PLINTH_EXPORT uint64 Plat_TickDiffMicroSec(uint64 tickStart, uint64 tickEnd);
// The tick moved by a signed number of microseconds (in unsigned
// arithmetic). A shift whose nanoseconds do not fit a signed 64-bit delta
// (more than about 292 years) is cut to INT64_MAX / INT64_MIN nanoseconds.
PLINTH_EXPORT uint64 Plat_TickAddMicroSec(uint64 tick, int64 microseconds);

// Readings since the base (the tick taken when the library was loaded).
PLINTH_EXPORT double Plat_FloatTime(void);  // seconds
PLINTH_EXPORT uint32 Plat_MSTime(void);     // milliseconds, low 32 bits (wraps after ~49.7 days)
PLINTH_EXPORT uint64 Plat_MSTime64(void);   // milliseconds
PLINTH_EXPORT uint64 Plat_USTime(void);     // microseconds

// Wall-clock time in 100-nanosecond intervals since 1601-01-01 00:00:00 UTC
// (gettimeofday), and such a value as seconds since 1970-01-01 UTC (negative
// before it), correct to well within a microsecond.
PLINTH_EXPORT uint64 Plat_AbsoluteTime(void);
PLINTH_EXPORT double Plat_AbsoluteTimeToFloat(uint64 absoluteTime);

// The C library's reentrant calendar calls, arguments and results passed
// through unchanged (asctime_r, ctime_r, gmtime_r, localtime_r, timegm) and
// its timezone/daylight variables.
PLINTH_EXPORT char* Plat_asctime(const struct tm* pTm, char* pchBuf);
PLINTH_EXPORT char* Plat_ctime(const time_t* pTime, char* pchBuf);
PLINTH_EXPORT struct tm* Plat_gmtime(const time_t* pTime, struct tm* pTm);
PLINTH_EXPORT struct tm* Plat_localtime(const time_t* pTime, struct tm* pTm);
PLINTH_EXPORT time_t Plat_timegm(struct tm* pTm);
PLINTH_EXPORT long Plat_timezone(void);
PLINTH_EXPORT int Plat_daylight(void);

// ===========================================================================
// Process environment and debugger detection
// ===========================================================================

// Replaces the argument count and vector that every later command-line query
// uses. The vector is referenced, not copied: it must outlive its use. Not
// synchronised with concurrent queries.
PLINTH_EXPORT void Plat_InternalOverrideArgv(int argc, char** argv);
// The current argument vector (captured at load unless overridden); stores
// the count through pArgc when it is not null.
PLINTH_EXPORT char** Plat_GetProcessArgv(int* pArgc);

// Whether an option is present. Arguments from index 1 on are compared
// (the program name never matches), case-sensitively: an argument matches
// when it begins with the name and either the name ends in "=", or the
// argument is exactly the name, or the argument continues with "=". So
// "-foo" is present for "-foo" and "-foo=1" but not for "-foobar", and
// "-stack=" is present for any argument that begins with it. A null or
// empty name gives false.
PLINTH_EXPORT bool Plat_CommandLineParamExists(const char* pszName);
// The value of the first matching option, pointing into the argument vector
// (nothing is copied): the rest of the argument after a name ending in "=",
// the rest after "-name=", or, for an argument that is exactly the name, the
// next argument whatever it is. Null when the option is absent or is the
// last argument without "=".
PLINTH_EXPORT const char* Plat_CommandLineParamValue(const char* pszName);

// True when "-quarlconsole", "-quarlos" or "-hometest" is present. Decided on
// the first call and cached: a later Plat_InternalOverrideArgv does not
// change it. The two names give the same answer.
PLINTH_EXPORT bool Plat_IsQuarlConsoleMode(void);
PLINTH_EXPORT bool Plat_IsQuarlOS(void);

// The executable's path (the link /proc/self/exe), at most cbBuf - 1 bytes
// and terminated; a longer path is cut and still answers true. False (and an
// empty buffer when cbBuf > 0) when the link cannot be read; false without
// touching anything for a null buffer or a size of 0.
PLINTH_EXPORT bool Plat_GetExecutablePath(char* pszBuf, size_t cbBuf);
PLINTH_EXPORT bool Plat_GetExecutablePathUTF8(char* pszBuf, uint32 cbBuf);

// Whether uname reports an x86_64 machine; decided once and cached.
PLINTH_EXPORT bool Is64BitOS(void);
// Installed memory in megabytes (MemTotal of /proc/meminfo / 1024), at most
// 131072; 0 when the figure cannot be read.
PLINTH_EXPORT uint32 GetInstalledRAM(void);
// Free memory in megabytes (MemFree: the kernel's free figure, reclaimable
// caches not counted); 0 when the figure cannot be read.
PLINTH_EXPORT int GetAvailableRAM(void);

// Processors and memory this process may use, beyond the machine's totals.
// A container or a `taskset` gives the process less than the machine has;
// size thread pools and caches from these. Limits are read afresh on every
// call (they may change while the process runs); the calls read a few small
// files under /proc and /sys/fs/cgroup and allocate while they do. None of
// them fails: a missing, unreadable or malformed file counts as "no limit".
// Control groups: version 2 (cpu.max, memory.max, memory.high,
// memory.current) where the unified hierarchy carries the controller, else
// version 1 (cpu.cfs_quota_us / cpu.cfs_period_us, memory.limit_in_bytes,
// memory.usage_in_bytes). A limit set on any group from the process's own up
// to the root of the mounted hierarchy applies; the smallest wins.
// Thread-safe.
//
// Processors in the affinity mask (sched_getaffinity; any number of them).
PLINTH_EXPORT int Plat_GetAffinityProcessorCount(void);
// The affinity count, further limited by the CPU quota rounded up (a quota
// of 1.5 processors gives 2); at least 1.
PLINTH_EXPORT int Plat_GetAvailableProcessorCount(void);
// The CPU quota as processors' worth of time (quota / period, so 0.5 is half
// of one processor); 0.0 when there is no quota.
PLINTH_EXPORT double Plat_GetProcessorQuota(void);
// Installed memory in bytes (MemTotal of /proc/meminfo); 0 when unreadable.
PLINTH_EXPORT int64 Plat_GetInstalledMemoryBytes(void);
// The smallest memory limit of the groups (memory.max and memory.high), in
// bytes; -1 when there is none.
PLINTH_EXPORT int64 Plat_GetMemoryLimitBytes(void);
// The smaller of the installed memory and the limit, in bytes.
PLINTH_EXPORT int64 Plat_GetAvailableMemoryBytes(void);
// The memory the process's group uses now (memory.current), in bytes; -1
// when unknown.
PLINTH_EXPORT int64 Plat_GetMemoryUsageBytes(void);

// The C library's version string.
PLINTH_EXPORT const char* GetCRunTimeVersion(void);

// The host's canonical (fully qualified) name, resolved once and cached in a
// 256-byte buffer; copied into the caller's buffer with at most cbBuf bytes
// and always terminated. False (cache left empty, so the next call retries)
// when the host name cannot be had or resolved, and false for a null buffer
// or a size of 0. A canonical name longer than 255 characters is cut to 255.
// Resolving may block on the network on the first call.
PLINTH_EXPORT bool BGetLocalFQDN(char* pszBuf, size_t cbBuf);
// The host name cut at its first ".", in a 256-byte buffer owned by the
// library; "unknown" when the system gives no name. Never fails. A name
// longer than 255 characters is cut to 255.
PLINTH_EXPORT const char* GetLocalHostname(void);

// Write formatted / raw text to standard error (not through spew), without
// adding a newline; answer what the C library's write answered.
PLINTH_EXPORT int Plat_OutputDebugString(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
PLINTH_EXPORT int Plat_OutputDebugStringRaw(const char* pszText);

// True when the process runs under Valgrind or a tracer (a debugger)
// is attached: the TracerPid line of /proc/<pid>/status is non-zero. The
// status file is opened once and kept open; every check reads it afresh from
// offset 0 into a stack buffer (pread), so an attach or detach is seen by
// the next call. Safe to call from several threads at once. Does not
// allocate after the first call.
PLINTH_EXPORT bool Plat_IsInDebugSession(void);
// Does nothing.
PLINTH_EXPORT void Plat_AttachDebuggerToProcess(void);
// Performance-monitoring stubs: vtune answers 0, the others do nothing.
PLINTH_EXPORT int vtune(void);
PLINTH_EXPORT void InitPME(void);
PLINTH_EXPORT void ShutdownPME(void);

// ===========================================================================
// Raw and virtual memory
// ===========================================================================

// Told the requested size when Plat_Alloc or Plat_Realloc returns null.
typedef void (*Plat_AllocErrorFn)(size_t nSize);

// The default allocation-error hook: does nothing.
PLINTH_EXPORT void Plat_DefaultAllocErrorFn(size_t nSize);
// Replaces the allocation-error hook (null reinstalls the default). The
// previous hook is not returned. Not synchronised with a failing allocation.
PLINTH_EXPORT void Plat_SetAllocErrorFn(Plat_AllocErrorFn pfn);
// Alloc/Realloc/Free of g_pMemAllocQuarl. A null result calls the hook with
// the requested size (a reallocation to size 0 frees the block, returns null
// and calls the hook with 0). Note that outside a debugger the standard
// allocator ends the process on failure before the hook can run.
PLINTH_EXPORT void* Plat_Alloc(size_t nSize);
PLINTH_EXPORT void* Plat_Realloc(void* pBlock, size_t nSize);
PLINTH_EXPORT void Plat_Free(void* pBlock);

// Access flags: read 1, write 2, execute 4 (the kernel's PROT_ values);
// higher bits are ignored.
#define PLAT_PAGE_READ 1u
#define PLAT_PAGE_WRITE 2u
#define PLAT_PAGE_EXECUTE 4u
// Free mode of Plat_VirtualFree that releases the range.
#define PLAT_MEM_RELEASE 1u

// The access flags reduced to their low three bits.
PLINTH_EXPORT int Plat_VirtualAccessFlags(uint32 accessFlags);
// Maps cbSize bytes of private anonymous memory at (or near) pHint with the
// given access; null when the mapping fails or when allocFlags is not 0
// (nothing is mapped then). Bypasses the allocator; prints nothing.
PLINTH_EXPORT void* Plat_VirtualAlloc(void* pHint, size_t cbSize, uint32 allocFlags, uint32 accessFlags);
// mprotect of the range; true on success.
PLINTH_EXPORT bool Plat_VirtualProtect(void* pAddress, size_t cbSize, uint32 accessFlags);
// Mode PLAT_MEM_RELEASE unmaps the range and answers whether that worked;
// any other mode does nothing and answers false.
PLINTH_EXPORT bool Plat_VirtualFree(void* pAddress, size_t cbSize, uint32 freeMode);

PLINTH_EXTERN_C_END

// ===========================================================================
// CPU information
// ===========================================================================

// The processor, described once per process. Feature bits the 64-bit
// instruction set guarantees are always set; the ones marked "clear" are
// kept for layout and always 0.
struct ProcessorInformation {
  int32 m_Size;  // 56 once filled

  // Feature flags A.
  uint8 m_bRDTSC : 1;  // always set
  uint8 m_bCMOV : 1;   // always set
  uint8 m_b3DNow : 1;  // always clear
  uint8 m_bSSE : 1;    // always set
  uint8 m_bSSE2 : 1;   // always set
  uint8 m_bSSE3 : 1;   // leaf 1, ECX bit 0
  uint8 m_bSSSE3 : 1;  // leaf 1, ECX bit 9
  uint8 m_bSSE41 : 1;  // leaf 1, ECX bit 19

  // Feature flags B.
  uint8 m_bSSE42 : 1;       // leaf 1, ECX bit 20
  uint8 m_bSSE4a : 1;       // leaf 0x80000001, ECX bit 6; "AuthenticAMD" only
  uint8 m_bReservedB2 : 1;  // always clear
  uint8 m_bReservedB3 : 1;  // always clear
  uint8 m_bReservedB4 : 1;  // always clear
  uint8 m_bAES : 1;         // leaf 1, ECX bit 25
  uint8 m_bAVX : 1;         // leaf 1, ECX bit 28
  uint8 m_bCMPXCHG16B : 1;  // leaf 1, ECX bit 13

  // Feature flags C.
  uint8 m_bLAHFSAHF : 1;    // leaf 0x80000001, ECX bit 0
  uint8 m_bReservedC1 : 1;  // always clear
  uint8 m_bReservedC2 : 1;
  uint8 m_bReservedC3 : 1;
  uint8 m_bReservedC4 : 1;
  uint8 m_bReservedC5 : 1;
  uint8 m_bReservedC6 : 1;
  uint8 m_bReservedC7 : 1;

  uint8 m_nLogicalProcessors;           // "processor" lines of /proc/cpuinfo
  uint8 m_nPhysicalProcessors;          // distinct core ids x distinct physical ids
  int64 m_Speed;                        // Hz
  const char* m_szProcessorID;          // vendor string of leaf 0 (12 characters)
  const char* m_szProcessorBrand;       // brand string, or "Unknown"
  int32 m_nRawCPUIDTableSize;           // 128
  const uint32 (*m_pRawCPUIDTable)[4];  // leaves 0,1,2,4,5,6,9,10: EAX,EBX,ECX,EDX
};

// The 128-byte portable record (little-endian, fixed offsets).
struct PortableSystemInformation {
  uint32 m_nMagic;               // 0: 0x81716151
  uint32 m_nPageSize;            // 4: 4096
  uint16 m_nLogicalProcessors;   // 8
  uint16 m_nPhysicalProcessors;  // 10
  uint32 m_nFeatureBits;         // 12: A in bits 0-7, B in 8-15, C bits 0-1 in 16-17
  uint64 m_nSpeedHz;             // 16
  uint16 m_nOSFamily;            // 24: 2
  uint16 m_nArchitecture;        // 26: 1
  uint32 m_nProcessorSignature;  // 28: EAX of cpuid leaf 1
  char m_szVendor[16];           // 32: at most 15 characters, zero-padded
  char m_szBrand[48];            // 48: zero-padded, unterminated when full
  uint8 m_Reserved[32];          // 96: zero
};

// The processor description, built on the first call and the same record
// afterwards. The speed comes from $CPU_MHZ, then the cpufreq maximum, then
// a time-stamp counter measurement, then "cpu MHz" of /proc/cpuinfo; when
// none gives a value, Error("Unable to determine CPU Frequency...") is
// reported (which ends the process under the default output function).
// An unreadable /proc/cpuinfo gives counts of 1 and an assertion.
//
// Thread-safe: the record is filled once under a once-only guard and its
// size field (56) is published last, so a caller racing the first call
// waits for it instead of seeing a half-filled record. The first call may
// take long (timing the processor sleeps 5 ms per attempt); later calls
// return at once. cpuid leaves that take a sub-leaf (leaf 4 and others) are
// read with sub-leaf 0. The brand buffer holds 48 characters and always a
// terminator after them.
PLINTH_EXPORT const ProcessorInformation& GetCPUInformation();

PLINTH_EXTERN_C_BEGIN
// Fills the 128-byte record from GetCPUInformation. Thread-safe.
PLINTH_EXPORT void GetPortableSystemInformation(PortableSystemInformation* pInfo);

// The processor's instruction-set extensions and caches, beyond the fixed
// description above. Version 1 of the record; later versions only append
// fields, so a caller that checks m_nVersion >= N may read the fields of
// version N. Each flag is 1 or 0.
//
// The extensions whose registers the operating system must save (the AVX
// family, FMA, F16C and every AVX-512 subset) are set only when the
// processor has them AND the system has agreed to save their state: OSXSAVE
// is set and XGETBV's XCR0 enables the SSE and AVX state (bits 1 and 2),
// plus the opmask and upper-ZMM state (bits 5 to 7) for AVX-512. So a set
// flag means the code path may be used. m_bOSSavesAVX / m_bOSSavesAVX512
// report that consent by itself.
//
// Cache sizes are in bytes, 0 where the processor does not say: cpuid leaf 4
// (Intel and others), else leaf 0x8000001D (AMD with topology extensions),
// else leaves 0x80000005/0x80000006 (older AMD). m_cbL3 is the cache of one
// L3 slice as the processor reports it, not the sum over all sockets.
struct PlatCPUFeatures {
  uint32 m_nVersion;  // 1
  uint32 m_cbSize;    // sizeof(PlatCPUFeatures) of the library that filled it

  uint8 m_bSSE3, m_bSSSE3, m_bSSE41, m_bSSE42, m_bSSE4a;
  uint8 m_bPOPCNT, m_bLZCNT, m_bBMI1, m_bBMI2, m_bADX, m_bMOVBE;
  uint8 m_bAES, m_bPCLMULQDQ, m_bSHA, m_bRDRAND, m_bRDSEED, m_bCMPXCHG16B;
  uint8 m_bXSAVE, m_bOSXSAVE, m_bOSSavesAVX, m_bOSSavesAVX512;
  uint8 m_bAVX, m_bAVX2, m_bFMA, m_bF16C;
  uint8 m_bAVX512F, m_bAVX512DQ, m_bAVX512CD, m_bAVX512BW, m_bAVX512VL;
  uint8 m_bAVX512IFMA, m_bAVX512VBMI, m_bAVX512VBMI2, m_bAVX512VNNI, m_bAVX512BITALG;
  uint8 m_bAVX512VPOPCNTDQ, m_bAVX512BF16, m_bAVX512FP16;
  uint8 m_bReserved[1];

  uint32 m_cbCacheLine;  // L1 data cache line
  uint32 m_cbL1Data;
  uint32 m_cbL1Instruction;
  uint32 m_cbL2;
  uint32 m_cbL3;
};

// The record, filled on the first call (cpuid and XGETBV once) and the same
// afterwards; never null. Thread-safe (filled under a once-only guard);
// does not allocate; takes no lock after the first call.
PLINTH_EXPORT const PlatCPUFeatures* Plat_GetCPUFeatures(void);

// ===========================================================================
// Case-insensitive path resolution
// ===========================================================================

// Resolves a path whose letter case may differ from the names on disk and
// writes its canonical absolute path (realpath) into pszOut. A path that
// exists as written costs one existence check and one realpath. Otherwise
// the path is lowered (below the install root $HOME/.quarl/quarl, whose own
// text is kept), and then repaired one component at a time by comparing
// directory entries without regard to case; the last component may be
// missing during the search but must exist for realpath to succeed; where
// the directories match in several letter cases, one that holds the file is
// taken over one that lacks it. Answers pszOut, or null when any argument is unusable (null/empty path,
// null buffer, size 0), when nothing matches, or when the canonical path
// does not fit in cbOut bytes with its terminator (pszOut is then emptied).
// Set DBG_PATHMATCH in the environment to trace repairs on standard error.
// Thread-safe; the install root is computed once, on first need.
PLINTH_EXPORT char* QuarlRealPath(const char* pszPath, char* pszOut, uint32 cbOut);
PLINTH_EXTERN_C_END

#endif  // PLINTH_PLATFORM_H
