// The operator new override linked into this program: every global form goes
// through g_pMemAllocQuarl and gives its bytes back; the environment switches
// and the report at exit, in a helper host started afresh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <regex>
#include <string>
#include <vector>

#include "memalloc_test_util.h"
#include "plinth/memalloc.h"
#include "support/child_process.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

PLINTH_TEST_ALLOCATOR_MAY_RETURN_NULL

namespace {

// The value is 4611686018427387904 in decimal, the figure the death test looks for in the report.
// It fits a size_t and a char array adds no bookkeeping, so the request reaches operator new
// unchanged and then cannot be met.
const size_t kImpossibleSize = size_t(1) << 62;

// The 300 bytes are padded to a sizeof of 512, a multiple of the alignment, so the array of three
// below asks for 1536 bytes. An alignment of 256 is above what plain new promises, so the compiler
// picks the std::align_val_t forms.
struct alignas(256) OverAligned {
  char m_rgb[300];
};

TEST(NewOverride, EveryFormIsCountedAndGivesItsBytesBack) {
  ASSERT_TRUE(MemAlloc_IsReady());
  // The baseline is read before the inner block opens, and the final comparison comes after it
  // closes, because the vector gives its buffer back only at that closing brace.
  const size_t nStart = g_pMemAllocQuarl->GetLogicalBytes();
  {
    std::vector<int> v(1000, 7);
    // The vector's buffer holds 1000 four-byte ints. It comes through std::allocator, so this also
    // shows that library containers reach the override.
    EXPECT_GE(g_pMemAllocQuarl->GetLogicalBytes(), nStart + 4000);
    auto* pAligned = new OverAligned;
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pAligned) % 256);
    auto* rgAligned = new OverAligned[3];
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(rgAligned) % 256);
    auto* pNothrowAligned = new (std::nothrow) OverAligned;
    ASSERT_NE(nullptr, pNothrowAligned);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pNothrowAligned) % 256);
    char* pNothrow = new (std::nothrow) char[10];
    ASSERT_NE(nullptr, pNothrow);
    int* pSized = new int(5);
    delete pSized;  // the sized form
    delete[] pNothrow;
    delete pNothrowAligned;
    delete[] rgAligned;
    delete pAligned;
    ::operator delete(::operator new(64, std::align_val_t(4096)), 64, std::align_val_t(4096));
    ::operator delete[](::operator new[](64, std::align_val_t(32), std::nothrow), std::align_val_t(32),
                        std::nothrow);
  }
  EXPECT_EQ(nStart, g_pMemAllocQuarl->GetLogicalBytes());
}

TEST(NewOverride, NothrowFormsAnswerNullWithoutAReport) {
  // The out-of-memory report goes to standard output, as the redirection in the death test below
  // shows, so that is the descriptor to watch here.
  StreamCapture out(STDOUT_FILENO);
  EXPECT_EQ(nullptr, new (std::nothrow) char[kImpossibleSize]);
  EXPECT_EQ(nullptr, ::operator new(kImpossibleSize, std::align_val_t(64), std::nothrow));
  // Sizes so large that the aligned form's room would wrap around.
  EXPECT_EQ(nullptr, ::operator new(size_t(-1) - 8, std::align_val_t(64), std::nothrow));
  const std::string text = out.Finish();
  EXPECT_EQ(std::string::npos, text.find("OUT OF MEMORY")) << text;
}

// A new handler is a plain function pointer, so the lambda below can capture nothing and has to
// count in a global.
int g_nHandlerCalls = 0;
TEST(NewOverride, NothrowAsksTheNewHandlerFirst) {
  g_nHandlerCalls = 0;
  // A failing operator new calls the handler and tries again for as long as one is installed. This
  // size never succeeds, so the handler must remove itself or the loop would not end. One call
  // followed by null is therefore the exact expected course.
  std::new_handler pfnOld = std::set_new_handler([] {
    ++g_nHandlerCalls;
    std::set_new_handler(nullptr);  // give up on the next failure
  });
  EXPECT_EQ(nullptr, new (std::nothrow) char[kImpossibleSize]);
  EXPECT_EQ(1, g_nHandlerCalls);
  // The handler is shared by the whole process, so the previous one is put back for later tests.
  std::set_new_handler(pfnOld);
}

TEST(NewOverrideDeathTest, ThrowingFormEndsWithTheAllocatorsReport) {
  // Re-executed, so that the child is not run under a memory checker that
  // the library would take for a debugger (it would break in, not end).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches only the child's standard error, so standard output is pointed there
  // before the allocation. The flush comes first so that text already buffered still goes to the
  // old destination. Printing the pointer keeps the allocation from being elided, and if the line
  // were reached, the missing exit would fail the test.
  EXPECT_EXIT(
      {
        fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        char* p = new char[kImpossibleSize];
        printf("not reached %p\n", static_cast<void*>(p));
      },
      ::testing::ExitedWithCode(1), "OUT OF MEMORY! attempted allocation size: 4611686018427387904");
}

TEST(NewOverride, SitesRecordOperatorNew) {
  SpewCapture capture;
  g_pMemAllocQuarl->SetSiteTrackingThreshold(2000);
  // volatile: a new and delete pair whose block is never used may be elided.
  char* volatile p = new char[3000];
  char* volatile q = new char[3000];
  // Releasing one of two live blocks makes the three figures differ: 3000 bytes remain in 1 block,
  // the peak stays at 2 x 3000 = 6000, and the allocation count stays at 2.
  delete[] q;
  capture.Clear();
  MemAlloc_DumpSiteFigures(0);
  g_pMemAllocQuarl->SetSiteTrackingThreshold(0);
  delete[] p;
  g_pMemAllocQuarl->ClearSiteStats();
  // Only blocks of 2000 bytes and more are recorded: the capture's own
  // strings stay out of the figures.
  EXPECT_NE(std::string::npos,
            capture.Text().find("\t3000 bytes in 1 blocks, peak 6000, 2 allocations - operator new:0\n"))
      << capture.Text();
}

// ---------------------------------------------------------------------------
// The helper host, started with a chosen environment.
// ---------------------------------------------------------------------------
struct HostRun {
  int m_nStatus = -1;
  std::string m_out, m_err;
};

// The allocator's switches are unset in the child unless env sets them.
HostRun RunProgram(const std::string& prog, const std::vector<std::pair<std::string, std::string>>& env,
                   const std::vector<std::string>& args) {
  plinth_test::ChildOptions options;
  for (const char* psz : {"PLINTH_ALLOC_SITES", "PLINTH_ALLOC_STACKS", "PLINTH_ALLOC_REPORT"})
    options.env[psz] = "";
  // The caller's pairs are applied after the blanks, so they win, and switches set in the
  // environment of the test run itself do not reach the child.
  for (const auto& kv : env) options.env[kv.first] = kv.second;
  std::vector<std::string> argv = {prog};
  argv.insert(argv.end(), args.begin(), args.end());
  const plinth_test::ChildRun child = plinth_test::RunChild(argv, options);
  HostRun r;
  const int status = child.m_status;
  // A child killed by a signal answers 128 plus the signal number, for example 139 for signal 11,
  // so a crash cannot pass for status 0.
  r.m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.m_out = child.m_out;
  r.m_err = child.m_err;
  return r;
}

HostRun RunHost(const std::vector<std::pair<std::string, std::string>>& env,
                const std::vector<std::string>& args) {
  return RunProgram(PLINTH_ALLOC_REPORT_HOST, env, args);
}

// A library initialised before libplinth.so allocates with new from its
// constructor and deletes from its destructor, after the library's teardown.
TEST(NewOverride, WorksBeforeStartUpAndAfterTeardown) {
  HostRun r = RunProgram(PLINTH_EARLY_NEW_HOST, {}, {});
  // A crash during the late delete may show only in the exit status, so it is checked as well as
  // the text.
  EXPECT_EQ(0, r.m_nStatus) << r.m_out << r.m_err;
  EXPECT_EQ("early ready=0 value=7 counted=1\n", r.m_out) << r.m_err;
}

// Matches do not overlap, since the search resumes after the whole match: "aa" is found twice in
// "aaaa". The searched text must not be empty, or the position would never advance.
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(AllocReport, NamesTheOneLeakedBlockBySiteAndStack) {
  HostRun r = RunHost(
      {{"PLINTH_ALLOC_SITES", "1"}, {"PLINTH_ALLOC_STACKS", "4000-4000"}, {"PLINTH_ALLOC_REPORT", "1"}}, {});
  ASSERT_EQ(0, r.m_nStatus) << r.m_out << r.m_err;
  const std::string& e = r.m_err;
  EXPECT_NE(std::string::npos, e.find("==== plinth: live allocations\nlogical bytes in use: ")) << e;
  const size_t nSites = e.find("live blocks by site, largest first:\n");
  const size_t nStacks = e.find("live blocks by call stack, largest first:\n");
  ASSERT_NE(std::string::npos, nSites) << e;
  ASSERT_NE(std::string::npos, nStacks) << e;
  // The site section is cut out on its own so that the counts below cannot pick up lines of the
  // stack section. This relies on the site heading coming first.
  const std::string sites = e.substr(nSites, nStacks - nSites);
  EXPECT_EQ(1, CountOf(sites, " blocks - ")) << sites;
  EXPECT_NE(std::string::npos, sites.find("  4000 bytes in 1 blocks - operator new:0\n")) << sites;
  const std::string stacks = e.substr(nStacks);
  EXPECT_EQ(1, CountOf(stacks, " blocks:\n")) << stacks;
  // The function name must follow the heading line directly, so the frames of operator new and the
  // allocator may not appear above the caller.
  EXPECT_NE(std::string::npos, stacks.find("  4000 bytes in 1 blocks:\n    LeakOneBlock\n")) << stacks;
}

TEST(AllocReport, FreedBlockLeavesNothingAndTheFileFormWritesAFile) {
  const plinth_test::TempDir dir("plinth-allocreport");
  ASSERT_FALSE(dir.Path().empty());
  const std::string path = dir.File("report.txt");
  HostRun r = RunHost({{"PLINTH_ALLOC_SITES", "1"}, {"PLINTH_ALLOC_REPORT", path}}, {"free"});
  ASSERT_EQ(0, r.m_nStatus) << r.m_out << r.m_err;
  EXPECT_EQ(std::string::npos, r.m_err.find("live allocations")) << r.m_err;
  ASSERT_EQ(0, access(path.c_str(), F_OK)) << "no report file";
  const std::string text = plinth_test::ReadFile(path);
  // The two headings standing back to back prove that no site line lies between them.
  EXPECT_NE(std::string::npos, text.find("live blocks by site, largest first:\nlive blocks by call stack"))
      << text;
}

TEST(AllocReport, FoldedStacksAndFiguresOnDemand) {
  HostRun r =
      RunHost({{"PLINTH_ALLOC_SITES", "100"}, {"PLINTH_ALLOC_STACKS", "4000-4000"}}, {"figures", "folded"});
  ASSERT_EQ(0, r.m_nStatus) << r.m_out << r.m_err;
  EXPECT_NE(std::string::npos,
            r.m_out.find("\t4000 bytes in 1 blocks, peak 4000, 1 allocations - operator new:0\n"))
      << r.m_out;
  // A folded line lists the outermost frame first, joins frames with semicolons and ends with the
  // byte count. The pattern allows frames before main but requires LeakOneBlock to be the last
  // one.
  EXPECT_TRUE(std::regex_search(r.m_out, std::regex("(^|\n)[^\n ]*main;LeakOneBlock 4000\n"))) << r.m_out;
}

TEST(AllocReport, BadSwitchValuesWarnAndChangeNothing) {
  struct Case {
    const char* m_pszName;
    const char* m_pszValue;
  };
  // The values cover text, zero, a number beyond 32 bits, trailing characters, a band without its
  // upper or lower bound, a reversed band and a bound that is not a number.
  const Case cases[] = {
      {"PLINTH_ALLOC_SITES", "abc"},    {"PLINTH_ALLOC_SITES", "0"},    {"PLINTH_ALLOC_SITES", "99999999999"},
      {"PLINTH_ALLOC_SITES", "12x"},    {"PLINTH_ALLOC_STACKS", "10"},  {"PLINTH_ALLOC_STACKS", "20-10"},
      {"PLINTH_ALLOC_STACKS", "-4000"}, {"PLINTH_ALLOC_STACKS", "1-x"},
  };
  for (const Case& c : cases) {
    HostRun r = RunHost({{c.m_pszName, c.m_pszValue}}, {"figures", "folded"});
    const std::string both = r.m_out + r.m_err;
    EXPECT_EQ(0, r.m_nStatus) << c.m_pszName << "=" << c.m_pszValue << "\n" << both;
    EXPECT_NE(std::string::npos, both.find(std::string(c.m_pszName) + "=" + c.m_pszValue + " is not"))
        << c.m_pszName << "=" << c.m_pszValue << "\n"
        << both;
    // The host is still asked for figures and stacks, so a bad value that had switched recording
    // on, such as "12x" read as 12, would show up here.
    EXPECT_EQ(std::string::npos, both.find("operator new:0")) << both;
    EXPECT_EQ(std::string::npos, both.find("LeakOneBlock")) << both;
  }
}

}  // namespace
