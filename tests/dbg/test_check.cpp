// The host-side check macros: the exact report line of each comparison for
// each kind of operand, single evaluation, the message and fatal forms,
// Verify, and the forms compiled out with PLINTH_CHECKS=0 (check_off.cpp).
#include <plinth/check.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/spew_capture.h"

// Declared outside the unnamed namespace because the definition is in another source file; inside
// it the name would have internal linkage and the link would fail.
int CheckOffRunEveryForm();  // check_off.cpp

namespace {

// Every assertion line, through the shared spew capture.
class Check : public ::testing::Test {
 protected:
  plinth_test::SpewCapture m_capture;
};

// Builds the full expected line, as in "file (12) : message" plus a newline. It uses this file's
// __FILE__, so it fits only checks written in this file.
std::string LineAt(int nLine, const std::string& message) {
  return std::string(__FILE__) + " (" + std::to_string(nLine) + ") : " + message + "\n";
}

enum EColour { COLOUR_RED = 1, COLOUR_BLUE = 7 };
// The underlying type is a character type and 200 lies above 127, so the report shows whether the
// value is printed as a number, not as a character or a negative value.
enum class EShape : unsigned char { Round = 3, Square = 200 };
struct Point {
  int x, y;
  bool operator==(const Point& o) const { return x == o.x && y == o.y; }
};
std::ostream& operator<<(std::ostream& os, const Point& p) { return os << "{" << p.x << "," << p.y << "}"; }
// Has no stream operator, so the report falls back to the size: three ints make a 12-byte object.
// The operator answers false even for unequal values, which makes AssertNe fail every time.
struct Opaque {  // comparable but not printable
  int a, b, c;
  bool operator!=(const Opaque&) const { return false; }
};

struct Row {
  std::function<void()> fnCheck;
  int nLine;
  const char* pszMessage;  // nullptr: the check passes and prints nothing
};
// Both uses of __LINE__, the one inside the check and the one stored in the row, come from the
// same macro call and so agree. The lambda captures nothing, so a check in a row can use globals
// and constants but no locals of the test.
#define ROW(check, message)          \
  {                                  \
    [] { check; }, __LINE__, message \
  }

int g_nSeven = 7;
int* const g_pSeven = &g_nSeven;

TEST_F(Check, ComparisonsPrintBothExpressionsAndBothValues) {
  // Each failing row pins how one kind of operand is printed: control characters in hex ('\n' is
  // 10, so \x0a), unsigned char as a number, a null string as nullptr without quotes. C strings
  // are compared by content, so "b" < "a" fails. The Point operands need their extra parentheses,
  // because the commas inside the braces would otherwise split the macro arguments; the
  // parentheses then appear in the report too.
  const std::vector<Row> kRows = {
      ROW(AssertEq(1 + 1, 2), nullptr),
      ROW(AssertEq(2, 1), "Assertion Failed: 2 == 1 (2 vs. 1)"),
      ROW(AssertNe(-3, -3), "Assertion Failed: -3 != -3 (-3 vs. -3)"),
      ROW(AssertLt(5u, 4u), "Assertion Failed: 5u < 4u (5 vs. 4)"),
      ROW(AssertLe(-(1LL << 40), -(1LL << 41)),
          "Assertion Failed: -(1LL << 40) <= -(1LL << 41) (-1099511627776 vs. -2199023255552)"),
      ROW(AssertGt(18446744073709551615ull, 18446744073709551615ull),
          "Assertion Failed: 18446744073709551615ull > 18446744073709551615ull "
          "(18446744073709551615 vs. 18446744073709551615)"),
      ROW(AssertGe(1, 2), "Assertion Failed: 1 >= 2 (1 vs. 2)"),
      ROW(AssertLt(1, 2), nullptr),
      ROW(AssertLe(2, 2), nullptr),
      ROW(AssertGt(3, 2), nullptr),
      ROW(AssertGe(2, 2), nullptr),
      ROW(AssertNe(1, 2), nullptr),
      ROW(AssertEq(true, false), "Assertion Failed: true == false (true vs. false)"),
      ROW(AssertEq('a', 'b'), "Assertion Failed: 'a' == 'b' ('a' vs. 'b')"),
      ROW(AssertEq('\n', '\0'), "Assertion Failed: '\\n' == '\\0' ('\\x0a' vs. '\\x00')"),
      ROW(AssertEq(static_cast<unsigned char>(200), 65),
          "Assertion Failed: static_cast<unsigned char>(200) == 65 (200 vs. 65)"),
      ROW(AssertEq(0.1, 0.2), "Assertion Failed: 0.1 == 0.2 (0.1 vs. 0.2)"),
      ROW(AssertEq(0.1f, 1.0f / 3), "Assertion Failed: 0.1f == 1.0f / 3 (0.1 vs. 0.33333334)"),
      ROW(AssertLt(1.5, 1.5), "Assertion Failed: 1.5 < 1.5 (1.5 vs. 1.5)"),
      ROW(AssertEq(COLOUR_RED, COLOUR_BLUE), "Assertion Failed: COLOUR_RED == COLOUR_BLUE (1 vs. 7)"),
      ROW(AssertEq(EShape::Round, EShape::Square),
          "Assertion Failed: EShape::Round == EShape::Square (3 vs. 200)"),
      ROW(AssertNe(static_cast<int*>(nullptr), nullptr),
          "Assertion Failed: static_cast<int*>(nullptr) != nullptr (nullptr vs. nullptr)"),
      ROW(AssertEq("abc", "abd"), "Assertion Failed: \"abc\" == \"abd\" (\"abc\" vs. \"abd\")"),
      ROW(AssertEq(static_cast<const char*>(nullptr), "x"),
          "Assertion Failed: static_cast<const char*>(nullptr) == \"x\" (nullptr vs. \"x\")"),
      ROW(AssertLt("b", "a"), "Assertion Failed: \"b\" < \"a\" (\"b\" vs. \"a\")"),
      ROW(AssertEq(std::string("left"), "right"),
          "Assertion Failed: std::string(\"left\") == \"right\" (\"left\" vs. \"right\")"),
      ROW(AssertNe(std::string_view("same"), std::string("same")),
          "Assertion Failed: std::string_view(\"same\") != std::string(\"same\") (\"same\" vs. \"same\")"),
      ROW(AssertEq((Point{1, 2}), (Point{1, 3})),
          "Assertion Failed: (Point{1, 2}) == (Point{1, 3}) ({1,2} vs. {1,3})"),
      ROW(AssertNe(Opaque{}, Opaque{}),
          "Assertion Failed: Opaque{} != Opaque{} ((12-byte object) vs. (12-byte object))"),
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.nLine);
    // The capture gathers lines across rows, so it is emptied before each check to make the counts
    // below belong to this row.
    m_capture.Clear();
    row.fnCheck();
    if (!row.pszMessage) {
      // The streamed operand is evaluated only when the expectation fails, that is when there is
      // at least one line, so index 0 exists.
      EXPECT_TRUE(m_capture.Asserts().empty()) << m_capture.Asserts()[0];
    } else {
      ASSERT_EQ(m_capture.Asserts().size(), 1u);
      EXPECT_EQ(m_capture.Asserts()[0], LineAt(row.nLine, row.pszMessage));
    }
  }
}

TEST_F(Check, PointersAndUnprintableValues) {
  char szAddress[32];
  snprintf(szAddress, sizeof(szAddress), "0x%llx",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_pSeven)));
  // The stored number is that of the next line, so the check must stay directly below this
  // statement.
  int nLine = __LINE__ + 1;
  AssertEq(g_pSeven, static_cast<int*>(nullptr));
  // Comparison always answers false, so even an object checked against itself fails and prints its
  // size of 40 bytes.
  struct Big {
    char rgch[40];
    bool operator==(const Big&) const { return false; }
  } big = {};
  int nLineBig = __LINE__ + 1;
  AssertEq(big, big);
  ASSERT_EQ(m_capture.Asserts().size(), 2u);
  EXPECT_EQ(m_capture.Asserts()[0],
            LineAt(nLine, std::string("Assertion Failed: g_pSeven == static_cast<int*>(nullptr) (") +
                              szAddress + " vs. nullptr)"));
  EXPECT_EQ(m_capture.Asserts()[1],
            LineAt(nLineBig, "Assertion Failed: big == big ((40-byte object) vs. (40-byte object))"));
}

TEST_F(Check, LongValuesAreCutVisibly) {
  const std::string kLong(2000, 'x');
  AssertEq(kLong, std::string("y"));
  ASSERT_EQ(m_capture.Asserts().size(), 1u);
  const std::string line = m_capture.Asserts()[0];
  // Of the 2000 characters 253 remain, followed by three dots inside the closing quote, so a
  // reader can tell a cut value from a complete one. The second operand is still printed in full.
  EXPECT_NE(line.find("(\"" + std::string(253, 'x') + "...\" vs. \"y\")"), std::string::npos) << line;
}

// The counter rises with every evaluation, so each expected number depends on all checks before it
// having called next() once. The nine passing forms bring it to 9, where AssertGe still holds as 9
// >= 9.
TEST_F(Check, EveryFormEvaluatesItsOperandsOnce) {
  int n = 0;
  auto next = [&n] { return ++n; };
  int nPassing = 0;
  Assert(next() == 1);
  AssertMsg(next() == 2, "n=%d", n);
  Verify(next() == 3);
  AssertEq(next(), 4);
  AssertNe(next(), 0);
  AssertLt(next(), 7);
  AssertLe(next(), 7);
  AssertGt(next(), 0);
  AssertGe(next(), 9);
  nPassing = n;
  EXPECT_EQ(nPassing, 9);
  EXPECT_TRUE(m_capture.Asserts().empty());

  // Failing checks also print their operands, which is where a second evaluation could slip in.
  // Five failures must take the counter from 9 to exactly 14.
  Assert(next() == 0);
  AssertMsg(next() == 0, "n=%d", n);
  Verify(next() == 0);
  AssertEq(next(), 0);
  AssertLt(next(), 0);
  EXPECT_EQ(n, 14);
  EXPECT_EQ(m_capture.Asserts().size(), 5u);
}

TEST_F(Check, MessageFormsAndVerifyReportLikeAssert) {
  int nSlot = 9;
  // The expected lines are counted from here as nBase + 1 to nBase + 4, so the four checks must
  // follow on consecutive lines, with nothing put between them.
  const int nBase = __LINE__;
  Assert(nSlot < 4);
  AssertMsg(nSlot < 4, "slot %d of %d", nSlot, 4);
  AssertMsg(nSlot < 4, "no arguments");
  Verify(nSlot < 4);
  ASSERT_EQ(m_capture.Asserts().size(), 4u);
  EXPECT_EQ(m_capture.Asserts()[0], LineAt(nBase + 1, "Assertion Failed: nSlot < 4"));
  EXPECT_EQ(m_capture.Asserts()[1], LineAt(nBase + 2, "Assertion Failed: slot 9 of 4"));
  EXPECT_EQ(m_capture.Asserts()[2], LineAt(nBase + 3, "Assertion Failed: no arguments"));
  EXPECT_EQ(m_capture.Asserts()[3], LineAt(nBase + 4, "Assertion Failed: nSlot < 4"));
}

TEST_F(Check, FatalFormsGoOnWhenTheOutputFunctionProceeds) {
  // The two checks must stay on the next two lines. The second one and the expectations are
  // reached only because a failed fatal check returns when the output function lets the process go
  // on.
  const int nBase = __LINE__;
  AssertFatal(g_nSeven == 0);
  AssertFatalMsg(g_nSeven == 0, "seven is %d", g_nSeven);
  ASSERT_EQ(m_capture.Asserts().size(), 2u);
  EXPECT_EQ(m_capture.Asserts()[0], LineAt(nBase + 1, "Fatal Assertion Failed: g_nSeven == 0"));
  EXPECT_EQ(m_capture.Asserts()[1], LineAt(nBase + 2, "Fatal Assertion Failed: seven is 7"));
}

TEST_F(Check, CompiledOutFormsEvaluateNothingButVerify) { EXPECT_EQ(CheckOffRunEveryForm(), 1); }

// Runs in the child process of the death test, so redirecting standard output and reinstalling the
// default output function do not affect the other tests.
void FatalCheckWithDefaultOutput() {
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test reads standard error
  SpewOutputFunc(nullptr);
  AssertFatalMsg(g_nSeven == 0, "seven is %d", g_nSeven);
}

// With the default output function a failed fatal check ends the process with status 1. The
// pattern expects the failure line first and then the exit line, which repeats file and line. Line
// numbers are matched as digits, so this test does not depend on its position in the file.
TEST(CheckDeathTest, FailedFatalCheckEndsWithStatusOneAfterItsLines) {
  EXPECT_EXIT(FatalCheckWithDefaultOutput(), testing::ExitedWithCode(1),
              "test_check\\.cpp \\([0-9]+\\) : Fatal Assertion Failed: seven is 7\n"
              ".*test_check\\.cpp \\([0-9]+\\) : Fatal assert failed: .*test_check\\.cpp, line [0-9]+\\.  "
              "Application exiting\\.\n");
}

}  // namespace
