// The log tail against a model: every text the output function receives, in
// the order it receives them, is appended to one string; the tail must be
// the last SPEW_LOG_TAIL_BYTES of it (from the first whole line once older
// output was dropped), whichever threads printed. The output function is
// installed before any test runs, so the model holds all of this process's
// spew.
#include "dbg/dbg_logtail_internal.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plinth/dbg.h"

namespace {

std::string g_model;  // written by the output function, under the spew lock

SpewResult RecordOutput(SpewKind, const char* pszText) {
  g_model += pszText;
  return SPEW_PROCEED;
}

const bool g_bInstalled = (SpewOutputFunc(RecordOutput), true);

const size_t kWindow = SPEW_LOG_TAIL_BYTES;

// What the tail must hold, given everything written and the copy's limit.
std::string Expected(size_t cbOut) {
  size_t from = g_model.size() > kWindow ? g_model.size() - kWindow : 0;
  const bool bDropped = from > 0;
  if (g_model.size() - from > cbOut) from = g_model.size() - cbOut;
  std::string tail = g_model.substr(from);
  if (bDropped) {
    size_t nl = tail.find('\n');
    tail = nl == std::string::npos ? std::string() : tail.substr(nl + 1);
  }
  return tail;
}

std::string Tail(size_t cbOut = 2 * kWindow) {
  // Newlines in the buffer beforehand, so that a stretch the copy failed to
  // fill cannot be hidden by the cut to a whole line.
  std::vector<char> buf(cbOut + 1, '\n');
  buf[cbOut] = '\x7f';
  size_t cb = SpewLogTail_Copy(buf.data(), cbOut);
  EXPECT_LE(cb, cbOut);
  EXPECT_EQ(buf[cbOut], '\x7f') << "the copy wrote past its limit";
  return std::string(buf.data(), cb);
}

// nThreads threads, each printing nLines messages of lengths that vary with
// the thread and the line (some without a newline).
void PrintFromThreads(int nThreads, int nLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < nThreads; ++t) {
    threads.emplace_back([t, nLines] {
      for (int i = 0; i < nLines; ++i) {
        int cchPad = (t * 7 + i * 13) % 90;
        Msg("t%02d line %05d %.*s%s", t, i, cchPad,
            "..............................................................................................."
            ".",
            i % 5 == 4 ? "" : "\n");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(SpewLogTail, ShortOutputIsKeptWhole) {
  ASSERT_TRUE(g_bInstalled);
  ASSERT_TRUE(g_model.empty()) << "this test runs first, on a fresh stream";
  Msg("first\n");
  Msg("second %d\n", 2);
  PrintFromThreads(3, 20);
  ASSERT_LT(g_model.size(), kWindow);
  EXPECT_EQ(Tail(), g_model);
  // A smaller buffer gets the last bytes, not cut to a line (nothing was dropped).
  EXPECT_EQ(Tail(100), g_model.substr(g_model.size() - 100));
}

TEST(SpewLogTail, ManyThreadsGiveTheLastBytesInOutputOrder) {
  PrintFromThreads(8, 600);
  ASSERT_GT(g_model.size(), 4 * kWindow);
  EXPECT_EQ(Tail(), Expected(2 * kWindow));
  EXPECT_EQ(Tail(kWindow), Expected(kWindow));
  EXPECT_EQ(Tail(1000), Expected(1000));
}

TEST(SpewLogTail, MoreThreadsThanRingsShareThemInOrder) {
  PrintFromThreads(40, 60);
  EXPECT_EQ(Tail(), Expected(2 * kWindow));
}

TEST(SpewLogTail, LongMessagesAndAThreadThatPrintsAlone) {
  std::string big(5000, 'b');
  for (int i = 0; i < 7; ++i) Msg("%s %d\n", big.c_str(), i);
  EXPECT_EQ(Tail(), Expected(2 * kWindow));
  PrintFromThreads(2, 50);
  for (int i = 0; i < 3; ++i) Msg("%s\n", big.c_str());
  EXPECT_EQ(Tail(), Expected(2 * kWindow));
}

// Messages shorter than their trailers: the thread's ring cannot hold its
// whole share of the window, so the tail is shorter, but still one unbroken
// stretch of the output that ends with the newest message and begins with a
// whole line.
TEST(SpewLogTail, TinyMessagesShortenTheTailButLeaveNoGap) {
  for (int i = 0; i < 3 * static_cast<int>(kWindow); ++i) Msg("%c", i % 40 == 39 ? '\n' : 'x');
  Msg("last line\n");
  std::string tail = Tail();
  ASSERT_FALSE(tail.empty());
  ASSERT_LE(tail.size(), kWindow);
  ASSERT_GE(g_model.size(), tail.size() + 1);
  EXPECT_EQ(g_model.compare(g_model.size() - tail.size(), tail.size(), tail), 0)
      << "not a suffix of the output";
  EXPECT_EQ(g_model[g_model.size() - tail.size() - 1], '\n') << "does not begin with a whole line";
  // Ordinary lines afterwards fill the window again.
  PrintFromThreads(4, 200);
  EXPECT_EQ(Tail(), Expected(2 * kWindow));
}

}  // namespace

// A copy taken while other threads print (as a crash on one thread would
// take it) is still one unbroken stretch of the output, ending at a whole
// message. The race detector is left out: the copy reads the rings without
// a lock by design, trusting only what the counters say was not being
// written, and it would report those reads.
TEST(SpewLogTailStress, CopyWhilePrintingIsAStretchOfTheOutput) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the copy's lock-free reads race with the writers by design";
#else
  Msg("\n");  // the copies below then begin at a line of this test
  const int kPrinters = 6;
  std::atomic<int> nStarted{0};
  std::atomic<bool> bDone{false};
  std::atomic<size_t> nCopies{0};
  std::vector<std::string> copies;
  std::thread reader([&] {
    while (nStarted.load() < kPrinters) std::this_thread::yield();
    while (!bDone.load() && copies.size() < 200) {
      copies.push_back(Tail());
      nCopies = copies.size();
    }
  });
  std::vector<std::thread> printers;
  for (int t = 0; t < kPrinters; ++t) {
    printers.emplace_back([t, &nStarted, &nCopies] {
      ++nStarted;
      for (int i = 0; i < 5000; ++i) {
        // Halfway, wait for the reader's first copy, so that on few cores
        // the printers cannot all be done before it has taken one.
        if (i == 2500)
          while (nCopies.load() == 0) std::this_thread::yield();
        Msg("p%d %05d %.*s\n", t, i, (t * 11 + i * 7) % 70,
            "......................................................................");
      }
    });
  }
  for (std::thread& printer : printers) printer.join();
  bDone = true;
  reader.join();
  ASSERT_FALSE(copies.empty());
  for (const std::string& tail : copies) {
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.back(), '\n');
    EXPECT_NE(g_model.find(tail), std::string::npos) << "not a stretch of the output";
  }
#endif
}
