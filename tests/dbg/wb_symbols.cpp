// The resolver's internal entries: one frame's name for folded stacks, a
// frame's text cut to a small buffer, and the signal-safe lookup from a real
// signal handler after the tables were prepared.
#include "dbg/dbg_symbols_internal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

namespace {

__attribute__((noinline)) int WbSymbolsTarget(int n) {
  asm volatile("");
  return n * 7 + 1;
}

char* TargetAddress() { return reinterpret_cast<char*>(&WbSymbolsTarget); }

TEST(DbgSymbols, FrameNameIsTheFunctionOrTheModuleOffsetOrTheAddress) {
  char szName[256];
  DbgSymbols_FrameName(TargetAddress() + 2, 0, szName, sizeof(szName));
  EXPECT_STREQ(szName, "(anonymous namespace)::WbSymbolsTarget(int)");
  // A return address just past the function's first byte is still inside it.
  DbgSymbols_FrameName(TargetAddress() + 1, DBGSYM_RETURN_ADDRESS, szName, sizeof(szName));
  EXPECT_STREQ(szName, "(anonymous namespace)::WbSymbolsTarget(int)");
  EXPECT_EQ(DbgSymbols_FrameName(reinterpret_cast<void*>(0x10), 0, szName, sizeof(szName)), 4u);
  EXPECT_STREQ(szName, "0x10");
}

TEST(DbgSymbols, FrameTextIsCutToTheBufferAndTerminated) {
  char szFull[1024];
  const size_t cchFull = DbgSymbols_FormatFrame(TargetAddress() + 4, DBGSYM_LINES, szFull, sizeof(szFull));
  ASSERT_GT(cchFull, 20u);
  EXPECT_NE(strstr(szFull, "((anonymous namespace)::WbSymbolsTarget(int)+0x4) [0x"), nullptr) << szFull;
  char szSmall[16];
  memset(szSmall, 'z', sizeof(szSmall));
  EXPECT_EQ(DbgSymbols_FormatFrame(TargetAddress() + 4, 0, szSmall, sizeof(szSmall)), 15u);
  EXPECT_EQ(std::string(szSmall), std::string(szFull, 15));
  EXPECT_EQ(DbgSymbols_FormatFrame(reinterpret_cast<void*>(0x10), 0, szSmall, sizeof(szSmall)), 0u);
  EXPECT_STREQ(szSmall, "[0x10]");
}

char g_szFromHandler[512];
void OnSignal(int) {
  DbgSymbols_FormatFrame(TargetAddress() + 4, DBGSYM_SIGNAL_SAFE | DBGSYM_LINES, g_szFromHandler,
                         sizeof(g_szFromHandler));
}

TEST(DbgSymbols, SignalSafeLookupNamesPreparedModules) {
  DbgSymbols_Prepare();
  struct sigaction action = {}, old = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_NE(strstr(g_szFromHandler, "((anonymous namespace)::WbSymbolsTarget(int)+0x4) [0x"), nullptr)
      << g_szFromHandler;
  EXPECT_EQ(strstr(g_szFromHandler, " at "), nullptr) << "no file:line in a signal handler";
}

// Threads naming frames of the same modules at once, while the module list is
// read again: each gets the full name, none waits forever (ThreadSanitizer
// checks the publication of the tables).
TEST(DbgSymbols, ConcurrentLookupsAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string> names(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &names] {
      char szName[256];
      for (int n = 0; n < 50; ++n) {
        if (n % 10 == 0) DbgSymbols_Refresh();
        DbgSymbols_FrameName(TargetAddress() + 2, 0, szName, sizeof(szName));
        if (n == 0 || names[i] == szName) names[i] = szName;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& name : names) EXPECT_EQ(name, "(anonymous namespace)::WbSymbolsTarget(int)");
}

}  // namespace
