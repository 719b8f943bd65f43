// cpu.cpp - the processor description: counts, clock speed, instruction-set
// extensions, vendor and brand strings, and a table of raw cpuid results.
//
// Built once, on the first call of GetCPUInformation, and kept for the life
// of the process. The speed comes from the first source that gives a value:
// $CPU_MHZ, the cpufreq maximum, a time-stamp-counter measurement, and
// finally the "cpu MHz" line of /proc/cpuinfo.
#include "plinth/platform.h"

#include <cpuid.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>
#include <x86intrin.h>

#include "platform/platform_internal.h"
#include "base/base_assert.h"

namespace {

const char k_pszStem[] = "cpu";
// Line reported when the processor list cannot be read.
enum : unsigned { kLineCpuinfoUnreadable = 765 };

const char k_pszCpuinfoPath[] = "/proc/cpuinfo";
const char k_pszCpufreqPath[] = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";

constexpr int32 k_nFilledSize = 56;
constexpr int k_nRawLeafCount = 8;
constexpr uint32 k_rgRawLeaves[k_nRawLeafCount] = {0, 1, 2, 4, 5, 6, 9, 10};

static_assert(sizeof(ProcessorInformation) == k_nFilledSize, "ProcessorInformation layout");
static_assert(offsetof(ProcessorInformation, m_nLogicalProcessors) == 7, "three flag bytes follow the size");
static_assert(sizeof(PortableSystemInformation) == 128, "PortableSystemInformation is 128 bytes");
static_assert(offsetof(PortableSystemInformation, m_nSpeedHz) == 16 &&
                  offsetof(PortableSystemInformation, m_nProcessorSignature) == 28 &&
                  offsetof(PortableSystemInformation, m_szVendor) == 32 &&
                  offsetof(PortableSystemInformation, m_szBrand) == 48 &&
                  offsetof(PortableSystemInformation, m_Reserved) == 96,
              "PortableSystemInformation offsets");

// ---------------------------------------------------------------------------
// The two x86 instructions this file uses.
// ---------------------------------------------------------------------------
struct CPUIDResult {
  uint32 m_eax, m_ebx, m_ecx, m_edx;
};
static_assert(sizeof(CPUIDResult) == 16, "cpuid gives four 32-bit registers");

// cpuid with sub-leaf 0 (leaf 4 and others that take one then describe
// their first entry).
inline CPUIDResult Cpuid(uint32 nLeaf) {
  CPUIDResult r;
  __cpuid_count(nLeaf, 0, r.m_eax, r.m_ebx, r.m_ecx, r.m_edx);
  return r;
}

inline uint64 ReadTimeStampCounter() { return __rdtsc(); }

// XGETBV of XCR0: the register states the system saves. Only valid when
// cpuid leaf 1 reports OSXSAVE (the instruction faults otherwise).
inline uint64 ReadXCR0() {
  uint32 nLow, nHigh;
  __asm__ volatile("xgetbv" : "=a"(nLow), "=d"(nHigh) : "c"(0));
  return (static_cast<uint64>(nHigh) << 32) | nLow;
}

void MachineCpuid(void* /*pContext*/, uint32 nLeaf, uint32 nSubLeaf, uint32 rgRegs[4]) {
  __cpuid_count(nLeaf, nSubLeaf, rgRegs[0], rgRegs[1], rgRegs[2], rgRegs[3]);
}

// ---------------------------------------------------------------------------
// The record and the buffers it points to; filled once.
// ---------------------------------------------------------------------------
ProcessorInformation s_info;
char s_szVendor[13];
char s_szBrand[49];  // 48 bytes of brand string and a terminator that is always there
uint32 s_rgRawTable[k_nRawLeafCount][4];
pthread_once_t s_onceInfo = PTHREAD_ONCE_INIT;

inline bool Bit(uint32 nValue, int nBit) { return (nValue >> nBit) & 1u; }

// Parses the decimal number after the first ':' of a line; -1 if there is
// none or it lies outside 0..255.
int IdAfterColon(const char* pszLine) {
  const char* pchColon = strchr(pszLine, ':');
  if (!pchColon) return -1;
  char* pchEnd = nullptr;
  const long n = strtol(pchColon + 1, &pchEnd, 10);
  if (pchEnd == pchColon + 1 || n < 0 || n > 255) return -1;
  return static_cast<int>(n);
}

// Counts over a sequence of lines, fed one at a time.
class CProcessorCounter {
 public:
  void Line(const char* pszLine) {
    if (strncasecmp(pszLine, "processor", 9) == 0) {
      ++m_nLogical;
    } else if (strncasecmp(pszLine, "core id", 7) == 0) {
      Mark(m_rgbCoreSeen, IdAfterColon(pszLine));
    } else if (strncasecmp(pszLine, "physical id", 11) == 0) {
      Mark(m_rgbPhysicalSeen, IdAfterColon(pszLine));
    }
  }

  CPUCountsInternal Result() const {
    CPUCountsInternal counts;
    counts.m_nLogical = m_nLogical;
    const uint8 nPhysical = static_cast<uint8>(Distinct(m_rgbCoreSeen) * Distinct(m_rgbPhysicalSeen));
    counts.m_nPhysical = nPhysical ? nPhysical : m_nLogical;
    return counts;
  }

 private:
  static void Mark(bool (&rgb)[256], int nId) {
    if (nId >= 0) rgb[nId] = true;
  }
  static unsigned Distinct(const bool (&rgb)[256]) {
    unsigned n = 0;
    for (bool b : rgb) n += b ? 1 : 0;
    return n;
  }

  uint8 m_nLogical = 0;
  bool m_rgbCoreSeen[256] = {};
  bool m_rgbPhysicalSeen[256] = {};
};

// A positive reading times its unit factor as whole Hz; 0 for zero, negative
// or not-a-number readings and for figures (such as "inf" or "1e300") that no
// 64-bit count of Hz can hold, whose conversion would be undefined.
uint64 PositiveToHz(double flValue, double flFactor) {
  if (!(flValue > 0.0)) return 0;
  const double flHz = flValue * flFactor;
  if (!(flHz < 18446744073709551616.0)) return 0;  // 2^64
  return static_cast<uint64>(flHz);
}

// The first line of a file (up to cchLine - 1 characters); false if none.
bool ReadFirstLine(const char* pszPath, char* pszLine, int cchLine) {
  FILE* pFile = PathMatchFopen(pszPath, "re");
  if (!pFile) return false;
  const bool bGot = fgets(pszLine, cchLine, pFile) != nullptr;
  fclose(pFile);
  return bGot;
}

// Times the time-stamp counter against the wall clock until three
// measurements in a row agree within 40 kHz; 0 when they never do.
uint64 MeasureSpeed() {
  uint64 nOlder = 80000, nNewer = 0;
  for (int nAttempt = 0; nAttempt < 600; ++nAttempt) {
    struct timeval tvStart, tvEnd;
    gettimeofday(&tvStart, nullptr);
    const uint64 nTscStart = ReadTimeStampCounter();
    usleep(5000);
    gettimeofday(&tvEnd, nullptr);
    const uint64 nTscEnd = ReadTimeStampCounter();

    const double flSeconds = static_cast<double>(tvEnd.tv_sec - tvStart.tv_sec) +
                             static_cast<double>(tvEnd.tv_usec - tvStart.tv_usec) * 1e-6;
    if (flSeconds <= 0.0) continue;  // the wall clock stepped back
    const uint64 nNew = static_cast<uint64>(static_cast<double>(nTscEnd - nTscStart) / flSeconds);

    auto Close = [](uint64 a, uint64 b) { return (a > b ? a - b : b - a) <= 40000; };
    if (Close(nOlder, nNewer) && Close(nNewer, nNew) && Close(nOlder, nNew)) {
      const uint64 nSpeed = (nOlder + nNewer + nNew) / 3;
      return nSpeed >= 10000000 ? nSpeed : 0;
    }
    nOlder = nNewer;
    nNewer = nNew;
  }
  return 0;
}

uint64 DetermineSpeed() {
  if (uint64 n = CPU_SpeedFromMHzText(getenv("CPU_MHZ"))) return n;
  if (uint64 n = CPU_SpeedFromCpufreqFile(k_pszCpufreqPath)) return n;
  if (uint64 n = MeasureSpeed()) return n;
  return CPU_SpeedFromCpuinfoFile(k_pszCpuinfoPath);
}

void FillProcessorInformation() {
  ProcessorInformation& info = s_info;
  memset(&info, 0, sizeof(info));

  const uint64 nSpeed = DetermineSpeed();
  if (nSpeed == 0) Error("Unable to determine CPU Frequency. Try defining CPU_MHZ.\n");
  info.m_Speed = static_cast<int64>(nSpeed);

  CPUCountsInternal counts;
  if (!CPU_CountProcessorsInFile(k_pszCpuinfoPath, &counts)) {
    counts.m_nLogical = counts.m_nPhysical = 1;
    PLINTH_ASSERT(false, "!\"couldn't read cpu information from /proc/cpuinfo\"", k_pszStem,
                  kLineCpuinfoUnreadable);
  }
  info.m_nLogicalProcessors = counts.m_nLogical;
  info.m_nPhysicalProcessors = counts.m_nPhysical;

  const CPUIDResult leaf0 = Cpuid(0);
  memcpy(s_szVendor + 0, &leaf0.m_ebx, 4);
  memcpy(s_szVendor + 4, &leaf0.m_edx, 4);
  memcpy(s_szVendor + 8, &leaf0.m_ecx, 4);
  s_szVendor[12] = '\0';
  const bool bAMD = strcasecmp(s_szVendor, "AuthenticAMD") == 0;

  const CPUIDResult leaf1 = Cpuid(1);
  info.m_bRDTSC = 1;
  info.m_bCMOV = 1;
  info.m_bSSE = 1;
  info.m_bSSE2 = 1;
  info.m_bSSE3 = Bit(leaf1.m_ecx, 0);
  info.m_bSSSE3 = Bit(leaf1.m_ecx, 9);
  info.m_bSSE41 = Bit(leaf1.m_ecx, 19);
  info.m_bSSE42 = Bit(leaf1.m_ecx, 20);
  info.m_bAES = Bit(leaf1.m_ecx, 25);
  info.m_bAVX = Bit(leaf1.m_ecx, 28);
  info.m_bCMPXCHG16B = Bit(leaf1.m_ecx, 13);

  const uint32 nMaxExtended = Cpuid(0x80000000u).m_eax;
  if (nMaxExtended > 0x80000000u) {
    const CPUIDResult ext1 = Cpuid(0x80000001u);
    info.m_bLAHFSAHF = Bit(ext1.m_ecx, 0);
    if (bAMD) info.m_bSSE4a = Bit(ext1.m_ecx, 6);
  }

  memset(s_szBrand, 0, sizeof(s_szBrand));
  if (nMaxExtended > 0x80000003u) {
    for (uint32 i = 0; i < 3; ++i) {
      const CPUIDResult r = Cpuid(0x80000002u + i);
      memcpy(s_szBrand + 16 * i, &r, sizeof(r));
    }
  } else {
    snprintf(s_szBrand, sizeof(s_szBrand), "Unknown");
  }

  for (int i = 0; i < k_nRawLeafCount; ++i) {
    const CPUIDResult r = Cpuid(k_rgRawLeaves[i]);
    s_rgRawTable[i][0] = r.m_eax;
    s_rgRawTable[i][1] = r.m_ebx;
    s_rgRawTable[i][2] = r.m_ecx;
    s_rgRawTable[i][3] = r.m_edx;
  }
  info.m_szProcessorID = s_szVendor;
  info.m_szProcessorBrand = s_szBrand;
  info.m_pRawCPUIDTable = s_rgRawTable;
  info.m_nRawCPUIDTableSize = static_cast<int32>(sizeof(s_rgRawTable));

  // Published last, so a reader that sees 56 sees a whole record.
  __atomic_store_n(&info.m_Size, k_nFilledSize, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// Extension flags and caches; filled once.
// ---------------------------------------------------------------------------
PlatCPUFeatures s_features;
pthread_once_t s_onceFeatures = PTHREAD_ONCE_INIT;

void FillCPUFeatures() {
  const uint32 nLeaf1Ecx = [] {
    uint32 r[4];
    MachineCpuid(nullptr, 1, 0, r);
    return r[2];
  }();
  const uint64 nXCR0 = Bit(nLeaf1Ecx, 27) ? ReadXCR0() : 0;
  CPU_DecodeFeatures(MachineCpuid, nullptr, nXCR0, &s_features);
}

// Cache sizes from the deterministic cache leaf (4, or 0x8000001D on AMD):
// sub-leaves until a null type; each gives level, type and geometry.
void DecodeCacheLeaf(CPU_CpuidFn pfnCpuid, void* pContext, uint32 nLeaf, PlatCPUFeatures* pF) {
  for (uint32 nSub = 0; nSub < 16; ++nSub) {
    uint32 r[4];
    pfnCpuid(pContext, nLeaf, nSub, r);
    const uint32 nType = r[0] & 0x1Fu;  // 1 data, 2 instruction, 3 unified
    if (nType == 0) break;
    const uint32 nLevel = (r[0] >> 5) & 0x7u;
    const uint64 cbLine = (r[1] & 0xFFFu) + 1;
    const uint64 cb =
        ((r[1] >> 22) + 1) * (((r[1] >> 12) & 0x3FFu) + 1) * cbLine * (static_cast<uint64>(r[2]) + 1);
    const uint32 cb32 = cb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32>(cb);
    if (nLevel == 1 && nType == 1) {
      pF->m_cbL1Data = cb32;
      pF->m_cbCacheLine = static_cast<uint32>(cbLine);
    } else if (nLevel == 1 && nType == 2) {
      pF->m_cbL1Instruction = cb32;
    } else if (nLevel == 2 && nType != 2) {
      pF->m_cbL2 = cb32;
    } else if (nLevel == 3 && nType != 2) {
      pF->m_cbL3 = cb32;
    }
  }
}

}  // namespace

// ===========================================================================
// Feature decoding
// ===========================================================================

void CPU_DecodeFeatures(CPU_CpuidFn pfnCpuid, void* pContext, uint64 nXCR0, PlatCPUFeatures* pF) {
  memset(pF, 0, sizeof(*pF));
  pF->m_nVersion = 1;
  pF->m_cbSize = sizeof(*pF);

  uint32 r0[4], r1[4], r7[4] = {}, r7s1[4] = {}, rx0[4], rx1[4] = {};
  pfnCpuid(pContext, 0, 0, r0);
  const uint32 nMaxLeaf = r0[0];
  char szVendor[13];
  memcpy(szVendor + 0, &r0[1], 4);
  memcpy(szVendor + 4, &r0[3], 4);
  memcpy(szVendor + 8, &r0[2], 4);
  szVendor[12] = '\0';
  const bool bAMD = strcmp(szVendor, "AuthenticAMD") == 0 || strcmp(szVendor, "HygonGenuine") == 0;

  pfnCpuid(pContext, 1, 0, r1);
  if (nMaxLeaf >= 7) {
    pfnCpuid(pContext, 7, 0, r7);
    if (r7[0] >= 1) pfnCpuid(pContext, 7, 1, r7s1);
  }
  pfnCpuid(pContext, 0x80000000u, 0, rx0);
  const uint32 nMaxExtended = rx0[0];
  if (nMaxExtended >= 0x80000001u) pfnCpuid(pContext, 0x80000001u, 0, rx1);

  const uint32 c1 = r1[2], b7 = r7[1], c7 = r7[2], d7 = r7[3], a7s1 = r7s1[0], cx1 = rx1[2];
  pF->m_bSSE3 = Bit(c1, 0);
  pF->m_bPCLMULQDQ = Bit(c1, 1);
  pF->m_bSSSE3 = Bit(c1, 9);
  pF->m_bCMPXCHG16B = Bit(c1, 13);
  pF->m_bSSE41 = Bit(c1, 19);
  pF->m_bSSE42 = Bit(c1, 20);
  pF->m_bMOVBE = Bit(c1, 22);
  pF->m_bPOPCNT = Bit(c1, 23);
  pF->m_bAES = Bit(c1, 25);
  pF->m_bXSAVE = Bit(c1, 26);
  pF->m_bOSXSAVE = Bit(c1, 27);
  pF->m_bRDRAND = Bit(c1, 30);
  pF->m_bBMI1 = Bit(b7, 3);
  pF->m_bBMI2 = Bit(b7, 8);
  pF->m_bRDSEED = Bit(b7, 18);
  pF->m_bADX = Bit(b7, 19);
  pF->m_bSHA = Bit(b7, 29);
  pF->m_bLZCNT = Bit(cx1, 5);
  pF->m_bSSE4a = bAMD && Bit(cx1, 6);

  // The system's consent: XCR0 bit 1 (SSE), 2 (AVX); 5, 6, 7 (opmask,
  // upper halves of ZMM0-15, ZMM16-31).
  const uint64 xcr0 = pF->m_bOSXSAVE ? nXCR0 : 0;
  const bool bAVXState = (xcr0 & 0x6u) == 0x6u;
  const bool bAVX512State = bAVXState && (xcr0 & 0xE0u) == 0xE0u;
  pF->m_bOSSavesAVX = bAVXState;
  pF->m_bOSSavesAVX512 = bAVX512State;

  pF->m_bAVX = bAVXState && Bit(c1, 28);
  pF->m_bFMA = pF->m_bAVX && Bit(c1, 12);
  pF->m_bF16C = pF->m_bAVX && Bit(c1, 29);
  pF->m_bAVX2 = pF->m_bAVX && Bit(b7, 5);

  if (bAVX512State && Bit(b7, 16)) {
    pF->m_bAVX512F = 1;
    pF->m_bAVX512DQ = Bit(b7, 17);
    pF->m_bAVX512IFMA = Bit(b7, 21);
    pF->m_bAVX512CD = Bit(b7, 28);
    pF->m_bAVX512BW = Bit(b7, 30);
    pF->m_bAVX512VL = Bit(b7, 31);
    pF->m_bAVX512VBMI = Bit(c7, 1);
    pF->m_bAVX512VBMI2 = Bit(c7, 6);
    pF->m_bAVX512VNNI = Bit(c7, 11);
    pF->m_bAVX512BITALG = Bit(c7, 12);
    pF->m_bAVX512VPOPCNTDQ = Bit(c7, 14);
    pF->m_bAVX512FP16 = Bit(d7, 23);
    pF->m_bAVX512BF16 = Bit(a7s1, 5);
  }

  // Caches.
  if (!bAMD && nMaxLeaf >= 4) {
    DecodeCacheLeaf(pfnCpuid, pContext, 4, pF);
  } else if (bAMD && nMaxExtended >= 0x8000001Du && Bit(cx1, 22)) {
    DecodeCacheLeaf(pfnCpuid, pContext, 0x8000001Du, pF);
  } else if (bAMD && nMaxExtended >= 0x80000006u) {
    uint32 r5[4], r6[4];
    pfnCpuid(pContext, 0x80000005u, 0, r5);
    pfnCpuid(pContext, 0x80000006u, 0, r6);
    pF->m_cbL1Data = (r5[2] >> 24) * 1024u;
    pF->m_cbCacheLine = r5[2] & 0xFFu;
    pF->m_cbL1Instruction = (r5[3] >> 24) * 1024u;
    pF->m_cbL2 = (r6[2] >> 16) * 1024u;
    pF->m_cbL3 = (r6[3] >> 18) * 512u * 1024u;
  }
}

// ===========================================================================
// Parsers
// ===========================================================================

CPUCountsInternal CPU_CountProcessorsInText(const char* pszText) {
  CProcessorCounter counter;
  char szLine[256];
  const char* pch = pszText ? pszText : "";
  while (*pch) {
    // Lines of up to 255 characters, the way fgets would hand them over:
    // up to and including a newline, or 255 characters without one.
    size_t cch = 0;
    while (pch[cch] && cch < sizeof(szLine) - 1) {
      if (pch[cch++] == '\n') break;
    }
    memcpy(szLine, pch, cch);
    szLine[cch] = '\0';
    counter.Line(szLine);
    pch += cch;
  }
  return counter.Result();
}

bool CPU_CountProcessorsInFile(const char* pszPath, CPUCountsInternal* pCounts) {
  FILE* pFile = PathMatchFopen(pszPath, "re");
  if (!pFile) return false;
  CProcessorCounter counter;
  char szLine[256];
  while (fgets(szLine, sizeof(szLine), pFile)) counter.Line(szLine);
  fclose(pFile);
  *pCounts = counter.Result();
  return true;
}

uint64 CPU_SpeedFromCpufreqFile(const char* pszPath) {
  char szLine[1024];
  if (!ReadFirstLine(pszPath, szLine, sizeof(szLine))) return 0;
  double flKHz = 0.0;
  if (sscanf(szLine, "%lf", &flKHz) != 1) return 0;
  return PositiveToHz(flKHz, 1000.0);
}

uint64 CPU_SpeedFromCpuinfoFile(const char* pszPath) {
  FILE* pFile = PathMatchFopen(pszPath, "re");
  if (!pFile) return 0;
  char szLine[1024];
  uint64 nSpeed = 0;
  while (fgets(szLine, sizeof(szLine), pFile)) {
    if (!strstr(szLine, "cpu MHz")) continue;
    const char* pchColon = strchr(szLine, ':');
    double flMHz = 0.0;
    if (!pchColon || sscanf(pchColon + 1, "%lf", &flMHz) != 1) continue;
    nSpeed = PositiveToHz(flMHz, 1000000.0);
    break;
  }
  fclose(pFile);
  return nSpeed;
}

uint64 CPU_SpeedFromMHzText(const char* pszValue) {
  if (!pszValue || !*pszValue) return 0;
  // A figure outside the 32-bit range is no figure: cutting it to 32 bits
  // would make a typo look like a plausible speed.
  const long nMHz = strtol(pszValue, nullptr, 10);
  return nMHz > 0 && nMHz <= 2147483647L ? static_cast<uint64>(nMHz) * 1000000ull : 0;
}

// ===========================================================================
// Exported functions
// ===========================================================================

const ProcessorInformation& GetCPUInformation() {
  if (__atomic_load_n(&s_info.m_Size, __ATOMIC_ACQUIRE) != k_nFilledSize)
    pthread_once(&s_onceInfo, FillProcessorInformation);
  return s_info;
}

extern "C" const PlatCPUFeatures* Plat_GetCPUFeatures(void) {
  pthread_once(&s_onceFeatures, FillCPUFeatures);
  return &s_features;
}

extern "C" void GetPortableSystemInformation(PortableSystemInformation* pInfo) {
  const ProcessorInformation& info = GetCPUInformation();
  memset(pInfo, 0, sizeof(*pInfo));
  const uint8* pbFlags = reinterpret_cast<const uint8*>(&info) + sizeof(info.m_Size);

  pInfo->m_nMagic = 0x81716151u;
  pInfo->m_nPageSize = 4096;
  pInfo->m_nLogicalProcessors = info.m_nLogicalProcessors;
  pInfo->m_nPhysicalProcessors = info.m_nPhysicalProcessors;
  pInfo->m_nFeatureBits = static_cast<uint32>(pbFlags[0]) | (static_cast<uint32>(pbFlags[1]) << 8) |
                          (static_cast<uint32>(pbFlags[2] & 0x3u) << 16);
  pInfo->m_nSpeedHz = static_cast<uint64>(info.m_Speed);
  pInfo->m_nOSFamily = 2;
  pInfo->m_nArchitecture = 1;
  if (info.m_nRawCPUIDTableSize >= 20) pInfo->m_nProcessorSignature = info.m_pRawCPUIDTable[1][0];
  if (info.m_szProcessorID)
    memcpy(pInfo->m_szVendor, info.m_szProcessorID,
           strnlen(info.m_szProcessorID, sizeof(pInfo->m_szVendor) - 1));
  if (info.m_szProcessorBrand)
    memcpy(pInfo->m_szBrand, info.m_szProcessorBrand,
           strnlen(info.m_szProcessorBrand, sizeof(pInfo->m_szBrand)));
}
