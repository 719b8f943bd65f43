// Processors and memory available to the process, on this machine: a child
// restricted by its affinity mask, and one placed in a control group with a
// CPU quota where the machine lets the test make one.
#include "plinth/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/read_file.h"

namespace {

using plinth_test::RunInChild;  // its exit status, or -1 when it did not exit

// Checks the processor and memory figures against each other and the processor count against the
// kernel's affinity mask, then asks again under limits the tests set themselves. Those limits are
// put on a child through RunInChild, so the test process keeps its own. The child's exit status
// carries its answer, a processor count, or 100 and 101 for a step that failed. WriteText opens
// without O_CREAT and takes a short write as failure, so a missing control file yields false.
bool WriteText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd == -1) return false;
  const bool bOk = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return bOk;
}

}  // namespace

TEST(AvailableProcessors, FiguresAreConsistent) {
  const int nAffinity = Plat_GetAffinityProcessorCount();
  const int nAvailable = Plat_GetAvailableProcessorCount();
  const double flQuota = Plat_GetProcessorQuota();
  EXPECT_GE(nAffinity, 1);
  EXPECT_GE(nAvailable, 1);
  EXPECT_LE(nAvailable, nAffinity);
  EXPECT_GE(flQuota, 0.0);
  // This is a lower bound only: a quota of 2.5 with 8 processors in the mask asks for at least 2,
  // a quota of 16 for at least 8.
  if (flQuota > 0.0) {
    EXPECT_GE(nAvailable, flQuota < nAffinity ? static_cast<int>(flQuota) : nAffinity);
  }
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(nAffinity, CPU_COUNT(&set));
}

TEST(AvailableProcessors, ChildRestrictedToTwoProcessorsSeesTwo) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  int nPicked = 0;
  // The two are taken from the current mask, as the kernel refuses a mask with no permitted
  // processor; where just one is allowed, nPicked stays 1.
  for (int i = 0; i < CPU_SETSIZE && nPicked < 2; ++i)
    if (CPU_ISSET(i, &set)) {
      CPU_SET(i, &two);
      ++nPicked;
    }
  const double flQuota = Plat_GetProcessorQuota();
  // A quota of 0.5 or 1.5 brings two processors down to 1, while 2.0 or no quota leaves both.
  const int nExpected = flQuota > 0.0 && flQuota < nPicked ? 1 : nPicked;
  const int rc = RunInChild([&] {
    if (sched_setaffinity(0, sizeof(two), &two) != 0) return 100;
    if (Plat_GetAffinityProcessorCount() != nPicked) return 101;
    return Plat_GetAvailableProcessorCount();
  });
  EXPECT_EQ(rc, nExpected);
}

TEST(AvailableMemory, FiguresAreConsistent) {
  const int64 cbInstalled = Plat_GetInstalledMemoryBytes();
  const int64 cbLimit = Plat_GetMemoryLimitBytes();
  const int64 cbAvailable = Plat_GetAvailableMemoryBytes();
  EXPECT_GT(cbInstalled, 0);
  if (GetInstalledRAM() < 131072) {
    EXPECT_EQ(cbInstalled / (1024 * 1024), static_cast<int64>(GetInstalledRAM()));
  }
  EXPECT_LE(cbAvailable, cbInstalled);
  EXPECT_GT(cbAvailable, 0);
  // The smaller figure wins: with 8 GiB installed, a limit of 2 GiB gives 2 GiB and a limit of 16
  // GiB gives 8 GiB.
  if (cbLimit > 0) {
    EXPECT_EQ(cbAvailable, cbLimit < cbInstalled ? cbLimit : cbInstalled);
  }
  EXPECT_GE(Plat_GetMemoryUsageBytes(), -1);
}

TEST(AvailableProcessors, RealControlGroupWithAQuota) {
  // Makes a control group with a quota of half a processor below the
  // process's own CPU group, moves a child into it and asks there.
  // Version 2 where the unified hierarchy delegates the cpu controller,
  // else the version 1 cpu hierarchy.
  std::string mounts = plinth_test::ReadFile("/proc/self/mountinfo"),
              groups = plinth_test::ReadFile("/proc/self/cgroup");
  std::string dir, quotaFile, quotaText, periodFile;
  std::istringstream ml(mounts);
  std::string line, v2Mount, v1Mount;
  while (std::getline(ml, line)) {
    char szRoot[1024], szMount[1024], szType[64], szSuper[512] = "";
    // The number of optional fields before " - " varies, so the type and options are read from
    // behind it. Mounts whose root is not / are passed over, since the group path is appended to
    // the mount point.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || sscanf(line.c_str(), "%*s %*s %*s %1023s %1023s", szRoot, szMount) != 2)
      continue;
    if (sscanf(line.c_str() + dash + 3, "%63s %*s %511s", szType, szSuper) < 1 || strcmp(szRoot, "/") != 0)
      continue;
    if (strcmp(szType, "cgroup2") == 0) v2Mount = szMount;
    // The added commas let "rw,cpu,cpuacct" match while cpuset or cpuacct alone do not.
    if (strcmp(szType, "cgroup") == 0 &&
        ("," + std::string(szSuper) + ",").find(",cpu,") != std::string::npos)
      v1Mount = szMount;
  }
  std::istringstream gl(groups);
  std::string v2Group, v1Group;
  while (std::getline(gl, line)) {
    if (line.compare(0, 3, "0::") == 0) v2Group = line.substr(3);
    // A line "4:cpu,cpuacct:/a" has its controllers between the colons and the group /a behind
    // them.
    const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    if (c1 != std::string::npos && c2 != std::string::npos &&
        ("," + line.substr(c1 + 1, c2 - c1 - 1) + ",").find(",cpu,") != std::string::npos)
      v1Group = line.substr(c2 + 1);
  }
  char szLeaf[64];
  snprintf(szLeaf, sizeof(szLeaf), "/plinth-test-%d", static_cast<int>(getpid()));
  std::string reason = "no cgroup2 or version 1 cpu hierarchy mounted";
  // A new group gets cpu.max only if its parent lists cpu in cgroup.subtree_control. A group of /
  // is left out of the path to avoid a double slash.
  if (!v2Mount.empty() && !v2Group.empty() &&
      plinth_test::ReadFile(v2Mount + (v2Group == "/" ? "" : v2Group) + "/cgroup.subtree_control")
              .find("cpu") != std::string::npos) {
    dir = v2Mount + (v2Group == "/" ? "" : v2Group) + szLeaf;
    quotaFile = dir + "/cpu.max";
    quotaText = "50000 100000";
  } else if (!v1Mount.empty() && !v1Group.empty()) {
    dir = v1Mount + (v1Group == "/" ? "" : v1Group) + szLeaf;
    quotaFile = dir + "/cpu.cfs_quota_us";
    periodFile = dir + "/cpu.cfs_period_us";
    quotaText = "50000";
  } else {
    reason =
        "the unified hierarchy does not delegate the cpu controller, and there is no version 1 cpu hierarchy";
  }
  if (dir.empty()) GTEST_SKIP() << reason;
  if (mkdir(dir.c_str(), 0755) != 0)
    GTEST_SKIP() << "cannot make a control group at " << dir << ": " << strerror(errno);
  // Both figures are in microseconds, so 50000 of 100000 is half a processor. The version 1 period
  // goes first, and if it fails the quota is not tried.
  const bool bSet =
      (periodFile.empty() || WriteText(periodFile, "100000")) && WriteText(quotaFile, quotaText);
  int rc = -2;
  if (bSet) {
    rc = RunInChild([&] {
      if (!WriteText(dir + "/cgroup.procs", std::to_string(getpid()))) return 100;
      const double flQuota = Plat_GetProcessorQuota();
      if (flQuota < 0.49 || flQuota > 0.51) return 101;
      return Plat_GetAvailableProcessorCount();
    });
  }
  // Comes before the skips, which return from the test and would leave the group behind. Only the
  // child joined the group, so it is empty once the child has exited and can be removed.
  rmdir(dir.c_str());
  if (!bSet) GTEST_SKIP() << "cannot set a quota in " << dir;
  if (rc == 100) GTEST_SKIP() << "cannot move a process into " << dir;
  // Half a processor must count as 1, not 0.
  EXPECT_EQ(rc, 1) << "in " << dir;
}
