// The control-group readers behind the available processors and memory, fed
// made-up /proc and /sys files.
#include "platform/platform_internal.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "plinth/platform.h"

namespace {

using Files = std::map<std::string, std::string>;

// Serves reads from the Files map passed as pContext. A path absent from the map returns false and
// leaves *pText alone, while an entry holding "" is a read that succeeds. The table relies on that
// difference: the "empty file" row expects CPU version 2, the "missing files" row expects 0.
bool ReadFixture(void* pContext, const char* pszPath, std::string* pText) {
  const Files& files = *static_cast<const Files*>(pContext);
  auto it = files.find(pszPath);
  if (it == files.end()) return false;
  *pText = it->second;
  return true;
}

// The fourth field of a mountinfo line is the mount's root within its hierarchy and the fifth is
// the mount point. With root "/" the group path is simply appended, so /app.slice/job is looked up
// under /sys/fs/cgroup/app.slice/job.
const char k_szMountsV2[] =
    "22 1 0:21 / /sys rw - sysfs sysfs rw\n"
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const char k_szGroupV2[] = "0::/app.slice/job\n";
const char k_szJob[] = "/sys/fs/cgroup/app.slice/job";
const char k_szSlice[] = "/sys/fs/cgroup/app.slice";

// A host with version 1 controllers and an empty unified hierarchy beside
// them, as hybrid systems mount them.
const char k_szMountsHybrid[] =
    "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
// The memory and cpu groups differ on purpose, so using one controller's path for the other would
// miss the files in the rows below.
const char k_szGroupHybrid[] = "4:memory:/batch/x\n2:cpu,cpuacct:/docker/abc\n0::/\n";

// One set of files and the figures expected from it. A quota of 0.0 means no CPU limit, -1 means
// no byte figure, and version 0 means that no file of that controller was found.
struct Row {
  const char* pszCase;
  Files files;
  double flQuota;
  int64 cbLimit;
  int64 cbCurrent;
  int nCpuVersion, nMemoryVersion;
  int nProcessorsOf8;  // available processors with 8 in the affinity mask
};

std::string At(const char* pszDir, const char* pszFile) { return std::string(pszDir) + "/" + pszFile; }

}  // namespace

TEST(CgroupLimits, FixtureTable) {
  const Files base = {{"/proc/self/cgroup", k_szGroupV2}, {"/proc/self/mountinfo", k_szMountsV2}};
  // Lays a row's own files over a copy of base. An entry with the same path replaces the one in
  // base, and base itself stays unchanged for the next row.
  auto With = [&](Files more) {
    Files f = base;
    for (auto& kv : more) f[kv.first] = kv.second;
    return f;
  };
  // The strictest level wins: a job saying "max" under a slice with 250000/100000 gives 2.5, so 3
  // processors, and among 1 GiB, 512 MiB and 2 GiB the limit is 536870912. The two rows with a
  // group outside or beside the mount's root plant a cpu.max where a careless join would look;
  // reading it would give 0.1 or 0.25 instead of 0.0.
  const Row rgRows[] = {
      {"quota below one processor", With({{At(k_szJob, "cpu.max"), "50000 100000\n"}}), 0.5, -1, -1, 2, 0, 1},
      {"quota of 1.5 rounds up", With({{At(k_szJob, "cpu.max"), "150000 100000\n"}}), 1.5, -1, -1, 2, 0, 2},
      {"quota above the affinity count", With({{At(k_szJob, "cpu.max"), "1600000 100000\n"}}), 16.0, -1, -1,
       2, 0, 8},
      {"max", With({{At(k_szJob, "cpu.max"), "max 100000\n"}}), 0.0, -1, -1, 2, 0, 8},
      {"malformed quota", With({{At(k_szJob, "cpu.max"), "fifty 100000\n"}}), 0.0, -1, -1, 2, 0, 8},
      {"zero period", With({{At(k_szJob, "cpu.max"), "50000 0\n"}}), 0.0, -1, -1, 2, 0, 8},
      {"empty file", With({{At(k_szJob, "cpu.max"), ""}}), 0.0, -1, -1, 2, 0, 8},
      {"missing files", base, 0.0, -1, -1, 0, 0, 8},
      {"the parent's quota is stricter",
       With({{At(k_szJob, "cpu.max"), "max 100000\n"}, {At(k_szSlice, "cpu.max"), "250000 100000\n"}}), 2.5,
       -1, -1, 2, 0, 3},
      {"memory: max, high and the parent's max; current use",
       With({{At(k_szJob, "memory.max"), "1073741824\n"},
             {At(k_szJob, "memory.high"), "536870912\n"},
             {At(k_szSlice, "memory.max"), "2147483648\n"},
             {At(k_szJob, "memory.current"), "52428800\n"}}),
       0.0, 536870912, 52428800, 0, 2, 8},
      {"memory: max and high say max",
       With({{At(k_szJob, "memory.max"), "max\n"}, {At(k_szJob, "memory.high"), "max\n"}}), 0.0, -1, -1, 0, 2,
       8},
      {"memory: malformed figures",
       With({{At(k_szJob, "memory.max"), "lots\n"}, {At(k_szJob, "memory.current"), "-5"}}), 0.0, -1, -1, 0,
       2, 8},
      {"no /proc/self/cgroup", {{"/proc/self/mountinfo", k_szMountsV2}}, 0.0, -1, -1, 0, 0, 8},
      {"group outside what the mount shows",
       {{"/proc/self/cgroup", "0::/../elsewhere\n"},
        {"/proc/self/mountinfo", k_szMountsV2},
        {"/sys/fs/cgroup/../elsewhere/cpu.max", "10000 100000\n"}},
       0.0,
       -1,
       -1,
       0,
       0,
       8},
      {"container: the mount's root is the group itself",
       {{"/proc/self/cgroup", "0::/docker/abc\n"},
        {"/proc/self/mountinfo", "30 22 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "25000 100000\n"}},
       0.25,
       -1,
       -1,
       2,
       0,
       1},
      {"group beside the mount's root",
       {{"/proc/self/cgroup", "0::/docker/other\n"},
        {"/proc/self/mountinfo", "30 22 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "25000 100000\n"}},
       0.0,
       -1,
       -1,
       0,
       0,
       8},
      {"version 1 where the unified hierarchy has no controller",
       {{"/proc/self/cgroup", k_szGroupHybrid},
        {"/proc/self/mountinfo", k_szMountsHybrid},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/batch/x/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "4294967296\n"},
        {"/sys/fs/cgroup/memory/batch/x/memory.usage_in_bytes", "123\n"}},
       2.0,
       4294967296,
       123,
       1,
       1,
       2},
      {"version 1 without a quota",
       {{"/proc/self/cgroup", k_szGroupHybrid},
        {"/proc/self/mountinfo", k_szMountsHybrid},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       0.0,
       -1,
       -1,
       1,
       0,
       8},
  };
  for (const Row& row : rgRows) {
    SCOPED_TRACE(row.pszCase);
    // A fresh object for each row, so no figure from an earlier row can satisfy a later one.
    CgroupLimitsInternal limits;
    // The cast is needed only because the context parameter is a plain void*; ReadFixture turns it
    // back into a const map and just looks paths up.
    Plat_ReadCgroupLimits(ReadFixture, const_cast<Files*>(&row.files), &limits);
    EXPECT_DOUBLE_EQ(limits.m_flQuota, row.flQuota);
    EXPECT_EQ(limits.m_cbLimit, row.cbLimit);
    EXPECT_EQ(limits.m_cbCurrent, row.cbCurrent);
    EXPECT_EQ(limits.m_nCpuVersion, row.nCpuVersion);
    EXPECT_EQ(limits.m_nMemoryVersion, row.nMemoryVersion);
    // Uses the quota just read, not the expected one, so this checks the reader and the rounding
    // together.
    EXPECT_EQ(Plat_ProcessorsFromFigures(8, limits.m_flQuota), row.nProcessorsOf8);
  }
}

// The quota is rounded up, capped at the affinity count and never brought below 1: 1.5 of 8 gives
// 2, 16.0 of 4 gives 4, 0.001 of 2 gives 1. A quota of 0.0 sets no cap, so 3 stays 3.
TEST(CgroupLimits, FiguresCombine) {
  struct Case {
    int nAffinity;
    double flQuota;
    int nExpected;
  };
  for (const Case& c : {Case{8, 0.5, 1}, Case{8, 1.5, 2}, Case{8, 2.0, 2}, Case{8, 100000.0 / 50000.0, 2},
                        Case{4, 16.0, 4}, Case{3, 0.0, 3}, Case{0, 0.0, 1}, Case{2, 0.001, 1}})
    EXPECT_EQ(Plat_ProcessorsFromFigures(c.nAffinity, c.flQuota), c.nExpected)
        << c.nAffinity << " " << c.flQuota;
  EXPECT_EQ(Plat_MemoryFromFigures(8 << 20, 4 << 20), 4 << 20);
  EXPECT_EQ(Plat_MemoryFromFigures(8 << 20, -1), 8 << 20);
  // A first figure of 0 counts as unknown, so the limit is used; a plain minimum would return 0.
  EXPECT_EQ(Plat_MemoryFromFigures(0, 4 << 20), 4 << 20);
  EXPECT_EQ(Plat_MemoryFromFigures(8 << 20, 16 << 20), 8 << 20);
}

TEST(CgroupLimits, ReadersOfOneFile) {
  std::string path;
  EXPECT_TRUE(Plat_CgroupPathFromText("12:pids:/a\n3:cpu,cpuacct:/b/c\n0::/d\n", "cpu", &path));
  EXPECT_EQ(path, "/b/c");
  // A null controller selects the line whose controller list is empty, here "0::/d".
  EXPECT_TRUE(Plat_CgroupPathFromText("12:pids:/a\n3:cpu,cpuacct:/b/c\n0::/d\n", nullptr, &path));
  EXPECT_EQ(path, "/d");
  EXPECT_FALSE(Plat_CgroupPathFromText("3:cpuacct:/b\n", "cpu", &path));  // a word of the list, not a prefix
  EXPECT_FALSE(Plat_CgroupPathFromText("garbage", nullptr, &path));
  EXPECT_FALSE(Plat_CgroupPathFromText("", nullptr, &path));
  EXPECT_FALSE(Plat_CgroupPathFromText("0::relative\n", nullptr, &path));
  EXPECT_EQ(Plat_CgroupBytesFromText("4096\n"), 4096);
  EXPECT_EQ(Plat_CgroupBytesFromText("max\n"), -1);
  // Trailing text rejects the whole figure instead of yielding 12.
  EXPECT_EQ(Plat_CgroupBytesFromText("12abc"), -1);
  // Too large for 64 bits, so it reads as no figure rather than a wrapped or clamped one.
  EXPECT_EQ(Plat_CgroupBytesFromText("99999999999999999999999"), -1);
  EXPECT_EQ(Plat_CgroupBytesFromText(nullptr), -1);
  EXPECT_DOUBLE_EQ(Plat_QuotaFromCpuMaxText("50000"), 0.5);  // period left at its default
  EXPECT_DOUBLE_EQ(Plat_QuotaFromCpuMaxText(nullptr), 0.0);
  EXPECT_DOUBLE_EQ(Plat_QuotaFromCpuMaxText("-5 100000"), 0.0);
  EXPECT_DOUBLE_EQ(Plat_QuotaFromCfsTexts("x", "100000"), 0.0);
  // Unlike cpu.max, a missing version 1 period has no default: the same 50000 that gave 0.5 above
  // gives no quota here.
  EXPECT_DOUBLE_EQ(Plat_QuotaFromCfsTexts("50000", nullptr), 0.0);
}
