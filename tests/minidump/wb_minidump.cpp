// White-box tests of crash reporting's text and path helpers and of the
// crash memory reserve: where the module is looked for, the build-time,
// build-id and app-name derivations, and the wrappers freeing the reserve.
#include <gtest/gtest.h>
#include <string.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "minidump/minidump_private.h"
#include "plinth/dbg.h"
#include "support/spew_capture.h"

namespace {

// Drives the text and path helpers with tables of input and expected output, each helper writing
// into a buffer passed with its size, then exercises the process-wide dump state. For the writing
// flags, a second thread holds the minidump lock while the test thread sets them, so the calls are
// certainly made without it. For the memory reserve, a trivial function is run through two
// wrappers. Those last two tests end with the flags cleared and no reserve held.
TEST(CrashHandlerPath, ModuleIsLookedForBesideTheLibraryOnly) {
  struct Row {
    const char* pszLibrary;
    bool bFound;
    const char* pszModule;
  } const kRows[] = {
      {"/opt/app/lib/libplinth.so.1", true, "/opt/app/lib/crashhandler.so"},
      {"/opt/app/lib/", true, "/opt/app/lib/crashhandler.so"},
      {"lib/libplinth.so", true, "lib/crashhandler.so"},
      {"/a\\b/libplinth.so", true, "/a/b/crashhandler.so"},
      // No directory to go by: nothing is loaded (no search that could reach
      // the current directory).
      {"libplinth.so", false, ""},
      {"/libplinth.so", false, ""},
      {"", false, ""},
      {nullptr, false, ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.pszLibrary ? row.pszLibrary : "(null)");
    char szOut[CRASHHANDLER_MODULE_PATH_SIZE];
    EXPECT_EQ(CrashHandler_PathBesideLibrary(row.pszLibrary, szOut, sizeof(szOut)), row.bFound);
    // szOut starts uninitialised, so a refused path must still have written an empty string for
    // this comparison to hold.
    EXPECT_STREQ(szOut, row.pszModule);
  }
}

TEST(CrashHandlerPath, APathThatDoesNotFitIsRefusedRatherThanCut) {
  std::string longDir = "/" + std::string(CRASHHANDLER_MODULE_PATH_SIZE, 'd') + "/libplinth.so";
  char szOut[CRASHHANDLER_MODULE_PATH_SIZE];
  EXPECT_FALSE(CrashHandler_PathBesideLibrary(longDir.c_str(), szOut, sizeof(szOut)));
  EXPECT_STREQ(szOut, "");
  // One leading slash, SIZE - 18 letters, one more slash and the 15 characters of crashhandler.so
  // make SIZE - 1, which with the terminator fill the buffer exactly.
  std::string fits = "/" + std::string(CRASHHANDLER_MODULE_PATH_SIZE - 18, 'd') + "/x";
  EXPECT_TRUE(CrashHandler_PathBesideLibrary(fits.c_str(), szOut, sizeof(szOut)));
  EXPECT_EQ(strlen(szOut), CRASHHANDLER_MODULE_PATH_SIZE - 1u);
}

TEST(MiniDumpTexts, BuildTimeFromTheCompilerStamp) {
  // The day arrives padded with a space and leaves padded with a zero, and a lower-case month
  // matches too: "Jan  5 2024" starts the text with 20240105.
  struct Row {
    const char* pszDate;
    const char* pszTime;
    const char* pszText;
  } const kRows[] = {
      {"Dec 20 2026", "22:12:01", "20261220221201"},
      {"Jan  5 2024", "03:04:05", "20240105030405"},
      {"sep 30 2025", "23:59:59", "20250930235959"},
      {"Xyz  1 2020", "00:00:00", "20201301000000"},  // no month matches: 13
  };
  for (const Row& row : kRows) {
    char szOut[MINIDUMP_BUILD_TIME_TEXT_SIZE];
    MiniDump_FormatBuildTime(row.pszDate, row.pszTime, szOut, sizeof(szOut));
    EXPECT_STREQ(szOut, row.pszText) << row.pszDate;
  }
  char szOut[MINIDUMP_BUILD_TIME_TEXT_SIZE];
  MiniDump_FormatBuildTime(__DATE__, __TIME__, szOut, sizeof(szOut));
  // The real stamp changes between builds, so just its length is checked: 4 digits of year and 2
  // each for month, day, hour, minute and second.
  EXPECT_EQ(strlen(szOut), 14u);
}

TEST(MiniDumpTexts, AppNameRules) {
  struct Row {
    bool bFirstArg;
    const char* pszIn;
    const char* pszOut;
  } const kRows[] = {
      {false, "/usr/bin/My.Tool.bin", "my"},
      {false, "/usr/bin/SERVER", "server"},
      {false, "/usr/bin/.hidden", "Quarl"},
      {false, nullptr, "Quarl"},
      {true, "C:\\games\\Tool.EXE", "Tool.EXE"},
      {true, "/opt/app/bin/Tool.Main", "Tool.Main"},
      {true, "plain", "plain"},
      {true, "dir/", ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.pszIn ? row.pszIn : "(null)");
    char szOut[MINIDUMP_ID_TEXT_SIZE];
    if (row.bFirstArg)
      MiniDump_AppNameFromFirstArg(row.pszIn, szOut, sizeof(szOut));
    else
      MiniDump_AppNameFromExecutablePath(row.pszIn, szOut, sizeof(szOut));
    EXPECT_STREQ(szOut, row.pszOut);
  }
  std::string longName(300, 'n');
  char szOut[MINIDUMP_ID_TEXT_SIZE];
  MiniDump_AppNameFromFirstArg(longName.c_str(), szOut, sizeof(szOut));
  // Unlike the module path, an overlong name is cut to fit, keeping room for the terminator.
  EXPECT_EQ(strlen(szOut), MINIDUMP_ID_TEXT_SIZE - 1u);
}

// Setting the writing flags without the lock is reported once per process,
// and the flags change all the same.
TEST(WritingFlags, SettingWithoutTheLockIsReportedOnceAndStillTakesEffect) {
  std::vector<std::string> lines;
  auto pCapture = std::make_unique<plinth_test::SpewCapture>();
  std::mutex mutex;
  std::condition_variable cv;
  int nStep = 0;
  bool bFatalSeen = false, bNonFatalSeen = false;
  // nStep orders the threads: 1 means the minidump lock is taken, 2 that both calls were made. The
  // wait gives up only the local mutex, so the minidump lock stays held throughout, and the flags
  // are read and cleared before it is released.
  std::thread holder([&] {
    BGetMiniDumpLock();
    std::unique_lock<std::mutex> lock(mutex);
    nStep = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return nStep == 2; });
    bFatalSeen = BWritingFatalMiniDump();
    bNonFatalSeen = BWritingNonFatalMiniDump();
    ClearWritingMiniDump();
    MiniDumpUnlock();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return nStep == 1; });
    SetWritingMiniDump(true);
    SetWritingMiniDump(true);
    nStep = 2;
    cv.notify_all();
  }
  holder.join();
  lines = pCapture->Pieces();
  pCapture.reset();
  EXPECT_TRUE(bFatalSeen);
  EXPECT_FALSE(bNonFatalSeen);
  EXPECT_FALSE(BWritingMiniDump());
  // Ends the test when nothing was captured, since the next check indexes the first line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "minidump (97) : Assertion Failed: Someone called SetWritingMinidump without holding the "
            "minidump lock.\n");
}

void Nothing(void*) {}
// The 7 shows that the wrapper hands back the function's own result.
int Seven(int, char**) { return 7; }

TEST(CrashMemoryReserve, AllocatedFreedAndGoneAfterEveryWrapper) {
  AllocateCrashMemoryReserve(4096);
  EXPECT_TRUE(MiniDump_HasCrashMemoryReserve());
  // A size of zero drops the reserve already held and makes none.
  AllocateCrashMemoryReserve(0);
  EXPECT_FALSE(MiniDump_HasCrashMemoryReserve());
  FreeCrashMemoryReserve();  // none: nothing happens
  EXPECT_FALSE(MiniDump_HasCrashMemoryReserve());

  AllocateCrashMemoryReserve(100);
  CatchAndWriteMiniDumpForVoidPtrFn(Nothing, nullptr, true);
  EXPECT_FALSE(MiniDump_HasCrashMemoryReserve());

  char szArg0[] = "prog";
  char* rgArgv[] = {szArg0, nullptr};
  AllocateCrashMemoryReserve(100);
  AllocateCrashMemoryReserve(200);  // replaces the first
  EXPECT_EQ(CatchAndWriteMiniDumpExReturnsInt(Seven, 1, rgArgv, 0), 7);
  EXPECT_FALSE(MiniDump_HasCrashMemoryReserve());
}

}  // namespace
