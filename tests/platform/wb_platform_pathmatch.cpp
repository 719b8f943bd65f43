// Case-insensitive path resolution on real trees under /tmp: lowering, the
// directory walk, names to be created, the install root, buffer limits,
// long paths, the DBG_PATHMATCH trace to the byte, and the once-only set-up
// under many first callers.
//
// The debug value and the install root are fixed on first use, so main()
// sets HOME (to a tree of ours) and DBG_PATHMATCH (to "", which turns the
// trace on) before any test runs; tests needing other settings re-run this
// binary.
#include "platform/platform_internal.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plinth/platform.h"
#include "platform_test_support.h"

namespace {

using plinth_test::ChildResult;
using plinth_test::RunSelf;
using plinth_test::StreamCapture;
using plinth_test::TempTree;

// The tree main() points HOME at: <base>/Home, install root
// <base>/Home/.quarl/quarl (note the capital in the root's own text).
std::string g_base;
std::string Root() { return g_base + "/Home/.quarl/quarl"; }

// Entries of a directory in the order readdir gives them.
std::vector<std::string> DirOrder(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

TEST(PathMatch, ExistingPathIsUsedAsWrittenSilently) {
  TempTree tree;
  tree.Dir("Abc");
  tree.File("Abc/File.TXT");
  const std::string path = tree.Path("Abc/File.TXT");
  StreamCapture capture(STDERR_FILENO);
  struct stat64 st;
  EXPECT_EQ(PathMatchStat(path.c_str(), &st), 0);
  FILE* f = PathMatchFopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr);
  if (f) fclose(f);
  DIR* d = PathMatchOpendir(tree.Path("Abc").c_str());
  EXPECT_NE(d, nullptr);
  if (d) closedir(d);
  char out[4096];
  EXPECT_EQ(QuarlRealPath(path.c_str(), out, sizeof(out)), out);
  EXPECT_EQ(path, out);
  EXPECT_EQ(capture.Finish(), "");  // verbose, yet nothing printed
}

TEST(PathMatch, LoweringFindsTheFile) {
  TempTree tree;
  tree.Dir("abc");
  tree.File("abc/file.txt");
  const std::string asked = tree.Path("ABC/file.TXT");
  const std::string onDisk = tree.Path("abc/file.txt");
  StreamCapture capture(STDERR_FILENO);
  char out[4096];
  ASSERT_EQ(QuarlRealPath(asked.c_str(), out, sizeof(out)), out);
  EXPECT_EQ(onDisk, out);
  EXPECT_EQ(capture.Finish(), "Lowered '" + asked + "' -> '" + onDisk + "'\n");
}

TEST(PathMatch, WalkRepairsCaseAndTracesEachStep) {
  TempTree tree;
  tree.Dir("abc");
  tree.File("abc/FILE.txt");
  tree.File("abc/other");
  const std::string asked = tree.Path("abc/File.Txt");
  const std::string lowered = tree.Path("abc/file.txt");

  // The trace, built from the same walk: every existing level descends, the
  // last one compares directory entries until the match.
  const std::string treeRel = tree.root().substr(4);  // after "/tmp"
  std::string expected;
  expected += "(0) Descend: " + lowered + ", (" + lowered + "), false \n";
  expected += "(1) Descend: " + lowered + ", (" + treeRel + "/abc/file.txt), false \n";
  expected += "(2) Descend: " + lowered + ", (/abc/file.txt), false \n";
  expected += "(3) Descend: " + lowered + ", (/file.txt), false \n";
  for (const std::string& name : DirOrder(tree.Path("abc"))) {
    expected += "\t(3) comparing " + name + " with file.txt\n";
    if (name == "FILE.txt") break;
  }
  expected += "Matched '" + asked + "' -> '" + tree.Path("abc/FILE.txt") + "'\n";

  StreamCapture capture(STDERR_FILENO);
  struct stat64 st;
  EXPECT_EQ(PathMatchStat(asked.c_str(), &st), 0);
  EXPECT_EQ(capture.Finish(), expected);
  struct stat onDisk;
  ASSERT_EQ(stat(tree.Path("abc/FILE.txt").c_str(), &onDisk), 0);
  EXPECT_EQ(st.st_ino, onDisk.st_ino);
}

TEST(PathMatch, DepthFirstRetryFindsTheOtherCaseVariant) {
  // "data" exists but is empty; only "Data" holds X.
  TempTree tree;
  tree.Dir("Data");
  tree.File("Data/X");
  tree.Dir("data");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(tree.root().c_str()), 0);

  StreamCapture capture(STDERR_FILENO);
  struct stat64 st;
  const int rc = PathMatchStat("DATA/X", &st);
  const std::string trace = capture.Finish();
  // A one-character relative name found in no case is unmatched (the walk
  // still reads the directory for it).
  StreamCapture capture2(STDERR_FILENO);
  struct stat64 stMissing;
  const int rcMissing = PathMatchStat("Q", &stMissing);
  const std::string traceMissing = capture2.Finish();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(rcMissing, -1);
  EXPECT_EQ(traceMissing.substr(traceMissing.size() - 12), "Unmatched Q\n") << traceMissing;
  EXPECT_NE(traceMissing.find("\t(0) comparing Data with q\n"), std::string::npos) << traceMissing;

  EXPECT_EQ(rc, 0);
  EXPECT_NE(trace.find("Matched 'DATA/X' -> 'Data/X'\n"), std::string::npos) << trace;
  // The walk began with the relative name at index 0 in ".".
  EXPECT_EQ(trace.rfind("(0) Descend: data/x, (data/x), false \n", 0), 0u) << trace;
  struct stat onDisk;
  ASSERT_EQ(stat(tree.Path("Data/X").c_str(), &onDisk), 0);
  EXPECT_EQ(st.st_ino, onDisk.st_ino);
}

// Two links to the same directory under names that differ only in case
// ("a -> ." and "A -> .") give two ways down at every level. A path through
// them that fails must still cost work linear in its length: each directory
// is searched once per depth, which the trace shows as one descent per
// level and way (it was two to the power of the levels).
TEST(PathMatch, LinksThatDifferInCaseKeepTheWalkLinear) {
  TempTree tree;
  ASSERT_EQ(symlink(".", tree.Path("a").c_str()), 0);
  ASSERT_EQ(symlink(".", tree.Path("A").c_str()), 0);
  tree.File("Here");
  const int k_nLevels = 14;
  std::string levels;
  for (int i = 0; i < k_nLevels; ++i) levels += "A/";
  auto Descents = [](const std::string& trace) {
    size_t n = 0;
    for (size_t at = 0; (at = trace.find(") Descend: ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t nComponents =
      static_cast<size_t>(std::count(tree.root().begin(), tree.root().end(), '/')) + k_nLevels + 1;

  StreamCapture capture(STDERR_FILENO);
  struct stat64 st;
  EXPECT_EQ(PathMatchStat(tree.Path(levels + "missing").c_str(), &st), -1);
  const std::string traceStat = capture.Finish();
  EXPECT_LE(Descents(traceStat), 3 * nComponents) << traceStat.substr(0, 2000);

  // Allowed to be missing, the name is searched for with it required first.
  char out[4096];
  StreamCapture capture2(STDERR_FILENO);
  EXPECT_EQ(QuarlRealPath(tree.Path(levels + "missing").c_str(), out, sizeof(out)), nullptr);
  const std::string traceReal = capture2.Finish();
  EXPECT_LE(Descents(traceReal), 9 * nComponents) << traceReal.substr(0, 2000);

  // The answers are those of the full search.
  StreamCapture capture3(STDERR_FILENO);
  EXPECT_EQ(PathMatchStat(tree.Path(levels + "HERE").c_str(), &st), 0);
  ASSERT_EQ(QuarlRealPath(tree.Path(levels + "HERE").c_str(), out, sizeof(out)), out);
  capture3.Finish();
  char szReal[4096];
  ASSERT_NE(realpath(tree.Path("Here").c_str(), szReal), nullptr);
  EXPECT_STREQ(out, szReal);
}

TEST(PathMatch, NameThatMayBeMissingPrefersTheCaseWhereItExists) {
  // "data" exists but is empty; only "Data" holds X. Where the last name may
  // be missing, the walk's first answer (data/X) names no file: the existing
  // Data/X is taken instead, so "r+" opens it, "a" appends to it and
  // QuarlRealPath finds it.
  TempTree tree;
  tree.Dir("Data");
  tree.File("Data/X", "old");
  tree.Dir("data");
  const std::string asked = tree.Path("DATA/X");
  struct stat onDisk;
  ASSERT_EQ(stat(tree.Path("Data/X").c_str(), &onDisk), 0);

  StreamCapture capture(STDERR_FILENO);
  char out[4096];
  EXPECT_EQ(QuarlRealPath(asked.c_str(), out, sizeof(out)), out);
  EXPECT_EQ(tree.Path("Data/X"), out);
  FILE* f = PathMatchFopen(asked.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  struct stat opened;
  fstat(fileno(f), &opened);
  fclose(f);
  EXPECT_EQ(opened.st_ino, onDisk.st_ino);
  f = PathMatchFopen(asked.c_str(), "a");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_NE(access(tree.Path("data/X").c_str(), F_OK), 0);
  const std::string trace = capture.Finish();
  EXPECT_NE(trace.find("Matched '" + asked + "' -> '" + tree.Path("Data/X") + "'\n"), std::string::npos)
      << trace;

  // A name found in no case is still created in the first directory found.
  f = PathMatchFopen(tree.Path("DATA/New").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(access(tree.Path("data/New").c_str(), F_OK), 0);
  EXPECT_NE(access(tree.Path("Data/New").c_str(), F_OK), 0);
}

TEST(PathMatch, CreatedNameKeepsTheCallersCase) {
  TempTree tree;
  tree.Dir("abc");
  const std::string asked = tree.Path("ABC/NewFile");
  StreamCapture capture(STDERR_FILENO);
  FILE* f = PathMatchFopen(asked.c_str(), "w");
  const std::string trace = capture.Finish();
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(access(tree.Path("abc/NewFile").c_str(), F_OK), 0);
  EXPECT_NE(access(tree.Path("abc/newfile").c_str(), F_OK), 0);
  EXPECT_NE(trace.find("Matched '" + asked + "' -> '" + tree.Path("abc/NewFile") + "'\n"), std::string::npos)
      << trace;

  // Reading may not create: a missing name stays missing, with fopen's errno.
  errno = 0;
  EXPECT_EQ(PathMatchFopen(tree.Path("ABC/Absent").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // "a" and "+" count as creating modes too.
  f = PathMatchFopen(tree.Path("ABC/Appended").c_str(), "a");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(access(tree.Path("abc/Appended").c_str(), F_OK), 0);
}

TEST(PathMatch, MissingDirectoryFailsWithTheCallersPath) {
  TempTree tree;
  tree.Dir("abc");
  const std::string asked = tree.Path("ABC/NoSuchDir");
  StreamCapture capture(STDERR_FILENO);
  errno = 0;
  EXPECT_EQ(PathMatchOpendir(asked.c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  const std::string trace = capture.Finish();
  const std::string last = "Unmatched " + asked + "\n";
  ASSERT_GE(trace.size(), last.size());
  EXPECT_EQ(trace.substr(trace.size() - last.size()), last);

  // A directory that is missing midway is reported by the walk.
  StreamCapture capture2(STDERR_FILENO);
  struct stat64 st;
  EXPECT_EQ(PathMatchStat(tree.Path("Nope/Deeper").c_str(), &st), -1);
  EXPECT_NE(capture2.Finish().find("(2) readdir failed to find 'nope' in '" + tree.root() + "/'\n"),
            std::string::npos);

  EXPECT_EQ(PathMatchDlopen(tree.Path("ABC/NoLib.so").c_str(), RTLD_NOW), nullptr);
}

TEST(PathMatch, InstallRootTextIsKeptAndNeverSearched) {
  // The root's directories in another case: the prefix takes the root's own
  // text (with its capital), the rest is lowered.
  const std::string lowered = Root() + "/sub/file.txt";
  const std::string asked = g_base + "/HOME/.QUARL/Quarl/SUB/File.TXT";
  StreamCapture capture(STDERR_FILENO);
  char out[4096];
  ASSERT_EQ(QuarlRealPath(asked.c_str(), out, sizeof(out)), out);
  EXPECT_EQ(lowered, out);
  EXPECT_EQ(capture.Finish(), "Lowered '" + asked + "' -> '" + lowered + "'\n");

  // Below the root the walk starts at the root's final "/".
  const std::string mixed = g_base + "/home/.quarl/QUARL/Mixed/Case.txt";
  StreamCapture capture2(STDERR_FILENO);
  ASSERT_EQ(QuarlRealPath(mixed.c_str(), out, sizeof(out)), out);
  EXPECT_EQ(Root() + "/MIXED/case.TXT", out);
  const std::string trace = capture2.Finish();
  const std::string first = "(0) Descend: " + Root() + "/mixed/Case.txt, (/mixed/Case.txt), true\n";
  EXPECT_EQ(trace.substr(0, first.size()), first) << trace;
}

TEST(PathMatch, RealPathArgumentsAndBufferSizes) {
  TempTree tree;
  tree.File("f");
  const std::string path = tree.Path("F");
  const std::string canonical = tree.Path("f");
  char out[4096];
  memset(out, 'z', sizeof(out));
  EXPECT_EQ(QuarlRealPath(nullptr, out, sizeof(out)), nullptr);
  EXPECT_EQ(QuarlRealPath("", out, sizeof(out)), nullptr);
  EXPECT_EQ(QuarlRealPath(path.c_str(), out, 0), nullptr);
  EXPECT_EQ(QuarlRealPath(path.c_str(), nullptr, sizeof(out)), nullptr);
  EXPECT_EQ(out[0], 'z');  // untouched by unusable arguments

  const uint32 fit = static_cast<uint32>(canonical.size() + 1);
  ASSERT_EQ(QuarlRealPath(path.c_str(), out, fit), out);
  EXPECT_EQ(canonical, out);
  memset(out, 'z', sizeof(out));
  EXPECT_EQ(QuarlRealPath(path.c_str(), out, fit - 1), nullptr);  // one byte too small
  EXPECT_EQ(out[0], '\0');

  // Relative and dotted paths come back canonical and absolute.
  ASSERT_EQ(QuarlRealPath((tree.root() + "/./X/../F").c_str(), out, sizeof(out)), nullptr);  // X missing
  tree.Dir("x");
  ASSERT_EQ(QuarlRealPath((tree.root() + "/./X/../F").c_str(), out, sizeof(out)), out);
  EXPECT_EQ(canonical, out);

  // A name that exists in no case passes the walk but not realpath.
  EXPECT_EQ(QuarlRealPath(tree.Path("NoSuch").c_str(), out, sizeof(out)), nullptr);
  // A trailing "/" is nothing left to match.
  tree.Dir("dir");
  ASSERT_EQ(QuarlRealPath(tree.Path("DIR/").c_str(), out, sizeof(out)), out);
  EXPECT_EQ(tree.Path("dir"), out);
}

TEST(PathMatch, NullAndEmptyPathsGoStraightToTheCall) {
  StreamCapture capture(STDERR_FILENO);
  struct stat64 st;
  errno = 0;
  EXPECT_EQ(PathMatchStat("", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(PathMatchOpendir(""), nullptr);
  EXPECT_EQ(PathMatchFopen("", "r"), nullptr);
  void* self = PathMatchDlopen(nullptr, RTLD_NOW);  // the main program
  EXPECT_NE(self, nullptr);
  if (self) dlclose(self);
  EXPECT_EQ(capture.Finish(), "");
}

TEST(PathMatch, LongPathsUseAHeapCopy) {
  // Over 600 characters: past the wrappers' inline buffer. LeakSanitizer
  // (in the sanitizer build) checks that the copy is released.
  TempTree tree;
  std::string rel;
  for (int i = 0; i < 6; ++i) {
    rel += std::string(110, static_cast<char>('a' + i));
    tree.Dir(rel);
    rel += "/";
  }
  tree.File(rel + "Leaf.txt");
  std::string asked = tree.root() + "/";
  for (int i = 0; i < 6; ++i) asked += std::string(110, static_cast<char>('A' + i)) + "/";
  asked += "LEAF.TXT";
  ASSERT_GT(asked.size(), 600u);

  struct stat64 st;
  StreamCapture capture(STDERR_FILENO);
  EXPECT_EQ(PathMatchStat(asked.c_str(), &st), 0);
  // Each call's heap copy is gone when it returns: the bytes in use do not
  // grow over many calls.
  const size_t inUse = mallinfo2().uordblks;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(PathMatchStat(asked.c_str(), &st), 0);
  EXPECT_EQ(mallinfo2().uordblks, inUse);
  FILE* f = PathMatchFopen(asked.c_str(), "r");
  ASSERT_NE(f, nullptr);
  fclose(f);
  char out[4096];
  ASSERT_EQ(QuarlRealPath(asked.c_str(), out, sizeof(out)), out);
  EXPECT_EQ(tree.Path(rel + "Leaf.txt"), out);
  EXPECT_NE(capture.Finish().find("Matched '" + asked + "' -> '" + tree.Path(rel + "Leaf.txt") + "'\n"),
            std::string::npos);

  // Longer than the resolver's inline buffer: a heap copy too, and no match.
  const std::string huge = tree.root() + "/" + std::string(5000, 'Q');
  StreamCapture capture2(STDERR_FILENO);
  EXPECT_EQ(QuarlRealPath(huge.c_str(), out, sizeof(out)), nullptr);
  EXPECT_EQ(PathMatchStat(huge.c_str(), &st), -1);
  capture2.Finish();
}

TEST(PathMatch, EmptyDebugValueNeverBreaks) {
  // This process runs with DBG_PATHMATCH="" and SIGTRAP at its default
  // action: a breakpoint would end it here.
  TempTree tree;
  StreamCapture capture(STDERR_FILENO);
  struct stat64 st;
  EXPECT_EQ(PathMatchStat(tree.Path("MISSING").c_str(), &st), -1);
  EXPECT_EQ(capture.Finish().find("Breaking"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Re-run children.
// ---------------------------------------------------------------------------

TEST(PathMatchChild, StatArgument) {
  PLINTH_CHILD_ONLY();
  signal(SIGTRAP, SIG_IGN);  // the breakpoint, if raised, goes nowhere
  struct stat64 st;
  printf("rc=%d\n", PathMatchStat(getenv("PLINTH_PM_ARG"), &st));
  fflush(stdout);
}

TEST(PathMatch, DebugValueContainingThePathBreaks) {
  TempTree tree;
  tree.File("Target");  // lowering misses it, so the walk (and the break) runs
  const std::string asked = tree.Path("TARGET");
  const std::string debugValue = "xx" + tree.Path("Target") + "yy";  // matched without regard to case
  const ChildResult r =
      RunSelf("PathMatchChild.StatArgument", {}, {"DBG_PATHMATCH=" + debugValue, "PLINTH_PM_ARG=" + asked});
  EXPECT_TRUE(r.Exited0()) << r.out;
  EXPECT_NE(r.out.find("Breaking '" + asked + "' in '" + debugValue + "'\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.out;
}

TEST(PathMatch, NoTraceWithoutTheVariable) {
  TempTree tree;
  tree.File("quiet");
  const ChildResult r =
      RunSelf("PathMatchChild.StatArgument", {}, {"DBG_PATHMATCH", "PLINTH_PM_ARG=" + tree.Path("QUIET")});
  EXPECT_TRUE(r.Exited0()) << r.out;
  EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Lowered"), std::string::npos) << r.out;
}

TEST(PathMatchChild, ManyFirstCallers) {
  PLINTH_CHILD_ONLY();
  const std::string asked = g_base + "/HOME/.QUARL/QUARL/SUB/FILE.TXT";
  const std::string expected = Root() + "/sub/file.txt";
  constexpr int kThreads = 8;
  pthread_barrier_t barrier;
  pthread_barrier_init(&barrier, nullptr, kThreads);
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      pthread_barrier_wait(&barrier);
      char out[4096];
      const char* p = QuarlRealPath(asked.c_str(), out, sizeof(out));
      results[i] = p ? p : "(null)";
    });
  }
  for (std::thread& t : threads) t.join();
  pthread_barrier_destroy(&barrier);
  for (const std::string& r : results) EXPECT_EQ(r, expected);
}

TEST(PathMatch, InstallRootSetUpOnceUnderManyFirstCallers) {
  const ChildResult r = RunSelf("PathMatchChild.ManyFirstCallers", {}, {"DBG_PATHMATCH"});
  EXPECT_TRUE(r.Exited0()) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

TEST(PathMatchChild, DeepPathOnASmallStack) {
  PLINTH_CHILD_ONLY();
  // The smallest stack a CThread is given (1 MB). Every empty component of
  // the path exists, so the walk recurses once per "/" before it repairs the
  // last name.
  const std::string asked = getenv("PLINTH_PM_ARG");
  std::string results;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  struct Job {
    const std::string* asked;
    std::string* results;
  } job = {&asked, &results};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  Job* j = static_cast<Job*>(p);
                  struct stat64 st;
                  *j->results += "stat=" + std::to_string(PathMatchStat(j->asked->c_str(), &st)) + "\n";
                  char out[4096];
                  const char* r = QuarlRealPath(j->asked->c_str(), out, sizeof(out));
                  *j->results += std::string("real=") + (r ? r : "(null)") + "\n";
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  printf("%s", results.c_str());
}

TEST(PathMatch, ThousandsOfEmptyComponentsFitASmallThreadStack) {
  // The thread sanitizer's instrumented frames and interceptors take more
  // stack per level than 1 MB allows for 4000 levels.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "thread sanitizer frames are larger than the library's own";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "thread sanitizer frames are larger than the library's own";
#endif
#endif
  TempTree tree;
  tree.File("fX");
  // Near PATH_MAX, so the existence checks still work on every prefix.
  const std::string asked = tree.root() + std::string(4000, '/') + "FX";
  ASSERT_LT(asked.size(), 4096u);
  const ChildResult r =
      RunSelf("PathMatchChild.DeepPathOnASmallStack", {}, {"DBG_PATHMATCH", "PLINTH_PM_ARG=" + asked});
  EXPECT_TRUE(r.Exited0()) << r.status;
  EXPECT_NE(r.out.find("stat=0\nreal=" + tree.Path("fX") + "\n"), std::string::npos) << r.out;
}

TEST(PathMatchChild, NoHome) {
  PLINTH_CHILD_ONLY();
  // Without HOME the root is "/" and resolution still works.
  char out[4096];
  const std::string asked = "/TMP";
  ASSERT_EQ(QuarlRealPath(asked.c_str(), out, sizeof(out)), out);
  EXPECT_STREQ(out, "/tmp");
}

TEST(PathMatch, MissingHomeMakesTheRootSlash) {
  const ChildResult r = RunSelf("PathMatchChild.NoHome", {}, {"HOME", "DBG_PATHMATCH"});
  EXPECT_TRUE(r.Exited0()) << r.out;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string made;
  if (plinth_test::InChild()) {
    const char* home = getenv("HOME");
    // HOME is <base>/Home when it is set at all.
    g_base = home ? std::string(home).substr(0, std::string(home).rfind('/')) : "";
  } else {
    char buf[128];
    snprintf(buf, sizeof(buf), "/tmp/plinth-pm-%d", static_cast<int>(getpid()));
    g_base = made = buf;
    for (const char* dir : {"", "/Home", "/Home/.quarl", "/Home/.quarl/quarl", "/Home/.quarl/quarl/sub",
                            "/Home/.quarl/quarl/MIXED"})
      mkdir((g_base + dir).c_str(), 0700);
    plinth_test::WriteFile(g_base + "/Home/.quarl/quarl/sub/file.txt", "x");
    plinth_test::WriteFile(g_base + "/Home/.quarl/quarl/MIXED/case.TXT", "x");
    setenv("HOME", (g_base + "/Home").c_str(), 1);
    setenv("DBG_PATHMATCH", "", 1);
  }
  const int rc = RUN_ALL_TESTS();
  if (!made.empty()) {
    if (!plinth_test::RemoveTree(made)) fprintf(stderr, "could not remove %s\n", made.c_str());
  }
  return rc;
}
