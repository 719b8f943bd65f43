// White-box checks of the platform parsers on fixture files, and of the
// paths that need a swapped platform call (a failing fopen, a counted mmap).
#include "platform/platform_internal.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plinth/dbg.h"
#include "plinth/platform.h"
#include "platform_test_support.h"
#include "support/child_process.h"
#include "support/spew_capture.h"
#include "support/syscall_override.h"

namespace {

using plinth_test::TempTree;

// Processor i gets package i / 4 and core i % 4, so 8 processors give 8 distinct pairs (packages
// 0-1, cores 0-3) and the physical count equals the logical one. Without the id lines the same
// totals have to come from the fallback.
std::string CpuinfoFixture(int nProcessors, bool bWithIds) {
  std::string text;
  for (int i = 0; i < nProcessors; ++i) {
    text += "processor\t: " + std::to_string(i) + "\n";
    text += "model name\t: Test CPU\n";
    if (bWithIds) {
      text += "physical id\t: " + std::to_string(i / 4) + "\n";
      text += "core id\t\t: " + std::to_string(i % 4) + "\n";
    }
    // Blocks are separated by a blank line as in the real /proc/cpuinfo. Several rows below leave
    // it out and still expect right counts, so the parser must not rely on it.
    text += "\n";
  }
  return text;
}

// Each row runs the text parser alone; the file parser is then compared with it on an overlong
// line and on a full fixture. Where the ids are missing or unusable, the physical count is
// expected to equal the logical count.
TEST(CPUParse, ProcessorCounts) {
  struct Row {
    const char* name;
    std::string text;
    int logical, physical;
  } rows[] = {
      {"8 processors, cores 0-3, packages 0-1", CpuinfoFixture(8, true), 8, 8},
      {"no id lines", CpuinfoFixture(8, false), 8, 8},
      {"4 processors on one package", CpuinfoFixture(4, true), 4, 4},
      {"ids out of range are ignored", "processor: 0\ncore id: 300\nphysical id: -1\nprocessor: 1\n", 2, 2},
      {"labels in any case", "PROCESSOR : 0\nCore ID : 1\nPhysical Id : 0\nProcessor : 1\nCORE id: 2\n", 2,
       2},
      {"16 x 16 ids cut to 8 bits falls back",
       [] {
         std::string t = "processor : 0\n";
         // One processor lists core ids 0-15 and package ids 0-15. 16 * 16 = 256 becomes 0 in 8
         // bits, and the expected physical count is then the logical 1, not 0 or 256.
         for (int i = 0; i < 16; ++i)
           t += "core id : " + std::to_string(i) + "\nphysical id : " + std::to_string(i) + "\n";
         return t;
       }(),
       1, 1},
      {"empty", "", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CPUCountsInternal counts = CPU_CountProcessorsInText(row.text.c_str());
    EXPECT_EQ(counts.m_nLogical, row.logical);
    EXPECT_EQ(counts.m_nPhysical, row.physical);
  }

  // A long line reaches the parser in pieces of 255 characters, from text
  // and from a file alike: here the piece after the first starts mid-word.
  const std::string longLine = std::string(254, 'x') + "processor : 9\nprocessor : 0\n";
  // The 254 filler characters plus the "p" fill the first piece, so the second begins "rocessor :
  // 9" and matches no label. Only the "processor : 0" line counts. With 255 fillers the second
  // piece would start on the whole word and the count would change.
  TempTree tree;
  tree.File("long", longLine);
  CPUCountsInternal fromFile = {};
  ASSERT_TRUE(CPU_CountProcessorsInFile(tree.Path("long").c_str(), &fromFile));
  const CPUCountsInternal fromText = CPU_CountProcessorsInText(longLine.c_str());
  EXPECT_EQ(fromFile.m_nLogical, 1);
  EXPECT_EQ(fromText.m_nLogical, fromFile.m_nLogical);

  tree.File("cpuinfo", CpuinfoFixture(8, true));
  CPUCountsInternal counts = {};
  ASSERT_TRUE(CPU_CountProcessorsInFile(tree.Path("cpuinfo").c_str(), &counts));
  EXPECT_EQ(counts.m_nLogical, 8);
  EXPECT_EQ(counts.m_nPhysical, 8);
  // The sentinel 7 shows that a file that can't be opened returns false and leaves the caller's
  // logical count as it was.
  counts = {7, 7};
  EXPECT_FALSE(CPU_CountProcessorsInFile(tree.Path("missing").c_str(), &counts));
  EXPECT_EQ(counts.m_nLogical, 7);
}

// Three sources give a speed in Hz: the cpufreq file holds kHz (3600000 becomes 3600000000), while
// cpuinfo and the plain text hold MHz. For each of them 0 means "no speed known", whether the
// input is missing, unreadable as a number, zero or too large.
TEST(CPUParse, SpeedSources) {
  TempTree tree;
  tree.File("max_freq", "3600000\n");
  tree.File("zero", "0\n");
  tree.File("junk", "fast\n");
  // The first "cpu MHz" line decides, fraction included: 2893.5 gives 2893500000, and the later
  // 1000.0 is not used.
  tree.File("cpuinfo", "processor\t: 0\nmodel name\t: X\ncpu MHz\t\t: 2893.5\ncpu MHz\t\t: 1000.0\n");
  // The processor and id labels match in any case, but the speed label does not, so this line
  // yields no speed.
  tree.File("cpuinfo_nomhz", "processor\t: 0\nCPU mhz : 5\n");
  // Figures no 64-bit count of Hz can hold are no figures (their conversion
  // was undefined).
  tree.File("max_freq_huge", "1e300\n");
  tree.File("max_freq_inf", "inf\n");
  // 2e13 MHz is 2e19 Hz, above the 64-bit limit of about 1.8e19. The result is 0 because an
  // unusable first line is not made up for by the valid 1000 after it.
  tree.File("cpuinfo_huge", "cpu MHz\t: 2e13\ncpu MHz\t: 1000\n");
  EXPECT_EQ(CPU_SpeedFromCpufreqFile(tree.Path("max_freq").c_str()), 3600000000ull);
  EXPECT_EQ(CPU_SpeedFromCpufreqFile(tree.Path("zero").c_str()), 0u);
  EXPECT_EQ(CPU_SpeedFromCpufreqFile(tree.Path("junk").c_str()), 0u);
  EXPECT_EQ(CPU_SpeedFromCpufreqFile(tree.Path("missing").c_str()), 0u);
  EXPECT_EQ(CPU_SpeedFromCpuinfoFile(tree.Path("cpuinfo").c_str()), 2893500000ull);
  EXPECT_EQ(CPU_SpeedFromCpuinfoFile(tree.Path("cpuinfo_nomhz").c_str()), 0u);  // case-sensitive
  EXPECT_EQ(CPU_SpeedFromCpuinfoFile(tree.Path("missing").c_str()), 0u);
  EXPECT_EQ(CPU_SpeedFromCpufreqFile(tree.Path("max_freq_huge").c_str()), 0u);
  EXPECT_EQ(CPU_SpeedFromCpufreqFile(tree.Path("max_freq_inf").c_str()), 0u);
  EXPECT_EQ(CPU_SpeedFromCpuinfoFile(tree.Path("cpuinfo_huge").c_str()), 0u);
  EXPECT_EQ(CPU_SpeedFromMHzText("2400"), 2400000000ull);
  EXPECT_EQ(CPU_SpeedFromMHzText(""), 0u);
  EXPECT_EQ(CPU_SpeedFromMHzText(nullptr), 0u);
  EXPECT_EQ(CPU_SpeedFromMHzText("abc"), 0u);
  EXPECT_EQ(CPU_SpeedFromMHzText("-5"), 0u);
  // Outside the 32-bit range: not cut to 32 bits (4294969696 would read 2400).
  EXPECT_EQ(CPU_SpeedFromMHzText("4294969696"), 0u);
  // This is the largest 32-bit signed value and the last one accepted. The multiplication by
  // 1000000 has to be done in 64 bits. One more, below, is refused rather than clamped.
  EXPECT_EQ(CPU_SpeedFromMHzText("2147483647"), 2147483647000000ull);
  EXPECT_EQ(CPU_SpeedFromMHzText("2147483648"), 0u);
}

namespace {
// A made-up processor: cpuid results by leaf and sub-leaf (absent: zeros).
struct FakeCpu {
  // The key is leaf and sub-leaf; the four values are in the order EAX, EBX, ECX, EDX.
  std::map<std::pair<uint32, uint32>, std::array<uint32, 4>> regs;
  // Matches the callback that CPU_DecodeFeatures takes, with the FakeCpu passed as the context
  // pointer. The lookup uses find, so asking for an absent leaf answers zeros without adding an
  // entry.
  static void Cpuid(void* pContext, uint32 nLeaf, uint32 nSub, uint32 rgOut[4]) {
    const FakeCpu* pCpu = static_cast<const FakeCpu*>(pContext);
    auto it = pCpu->regs.find({nLeaf, nSub});
    for (int i = 0; i < 4; ++i) rgOut[i] = it == pCpu->regs.end() ? 0 : it->second[i];
  }
  // Replaces only leaf 0, so a second call can lower the highest leaf while the data of the higher
  // leaves stays in the map. Exactly 12 bytes of psz12 are read, so it must have at least that
  // many.
  void Vendor(const char* psz12, uint32 nMaxLeaf) {
    std::array<uint32, 4> r = {nMaxLeaf, 0, 0, 0};
    // CPUID returns the vendor name in EBX, EDX, ECX order, so "Genu", "ineI", "ntel" go to
    // indexes 1, 3 and 2.
    memcpy(&r[1], psz12, 4);
    memcpy(&r[3], psz12 + 4, 4);
    memcpy(&r[2], psz12 + 8, 4);
    regs[{0, 0}] = r;
  }
};

// n must be 0 to 31, as a larger shift of a 32-bit value is undefined.
constexpr uint32 B(int n) { return 1u << n; }

// leaf 4 / 0x8000001D entry: type, level, ways, line, sets.
std::array<uint32, 4> CacheEntry(uint32 nType, uint32 nLevel, uint32 nWays, uint32 cbLine, uint32 nSets) {
  // The leaf stores ways, line size and sets each minus one, so none of the arguments may be 0.
  // The partition field stays 0, meaning one partition. The size is ways * line * sets: 8 * 64 *
  // 64 = 32768 bytes.
  return {nType | (nLevel << 5), ((nWays - 1) << 22) | (cbLine - 1), nSets - 1, 0};
}

// An Intel-like processor with AVX-512 and deterministic cache leaf 4.
FakeCpu ModernIntel(bool bOSXSAVE) {
  FakeCpu cpu;
  cpu.Vendor("GenuineIntel", 0x16);
  // Only the OSXSAVE bit (27) follows the argument. XSAVE (26), AVX (28), FMA (12) and F16C (29)
  // stay set, so the processor offers AVX even when the system has not enabled it.
  const uint32 c1 = B(0) | B(1) | B(9) | B(12) | B(13) | B(19) | B(20) | B(22) | B(23) | B(25) | B(26) |
                    (bOSXSAVE ? B(27) : 0) | B(28) | B(29) | B(30);
  cpu.regs[{1, 0}] = {0x906EA, 0, c1, 0};
  cpu.regs[{7, 0}] = {
      1, B(3) | B(5) | B(8) | B(16) | B(17) | B(18) | B(19) | B(21) | B(28) | B(29) | B(30) | B(31),
      B(1) | B(6) | B(11) | B(12) | B(14), B(23)};
  // BF16 is reported in sub-leaf 1, which exists because sub-leaf 0 gives 1 in EAX as its highest
  // sub-leaf.
  cpu.regs[{7, 1}] = {B(5), 0, 0, 0};
  cpu.regs[{0x80000000u, 0}] = {0x80000008u, 0, 0, 0};
  cpu.regs[{0x80000001u, 0}] = {0, 0, B(0) | B(5) | B(6), 0};  // SSE4a bit too: not AMD, ignored
  cpu.regs[{4, 0}] = CacheEntry(1, 1, 8, 64, 64);              // 32 KiB L1 data
  cpu.regs[{4, 1}] = CacheEntry(2, 1, 8, 64, 64);              // 32 KiB L1 instruction
  cpu.regs[{4, 2}] = CacheEntry(3, 2, 16, 64, 1024);           // 1 MiB L2
  cpu.regs[{4, 3}] = CacheEntry(3, 3, 16, 64, 32768);          // 32 MiB L3
  // Sub-leaf 4 was never filled in and so answers cache type 0, which marks the end of the cache
  // list.
  return cpu;
}
}  // namespace

TEST(CPUParse, FeatureFlagsNeedTheSystemsConsentForWideRegisters) {
  struct Row {
    const char* pszCase;
    bool bOSXSAVE;
    uint64 nXCR0;
    bool bAVX, bAVX512;
  };
  // XCR0 bits 0-2 stand for x87, SSE and AVX state, bits 5-7 for the AVX-512 state. 0xE7 has both
  // groups, 0x07 lacks bits 5-7, and 0x03 lacks bit 2 as well. The last row pairs a full mask with
  // a clear OSXSAVE, so the mask must not count.
  const Row rgRows[] = {
      {"system saves x87, SSE, AVX and ZMM state", true, 0xE7, true, true},
      {"system saves AVX but not ZMM state", true, 0x07, true, false},
      {"system saves only SSE", true, 0x03, false, false},
      {"no OSXSAVE: XCR0 is not to be read", false, 0xE7, false, false},
  };
  for (const Row& row : rgRows) {
    SCOPED_TRACE(row.pszCase);
    FakeCpu cpu = ModernIntel(row.bOSXSAVE);
    PlatCPUFeatures f;
    // Filling with 0xCD exposes a field the decoder leaves unwritten: it would equal neither 0 nor
    // 1 in the checks below.
    memset(&f, 0xCD, sizeof(f));
    CPU_DecodeFeatures(FakeCpu::Cpuid, &cpu, row.nXCR0, &f);
    EXPECT_EQ(f.m_nVersion, 1u);
    EXPECT_EQ(f.m_bOSSavesAVX, row.bAVX);
    EXPECT_EQ(f.m_bOSSavesAVX512, row.bAVX512);
    for (uint8 b : {f.m_bAVX, f.m_bAVX2, f.m_bFMA, f.m_bF16C}) EXPECT_EQ(b, row.bAVX);
    for (uint8 b : {f.m_bAVX512F, f.m_bAVX512DQ, f.m_bAVX512CD, f.m_bAVX512BW, f.m_bAVX512VL, f.m_bAVX512IFMA,
                    f.m_bAVX512VBMI, f.m_bAVX512VBMI2, f.m_bAVX512VNNI, f.m_bAVX512BITALG,
                    f.m_bAVX512VPOPCNTDQ, f.m_bAVX512BF16, f.m_bAVX512FP16})
      EXPECT_EQ(b, row.bAVX512);
    // Extensions without new register state do not depend on the consent.
    for (uint8 b : {f.m_bSSE3, f.m_bSSSE3, f.m_bSSE41, f.m_bSSE42, f.m_bPOPCNT, f.m_bLZCNT, f.m_bBMI1,
                    f.m_bBMI2, f.m_bADX, f.m_bMOVBE, f.m_bAES, f.m_bPCLMULQDQ, f.m_bSHA, f.m_bRDRAND,
                    f.m_bRDSEED, f.m_bCMPXCHG16B, f.m_bXSAVE})
      EXPECT_EQ(b, 1);
    EXPECT_EQ(f.m_bOSXSAVE, row.bOSXSAVE);
    EXPECT_EQ(f.m_bSSE4a, 0);  // not an AMD processor
    EXPECT_EQ(f.m_cbL1Data, 32u * 1024);
    EXPECT_EQ(f.m_cbL1Instruction, 32u * 1024);
    EXPECT_EQ(f.m_cbL2, 1024u * 1024);
    EXPECT_EQ(f.m_cbL3, 32u * 1024 * 1024);
    EXPECT_EQ(f.m_cbCacheLine, 64u);
  }
}

TEST(CPUParse, FeatureLeavesBeyondTheHighestAreNotRead) {
  // A processor whose highest leaf is 1 and highest extended leaf 0x80000000:
  // whatever leaves 7 and 0x80000001 would answer is not its own.
  FakeCpu cpu = ModernIntel(true);
  // The contents of leaves 4 and 7 from ModernIntel are still in the map, so a decoder that
  // ignored the limit would find set bits and cache sizes there.
  cpu.Vendor("GenuineIntel", 1);
  cpu.regs[{0x80000000u, 0}] = {0x80000000u, 0, 0, 0};
  PlatCPUFeatures f;
  CPU_DecodeFeatures(FakeCpu::Cpuid, &cpu, 0xE7, &f);
  // The AVX bit sits in leaf 1, which is still within the limit, and 0xE7 grants the register
  // state. The zeros below therefore come from the leaf limits, not from a refused consent.
  EXPECT_EQ(f.m_bAVX, 1);
  // The fields are joined with OR, so one nonzero flag is enough to fail the check.
  EXPECT_EQ(f.m_bAVX2 | f.m_bBMI1 | f.m_bBMI2 | f.m_bSHA | f.m_bAVX512F | f.m_bLZCNT, 0);
  EXPECT_EQ(f.m_cbL1Data | f.m_cbL2 | f.m_cbL3, 0u);
}

TEST(CPUParse, AMDCacheLeaves) {
  struct Row {
    const char* pszCase;
    bool bTopologyLeaf;
  };
  // Both rows carry both sets of cache leaves; only bit 22 of leaf 0x80000001 ECX changes. L1 and
  // L3 sizes differ between the sets, so the result shows which was used. L2 is 512 KiB in both
  // and cannot tell them apart.
  for (const Row& row : {Row{"legacy leaves 0x80000005/6", false}, Row{"cache leaf 0x8000001D", true}}) {
    SCOPED_TRACE(row.pszCase);
    FakeCpu cpu;
    cpu.Vendor("AuthenticAMD", 0x10);
    cpu.regs[{1, 0}] = {0x800F82, 0, B(0) | B(23), 0};
    cpu.regs[{0x80000000u, 0}] = {0x80000020u, 0, 0, 0};
    cpu.regs[{0x80000001u, 0}] = {0, 0, B(5) | B(6) | (row.bTopologyLeaf ? B(22) : 0), 0};
    // The top byte is the size in KiB and the low byte the line size in bytes; ECX describes the
    // data cache, EDX the instruction cache.
    cpu.regs[{0x80000005u, 0}] = {0, 0, (64u << 24) | 64u, 64u << 24};  // 64 KiB L1d and L1i
    // L2 is in KiB from bit 16 up. L3 is in units of 512 KiB from bit 18 up, so 16 means 8 MiB.
    cpu.regs[{0x80000006u, 0}] = {0, 0, 512u << 16, 16u << 18};         // 512 KiB L2, 8 MiB L3
    cpu.regs[{0x8000001Du, 0}] = CacheEntry(1, 1, 8, 64, 64);
    cpu.regs[{0x8000001Du, 1}] = CacheEntry(2, 1, 8, 64, 64);
    cpu.regs[{0x8000001Du, 2}] = CacheEntry(3, 2, 8, 64, 1024);
    cpu.regs[{0x8000001Du, 3}] = CacheEntry(3, 3, 16, 64, 16384);
    PlatCPUFeatures f;
    CPU_DecodeFeatures(FakeCpu::Cpuid, &cpu, 0, &f);
    EXPECT_EQ(f.m_bSSE4a, 1);
    EXPECT_EQ(f.m_bLZCNT, 1);
    EXPECT_EQ(f.m_bPOPCNT, 1);
    EXPECT_EQ(f.m_cbCacheLine, 64u);
    EXPECT_EQ(f.m_cbL1Data, row.bTopologyLeaf ? 32u * 1024 : 64u * 1024);
    EXPECT_EQ(f.m_cbL1Instruction, row.bTopologyLeaf ? 32u * 1024 : 64u * 1024);
    EXPECT_EQ(f.m_cbL2, 512u * 1024);
    EXPECT_EQ(f.m_cbL3, row.bTopologyLeaf ? 16u * 1024 * 1024 : 8u * 1024 * 1024);
  }
}

// Values in kB are divided by 1024 and rounded down: 1048575 kB gives 1023 MB. Labels match in any
// case, with spaces or tabs before the number, and a missing label fails just as a missing file
// does.
TEST(PlatParse, Meminfo) {
  TempTree tree;
  tree.File("big", "MemTotal:       268435456 kB\nMemFree:         1048575 kB\n");
  tree.File("lower", "memtotal: 2048 kB\nmemfree:\t\t1024 kB\n");
  tree.File("none", "SwapTotal: 10 kB\n");
  int64 mb = -1;
  ASSERT_TRUE(Plat_MeminfoMegabytes(tree.Path("big").c_str(), "MemTotal:", &mb));
  EXPECT_EQ(mb, 262144);  // 256 GB
  EXPECT_EQ(Plat_CapInstalledRAM(mb), 131072u);
  ASSERT_TRUE(Plat_MeminfoMegabytes(tree.Path("big").c_str(), "MemFree:", &mb));
  EXPECT_EQ(mb, 1023);  // truncated
  ASSERT_TRUE(Plat_MeminfoMegabytes(tree.Path("lower").c_str(), "MemFree:", &mb));
  EXPECT_EQ(mb, 1);
  EXPECT_FALSE(Plat_MeminfoMegabytes(tree.Path("none").c_str(), "MemTotal:", &mb));
  EXPECT_FALSE(Plat_MeminfoMegabytes(tree.Path("missing").c_str(), "MemTotal:", &mb));
  // A negative count also comes out as the cap of 131072 MB, while smaller valid counts pass
  // through unchanged.
  EXPECT_EQ(Plat_CapInstalledRAM(-1), 131072u);
  EXPECT_EQ(Plat_CapInstalledRAM(131072), 131072u);
  EXPECT_EQ(Plat_CapInstalledRAM(16000), 16000u);
}

// A result of 0 means "not traced", and it is also the answer when the label is missing or has no
// value. The label matches in any case, and the last line needs no newline.
TEST(PlatParse, TracerPid) {
  EXPECT_EQ(Plat_TracerPidFromStatusText("Name:\tx\nState:\tR\nTracerPid:\t1234\nUid:\t0\n"), 1234);
  EXPECT_EQ(Plat_TracerPidFromStatusText("Name:\tx\nTracerPid:\t0\n"), 0);
  EXPECT_EQ(Plat_TracerPidFromStatusText("tracerpid:\t77"), 77);
  EXPECT_EQ(Plat_TracerPidFromStatusText("Name:\tx\n"), 0);
  EXPECT_EQ(Plat_TracerPidFromStatusText("TracerPid:"), 0);
  // The value is read within its own line: an empty one does not take the
  // next line's number.
  EXPECT_EQ(Plat_TracerPidFromStatusText("TracerPid:\t \n5\n"), 0);
  // An overflowing value saturates instead of wrapping (2^32 wrapped to 0,
  // "not traced").
  EXPECT_EQ(Plat_TracerPidFromStatusText("TracerPid:\t4294967296\n"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit in an int, so the literal could not
  // be negated directly as one.
  EXPECT_EQ(Plat_TracerPidFromStatusText("TracerPid:\t-99999999999\n"), -2147483647 - 1);
  EXPECT_EQ(Plat_TracerPidFromStatusText(""), 0);
}

// ---------------------------------------------------------------------------
// Swapped platform calls. Each runs in a forked child, so the processor
// description it builds does not leak into other tests.
// ---------------------------------------------------------------------------

std::vector<std::string>* g_pOpened = nullptr;
// While null, no path is refused. The tests set this and g_pOpened inside the forked child, so the
// parent's copies stay null.
const char* g_pszRefused = nullptr;

// The path is recorded before the refusal check, so refused opens are listed too. Other paths go
// to the C library's fopen directly, not through the swapped table entry, which would lead back
// here.
FILE* RecordingFopen(const char* pszPath, const char* pszMode) {
  if (g_pOpened) g_pOpened->push_back(pszPath);
  if (g_pszRefused && strcmp(pszPath, g_pszRefused) == 0) return nullptr;
  return fopen(pszPath, pszMode);
}

using plinth_test::RunInChild;

// The child reports through its exit code: 0 for success and a different number for each failed
// check, so the code in the failure message tells which one it was.
TEST(CPUInformationWB, EnvironmentSpeedReadsNoSpeedFile) {
  EXPECT_EQ(RunInChild([] {
              std::vector<std::string> opened;
              g_pOpened = &opened;
              // The override and CPU_MHZ must both be in place before GetCPUInformation builds its
              // description.
              plinth_test::SyscallOverride fopenOverride(&PlinthSysTable::fopen, RecordingFopen);
              setenv("CPU_MHZ", "2400", 1);
              const ProcessorInformation& info = GetCPUInformation();
              if (info.m_Speed != 2400000000ll) return 1;
              // /proc/cpuinfo is still needed for the processor counts, so it is the one permitted
              // path, and it must be opened exactly once.
              for (const std::string& p : opened)
                if (p != "/proc/cpuinfo") {
                  fprintf(stderr, "opened %s\n", p.c_str());
                  return 2;
                }
              return opened.size() == 1 ? 0 : 3;
            }),
            0);
}

TEST(CPUInformationWB, UnreadableCpuinfoAssertsAndCountsOne) {
  EXPECT_EQ(RunInChild([] {
              g_pszRefused = "/proc/cpuinfo";
              plinth_test::SyscallOverride fopenOverride(&PlinthSysTable::fopen, RecordingFopen);
              setenv("CPU_MHZ", "1000", 1);
              // The capture has to start before GetCPUInformation, or the assertion text would be
              // printed before anything collects it.
              plinth_test::SpewCapture capture;
              const ProcessorInformation& info = GetCPUInformation();
              const std::string strSpew = capture.Text();
              if (info.m_nLogicalProcessors != 1 || info.m_nPhysicalProcessors != 1) return 1;
              if (strSpew.find("Assertion Failed: !\"couldn't read cpu information from /proc/cpuinfo\"") ==
                  std::string::npos) {
                fprintf(stderr, "spew: %s\n", strSpew.c_str());
                return 2;
              }
              if (strSpew.find("cpu (765)") == std::string::npos) return 3;
              // The speed comes from CPU_MHZ, so losing /proc/cpuinfo costs the counts but not the
              // speed: 1000 MHz still gives 1000000000.
              return info.m_Speed == 1000000000ll ? 0 : 4;
            }),
            0);
}

int g_nMmapCalls = 0;
void* CountingMmap(void* p, size_t cb, int prot, int flags, int fd, off_t off) {
  ++g_nMmapCalls;
  return mmap(p, cb, prot, flags, fd, off);
}

// A null result alone could also mean that mmap was called and failed. The call count proves that
// nonzero allocation flags, in the lowest or the highest bit, are turned down before any mapping
// is tried.
TEST(PlatVirtualWB, AllocationFlagsMapNothing) {
  plinth_test::SyscallOverride mmapOverride(&PlinthSysTable::mmap, CountingMmap);
  g_nMmapCalls = 0;
  EXPECT_EQ(Plat_VirtualAlloc(nullptr, 4096, 1, PLAT_PAGE_READ), nullptr);
  EXPECT_EQ(Plat_VirtualAlloc(nullptr, 4096, 0x80000000u, PLAT_PAGE_READ), nullptr);
  EXPECT_EQ(g_nMmapCalls, 0);
  void* p = Plat_VirtualAlloc(nullptr, 4096, 0, 0xFFu);  // higher access bits ignored
  EXPECT_EQ(g_nMmapCalls, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(Plat_VirtualFree(p, 4096, PLAT_MEM_RELEASE));
}

}  // namespace
