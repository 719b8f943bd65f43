// The ready-made spew outputs: prefixes and line assembly, colour decisions,
// the file output's rotation and failure paths, syslog records, the chain and
// the -spew switch parser.
#include <plinth/spewout.h>

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <plinth/platform.h>
#include <plinth/threadtools.h>

#include "support/read_file.h"
#include "support/spew_capture.h"
#include "support/stream_capture.h"
#include "support/temp_dir.h"

namespace {

// 2026-12-21T08:09:10.123Z
const int64 kFixedClockMs = 1797840550123LL;
int64 g_nClockMs = kFixedClockMs;
int64 FixedClock() { return g_nClockMs; }

using plinth_test::ReadFile;

std::string Tid() { return std::to_string(ThreadGetCurrentId()); }

using plinth_test::TempDir;  // a fresh directory for the test's files

// The open flags of this process's descriptor for the path (-1: none), as
// /proc/self/fdinfo reports them.
int OpenFlagsOf(const std::string& path) {
  int flags = -1;
  if (DIR* pDir = opendir("/proc/self/fd")) {
    while (struct dirent* pEnt = readdir(pDir)) {
      char szTarget[PATH_MAX];
      std::string link = std::string("/proc/self/fd/") + pEnt->d_name;
      ssize_t n = readlink(link.c_str(), szTarget, sizeof(szTarget) - 1);
      if (n <= 0 || std::string(szTarget, static_cast<size_t>(n)) != path) continue;
      std::istringstream info(ReadFile(std::string("/proc/self/fdinfo/") + pEnt->d_name));
      for (std::string key; info >> key;)
        if (key == "flags:") info >> std::oct >> flags;
    }
    closedir(pDir);
  }
  return flags;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Terminal output into memory streams (never a terminal, so AUTO is plain).
// ---------------------------------------------------------------------------
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pOut = open_memstream(&m_pchOut, &m_cbOut);
    m_pErr = open_memstream(&m_pchErr, &m_cbErr);
    SpewOutSetClock(FixedClock);
    g_nClockMs = kFixedClockMs;
  }
  void TearDown() override {
    SpewOutTerminalConfigure(nullptr);  // ends pending lines into our streams first
    fclose(m_pOut);
    fclose(m_pErr);
    free(m_pchOut);
    free(m_pchErr);
    SpewOutSetClock(nullptr);
  }
  void Configure(uint32 fPrefix, bool bProblemsToErr = false, int32 eColour = SPEWOUT_COLOUR_AUTO) {
    SpewOutTerminalSettings settings;
    SpewOutTerminalDefaults(&settings);
    settings.m_pOut = m_pOut;
    settings.m_pErr = m_pErr;
    settings.m_fPrefix = fPrefix;
    settings.m_bProblemsToErr = bProblemsToErr;
    settings.m_eColour = eColour;
    SpewOutTerminalConfigure(&settings);
  }
  std::string Out() {
    fflush(m_pOut);
    return std::string(m_pchOut, m_cbOut);
  }
  std::string Err() {
    fflush(m_pErr);
    return std::string(m_pchErr, m_cbErr);
  }

  FILE* m_pOut = nullptr;
  FILE* m_pErr = nullptr;
  char* m_pchOut = nullptr;
  char* m_pchErr = nullptr;
  size_t m_cbOut = 0;
  size_t m_cbErr = 0;
};

TEST_F(TerminalTest, PrefixFieldsToTheByte) {
  struct Row {
    uint32 fPrefix;
    SpewKind kind;
    std::string expected;
  } rows[] = {
      {0, SPEWKIND_MESSAGE, "text\n"},
      {SPEWOUT_PREFIX_TIME, SPEWKIND_MESSAGE, "2026-12-21T08:09:10.123Z text\n"},
      {SPEWOUT_PREFIX_THREAD, SPEWKIND_LOG, "[" + Tid() + "] text\n"},
      {SPEWOUT_PREFIX_KIND, SPEWKIND_WARNING, "warning: text\n"},
      {SPEWOUT_PREFIX_ALL, SPEWKIND_ASSERT, "2026-12-21T08:09:10.123Z [" + Tid() + "] assert: text\n"},
      {SPEWOUT_PREFIX_KIND, SPEWKIND_ERROR, "error: text\n"},
      {SPEWOUT_PREFIX_KIND, SPEWKIND_LOG, "log: text\n"},
      {SPEWOUT_PREFIX_KIND, 7, "kind7: text\n"},
      {SPEWOUT_PREFIX_KIND, -3, "kind-3: text\n"},
  };
  for (const Row& row : rows) {
    Configure(row.fPrefix);
    size_t cbBefore = Out().size();
    SpewOutTerminal(row.kind, "text\n");
    EXPECT_EQ(Out().substr(cbBefore), row.expected) << "prefix bits " << row.fPrefix << " kind " << row.kind;
  }
}

TEST_F(TerminalTest, TimeStampsAcrossSecondsAndBeforeTheEpoch) {
  Configure(SPEWOUT_PREFIX_TIME);
  struct Row {
    int64 ms;
    const char* pszExpected;
  } rows[] = {
      {kFixedClockMs, "2026-12-21T08:09:10.123Z x\n"},
      {kFixedClockMs + 877, "2026-12-21T08:09:11.000Z x\n"},  // the cached second moves on
      {kFixedClockMs - 123, "2026-12-21T08:09:10.000Z x\n"},  // and back
      {5, "1970-01-01T00:00:00.005Z x\n"},
      {-1, "1969-12-31T23:59:59.999Z x\n"},
  };
  for (const Row& row : rows) {
    g_nClockMs = row.ms;
    size_t cbBefore = Out().size();
    SpewOutTerminal(SPEWKIND_MESSAGE, "x\n");
    EXPECT_EQ(Out().substr(cbBefore), row.pszExpected) << row.ms;
  }
}

TEST_F(TerminalTest, OnePrefixPerLineNotPerCall) {
  Configure(SPEWOUT_PREFIX_KIND);
  SpewOutTerminal(SPEWKIND_MESSAGE, "first\nsecond\n\nthi");  // two lines, an empty one, a piece
  EXPECT_EQ(Out(), "message: first\nmessage: second\nmessage: \n");
  SpewOutTerminal(SPEWKIND_MESSAGE, "rd ");
  SpewOutTerminal(SPEWKIND_MESSAGE, "part\nfourth\n");
  EXPECT_EQ(Out(), "message: first\nmessage: second\nmessage: \nmessage: third part\nmessage: fourth\n");
}

TEST_F(TerminalTest, AnotherKindEndsThePendingLine) {
  Configure(SPEWOUT_PREFIX_KIND, true);
  SpewOutTerminal(SPEWKIND_MESSAGE, "half");
  SpewOutTerminal(SPEWKIND_WARNING, "careful\n");
  EXPECT_EQ(Out(), "message: half\n");
  EXPECT_EQ(Err(), "warning: careful\n");
}

TEST_F(TerminalTest, PiecesOfTwoThreadsDoNotMixInALine) {
  Configure(SPEWOUT_PREFIX_THREAD);
  std::string tidMain = Tid();
  std::string tidOther;
  SpewOutTerminal(SPEWKIND_MESSAGE, "main ");
  std::thread([&] {
    tidOther = Tid();
    SpewOutTerminal(SPEWKIND_MESSAGE, "other ");
    SpewOutTerminal(SPEWKIND_MESSAGE, "line\n");
  }).join();
  SpewOutTerminal(SPEWKIND_MESSAGE, "line\n");
  EXPECT_EQ(Out(), "[" + tidOther + "] other line\n[" + tidMain + "] main line\n");
}

// A pending line finished by another thread carries its owner's id: when
// the output is configured again, and when a 65th thread takes the oldest
// slot. The pieces name their own thread, so each line can be checked.
TEST_F(TerminalTest, APendingLineFinishedElsewhereKeepsItsOwnersId) {
  Configure(SPEWOUT_PREFIX_THREAD);
  std::thread([] { SpewOutTerminal(SPEWKIND_MESSAGE, ("piece " + Tid()).c_str()); }).join();
  Configure(SPEWOUT_PREFIX_THREAD);  // ends the pending line on this thread
  std::string tidOther = Out().substr(1, Out().find(']') - 1);
  EXPECT_EQ(Out(), "[" + tidOther + "] piece " + tidOther + "\n");
  EXPECT_NE(tidOther, Tid());

  // Every slot taken by a live thread, then one more piece from this one.
  const size_t cbBefore = Out().size();
  std::mutex mutex;
  std::condition_variable cv;
  int nWritten = 0;
  bool bRelease = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < SPEWOUT_PENDING_THREADS; ++i) {
    threads.emplace_back([&] {
      SpewOutTerminal(SPEWKIND_MESSAGE, ("piece " + Tid()).c_str());
      std::unique_lock<std::mutex> lock(mutex);
      ++nWritten;
      cv.notify_all();
      cv.wait(lock, [&] { return bRelease; });  // alive, so no id is reused meanwhile
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return nWritten == SPEWOUT_PENDING_THREADS; });
  }
  SpewOutTerminal(SPEWKIND_MESSAGE, "main piece");
  std::string line = Out().substr(cbBefore);
  {
    std::lock_guard<std::mutex> lock(mutex);
    bRelease = true;
    cv.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_FALSE(line.empty());
  std::string tidOldest = line.substr(1, line.find(']') - 1);
  EXPECT_EQ(line, "[" + tidOldest + "] piece " + tidOldest + "\n");
  EXPECT_NE(tidOldest, Tid());
  Configure(0);  // the rest: 63 pieces and this thread's
}

TEST_F(TerminalTest, AnErrorPutsItsPendingPieceOutAtOnce) {
  Configure(SPEWOUT_PREFIX_KIND);
  EXPECT_EQ(SpewOutTerminal(SPEWKIND_ERROR, "fatal: "), SPEW_ABORT);
  EXPECT_EQ(Out(), "error: fatal: ");
  SpewOutTerminal(SPEWKIND_ERROR, "rest\n");  // continues the line, no second prefix
  EXPECT_EQ(Out(), "error: fatal: rest\n");
}

TEST_F(TerminalTest, ProblemsGoToTheErrorStreamOnlyWhenAsked) {
  Configure(0, false);
  SpewOutTerminal(SPEWKIND_WARNING, "w\n");
  EXPECT_EQ(Out(), "w\n");
  Configure(0, true);
  for (SpewKind kind : {SPEWKIND_MESSAGE, SPEWKIND_WARNING, SPEWKIND_ASSERT, SPEWKIND_ERROR, SPEWKIND_LOG})
    SpewOutTerminal(kind, (std::to_string(kind) + "\n").c_str());
  EXPECT_EQ(Out(), "w\n0\n4\n");
  EXPECT_EQ(Err(), "1\n2\n3\n");
}

TEST_F(TerminalTest, ColourAlwaysWrapsTheLineAndResetsBeforeTheNewline) {
  Configure(SPEWOUT_PREFIX_KIND, false, SPEWOUT_COLOUR_ALWAYS);
  SpewOutTerminal(SPEWKIND_MESSAGE, "m\n");
  SpewOutTerminal(SPEWKIND_WARNING, "w\n");
  SpewOutTerminal(SPEWKIND_ASSERT, "a\n");
  SpewOutTerminal(SPEWKIND_ERROR, "e\n");
  SpewOutTerminal(SPEWKIND_LOG, "l\n");
  EXPECT_EQ(Out(),
            "message: m\n"
            "\033[33mwarning: w\033[0m\n"
            "\033[1;35massert: a\033[0m\n"
            "\033[1;31merror: e\033[0m\n"
            "\033[36mlog: l\033[0m\n");
}

// Colour with SPEWOUT_COLOUR_AUTO: on a pseudo-terminal unless NO_COLOR is
// set (and not empty), never on a memory stream.
TEST(TerminalColourTest, AutoColoursOnlyAPseudoTerminalWithoutNoColor) {
  int fdMaster = posix_openpt(O_RDWR | O_NOCTTY);
  if (fdMaster < 0) GTEST_SKIP() << "no pseudo-terminals here: " << strerror(errno);
  ASSERT_EQ(grantpt(fdMaster), 0);
  ASSERT_EQ(unlockpt(fdMaster), 0);
  int fdSlave = open(ptsname(fdMaster), O_RDWR | O_NOCTTY);
  ASSERT_GE(fdSlave, 0);
  struct termios tio;
  ASSERT_EQ(tcgetattr(fdSlave, &tio), 0);
  cfmakeraw(&tio);  // no "\n" to "\r\n" translation
  ASSERT_EQ(tcsetattr(fdSlave, TCSANOW, &tio), 0);
  FILE* pTty = fdopen(fdSlave, "w");
  ASSERT_NE(pTty, nullptr);
  char* pchMem = nullptr;
  size_t cbMem = 0;
  FILE* pMem = open_memstream(&pchMem, &cbMem);

  // The terminal hands written bytes to the master side asynchronously: wait
  // (generously) for as many as expected, then for any surplus.
  auto readMaster = [&](size_t cbExpected) {
    std::string text;
    char ach[256];
    while (true) {
      struct pollfd pfd = {fdMaster, POLLIN, 0};
      if (poll(&pfd, 1, text.size() < cbExpected ? 10000 : 50) <= 0) break;
      ssize_t n = read(fdMaster, ach, sizeof(ach));
      if (n <= 0) break;
      text.append(ach, static_cast<size_t>(n));
    }
    return text;
  };
  const char* pszSavedNoColor = getenv("NO_COLOR");
  std::string savedNoColor = pszSavedNoColor ? pszSavedNoColor : "";

  struct Row {
    const char* pszNoColor;  // null: unset
    const char* pszExpectedTty;
  } rows[] = {
      {nullptr, "\033[33mwarn\033[0m\n"},
      {"", "\033[33mwarn\033[0m\n"},  // an empty NO_COLOR does not count
      {"1", "warn\n"},
  };
  for (const Row& row : rows) {
    if (row.pszNoColor)
      setenv("NO_COLOR", row.pszNoColor, 1);
    else
      unsetenv("NO_COLOR");
    SpewOutTerminalSettings settings;
    SpewOutTerminalDefaults(&settings);
    settings.m_pOut = pTty;
    settings.m_pErr = pMem;
    settings.m_bProblemsToErr = false;
    SpewOutTerminalConfigure(&settings);
    SpewOutTerminal(SPEWKIND_WARNING, "warn\n");
    fflush(pTty);
    EXPECT_EQ(readMaster(strlen(row.pszExpectedTty)), row.pszExpectedTty)
        << "NO_COLOR=" << (row.pszNoColor ? row.pszNoColor : "(unset)");
    // The same settings with the memory stream as the output: never coloured.
    settings.m_pOut = pMem;
    SpewOutTerminalConfigure(&settings);
    SpewOutTerminal(SPEWKIND_WARNING, "warn\n");
  }
  fflush(pMem);
  EXPECT_EQ(std::string(pchMem, cbMem), "warn\nwarn\nwarn\n");

  if (pszSavedNoColor)
    setenv("NO_COLOR", savedNoColor.c_str(), 1);
  else
    unsetenv("NO_COLOR");
  SpewOutTerminalConfigure(nullptr);
  fclose(pTty);
  fclose(pMem);
  free(pchMem);
  close(fdMaster);
}

// ---------------------------------------------------------------------------
// File output
// ---------------------------------------------------------------------------
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SpewOutSetClock(FixedClock);
    g_nClockMs = kFixedClockMs;
  }
  void TearDown() override {
    SpewOutputFunc(nullptr);
    SpewOutFileClose();
    SpewOutSetClock(nullptr);
  }
  bool Open(const std::string& path, uint32 fPrefix = SPEWOUT_PREFIX_KIND, uint64 cbRotate = 0,
            int nCount = 5) {
    SpewOutFileSettings settings;
    SpewOutFileDefaults(&settings);
    settings.m_pszPath = path.c_str();
    settings.m_fPrefix = fPrefix;
    settings.m_cbRotateSize = cbRotate;
    settings.m_nRotateCount = nCount;
    return SpewOutFileOpen(&settings);
  }
  TempDir m_dir;
};

TEST_F(FileTest, AppendsWithModeAndPrefixesAndFlushesOnAssertions) {
  std::string path = m_dir.File("app.log");
  {
    FILE* pFile = fopen(path.c_str(), "w");
    fputs("earlier\n", pFile);
    fclose(pFile);
    chmod(path.c_str(), 0640);
  }
  ASSERT_TRUE(Open(path, SPEWOUT_PREFIX_ALL));
  SpewOutFile(SPEWKIND_MESSAGE, "buffered\n");
  EXPECT_EQ(ReadFile(path), "earlier\n");  // held back until a flush
  EXPECT_EQ(SpewOutFile(SPEWKIND_ASSERT, "x.cpp (3) : Assertion Failed: p\n"), SPEW_BREAK);
  std::string stamp = "2026-12-21T08:09:10.123Z [" + Tid() + "] ";
  EXPECT_EQ(ReadFile(path), "earlier\n" + stamp + "message: buffered\n" + stamp +
                                "assert: x.cpp (3) : Assertion Failed: p\n");

  std::string fresh = m_dir.File("fresh.log");
  mode_t oldMask = umask(0);
  ASSERT_TRUE(Open(fresh));
  umask(oldMask);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(OpenFlagsOf(fresh) & (O_APPEND | O_CLOEXEC | O_ACCMODE), O_APPEND | O_CLOEXEC | O_WRONLY);
  SpewOutFile(SPEWKIND_LOG, "l\n");
  SpewOutFlush();
  EXPECT_EQ(ReadFile(fresh), "log: l\n");
}

TEST_F(FileTest, BadSettingsAreRefusedWithALine) {
  plinth_test::StreamCapture capture(STDERR_FILENO);
  SpewOutFileSettings settings;
  SpewOutFileDefaults(&settings);
  EXPECT_FALSE(SpewOutFileOpen(nullptr));
  EXPECT_FALSE(SpewOutFileOpen(&settings));  // no path
  std::string path = m_dir.File("x.log");
  settings.m_pszPath = path.c_str();
  settings.m_nRotateCount = 1000;
  EXPECT_FALSE(SpewOutFileOpen(&settings));
  std::string longPath(SPEWOUT_PATH_MAX + 1, 'a');
  settings.m_nRotateCount = 1;
  settings.m_pszPath = longPath.c_str();
  EXPECT_FALSE(SpewOutFileOpen(&settings));
  std::string text = capture.Finish();
  EXPECT_EQ(CountOf(text, "spewout: cannot open the log file: "), 4u) << text;
  EXPECT_NE(text.find("the rotation count is outside 0 to 999"), std::string::npos);
}

// An unwritable path and a full disk (/dev/full): one line on standard error
// for the spell, and the text goes there instead.
TEST_F(FileTest, FailuresGiveOneLineAndTheTextGoesToStandardError) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
  std::string missing = m_dir.File("no/such/dir.log");
  plinth_test::StreamCapture capture(STDERR_FILENO);
  EXPECT_FALSE(Open(missing));
  SpewOutFile(SPEWKIND_MESSAGE, "to stderr 1\n");
  SpewOutFile(SPEWKIND_MESSAGE, "to stderr 2\n");

  ASSERT_TRUE(Open("/dev/full"));
  SpewOutFile(SPEWKIND_MESSAGE, "full 1\n");
  SpewOutFlush();
  SpewOutFile(SPEWKIND_WARNING, "full 2\n");
  SpewOutFile(SPEWKIND_ERROR, "full 3\n");  // written through at once
  SpewOutFileClose();
  EXPECT_EQ(capture.Finish(), "spewout: cannot open " + missing +
                                  ": No such file or directory\n"
                                  "message: to stderr 1\nmessage: to stderr 2\n"
                                  "spewout: cannot write /dev/full: No space left on device\n"
                                  "message: full 1\nwarning: full 2\nerror: full 3\n");
}

TEST_F(FileTest, RotationKeepsTheNewestFilesAndSplitsNoLine) {
  std::string path = m_dir.File("rot.log");
  ASSERT_TRUE(Open(path, 0, 20, 2));
  const std::string e28(28, 'e');
  for (const std::string& piece :
       {std::string("aaaaaaaa\n"), std::string("bbbbbbbb\n"), std::string("cccccccc\n"),
        std::string("dddddddd\n"), std::string("ee"), e28 + "\n", std::string("ffff\n")})
    SpewOutFile(SPEWKIND_MESSAGE, piece.c_str());
  SpewOutFlush();
  // Two 9-byte lines fit in 20 bytes, a third does not; a line longer than
  // the size (its two pieces joined) gets a file of its own; the oldest file
  // (a, b) is gone.
  EXPECT_EQ(ReadFile(path), "ffff\n");
  EXPECT_EQ(ReadFile(path + ".1"), std::string(30, 'e') + "\n");
  EXPECT_EQ(ReadFile(path + ".2"), "cccccccc\ndddddddd\n");
  EXPECT_FALSE(access((path + ".3").c_str(), F_OK) == 0);

  // A line whose start went out early (after an assertion) ends in the same
  // file even when its rest takes the file past the size; the next line
  // moves on.
  std::string early = m_dir.File("early.log");
  ASSERT_TRUE(Open(early, 0, 20, 2));
  SpewOutFile(SPEWKIND_MESSAGE, "0123456789\n");
  SpewOutFile(SPEWKIND_ASSERT, "start ");
  SpewOutFile(SPEWKIND_ASSERT, "and the rest\n");
  SpewOutFile(SPEWKIND_MESSAGE, "next\n");
  SpewOutFlush();
  EXPECT_EQ(ReadFile(early + ".1"), "0123456789\nstart and the rest\n");
  EXPECT_EQ(ReadFile(early), "next\n");

  // With no files kept the file is cut back instead.
  std::string cut = m_dir.File("cut.log");
  ASSERT_TRUE(Open(cut, 0, 10, 0));
  for (const char* psz : {"1234567\n", "abcdefg\n"}) SpewOutFile(SPEWKIND_MESSAGE, psz);
  SpewOutFlush();
  EXPECT_EQ(ReadFile(cut), "abcdefg\n");
  EXPECT_FALSE(access((cut + ".1").c_str(), F_OK) == 0);
}

// Rotation renames only the regular file the output opened. A path that
// names a FIFO, or a symbolic link to our file, is left where it is: the
// output keeps appending and says once that rotation is off.
TEST_F(FileTest, RotatesOnlyTheRegularFileItOpened) {
  std::string fifo = m_dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int fdReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // so the output's open does not wait
  ASSERT_GE(fdReader, 0);
  std::string target = m_dir.File("target.log");
  std::string link = m_dir.File("link.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    const char* pszWhy;
  } cases[] = {{fifo, "not a regular file"}, {link, "a symbolic link"}};
  for (const Case& c : cases) {
    plinth_test::StreamCapture capture(STDERR_FILENO);
    ASSERT_TRUE(Open(c.path, 0, 20, 2));
    for (int i = 0; i < 6; ++i) SpewOutFile(SPEWKIND_MESSAGE, "123456789\n");
    SpewOutFileClose();
    EXPECT_EQ(capture.Finish(), "spewout: rotation is off for " + c.path + ": " + c.pszWhy + "\n");
    EXPECT_NE(access((c.path + ".1").c_str(), F_OK), 0) << c.path;
  }
  char ach[256];
  EXPECT_EQ(read(fdReader, ach, sizeof(ach)), 60);
  close(fdReader);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::string lines;
  for (int i = 0; i < 6; ++i) lines += "123456789\n";
  EXPECT_EQ(ReadFile(target), lines);
}

// Another program moved our log to NAME.1 and put a file of its own at NAME:
// the output follows the path instead of renaming that file over ours.
TEST_F(FileTest, AReplacedLogIsReopenedNotRenamedOverOurs) {
  std::string path = m_dir.File("moved.log");
  ASSERT_TRUE(Open(path, 0, 40, 1));
  SpewOutFile(SPEWKIND_MESSAGE, "ours 1..\nours 2..\n");
  SpewOutFlush();
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  {
    FILE* pFile = fopen(path.c_str(), "w");
    fputs("theirs\n", pFile);
    fclose(pFile);
  }
  for (const char* psz : {"ours 3..\n", "ours 4..\n", "ours 5..\n"}) SpewOutFile(SPEWKIND_MESSAGE, psz);
  SpewOutFlush();
  EXPECT_EQ(ReadFile(path + ".1"), "ours 1..\nours 2..\nours 3..\nours 4..\n");
  EXPECT_EQ(ReadFile(path), "theirs\nours 5..\n");
}

// NAME.2 is a directory that cannot be replaced: the chain stops at that
// rename, so NAME is not moved over NAME.1; every line stays, the failure
// is reported once, and the output appends to NAME from then on.
TEST_F(FileTest, AFailedRenameStopsTheChainAndKeepsEveryLine) {
  std::string path = m_dir.File("chain.log");
  std::string blocker = path + ".2";
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((blocker + "/x").c_str(), 0700), 0);
  plinth_test::StreamCapture capture(STDERR_FILENO);
  ASSERT_TRUE(Open(path, 0, 20, 2));
  std::string all;
  for (int i = 1; i <= 7; ++i) {
    std::string line = "line " + std::to_string(i) + "..\n";
    all += line;
    SpewOutFile(SPEWKIND_MESSAGE, line.c_str());
  }
  SpewOutFileClose();
  std::string text = capture.Finish();
  rmdir((blocker + "/x").c_str());
  rmdir(blocker.c_str());
  EXPECT_EQ(CountOf(text, "spewout: cannot rotate " + path + ": "), 1u) << text;
  EXPECT_EQ(ReadFile(path + ".1") + ReadFile(path), all);
}

// A full disk (here a file size limit of 0 in a child process): no line
// reaches the new file, so no rotation pushes empty files over the kept ones.
TEST_F(FileTest, AFullDiskRotatesNoEmptyFileOverTheKeptOnes) {
  std::string path = m_dir.File("full.log");
  for (int i = 1; i <= 2; ++i) {
    FILE* pFile = fopen((path + "." + std::to_string(i)).c_str(), "w");
    fprintf(pFile, "kept %d\n", i);
    fclose(pFile);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {0, 0};
    setrlimit(RLIMIT_FSIZE, &limit);
    Open(path, 0, 20, 2);
    for (int i = 0; i < 8; ++i) SpewOutFile(SPEWKIND_MESSAGE, "123456789\n");
    SpewOutFileClose();
    _exit(0);
  }
  close(fds[1]);
  std::string err;
  char ach[4096];
  for (ssize_t n; (n = read(fds[0], ach, sizeof(ach))) > 0;) err.append(ach, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(path + ".1"), "kept 1\n");
  EXPECT_EQ(ReadFile(path + ".2"), "kept 2\n");
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(CountOf(err, "123456789\n"), 8u) << err;  // nothing lost: it went to standard error
}

// Four threads write 100,000 lines in all, each in two pieces through Msg,
// while the file rotates every 64 KiB: every line is in one of the files
// exactly once, whole, with its own thread's id.
TEST_F(FileTest, RotationUnderFourThreadsLosesAndDuplicatesNothing) {
  const int kThreads = 4;
  const int kLinesPerThread = 25000;
  const uint64 kRotate = 64 * 1024;
  const int kKeep = 200;
  std::string path = m_dir.File("mt.log");
  ASSERT_TRUE(Open(path, SPEWOUT_PREFIX_THREAD, kRotate, kKeep));
  SpewOutputFunc(SpewOutFile);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        Msg("w%d ", t);
        Msg("%06d\n", i);
      }
    });
  for (std::thread& thread : threads) thread.join();
  SpewOutputFunc(nullptr);
  SpewOutFlush();

  std::set<std::pair<int, int>> seen;
  std::map<std::string, int> writerOfTid;
  int nFiles = 0;
  size_t nDuplicates = 0, nMalformed = 0, nMixed = 0;
  for (int i = 0; i <= kKeep; ++i) {
    std::string name = i ? path + "." + std::to_string(i) : path;
    if (access(name.c_str(), F_OK) != 0) continue;
    ++nFiles;
    std::string text = ReadFile(name);
    EXPECT_LE(text.size(), kRotate) << name;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      char szTid[32];
      int writer = -1, index = -1, nUsed = 0;
      if (sscanf(line.c_str(), "[%31[0-9]] w%d %d%n", szTid, &writer, &index, &nUsed) != 3 ||
          static_cast<size_t>(nUsed) != line.size() || line.size() != strlen(szTid) + 12) {
        ++nMalformed;
        continue;
      }
      auto it = writerOfTid.emplace(szTid, writer).first;
      if (it->second != writer) ++nMixed;
      if (!seen.emplace(writer, index).second) ++nDuplicates;
    }
  }
  EXPECT_EQ(nMalformed, 0u);
  EXPECT_EQ(nMixed, 0u);
  EXPECT_EQ(nDuplicates, 0u);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  EXPECT_GT(nFiles, 10);
  EXPECT_LT(nFiles, kKeep);  // nothing rotated away
}

// An error ends the process right after its output function; the file output
// has written it (and the pending piece before it) by then.
TEST(FileDeathTest, AnErrorIsInTheFileWhenTheProcessEnds) {
  TempDir dir;
  std::string path = dir.File("err.log");
  EXPECT_EXIT(
      {
        SpewOutFileSettings settings;
        SpewOutFileDefaults(&settings);
        settings.m_pszPath = path.c_str();
        settings.m_fPrefix = SPEWOUT_PREFIX_KIND;
        SpewOutFileOpen(&settings);
        SpewOutputFunc(SpewOutFile);
        SpewActivate("console", 1);  // the core's exit line comes after the error
        Msg("before\n");
        Msg("partial ");
        Error("boom %d", 7);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(path),
            "message: before\nmessage: partial \nerror: boom 7\nmessage: Exiting on SPEW_ABORT\n");
}

// At exit the buffer and every pending piece (ended with a newline) reach the
// file, and so does what other exit handlers print afterwards.
void PrintFromExitHandler() { Msg("from an exit handler"); }

TEST(FileDeathTest, ExitWritesTheBufferAndPendingPieces) {
  TempDir dir;
  std::string path = dir.File("exit.log");
  EXPECT_EXIT(
      {
        atexit(PrintFromExitHandler);
        SpewOutFileSettings settings;
        SpewOutFileDefaults(&settings);
        settings.m_pszPath = path.c_str();
        settings.m_fPrefix = SPEWOUT_PREFIX_KIND;
        SpewOutFileOpen(&settings);
        SpewOutputFunc(SpewOutFile);
        Msg("whole\n");
        std::thread([] { Log("other thread's piece"); }).join();
        Msg("no newline");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The exit handler above runs after the outputs' handler, or before it when
  // an earlier test of this process already registered that one.
  std::string text = ReadFile(path);
  const std::string expected = "message: whole\nlog: other thread's piece\nmessage: no newline\n";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(text.substr(expected.size()).substr(0, 29), "message: from an exit handler") << text;
}

// ---------------------------------------------------------------------------
// Syslog output through a sink
// ---------------------------------------------------------------------------
std::vector<std::pair<int, std::string>> g_records;
bool g_bNestFromSink = false;
void RecordSyslog(int priority, const char* pszLine) {
  g_records.emplace_back(priority, pszLine);
  // An output entered again on its own thread must not wait on itself.
  if (g_bNestFromSink) SpewOutSyslog(SPEWKIND_MESSAGE, "nested\n");
}

TEST(SyslogTest, OneRecordPerLineWithPrioritiesByKind) {
  SpewOutSyslogSettings settings;
  SpewOutSyslogDefaults(&settings);
  EXPECT_EQ(settings.m_nFacility, LOG_USER);
  settings.m_nFacility = LOG_LOCAL3;
  settings.m_pfnSink = RecordSyslog;
  SpewOutSyslogOpen(&settings);
  g_records.clear();
  EXPECT_EQ(SpewOutSyslog(SPEWKIND_MESSAGE, "one\ntw"), SPEW_PROCEED);
  SpewOutSyslog(SPEWKIND_MESSAGE, "o\n\n");  // the empty line gives no record
  EXPECT_EQ(SpewOutSyslog(SPEWKIND_WARNING, "w\n"), SPEW_PROCEED);
  EXPECT_EQ(SpewOutSyslog(SPEWKIND_ASSERT, "a\n"), SPEW_BREAK);
  EXPECT_EQ(SpewOutSyslog(SPEWKIND_ERROR, "e\n"), SPEW_ABORT);
  SpewOutSyslog(SPEWKIND_LOG, "l\n");
  SpewOutSyslog(9, "k\n");
  std::vector<std::pair<int, std::string>> expected = {
      {LOG_LOCAL3 | LOG_INFO, "one"}, {LOG_LOCAL3 | LOG_INFO, "two"}, {LOG_LOCAL3 | LOG_WARNING, "w"},
      {LOG_LOCAL3 | LOG_CRIT, "a"},   {LOG_LOCAL3 | LOG_ERR, "e"},    {LOG_LOCAL3 | LOG_INFO, "l"},
      {LOG_LOCAL3 | LOG_NOTICE, "k"},
  };
  EXPECT_EQ(g_records, expected);

  plinth_test::StreamCapture capture(STDERR_FILENO);
  g_bNestFromSink = true;
  SpewOutSyslog(SPEWKIND_MESSAGE, "outer\n");
  g_bNestFromSink = false;
  EXPECT_EQ(capture.Finish(), "nested\n");
  EXPECT_EQ(g_records.back().second, "outer");
  SpewOutSyslogOpen(nullptr);
}

// The ident reaches the records (LOG_PERROR copies each one to standard
// error, "ident[pid]: text"); the default after a named one is the program's
// name, not an emptied buffer the C library still points at.
TEST(SyslogTest, DefaultIdentAfterANamedOne) {
  SpewOutSyslogSettings settings;
  SpewOutSyslogDefaults(&settings);
  settings.m_nOptions = LOG_PID | LOG_PERROR;
  settings.m_nFacility = LOG_LOCAL7;
  settings.m_pszIdent = "plinth-named";
  plinth_test::StreamCapture capture(STDERR_FILENO);
  SpewOutSyslogOpen(&settings);
  SpewOutSyslog(SPEWKIND_LOG, "first\n");
  settings.m_pszIdent = nullptr;
  SpewOutSyslogOpen(&settings);
  SpewOutSyslog(SPEWKIND_LOG, "second\n");
  std::string text = capture.Finish();
  SpewOutSyslogOpen(nullptr);
  closelog();
  const std::string pid = std::to_string(getpid());
  EXPECT_NE(text.find("plinth-named[" + pid + "]: first"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(program_invocation_short_name) + "[" + pid + "]: second"),
            std::string::npos)
      << text;
}

// ---------------------------------------------------------------------------
// Verdicts and the chain
// ---------------------------------------------------------------------------
TEST(SpewOutVerdictTest, EveryOutputAnswersAsTheDefaultOutputFunction) {
  EXPECT_EQ(SpewDefaultVerdict(SPEWKIND_MESSAGE), SPEW_PROCEED);
  EXPECT_EQ(SpewDefaultVerdict(SPEWKIND_WARNING), SPEW_PROCEED);
  EXPECT_EQ(SpewDefaultVerdict(SPEWKIND_ASSERT), SPEW_BREAK);
  EXPECT_EQ(SpewDefaultVerdict(SPEWKIND_ERROR), SPEW_ABORT);
  EXPECT_EQ(SpewDefaultVerdict(SPEWKIND_LOG), SPEW_PROCEED);
  EXPECT_EQ(SpewDefaultVerdict(11), SPEW_PROCEED);
  EXPECT_STREQ(SpewKindName(SPEWKIND_ASSERT), "assert");
  EXPECT_EQ(SpewKindName(5), nullptr);

  TempDir dir;
  SpewOutFileSettings settings;
  SpewOutFileDefaults(&settings);
  std::string path = dir.File("v.log");
  settings.m_pszPath = path.c_str();
  ASSERT_TRUE(SpewOutFileOpen(&settings));
  char* pch = nullptr;
  size_t cb = 0;
  FILE* pMem = open_memstream(&pch, &cb);
  SpewOutTerminalSettings terminal;
  SpewOutTerminalDefaults(&terminal);
  terminal.m_pOut = terminal.m_pErr = pMem;
  SpewOutTerminalConfigure(&terminal);
  for (SpewKind kind = -1; kind <= 6; ++kind) {
    EXPECT_EQ(SpewOutFile(kind, "v\n"), SpewDefaultVerdict(kind)) << kind;
    EXPECT_EQ(SpewOutTerminal(kind, "v\n"), SpewDefaultVerdict(kind)) << kind;
  }
  SpewOutFileClose();
  SpewOutTerminalConfigure(nullptr);
  fclose(pMem);
  free(pch);
}

std::vector<std::string> g_first, g_second;
SpewResult g_firstAnswer = SPEW_PROCEED;
SpewResult First(SpewKind kind, const char* psz) {
  g_first.push_back(std::to_string(kind) + psz);
  return g_firstAnswer;
}
SpewResult Second(SpewKind kind, const char* psz) {
  g_second.push_back(std::to_string(kind) + psz);
  return 42;
}

TEST(SpewOutChainTest, EntriesGetTheirKindsAndTheFirstReceiverDecides) {
  SpewOutChainClear();
  EXPECT_EQ(SpewOutChain(SPEWKIND_ERROR, "nobody\n"), SPEW_ABORT);  // empty: the default verdict
  EXPECT_FALSE(SpewOutChainAdd(nullptr, SPEWOUT_KINDS_ALL));
  EXPECT_FALSE(SpewOutChainAdd(SpewOutChain, SPEWOUT_KINDS_ALL));
  EXPECT_FALSE(SpewOutChainAdd(First, 0));
  ASSERT_TRUE(SpewOutChainAdd(First, SPEWOUT_KIND_BIT(SPEWKIND_MESSAGE)));
  ASSERT_TRUE(SpewOutChainAdd(Second, SPEWOUT_KINDS_PROBLEMS));
  g_first.clear();
  g_second.clear();
  g_firstAnswer = 9;
  SpewOutputFunc(SpewOutChain);
  Msg("m\n");
  Warning("w\n");
  Log("l\n");  // wanted by nobody
  SpewOutputFunc(nullptr);
  EXPECT_EQ(SpewOutChain(SPEWKIND_MESSAGE, "x"), 9);  // First received it and decides
  EXPECT_EQ(SpewOutChain(SPEWKIND_ASSERT, "y"), 42);  // only Second received it
  EXPECT_EQ(SpewOutChain(SPEWKIND_LOG, "z"), SPEW_PROCEED);
  EXPECT_EQ(SpewOutChain(8, "u"), 9);  // unknown kinds go to everyone
  EXPECT_EQ(g_first, (std::vector<std::string>{"0m\n", "0x", "8u"}));
  EXPECT_EQ(g_second, (std::vector<std::string>{"1w\n", "2y", "8u"}));
  EXPECT_TRUE(SpewOutChainAdd(First, 1));
  EXPECT_TRUE(SpewOutChainAdd(First, 1));
  EXPECT_FALSE(SpewOutChainAdd(First, 1));  // full at four
  SpewOutChainClear();
}

// ---------------------------------------------------------------------------
// The -spew switch
// ---------------------------------------------------------------------------
class SwitchTest : public ::testing::Test {
 protected:
  void TearDown() override { SpewActivate("*", 0); }
  // The warnings printed since the capture was made or cleared.
  std::vector<std::string> Warnings() {
    std::vector<std::string> warnings;
    for (const plinth_test::SpewCapture::Entry& entry : m_capture.Entries())
      if (entry.kind == SPEWKIND_WARNING) warnings.push_back(entry.text);
    return warnings;
  }
  static int Level(const char* pszGroup) {
    int spew = 0, log = 0;
    if (!GetSpewAndLogLevel(pszGroup, &spew, &log)) return INT_MIN + 1;  // no record
    EXPECT_EQ(spew, log) << pszGroup;
    return spew;
  }

  plinth_test::SpewCapture m_capture;
};

TEST_F(SwitchTest, ParserTableOfGoodAndBadEntries) {
  const std::string n47(47, 'g');
  const std::string n48(48, 'h');
  const int kAbsent = INT_MIN + 1;
  struct Row {
    std::string text;
    int nBad;
    std::vector<std::pair<std::string, int>> levels;  // kAbsent: no record made
    std::string firstWarning;                         // "" for none
  } rows[] = {
      {"pa=1", 0, {{"pa", 1}}, ""},
      {" pb = -2 ,\tpc=+3 ", 0, {{"pb", -2}, {"pc", 3}}, ""},
      {"pd=1,PD=4", 0, {{"pd", 4}}, ""},  // later wins; names ignore case
      {"pe=2147483647,pf=-2147483648", 0, {{"pe", INT_MAX}, {"pf", INT_MIN}}, ""},
      {n47 + "=5", 0, {{n47, 5}}, ""},
      {"", 0, {}, ""},
      {"   ", 0, {}, ""},
      {"pg", 1, {{"pg", kAbsent}}, "-spew: ignoring \"pg\": expected GROUP=LEVEL\n"},
      {"=3", 1, {}, "-spew: ignoring \"=3\": the group name is empty\n"},
      {"ph=", 1, {{"ph", kAbsent}}, "-spew: ignoring \"ph=\": the level is missing\n"},
      {"pi=high,pj=2",
       1,
       {{"pi", kAbsent}, {"pj", 2}},
       "-spew: ignoring \"pi=high\": the level is not a whole number in the range of int\n"},
      {"pk=2147483648", 1, {{"pk", kAbsent}}, ""},
      {"pl=0x10", 1, {{"pl", kAbsent}}, ""},
      {"pm=1 2", 1, {{"pm", kAbsent}}, ""},
      {"pn=1=2", 1, {{"pn", kAbsent}}, "-spew: ignoring \"pn=1=2\": more than one '='\n"},
      {"po=1,,pp=2,", 2, {{"po", 1}, {"pp", 2}}, "-spew: ignoring an empty entry\n"},
      {n48 + "=1",
       1,
       {{n48.substr(0, 47), kAbsent}},
       "-spew: ignoring \"" + n48 + "=1\": the group name is longer than 47 characters\n"},
      {"pq=-", 1, {{"pq", kAbsent}}, ""},
  };
  for (const Row& row : rows) {
    m_capture.Clear();
    EXPECT_EQ(SpewActivateFromText(row.text.c_str(), nullptr), row.nBad) << row.text;
    EXPECT_EQ(Warnings().size(), static_cast<size_t>(row.nBad)) << row.text;
    if (!row.firstWarning.empty() && !Warnings().empty()) {
      EXPECT_EQ(Warnings()[0], row.firstWarning);
    }
    for (const auto& level : row.levels) EXPECT_EQ(Level(level.first.c_str()), level.second) << row.text;
  }
}

TEST_F(SwitchTest, StarSetsTheDefaultAndTheSourceIsNamed) {
  EXPECT_EQ(SpewActivateFromText("*=3,bad", "PLINTH_SPEW"), 1);
  EXPECT_TRUE(IsSpewActive("no-such-group-anywhere", 3));
  EXPECT_FALSE(IsSpewActive("no-such-group-anywhere", 4));
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(Warnings()[0], "PLINTH_SPEW: ignoring \"bad\": expected GROUP=LEVEL\n");
  EXPECT_EQ(SpewActivateFromText(nullptr, nullptr), 0);
}

TEST_F(SwitchTest, EnvironmentThenCommandLineWhichWins) {
  int argcSaved = 0;
  char** argvSaved = Plat_GetProcessArgv(&argcSaved);
  const char* pszEnvSaved = getenv("PLINTH_SPEW");
  std::string envSaved = pszEnvSaved ? pszEnvSaved : "";

  setenv("PLINTH_SPEW", "sa=1,sb=1,sbad", 1);
  char arg0[] = "prog", arg1[] = "-spew", arg2[] = "sb=5,sc=2";
  char* argv1[] = {arg0, arg1, arg2, nullptr};
  Plat_InternalOverrideArgv(3, argv1);
  EXPECT_EQ(SpewActivateFromSwitches(), 1);
  EXPECT_EQ(Level("sa"), 1);
  EXPECT_EQ(Level("sb"), 5);
  EXPECT_EQ(Level("sc"), 2);

  unsetenv("PLINTH_SPEW");
  char arg3[] = "-spew=sd=7";
  char* argv2[] = {arg0, arg3, nullptr};
  Plat_InternalOverrideArgv(2, argv2);
  EXPECT_EQ(SpewActivateFromSwitches(), 0);
  EXPECT_EQ(Level("sd"), 7);

  // "-spew" as the last argument has no value: one warning.
  char* argv3[] = {arg0, arg1, nullptr};
  Plat_InternalOverrideArgv(2, argv3);
  m_capture.Clear();
  EXPECT_EQ(SpewActivateFromSwitches(), 1);
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(Warnings()[0], "-spew: no value given (expected -spew GROUP=LEVEL[,GROUP=LEVEL...])\n");

  Plat_InternalOverrideArgv(argcSaved, argvSaved);
  if (pszEnvSaved) setenv("PLINTH_SPEW", envSaved.c_str(), 1);
}

}  // namespace
