// White-box checks of the platform parsers on fixture files, and of the
// paths that need a swapped platform call (a failing fopen, a counted mmap).
#include "platform/platform_internal.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plinth/dbg.h"
#include "plinth/platform.h"
#include "platform_test_support.h"
#include "base/base.h"

namespace {

using plinth_test::TempTree;

std::string CpuinfoFixture(int nProcessors, bool bWithIds) {
  std::string text;
  for (int i = 0; i < nProcessors; ++i) {
    text += "processor\t: " + std::to_string(i) + "\n";
    text += "model name\t: Test CPU\n";
    if (bWithIds) {
      text += "physical id\t: " + std::to_string(i / 4) + "\n";
      text += "core id\t\t: " + std::to_string(i % 4) + "\n";
    }
    text += "\n";
  }
  return text;
}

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
  counts = {7, 7};
  EXPECT_FALSE(CPU_CountProcessorsInFile(tree.Path("missing").c_str(), &counts));
  EXPECT_EQ(counts.m_nLogical, 7);
}

TEST(CPUParse, SpeedSources) {
  TempTree tree;
  tree.File("max_freq", "3600000\n");
  tree.File("zero", "0\n");
  tree.File("junk", "fast\n");
  tree.File("cpuinfo", "processor\t: 0\nmodel name\t: X\ncpu MHz\t\t: 2893.5\ncpu MHz\t\t: 1000.0\n");
  tree.File("cpuinfo_nomhz", "processor\t: 0\nCPU mhz : 5\n");
  // Figures no 64-bit count of Hz can hold are no figures (their conversion
  // was undefined).
  tree.File("max_freq_huge", "1e300\n");
  tree.File("max_freq_inf", "inf\n");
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
  EXPECT_EQ(CPU_SpeedFromMHzText("2147483647"), 2147483647000000ull);
  EXPECT_EQ(CPU_SpeedFromMHzText("2147483648"), 0u);
}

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
  EXPECT_EQ(Plat_CapInstalledRAM(-1), 131072u);
  EXPECT_EQ(Plat_CapInstalledRAM(131072), 131072u);
  EXPECT_EQ(Plat_CapInstalledRAM(16000), 16000u);
}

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
  EXPECT_EQ(Plat_TracerPidFromStatusText("TracerPid:\t-99999999999\n"), -2147483647 - 1);
  EXPECT_EQ(Plat_TracerPidFromStatusText(""), 0);
}

// ---------------------------------------------------------------------------
// Swapped platform calls. Each runs in a forked child, so the processor
// description it builds does not leak into other tests.
// ---------------------------------------------------------------------------

std::vector<std::string>* g_pOpened = nullptr;
const char* g_pszRefused = nullptr;

FILE* RecordingFopen(const char* pszPath, const char* pszMode) {
  if (g_pOpened) g_pOpened->push_back(pszPath);
  if (g_pszRefused && strcmp(pszPath, g_pszRefused) == 0) return nullptr;
  return fopen(pszPath, pszMode);
}

std::string g_spew;
SpewResult CaptureSpew(SpewKind, const char* pszText) {
  g_spew += pszText;
  return SPEW_PROCEED;
}

template <typename TBody>
int InChild(TBody body) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(CPUInformationWB, EnvironmentSpeedReadsNoSpeedFile) {
  EXPECT_EQ(InChild([] {
              std::vector<std::string> opened;
              g_pOpened = &opened;
              PlinthSys().fopen = RecordingFopen;
              setenv("CPU_MHZ", "2400", 1);
              const ProcessorInformation& info = GetCPUInformation();
              if (info.m_Speed != 2400000000ll) return 1;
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
  EXPECT_EQ(InChild([] {
              g_pszRefused = "/proc/cpuinfo";
              PlinthSys().fopen = RecordingFopen;
              setenv("CPU_MHZ", "1000", 1);
              SpewOutputFunc(CaptureSpew);
              const ProcessorInformation& info = GetCPUInformation();
              SpewOutputFunc(nullptr);
              if (info.m_nLogicalProcessors != 1 || info.m_nPhysicalProcessors != 1) return 1;
              if (g_spew.find("Assertion Failed: !\"couldn't read cpu information from /proc/cpuinfo\"") ==
                  std::string::npos) {
                fprintf(stderr, "spew: %s\n", g_spew.c_str());
                return 2;
              }
              if (g_spew.find("cpu (765)") == std::string::npos) return 3;
              return info.m_Speed == 1000000000ll ? 0 : 4;
            }),
            0);
}

int g_nMmapCalls = 0;
void* CountingMmap(void* p, size_t cb, int prot, int flags, int fd, off_t off) {
  ++g_nMmapCalls;
  return mmap(p, cb, prot, flags, fd, off);
}

TEST(PlatVirtualWB, AllocationFlagsMapNothing) {
  auto* saved = PlinthSys().mmap;
  PlinthSys().mmap = CountingMmap;
  g_nMmapCalls = 0;
  EXPECT_EQ(Plat_VirtualAlloc(nullptr, 4096, 1, PLAT_PAGE_READ), nullptr);
  EXPECT_EQ(Plat_VirtualAlloc(nullptr, 4096, 0x80000000u, PLAT_PAGE_READ), nullptr);
  EXPECT_EQ(g_nMmapCalls, 0);
  void* p = Plat_VirtualAlloc(nullptr, 4096, 0, 0xFFu);  // higher access bits ignored
  EXPECT_EQ(g_nMmapCalls, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(Plat_VirtualFree(p, 4096, PLAT_MEM_RELEASE));
  PlinthSys().mmap = saved;
}

}  // namespace
