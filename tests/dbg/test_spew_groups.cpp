// The spew group table: lookups, ordering, enumeration, defaults, the
// conditional changes, both assertions, and the filtered entry points.
#include <plinth/dbg.h>
#include <plinth/kprof.h>
#include <plinth/validator.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "support/spew_capture.h"

namespace {

// The table is process-wide and only grows, so every test uses names of its
// own; tests that need the table as at load run in a fresh process.
std::vector<std::string> EnumerateNames() {
  std::vector<std::string> names;
  for (int i = 1; i < GetNumberOfSpewAndLogGroups(); ++i) {
    const char* pszName = nullptr;
    int spew = 0, log = 0;
    EXPECT_TRUE(GetSpewAndLogLevelByGroupIndex(i, &pszName, &spew, &log));
    names.push_back(pszName);
  }
  return names;
}

bool SortedCaseInsensitive(const std::vector<std::string>& names) {
  for (size_t i = 1; i < names.size(); ++i)
    if (strcasecmp(names[i - 1].c_str(), names[i].c_str()) >= 0) return false;
  return true;
}

TEST(SpewGroups, LookupIgnoresCaseAndKeepsSpelling) {
  SpewActivate("Net", 2);
  EXPECT_TRUE(IsSpewActive("NET", 2));
  EXPECT_TRUE(IsSpewActive("net", 1));
  EXPECT_FALSE(IsSpewActive("net", 3));
  int before = GetNumberOfSpewAndLogGroups();
  SpewActivate("nEt", 4);  // same group: levels change, spelling stays
  EXPECT_EQ(GetNumberOfSpewAndLogGroups(), before);
  EXPECT_TRUE(IsSpewActive("net", 4));
  std::vector<std::string> names = EnumerateNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "Net"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "nEt"), names.end());
}

TEST(SpewGroups, SpewAndLogLevelsAreSeparate) {
  SpewAndLogActivate("sep_group", 3, 1);
  EXPECT_TRUE(IsLogActive("sep_group", 1));
  EXPECT_FALSE(IsLogActive("sep_group", 2));
  EXPECT_TRUE(IsSpewActive("sep_group", 3));
  EXPECT_FALSE(IsSpewActive("sep_group", 4));
  int spew = -1, log = -1;
  EXPECT_TRUE(GetSpewAndLogLevel("SEP_GROUP", &spew, &log));
  EXPECT_EQ(spew, 3);
  EXPECT_EQ(log, 1);
  // Negative levels compare signed.
  SpewAndLogActivate("sep_negative", -2, -5);
  EXPECT_TRUE(IsSpewActive("sep_negative", -2));
  EXPECT_FALSE(IsSpewActive("sep_negative", -1));
  EXPECT_TRUE(IsLogActive("sep_negative", -5));
  EXPECT_FALSE(IsLogActive("sep_negative", 0));
}

TEST(SpewGroups, ManyInsertionsStaySortedAndFindable) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i)
    names.push_back((i % 2 ? "Many_" : "many_") + std::to_string(i * 7919 % 1000));
  std::mt19937 rng(12345);
  std::shuffle(names.begin(), names.end(), rng);
  for (size_t i = 0; i < names.size(); ++i) SpewActivate(names[i].c_str(), 10 + static_cast<int>(i % 5));
  std::vector<std::string> all = EnumerateNames();
  EXPECT_TRUE(SortedCaseInsensitive(all));
  for (size_t i = 0; i < names.size(); ++i) {
    int spew = 0, log = 0;
    ASSERT_TRUE(GetSpewAndLogLevel(names[i].c_str(), &spew, &log)) << names[i];
    EXPECT_EQ(spew, 10 + static_cast<int>(i % 5)) << names[i];
  }
}

TEST(SpewGroups, EnumerationOutsideRange) {
  const char* pszName = "untouched";
  int spew = 9, log = 9;
  for (int index : {-1, GetNumberOfSpewAndLogGroups(), GetNumberOfSpewAndLogGroups() + 5}) {
    EXPECT_FALSE(GetSpewAndLogLevelByGroupIndex(index, &pszName, &spew, &log)) << index;
    EXPECT_STREQ(pszName, "");
    EXPECT_EQ(spew, 0);
    EXPECT_EQ(log, 0);
  }
  EXPECT_TRUE(GetSpewAndLogLevelByGroupIndex(0, &pszName, &spew, &log));
  EXPECT_STREQ(pszName, "*");
}

TEST(SpewGroups, ConditionalChanges) {
  SpewChangeIfStillDefault("cond_x", 3, 0);
  EXPECT_FALSE(GetSpewAndLogLevel("cond_x", nullptr, nullptr));  // never creates
  SpewActivate("cond_x", 0);
  SpewChangeIfStillDefault("cond_x", 3, 0);
  int spew = 0, log = 0;
  GetSpewAndLogLevel("cond_x", &spew, &log);
  EXPECT_EQ(spew, 3);
  EXPECT_EQ(log, 3);
  SpewChangeIfStillDefault("cond_x", 5, 0);  // no longer 0: left alone
  GetSpewAndLogLevel("cond_x", &spew, &log);
  EXPECT_EQ(spew, 3);

  SpewAndLogActivate("cond_y", 1, 2);
  SpewAndLogChangeIfStillDefault("cond_y", 7, 1, 8, 9);  // log level does not match
  SpewAndLogChangeIfStillDefault("cond_y", 7, 9, 8, 2);  // spew level does not match
  GetSpewAndLogLevel("cond_y", &spew, &log);
  EXPECT_EQ(spew, 1);
  EXPECT_EQ(log, 2);
  SpewAndLogChangeIfStillDefault("cond_y", 7, 1, 8, 2);
  GetSpewAndLogLevel("cond_y", &spew, &log);
  EXPECT_EQ(spew, 7);
  EXPECT_EQ(log, 8);
  SpewAndLogChangeIfStillDefault("cond_absent", 7, 0, 8, 0);
  EXPECT_FALSE(GetSpewAndLogLevel("cond_absent", &spew, &log));
}

TEST(SpewGroups, FilteredEntryPointsTestTheGroupFirst) {
  std::vector<std::string> pieces;
  {
    plinth_test::SpewCapture capture;
    SpewActivate("filt", 2);
    _DMsg("filt", 3, "dropped");
    DWarning("filt", 3, "dropped");
    DLog("filt", 3, "dropped");
    _SpewInfo(SPEWKIND_WARNING, "f.cpp", 1);
    EXPECT_EQ(_DSpewMessage("filt", 3, "dropped"), SPEW_PROCEED);
    EXPECT_TRUE(capture.Pieces().empty());
    _DMsg("filt", 2, "m%d", 1);
    DWarning("FILT", 1, "w");
    DLog("filt", 0, "l");
    _DSpewMessage("filt", 2, "s");
    _SpewInfo(SPEWKIND_MESSAGE, nullptr, 0);
    pieces = capture.Pieces();
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"m1", "w", "l", "s"}));
}

TEST(SpewGroups, AnswersTheSameWhileAProfileRuns) {
  SpewActivate("prof_group", 2);
  __atomic_add_fetch(&g_KProfProfilesRunningCount, 1, __ATOMIC_SEQ_CST);
  bool bOn = IsSpewActive("prof_group", 2);
  bool bOff = IsSpewActive("prof_group", 3);
  __atomic_sub_fetch(&g_KProfProfilesRunningCount, 1, __ATOMIC_SEQ_CST);
  EXPECT_TRUE(bOn);
  EXPECT_FALSE(bOff);
}

TEST(SpewGroups, NullNamesInQueriesUseTheDefaults) {
  EXPECT_EQ(IsSpewActive(nullptr, 0), IsSpewActive("no_such_group_anywhere", 0));
  EXPECT_FALSE(GetSpewAndLogLevel(nullptr, nullptr, nullptr));
  SpewChangeIfStillDefault(nullptr, 1, 0);
  SpewAndLogChangeIfStillDefault(nullptr, 1, 0, 1, 0);
}

TEST(SpewGroups, ValidationClaimsTheTableBlock) {
  SpewActivate("validated_group", 1);
  CValidator validator(0, false);
  ValidateSpew(validator);
  const CValObject* pNode = validator.GetFirstObject();
  while (pNode && strcmp(pNode->m_pchName, "Spew Globals") != 0) pNode = pNode->m_pValObjectNext;
  ASSERT_NE(pNode, nullptr);
  EXPECT_STREQ(pNode->m_pchType, "Spew globals");
  EXPECT_EQ(pNode->m_pvObj, nullptr);
  EXPECT_EQ(pNode->m_nBlockTotal, 1);
  EXPECT_EQ(validator.GetCurrentObject(), nullptr);  // popped
}

// Lookups remember answers by the name's pointer; the same buffer naming
// another group, a level changed since, or another letter case must not be
// answered from memory.
TEST(SpewGroups, ReusedNameBufferAndChangedLevelsAreNotAnsweredFromMemory) {
  SpewActivate("reuse_low", 1);
  SpewActivate("reuse_high", 4);
  char szName[MAX_GROUP_NAME_LENGTH];
  for (int round = 0; round < 3; ++round) {
    snprintf(szName, sizeof(szName), "reuse_low");
    EXPECT_TRUE(IsSpewActive(szName, 1));
    EXPECT_FALSE(IsSpewActive(szName, 2));
    snprintf(szName, sizeof(szName), "reuse_high");
    EXPECT_TRUE(IsSpewActive(szName, 4));
    snprintf(szName, sizeof(szName), "REUSE_LOW");
    EXPECT_FALSE(IsSpewActive(szName, 2));
  }
  const char* pszLiteral = "reuse_low";
  EXPECT_FALSE(IsSpewActive(pszLiteral, 3));
  SpewAndLogActivate("Reuse_Low", 3, 2);
  EXPECT_TRUE(IsSpewActive(pszLiteral, 3));
  EXPECT_TRUE(IsLogActive(pszLiteral, 2));
  EXPECT_FALSE(IsLogActive(pszLiteral, 3));
}

// Activations (new records, which move the record array, and level changes)
// while eight threads look groups up: every answer is one the table really
// had, and once the activations are done every thread sees the last levels.
// Meant to run under ThreadSanitizer as well.
TEST(SpewGroupsStress, ConcurrentActivationAndLookup) {
  const int kStable = 16;
  char rgszStable[kStable][32];
  for (int i = 0; i < kStable; ++i) {
    snprintf(rgszStable[i], sizeof(rgszStable[i]), "stress_stable_%02d", i);
    SpewActivate(rgszStable[i], i % 5);
  }
  SpewActivate("stress_toggle", 1);

  const int kReaders = 8;
  const int kNewGroups = 200;
  std::atomic<bool> bDone{false};
  std::atomic<int> nWrong{0};
  std::atomic<int> nStarted{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      nStarted.fetch_add(1);
      unsigned n = static_cast<unsigned>(t);
      char szOwn[32];
      do {
        n = n * 1103515245u + 12345u;
        int i = static_cast<int>((n >> 8) % kStable);
        // The same literal pointers and, every other time, a stack copy.
        const char* pszName = rgszStable[i];
        if (n & 0x10000) {
          snprintf(szOwn, sizeof(szOwn), "%s", rgszStable[i]);
          pszName = szOwn;
        }
        if (!IsSpewActive(pszName, i % 5) || IsSpewActive(pszName, i % 5 + 1)) nWrong.fetch_add(1);
        // Either level the toggle ever had; never the default (0).
        if (!IsSpewActive("stress_toggle", 1)) nWrong.fetch_add(1);
        _DMsg("stress_toggle", 9, "never shown %d\n", i);
      } while (!bDone.load(std::memory_order_relaxed));
      if (!IsSpewActive("stress_toggle", 3) || IsSpewActive("stress_toggle", 4)) nWrong.fetch_add(1);
    });
  }
  while (nStarted.load() != kReaders) std::this_thread::yield();
  std::thread writer([&] {
    char szNew[32];
    for (int i = 0; i < kNewGroups; ++i) {
      snprintf(szNew, sizeof(szNew), "stress_new_%03d", (i * 37) % kNewGroups);
      SpewActivate(szNew, i % 3);
      SpewActivate("stress_toggle", i % 2 ? 1 : 2);
      SpewAndLogChangeIfStillDefault(rgszStable[i % kStable], 9, -1, 9, -1);  // never matches
    }
    SpewActivate("stress_toggle", 3);
  });
  writer.join();
  bDone.store(true);
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(nWrong.load(), 0);
  for (int i = 0; i < kStable; ++i) {
    int spew = -1, log = -1;
    EXPECT_TRUE(GetSpewAndLogLevel(rgszStable[i], &spew, &log));
    EXPECT_EQ(spew, i % 5);
  }
  EXPECT_TRUE(SortedCaseInsensitive(EnumerateNames()));
}

// ---------------------------------------------------------------------------
// Fresh-process cases: the table as at load, the defaults, the assertions.
// ---------------------------------------------------------------------------
class SpewGroupsFreshDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs the checks in the child; the child's failures show in its output and
// in its exit status.
template <class F>
void ExpectInFreshProcess(F checks) {
  EXPECT_EXIT(
      {
        checks();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SpewGroupsFreshDeathTest, EmptyTableOrderingAndCount) {
  ExpectInFreshProcess([] {
    EXPECT_EQ(GetNumberOfSpewAndLogGroups(), 1);
    EXPECT_TRUE(IsSpewActive("anything", 0));
    EXPECT_FALSE(IsSpewActive("anything", 1));
    EXPECT_TRUE(IsLogActive("anything", 0));
    EXPECT_FALSE(IsLogActive("anything", 1));
    SpewActivate("b", 1);
    SpewActivate("C", 2);
    SpewActivate("a", 3);
    EXPECT_EQ(GetNumberOfSpewAndLogGroups(), 4);
    EXPECT_EQ(EnumerateNames(), (std::vector<std::string>{"a", "b", "C"}));
    const char* pszName = nullptr;
    int spew = 0, log = 0;
    EXPECT_TRUE(GetSpewAndLogLevelByGroupIndex(3, &pszName, &spew, &log));
    EXPECT_STREQ(pszName, "C");
    EXPECT_EQ(spew, 2);
  });
}

TEST_F(SpewGroupsFreshDeathTest, DefaultGroupSetsOnlyUnnamedGroups) {
  ExpectInFreshProcess([] {
    SpewActivate("named", 1);
    SpewAndLogActivate("*", 5, 4);
    EXPECT_TRUE(IsSpewActive("unnamed", 5));
    EXPECT_FALSE(IsSpewActive("unnamed", 6));
    EXPECT_TRUE(IsLogActive("unnamed", 4));
    EXPECT_FALSE(IsSpewActive("named", 2));
    int spew = 9, log = 9;
    EXPECT_FALSE(GetSpewAndLogLevel("*", &spew, &log));
    EXPECT_EQ(spew, 0);
    EXPECT_EQ(log, 0);
    EXPECT_EQ(GetNumberOfSpewAndLogGroups(), 2);  // "*" has no record
    const char* pszName = nullptr;
    EXPECT_TRUE(GetSpewAndLogLevelByGroupIndex(0, &pszName, &spew, &log));
    EXPECT_STREQ(pszName, "*");
    EXPECT_EQ(spew, 5);
    EXPECT_EQ(log, 4);
    // "**" is an ordinary name, not the default group.
    SpewActivate("**", 1);
    EXPECT_EQ(GetNumberOfSpewAndLogGroups(), 3);
  });
}

TEST_F(SpewGroupsFreshDeathTest, NameLengthAndNullNameAssertions) {
  ExpectInFreshProcess([] {
    plinth_test::SpewCapture capture;
    const std::string name47(47, 'n');
    const std::string name48(48, 'n');
    SpewActivate(name47.c_str(), 2);
    EXPECT_TRUE(capture.Pieces().empty());
    EXPECT_TRUE(IsSpewActive(name47.c_str(), 2));
    SpewActivate(name48.c_str(), 2);
    SpewActivate(nullptr, 2);
    EXPECT_EQ(GetNumberOfSpewAndLogGroups(), 2);  // neither was recorded
    EXPECT_FALSE(IsSpewActive(name48.c_str(), 2));
    // The assertion path may add lines of its own; look for the two reports.
    const std::vector<std::string> pieces = capture.Pieces();
    auto reported = [&](const char* pszText) {
      return std::any_of(pieces.begin(), pieces.end(),
                         [&](const std::string& line) { return line.find(pszText) != std::string::npos; });
    };
    EXPECT_TRUE(reported("dbg (549) : Assertion Failed: _tcslen( pGroupName ) < MAX_GROUP_NAME_LENGTH"));
    EXPECT_TRUE(reported("dbg (518) : Assertion Failed: pGroupName"));
  });
}

// An activation allocates while it holds the table's lock, so a fork must
// take that lock before the allocator's. Activations from fresh threads
// (each one's first allocation takes the allocator's cell lock) and forks
// after them: the race detector reports any other order, and the child finds
// both locks free.
TEST(SpewGroupsFork, ForkAfterActivationsFromFreshThreadsKeepsTheLockOrder) {
  for (int i = 0; i < 4; ++i) {
    std::thread([i] {
      char szName[32];
      snprintf(szName, sizeof(szName), "forkorder%d", i);
      SpewActivate(szName, 1);
    }).join();
    const pid_t pid = fork();
    if (pid == 0) {
      SpewActivate("forkorder_child", 2);
      _exit(IsSpewActive("forkorder0", 1) && IsSpewActive("forkorder_child", 2) ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    int nStatus = 0;
    ASSERT_EQ(pid, waitpid(pid, &nStatus, 0));
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
  }
}

}  // namespace
