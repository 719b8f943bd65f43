// Tests of FormatByteCount: unit choice, integer versus fixed-point text,
// digit grouping and the ring of result buffers.
#include "plinth/validator.h"

#include <gtest/gtest.h>
#include <ctype.h>
#include <string.h>

#include <string>

namespace {

struct ByteCountRow {
  int nDecimals;
  bool bUnits1024;
  float flValue;
  const char* pszExpected;
};

class FormatByteCountTest : public testing::TestWithParam<ByteCountRow> {};

TEST_P(FormatByteCountTest, Formats) {
  const ByteCountRow& row = GetParam();
  EXPECT_STREQ(row.pszExpected, FormatByteCount(row.nDecimals, row.bUnits1024, row.flValue))
      << row.flValue << " with " << row.nDecimals << " decimals";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatByteCountTest,
    testing::Values(
        // A unit is used only when the value strictly exceeds it.
        ByteCountRow{2, true, 0.0f, "0 bytes"}, ByteCountRow{2, true, 512.0f, "512 bytes"},
        ByteCountRow{2, true, 1024.0f, "1,024 bytes"}, ByteCountRow{2, true, 1025.0f, "1.00 KiB"},
        ByteCountRow{2, true, 1536.0f, "1.50 KiB"}, ByteCountRow{2, true, 2048.0f, "2 KiB"},
        ByteCountRow{2, true, 1048576.0f, "1,024 KiB"}, ByteCountRow{2, true, 1234567.0f, "1.18 MiB"},
        ByteCountRow{2, true, 1610612736.0f, "1.50 GiB"}, ByteCountRow{2, true, 5e12f, "4,656.61 GiB"},
        // Units of 1000.
        ByteCountRow{2, false, 1000.0f, "1,000 bytes"}, ByteCountRow{2, false, 1234567.0f, "1.23 MB"},
        ByteCountRow{2, false, 3e9f, "3 GB"},
        // Grouping stops at the decimal point, also when rounding carries.
        ByteCountRow{2, false, 999999.0f, "1,000.00 KB"},
        // Negative decimals count as none; the value is rounded.
        ByteCountRow{-3, true, 1664.0f, "2 KiB"}, ByteCountRow{0, true, 1100.0f, "1 KiB"},
        // A sign never gets a separator of its own.
        ByteCountRow{2, true, -100.0f, "-100 bytes"}, ByteCountRow{2, true, -1500.0f, "-1,500 bytes"}),
    [](const testing::TestParamInfo<ByteCountRow>& rowInfo) {
      // Row number and expected text, reduced to what a test name may hold.
      std::string name = std::to_string(rowInfo.index) + "_";
      for (const char* pch = rowInfo.param.pszExpected; *pch; ++pch)
        if (isalnum(static_cast<unsigned char>(*pch))) name += *pch;
      return name;
    });

TEST(FormatByteCount, NinthCallReusesTheFirstBuffer) {
  const char* rgpsz[9];
  for (int i = 0; i < 9; ++i) rgpsz[i] = FormatByteCount(2, true, static_cast<float>(100 + i));
  for (int i = 1; i < 8; ++i) {
    EXPECT_NE(rgpsz[0], rgpsz[i]);
    EXPECT_EQ(std::to_string(100 + i) + " bytes", rgpsz[i]);
  }
  EXPECT_EQ(rgpsz[0], rgpsz[8]);
  EXPECT_STREQ("108 bytes", rgpsz[0]);
}

TEST(FormatByteCount, HugeValuesStayInsideTheBuffer) {
  const char* psz = FormatByteCount(2, true, 3.0e38f);
  EXPECT_LT(strlen(psz), 32u);
  EXPECT_NE(nullptr, strchr(psz, ','));
  EXPECT_LT(strlen(FormatByteCount(40, false, 1234.5f)), 32u);
  // A negative value takes no unit, so it can have more digits than fit; the
  // groups are still counted from the end of the whole number before the cut.
  EXPECT_STREQ("-1,000,000,015,047,466,219,876,", FormatByteCount(2, true, -1e30f));
}

}  // namespace
