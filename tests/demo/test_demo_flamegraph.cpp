// The demo's flame-graph renderer: merging folded lines into one tree, box
// geometry by time, rejected lines, and text that stays well-formed XML.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "../../tools/plinth-demo/flamegraph.h"

using plinthdemo::CFlameGraph;

namespace {

struct Box {
  double x = -1, y = -1, w = -1;
  std::string title;
};

// The box whose title begins with "name (".
Box FindBox(const std::string& svg, const std::string& name) {
  static const std::regex re(
      "<rect x=\"([0-9.]+)\" y=\"([0-9]+)\" width=\"([0-9.]+)\"[^>]*><title>([^<]*)</title></rect>");
  for (std::sregex_iterator it(svg.begin(), svg.end(), re), end; it != end; ++it) {
    std::string title = (*it)[4];
    if (title.compare(0, name.size() + 2, name + " (") == 0)
      return {std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), title};
  }
  return {};
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

bool IsValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Widths follow time including callees, callees sit one row above their
// caller starting at its left edge, and each thread gets its own subtree.
TEST(DemoFlameGraph, BoxesByTimeOneRowPerDepth) {
  CFlameGraph graph("all");
  for (const char* line : {"Root 100\n", "Root;A 300\n", "Root;A;B 200\n", "Root;C 400\n"})
    ASSERT_TRUE(graph.AddFoldedLine(line, "t1"));
  ASSERT_TRUE(graph.AddFoldedLine("Root;A 1000", "t2"));
  EXPECT_EQ(graph.NodeCount(), 7);  // all, t1, t1;A, t1;A;B, t1;C, t2, t2;A
  EXPECT_EQ(graph.TotalValue(), 2000u);
  EXPECT_EQ(graph.MaxDepth(), 3);

  std::string svg = graph.RenderSvg("title", 1200);  // 1180 px inside the margins
  EXPECT_EQ(Count(svg, "<title>"), graph.NodeCount());
  Box all = FindBox(svg, "all"), t1 = FindBox(svg, "t1"), t2 = FindBox(svg, "t2");
  Box a = FindBox(svg, "A"), b = FindBox(svg, "B"), c = FindBox(svg, "C");
  EXPECT_DOUBLE_EQ(all.w, 1180.0);
  EXPECT_NEAR(t1.w, 590.0, 0.01);
  EXPECT_NEAR(t2.w, 590.0, 0.01);
  EXPECT_NEAR(c.w, 236.0, 0.01);  // 400 of 2000
  EXPECT_NEAR(b.w, 118.0, 0.01);
  EXPECT_NEAR(t2.x, t1.x + t1.w, 0.02);
  EXPECT_NEAR(b.x, a.x, 0.01);
  EXPECT_EQ(all.y - t1.y, 18);
  EXPECT_EQ(a.y - b.y, 18);
  // "A" of t1 (500 us with B) comes before "C"; its title gives ms and share.
  EXPECT_NEAR(c.x, a.x + a.w, 0.02);
  EXPECT_NE(a.title.find("0.500 ms, 25.00%; self 0.300 ms"), std::string::npos) << a.title;
}

TEST(DemoFlameGraph, RepeatedStacksAddUp) {
  CFlameGraph graph("all");
  ASSERT_TRUE(graph.AddFoldedLine("Root;Job 5", nullptr));
  ASSERT_TRUE(graph.AddFoldedLine("Root;Job 7", nullptr));
  EXPECT_EQ(graph.NodeCount(), 3);
  EXPECT_EQ(graph.TotalValue(), 12u);
  EXPECT_NE(FindBox(graph.RenderSvg("t", 400), "Root").title.find("0.012 ms, 100.00%"), std::string::npos);
}

TEST(DemoFlameGraph, RejectsLinesWithoutFramesOrValue) {
  CFlameGraph graph("all");
  for (const char* line : {"", "\n", "Root", "Root ", " 5", "Root x", "Root -5", "Root 1.5", "Root 5x",
                           "Root 99999999999999999999"}) {
    EXPECT_FALSE(graph.AddFoldedLine(line, nullptr)) << "'" << line << "'";
  }
  EXPECT_FALSE(graph.AddFoldedLine(nullptr, nullptr));
  EXPECT_EQ(graph.NodeCount(), 1);
  EXPECT_EQ(graph.TotalValue(), 0u);
  // The value is after the last space: scope names may hold spaces.
  EXPECT_TRUE(graph.AddFoldedLine("Root;Two words 3\r\n", nullptr));
  EXPECT_EQ(FindBox(graph.RenderSvg("t", 400), "Two words").title.substr(0, 11), "Two words (");
}

TEST(DemoFlameGraph, EscapesMarkupAndRepairsText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {"tab\there\x01\x7f", "tab?here??"},
      {"bad \xff\xfe byte", "bad ?? byte"},
      {"cut \xc3", "cut ?"},                 // sequence cut short
      {"overlong \xc0\xaf", "overlong ??"},  // overlong '/'
      {"surrogate \xed\xa0\x80", "surrogate ???"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5"},
  };
  for (const Case& c : cases) EXPECT_EQ(CFlameGraph::EscapeXml(c.in), c.out) << c.in;
}

// A label cut to fit its box ends in ".." and never splits a character.
TEST(DemoFlameGraph, ShortenedLabelsStayValidUtf8) {
  CFlameGraph graph("all");
  std::string name;
  for (int i = 0; i < 40; ++i) name += "\xc3\xa9";
  ASSERT_TRUE(graph.AddFoldedLine(("Root;" + name + " 1").c_str(), nullptr));
  ASSERT_TRUE(graph.AddFoldedLine("Root;z 9", nullptr));
  std::string svg = graph.RenderSvg("<t&>", 400);  // the long name's box: 38 px
  EXPECT_TRUE(IsValidUtf8(svg));
  EXPECT_NE(svg.find(">&lt;t&amp;&gt;</text>"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(svg, m, std::regex("<text x=\"[0-9.]+\" y=\"[0-9]+\">((\xc3\xa9)+\\.\\.)</text>")))
      << svg;
  EXPECT_LT(m[1].length(), static_cast<long>(name.size()));
}

// With no time at all the tree still shows: leaves share the width.
TEST(DemoFlameGraph, ZeroTimeFallsBackToLeafCounts) {
  CFlameGraph graph("all");
  ASSERT_TRUE(graph.AddFoldedLine("Root;A 0", nullptr));
  ASSERT_TRUE(graph.AddFoldedLine("Root;B;C 0", nullptr));
  std::string svg = graph.RenderSvg("t", 1200);
  EXPECT_NE(svg.find("no time was recorded"), std::string::npos);
  EXPECT_NEAR(FindBox(svg, "A").w, 590.0, 0.01);
  EXPECT_NEAR(FindBox(svg, "C").w, 590.0, 0.01);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
}
