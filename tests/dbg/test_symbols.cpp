// Named frames in printed stacks: frame 0 of an assertion stack is the
// function that asserted, static functions are named from .symtab, a
// stripped module still gives its exported names (and offsets for the rest),
// and file:line appear when libdw can be loaded and are left out, with the
// rest of the line intact, when it cannot.
#include <plinth/check.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/spew_capture.h"

namespace {

class Symbols : public ::testing::Test {
 protected:
  void TearDown() override {
    SetAssertDumpStack(false);
    SpewActivate("console", 0);
  }

  plinth_test::SpewCapture m_capture;
};

bool LibDwLoadable() {
  void* pHandle = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
  bool bUsable = pHandle && dlsym(pHandle, "dwarf_begin");
  if (pHandle) dlclose(pHandle);
  return bUsable;
}

std::string Escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The host's three functions: each line number is where that frame stands.
// The empty asm after each call keeps it from becoming a tail call.
volatile int g_nZero = 0;
// clang-format off
__attribute__((noinline)) void SymbolsLeaf() { Assert(g_nZero == 1); asm volatile(""); }
const int kLineLeaf = __LINE__ - 1;
__attribute__((noinline)) void SymbolsMiddle() { SymbolsLeaf(); asm volatile(""); }
const int kLineMiddle = __LINE__ - 1;
__attribute__((noinline)) void SymbolsOuter() { SymbolsMiddle(); asm volatile(""); }
const int kLineOuter = __LINE__ - 1;
// clang-format on

// The assertion's lines; bLines says whether " at file:line" must follow.
void ExpectAssertionStack(const std::vector<std::string>& lines, bool bLines) {
  ASSERT_EQ(lines.size(), 4u);
  const std::string kPrefix = std::string(__FILE__) + " (" + std::to_string(kLineLeaf) + ") : ";
  EXPECT_EQ(lines[0], kPrefix + "Assertion Failed: g_nZero == 1\n");
  const char* const rgpszFunctions[] = {"SymbolsLeaf", "SymbolsMiddle", "SymbolsOuter"};
  const int rgnLines[] = {kLineLeaf, kLineMiddle, kLineOuter};
  for (int i = 0; i < 3; ++i) {
    std::string pattern = Escaped(kPrefix) + "Assertion Failed: stack " + std::to_string(i) +
                          ": \\S*test_symbols\\(\\(anonymous namespace\\)::" + rgpszFunctions[i] +
                          "\\(\\)\\+0x[0-9a-f]+\\) \\[0x[0-9a-f]+\\]";
    if (bLines) pattern += " at \\S*/test_symbols\\.cpp:" + std::to_string(rgnLines[i]);
    EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex(pattern + "\n"))) << lines[i + 1] << pattern;
  }
}

TEST_F(Symbols, AssertionStackStartsAtTheAssertingFunction) {
  SetAssertDumpStack(true);
  SymbolsOuter();
  const bool bLines = LibDwLoadable();
  if (!bLines && getenv("CI")) ADD_FAILURE() << "libdw.so.1 is missing (.ci/install-dbg.sh installs it)";
  ExpectAssertionStack(m_capture.Pieces(), bLines);
  if (!bLines) GTEST_SKIP() << "libdw.so.1 not installed: file and line not checked";
}

// Re-run in a child whose loader finds a library named libdw.so.1 that has
// none of libdw's calls: the frames keep their names and drop file:line.
TEST_F(Symbols, WithoutLibDwTheFramesKeepTheirNames) {
  // The path, read before the fork (under Valgrind only readlink tells the
  // program's own path; the child runs natively).
  char szSelf[4096];
  ssize_t cch = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
  ASSERT_GT(cch, 0);
  szSelf[cch] = '\0';
  // posix_spawn, not fork: the child needs none of the parent's state, and
  // the fork handlers of the library's locks stay out of it.
  std::vector<std::string> env = {"LD_LIBRARY_PATH=" PLINTH_NOLIBDW_DIR, "PLINTH_TEST_SYMBOLS_CHILD=1"};
  for (char** ppsz = environ; *ppsz; ++ppsz)
    if (strncmp(*ppsz, "LD_LIBRARY_PATH=", 16) != 0) env.push_back(*ppsz);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(&entry[0]);
  envp.push_back(nullptr);
  char szName[] = "test_symbols";
  char szFilter[] = "--gtest_filter=SymbolsChild.*";
  char* argv[] = {szName, szFilter, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, szSelf, nullptr, nullptr, argv, envp.data()), 0);
  int nStatus = 0;
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(nStatus));
  EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

TEST(SymbolsChild, NoLinesWhenLibDwCannotBeUsed) {
  if (!getenv("PLINTH_TEST_SYMBOLS_CHILD")) GTEST_SKIP() << "run by WithoutLibDwTheFramesKeepTheirNames";
  ASSERT_FALSE(LibDwLoadable()) << "the stand-in was not found first";
  std::vector<std::string> lines;
  {
    plinth_test::SpewCapture capture;
    SetAssertDumpStack(true);
    SymbolsOuter();
    SetAssertDumpStack(false);
    lines = capture.Pieces();
  }
  ExpectAssertionStack(lines, false);
}

// A module's exported function is named from .dynsym whether or not the file
// keeps .symtab; its static function only with .symtab, else the line gives
// the module and the offset from its load address.
TEST_F(Symbols, StrippedModulesGiveDynamicNamesOrOffsets) {
  struct Row {
    const char* pszFile;
    bool bHiddenNamed;
  } const kRows[] = {{"libsymfixture.so", true}, {"libsymfixture_stripped.so", false}};
  SpewActivate("console", 1);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.pszFile);
    const std::string path = std::string(PLINTH_SYMFIXTURE_DIR) + "/" + row.pszFile;
    void* pHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pHandle, nullptr) << dlerror();
    char* pExported = static_cast<char*>(dlsym(pHandle, "SymFixtureExported"));
    auto pfnHidden = reinterpret_cast<void* (*)()>(dlsym(pHandle, "SymFixtureHiddenAddress"));
    ASSERT_TRUE(pExported && pfnHidden);
    char* pHidden = static_cast<char*>(pfnHidden());
    Dl_info info = {};
    ASSERT_TRUE(dladdr(pHidden, &info));
    const uintptr_t ulBase = reinterpret_cast<uintptr_t>(info.dli_fbase);

    // Entry 0 is dropped, as from backtrace(); the others act as return
    // addresses a few bytes into each function.
    void* rgpFrames[] = {pExported, pExported + 3, pHidden + 3};
    m_capture.Clear();
    RealPrintRawCallStack(rgpFrames, 3, false, false);
    const std::vector<std::string> lines = m_capture.Pieces();
    ASSERT_EQ(lines.size(), 2u);
    char szHex[32];
    snprintf(szHex, sizeof(szHex), "%lx",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pExported + 3)));
    EXPECT_EQ(lines[0].rfind("Stack 0: " + path + "(SymFixtureExported+0x3) [0x" + szHex + "]", 0), 0u)
        << lines[0];
    snprintf(szHex, sizeof(szHex), "%lx",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pHidden + 3)));
    if (row.bHiddenNamed) {
      EXPECT_EQ(
          lines[1].rfind(
              "Stack 1: " + path + "((anonymous namespace)::FixtureHidden(int)+0x3) [0x" + szHex + "]", 0),
          0u)
          << lines[1];
    } else {
      char szOffset[32];
      snprintf(szOffset, sizeof(szOffset), "%lx",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pHidden + 3) - ulBase));
      EXPECT_EQ(lines[1], "Stack 1: " + path + "(+0x" + szOffset + ") [0x" + szHex + "]\n");
    }
    dlclose(pHandle);
  }
}

// An output function that prints a stack of its own while it receives the
// frames of an assertion's stack (hooked into the capture's): every line
// arrives, nothing waits.
CCallStackStorage g_innerStack;
int g_nInnerPrints;
void PrintStackWhileOutputting(SpewKind kind, const char* pszText) {
  if (kind == SPEWKIND_ASSERT && strstr(pszText, "stack 1:") && g_nInnerPrints++ == 0)
    RealPrintCallStack(&g_innerStack, false, false);
}

TEST_F(Symbols, AnOutputFunctionMayPrintAStackWhileAStackIsPrinted) {
  RealGetCallStack(&g_innerStack, 8, 0);
  ASSERT_GT(g_innerStack.m_nFrames, 0);
  SpewActivate("console", 1);
  plinth_test::SpewCapture::Hook() = PrintStackWhileOutputting;
  SetAssertDumpStack(true);
  SymbolsOuter();
  SetAssertDumpStack(false);
  plinth_test::SpewCapture::Hook() = nullptr;
  const std::vector<std::string> lines = m_capture.Pieces();
  ASSERT_EQ(g_nInnerPrints, 1);
  ASSERT_EQ(lines.size(), 4u + static_cast<size_t>(g_innerStack.m_nFrames));
  EXPECT_NE(lines[3].find("Stack 0: "), std::string::npos) << lines[3];
  EXPECT_NE(lines.back().find("stack 2: "), std::string::npos) << lines.back();
}

}  // namespace
