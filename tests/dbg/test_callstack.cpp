// Call stacks (capture, hash, printing in both forms) and the stack-tracking
// filters read from "-stack=".
#include <plinth/dbg.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "plinth/platform.h"
#include "support/spew_capture.h"

namespace {

// Every message, one entry per call, through the shared spew capture.
class CallStack : public ::testing::Test {
 protected:
  // Tests of the console form raise this group to level 1. Putting it back to 0 matters because a
  // later test expects silence until it raises the level itself.
  void TearDown() override { SpewActivate("console", 0); }
  plinth_test::SpewCapture m_capture;
};

// Gives the exported name covering a captured address, or an empty string when dladdr finds none,
// so a failed lookup shows up as a mismatch against the expected name.
std::string SymbolOf(void* pAddress) {
  Dl_info info = {};
  // A return address points just past its call; step back into the call.
  if (!dladdr(static_cast<char*>(pAddress) - 1, &info) || !info.dli_sname) return "";
  return info.dli_sname;
}

}  // namespace

// Three distinct frames with exported names, so that dladdr and
// backtrace_symbols can name them. The empty asm keeps the calls from being
// turned into tail calls, which would drop frames.
extern "C" __attribute__((noinline)) void CallStackLeaf(CCallStackStorage* pStack, int nMax, int nSkip) {
  // This function is the direct caller of the capture, so its own frame is among those dropped.
  // With nSkip 0 the first frame that survives is CallStackMiddle.
  RealGetCallStack(pStack, nMax, nSkip);
  asm volatile("");
}
extern "C" __attribute__((noinline)) void CallStackMiddle(CCallStackStorage* pStack, int nMax, int nSkip) {
  CallStackLeaf(pStack, nMax, nSkip);
  asm volatile("");
}
extern "C" __attribute__((noinline)) void CallStackOuter(CCallStackStorage* pStack, int nMax, int nSkip) {
  CallStackMiddle(pStack, nMax, nSkip);
  asm volatile("");
}
// Captures from one call site n times (the volatile bound keeps the loop from
// being unrolled into several sites).
extern "C" __attribute__((noinline)) void CallStackRepeat(CCallStackStorage* pStacks, volatile int nTimes,
                                                          int nMax) {
  for (int i = 0; i < nTimes; ++i) CallStackOuter(&pStacks[i], nMax, 0);
  asm volatile("");
}
// Builds nDepth + 1 nested frames and takes the back trace in the innermost one. The result is
// kept in n and returned after the asm, so the recursion cannot be folded into a loop that would
// leave a single frame.
extern "C" __attribute__((noinline)) int CallStackRecurse(int nDepth, void** ppFrames, int nMax) {
  int n = nDepth == 0 ? Plat_GetStackBackTrace(nMax, ppFrames) : CallStackRecurse(nDepth - 1, ppFrames, nMax);
  asm volatile("");
  return n;
}

namespace {

// nMax counts the frames walked, not the frames kept: two are dropped for the capture and its
// caller, then nSkip more. So 6 with skip 1 leaves 6 - 2 - 1 = 3, 6 with skip 0 leaves 4, and 3
// with skip 1 leaves nothing.
TEST_F(CallStack, CaptureDropsTheCapturingFunctionItsCallerAndTheSkippedFrames) {
  struct Row {
    int nMax, nSkip, nExpected;
    const char* pszFirst;
  } const kRows[] = {
      {6, 1, 3, "CallStackOuter"},  // the assertion's choice
      {6, 0, 4, "CallStackMiddle"},
      {3, 1, 0, nullptr},
      {0, 0, 0, nullptr},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::Message() << "max " << row.nMax << " skip " << row.nSkip);
    CCallStackStorage stack;
    CallStackOuter(&stack, row.nMax, row.nSkip);
    ASSERT_EQ(stack.m_nFrames, row.nExpected);
    if (row.pszFirst) {
      EXPECT_EQ(SymbolOf(stack.m_rgpFrames[0]), row.pszFirst);
    }
    for (int i = 0; i < stack.m_nFrames; ++i) {
      EXPECT_NE(SymbolOf(stack.m_rgpFrames[i]), "RealGetCallStack");
      EXPECT_NE(SymbolOf(stack.m_rgpFrames[i]), "CallStackLeaf");
    }
    // A capture that keeps no frame leaves the hash at 0, the same value that folding over no
    // entries gives.
    if (row.nExpected == 0) {
      EXPECT_EQ(stack.m_ulHash, 0u);
    }
  }
}

TEST_F(CallStack, HashCoversAllEntriesAndRepeatsForTheSamePath) {
  // Middle, Outer, Repeat and the test body: the path up to here is the same.
  CCallStackStorage rgStacks[2];
  // Both captures must come from the same call instruction in CallStackRepeat. Two separate calls
  // would have different return addresses at index 2, and the hashes would differ.
  CallStackRepeat(rgStacks, 2, 6);
  ASSERT_EQ(rgStacks[0].m_nFrames, 4);
  EXPECT_EQ(SymbolOf(rgStacks[0].m_rgpFrames[2]), "CallStackRepeat");
  EXPECT_EQ(rgStacks[0].m_nFrames, rgStacks[1].m_nFrames);
  EXPECT_EQ(rgStacks[0].m_ulHash, rgStacks[1].m_ulHash);
  // Recomputes the hash independently: start at 0, and for each entry in order shift left by two
  // and XOR the address in. Entries 0x10 and 0x3 would give 0x10, then 0x40 ^ 0x3 = 0x43. The
  // shift makes the order of the frames count.
  uint64 ulHash = 0;
  for (int i = 0; i < rgStacks[0].m_nFrames; ++i)
    ulHash = (ulHash << 2) ^ reinterpret_cast<uintp>(rgStacks[0].m_rgpFrames[i]);
  EXPECT_EQ(rgStacks[0].m_ulHash, ulHash);
}

// A capture adds to what the record already holds instead of starting over. Here 18 made-up
// entries are in place, so of the up to 14 frames that nMax 16 allows, two fit before the limit of
// 20. The hash is then taken over all 20 entries, old and new.
TEST_F(CallStack, CaptureAppendsUpToTwentyAndRehashesEverything) {
  CCallStackStorage stack;
  for (int i = 0; i < 18; ++i) stack.m_rgpFrames[i] = reinterpret_cast<void*>(0x1000 + i);
  stack.m_nFrames = 18;
  CallStackOuter(&stack, 16, 0);
  ASSERT_EQ(stack.m_nFrames, 20);
  EXPECT_EQ(stack.m_rgpFrames[17], reinterpret_cast<void*>(0x1000 + 17));
  EXPECT_EQ(SymbolOf(stack.m_rgpFrames[18]), "CallStackMiddle");
  uint64 ulHash = 0;
  for (int i = 0; i < 20; ++i) ulHash = (ulHash << 2) ^ reinterpret_cast<uintp>(stack.m_rgpFrames[i]);
  EXPECT_EQ(stack.m_ulHash, ulHash);

  // A full record takes nothing more.
  CCallStackStorage copy = stack;
  CallStackOuter(&stack, 16, 0);
  // The whole array is compared, because a write into a full record could change an entry while
  // the count stays at 20.
  EXPECT_EQ(memcmp(copy.m_rgpFrames, stack.m_rgpFrames, sizeof(stack.m_rgpFrames)), 0);
  EXPECT_EQ(stack.m_ulHash, ulHash);
}

// Depth 200 gives 201 nested frames, more than the limit, and the caller asks for 1000. The buffer
// holds exactly 128 pointers, so the cut is also what keeps the walk inside it. Smaller requests
// are honoured as given: 2 yields 2 and 0 yields 0.
TEST_F(CallStack, BackTraceIsCutTo128Entries) {
  void* rgpFrames[128];
  EXPECT_EQ(CallStackRecurse(200, rgpFrames, 1000), 128);
  EXPECT_EQ(CallStackRecurse(0, rgpFrames, 2), 2);
  EXPECT_EQ(Plat_GetStackBackTrace(0, rgpFrames), 0);
}

TEST_F(CallStack, AssertionFormPrintsUnderTheSpewSiteWithSymbols) {
  CCallStackStorage stack;
  CallStackOuter(&stack, 6, 1);
  ASSERT_EQ(stack.m_nFrames, 3);
  // The site has to be set before printing, since the assertion form takes its kind, file and line
  // from here for the prefix on every frame line.
  _SpewInfo(SPEWKIND_ASSERT, "cs_file", 5);
  RealPrintCallStack(&stack, false, true);
  ASSERT_EQ(m_capture.Pieces().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    std::string prefix = "cs_file (5) : Assertion Failed: stack " + std::to_string(i) + ": ";
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the prefix.
    EXPECT_EQ(m_capture.Pieces()[i].rfind(prefix, 0), 0u) << m_capture.Pieces()[i];
    EXPECT_EQ(m_capture.Pieces()[i].back(), '\n');
  }
  EXPECT_NE(m_capture.Pieces()[0].find("CallStackOuter"), std::string::npos) << m_capture.Pieces()[0];
}

// The second argument silences the message for an empty record, and the third picks the assertion
// form. With the group at level 0 the console form prints nothing, neither frames nor the failure
// text.
TEST_F(CallStack, ConsoleFormAndEmptyRecordsShowOnlyWithTheConsoleGroup) {
  CCallStackStorage stack, empty;
  CallStackOuter(&stack, 6, 0);
  ASSERT_EQ(stack.m_nFrames, 4);

  RealPrintCallStack(&stack, false, false);
  RealPrintCallStack(&empty, false, false);
  EXPECT_TRUE(m_capture.Pieces().empty());

  SpewActivate("console", 1);
  RealPrintCallStack(&empty, true, false);
  RealPrintCallStack(&empty, true, true);
  EXPECT_TRUE(m_capture.Pieces().empty()) << "quiet when empty";
  RealPrintCallStack(&empty, false, false);
  ASSERT_EQ(m_capture.Pieces().size(), 1u);
  // The failure text is delivered without a newline, unlike the frame lines below.
  EXPECT_EQ(m_capture.Pieces()[0], "Failed to generate callstack");

  m_capture.Clear();
  RealPrintCallStack(&stack, false, false);
  ASSERT_EQ(m_capture.Pieces().size(), 4u);
  EXPECT_EQ(m_capture.Pieces()[0].rfind("Stack 0: ", 0), 0u) << m_capture.Pieces()[0];
  EXPECT_NE(m_capture.Pieces()[0].find("CallStackMiddle"), std::string::npos) << m_capture.Pieces()[0];
  EXPECT_EQ(m_capture.Pieces()[3].rfind("Stack 3: ", 0), 0u) << m_capture.Pieces()[3];
  EXPECT_EQ(m_capture.Pieces()[3].back(), '\n');
}

// The raw array holds Middle, Outer, a null and one more frame. Entry 0 is dropped, the null
// becomes an assertion line, and the other two are printed as Stack 0 and Stack 1, so a null uses
// up no number. The assertion comes first although the null lies between the printed frames, which
// means the entries are checked before any frame is printed.
TEST_F(CallStack, RawPrintDropsEntryZeroAndReportsNullEntries) {
  CCallStackStorage stack;
  CallStackOuter(&stack, 6, 0);
  ASSERT_EQ(stack.m_nFrames, 4);
  void* rgpRaw[] = {stack.m_rgpFrames[0], stack.m_rgpFrames[1], nullptr, stack.m_rgpFrames[2]};
  SpewActivate("console", 1);
  RealPrintRawCallStack(rgpRaw, 4, false, false);
  ASSERT_EQ(m_capture.Pieces().size(), 3u);
  EXPECT_EQ(m_capture.Pieces()[0], "memblockhdr (504) : Assertion Failed: ppFrames[iFrame] != NULL\n");
  EXPECT_NE(m_capture.Pieces()[1].find("CallStackOuter"), std::string::npos) << m_capture.Pieces()[1];
  EXPECT_EQ(m_capture.Pieces()[1].rfind("Stack 0: ", 0), 0u);
  EXPECT_EQ(m_capture.Pieces()[2].rfind("Stack 1: ", 0), 0u);
}

// ---------------------------------------------------------------------------
// Stack-tracking filters
// ---------------------------------------------------------------------------
class StackFilters : public ::testing::Test {
 protected:
  // The real argument vector is kept here so that TearDown can put it back; later tests in this
  // process would otherwise see the replaced one.
  void SetUp() override { m_ppszSaved = Plat_GetProcessArgv(&m_nSaved); }
  void TearDown() override {
    Plat_InternalOverrideArgv(m_nSaved, m_ppszSaved);
    ClearStackTrackingFilters();
  }
  // Replaces the process arguments with "prog" and arg, then reads the filters from them. An empty
  // arg stands for a command line with no option at all, so the count passed is 1.
  void InitFrom(const std::string& arg) {
    m_args = {"prog", arg};
    m_argv.clear();
    // The pointers lead into the strings of m_args, so that vector must be complete before this
    // loop and stay unchanged afterwards. Both vectors are members, which keeps the strings alive
    // until TearDown restores the saved arguments.
    for (std::string& s : m_args) m_argv.push_back(&s[0]);
    m_argv.push_back(nullptr);
    Plat_InternalOverrideArgv(m_args[1].empty() ? 1 : 2, m_argv.data());
    InitializeStackTrackingFilters();
  }
  std::vector<std::string> Slots() {
    std::vector<std::string> slots;
    for (int i = 0; i < GetNumberOfStackTrackingFilters(); ++i) slots.push_back(GetStackTrackingFilter(i));
    return slots;
  }

  int m_nSaved = 0;
  char** m_ppszSaved = nullptr;
  std::vector<std::string> m_args;
  std::vector<char*> m_argv;
};

// Commas and semicolons separate slots, a space ends the value, and a fifth name is dropped. Empty
// names keep their place, so ";abc" fills slot 1. bAtStart says that the option was present, even
// without a value, while bHas needs at least one non-empty slot.
TEST_F(StackFilters, CommandLineValueFillsTheSlots) {
  const std::string kLong(300, 'x');
  struct Row {
    std::string arg;
    std::vector<std::string> slots;
    bool bAtStart, bHas;
  } const kRows[] = {
      {"-stack=alloc,vector;map", {"alloc", "vector", "map", ""}, true, true},
      {"-stack=a;b;c;d;e", {"a", "b", "c", "d"}, true, true},
      {"-stack=", {"", "", "", ""}, true, false},
      {"-stack=;abc", {"", "abc", "", ""}, true, true},
      {"-stack=abc def;ghi", {"abc", "", "", ""}, true, true},
      {"-stack=abc;", {"abc", "", "", ""}, true, true},
      {"-stack=;;;", {"", "", "", ""}, true, false},
      {"-stack=" + kLong + ";y", {kLong.substr(0, 255), "", "", ""}, true, true},
      // A slot that is full ends the value, even right before a separator.
      {"-stack=" + kLong.substr(0, 255) + ";y", {kLong.substr(0, 255), "", "", ""}, true, true},
      {"-stack=a;" + kLong.substr(0, 255) + ",y", {"a", kLong.substr(0, 255), "", ""}, true, true},
      {"-stackx=abc", {"", "", "", ""}, false, false},
      {"", {"", "", "", ""}, false, false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.arg.substr(0, 40));
    // Leaves an old value in the last slot, so that a row expecting it empty fails unless
    // initialization clears the slots first, including when the option is absent.
    SetStackTrackingFilter(3, "stale");
    InitFrom(row.arg);
    EXPECT_EQ(Slots(), row.slots);
    EXPECT_EQ(AreStackTrackingFiltersEnabledAtStart(), row.bAtStart);
    EXPECT_EQ(HasStackTrackingFilters(), row.bHas);
  }
}

// A name is filtered when it contains the text of some slot. The double semicolon leaves slot 2
// empty; it must be passed over, because an empty string occurs in every name and would filter
// them all. "DynamicVector" differs from "vector" in case alone and is not matched.
TEST_F(StackFilters, NamesMatchAnyNonEmptySlotCaseSensitively) {
  InitFrom("-stack=alloc,vector;;map");
  struct Row {
    const char* pszName;
    bool bFiltered;
  } const kRows[] = {
      {"allocate_vector", true},
      {"DynamicVector", false},
      {"std::map<int>", true},
      {"ALLOC", false},
      {"", false},
      {nullptr, false},
  };
  for (const Row& row : kRows) EXPECT_EQ(IsStackTrackingFiltered(row.pszName), row.bFiltered) << row.pszName;

  ClearStackTrackingFilters();
  EXPECT_FALSE(IsStackTrackingFiltered("allocate_vector"));
}

// Valid indexes are 0 to 3. Outside them the setter refuses and changes nothing, and the getter
// answers an empty string rather than null.
TEST_F(StackFilters, SettersCheckTheIndexAndKeepTheCount) {
  ClearStackTrackingFilters();
  EXPECT_FALSE(SetStackTrackingFilter(4, "x"));
  EXPECT_FALSE(SetStackTrackingFilter(-1, "x"));
  EXPECT_FALSE(HasStackTrackingFilters());
  EXPECT_STREQ(GetStackTrackingFilter(4), "");
  EXPECT_STREQ(GetStackTrackingFilter(-1), "");

  EXPECT_TRUE(SetStackTrackingFilter(2, "net"));
  EXPECT_TRUE(HasStackTrackingFilters());
  EXPECT_TRUE(IsStackTrackingFiltered("subnet"));
  // Storing an empty string succeeds and is the way to switch off a single slot.
  EXPECT_TRUE(SetStackTrackingFilter(2, ""));
  EXPECT_FALSE(HasStackTrackingFilters());
  EXPECT_FALSE(IsStackTrackingFiltered("subnet"));

  std::string longText(400, 'q');
  // Text that is too long is still accepted, but cut to 255 characters, the same limit as for
  // names from the command line.
  EXPECT_TRUE(SetStackTrackingFilter(0, longText.c_str()));
  EXPECT_EQ(std::string(GetStackTrackingFilter(0)), longText.substr(0, 255));
  EXPECT_EQ(GetNumberOfStackTrackingFilters(), 4);
}

}  // namespace
