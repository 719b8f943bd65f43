// plinth-flamegraph: the renderer's geometry for a table of small inputs,
// the errors for broken input lines, labels, colours and escaping; then the
// program as a user runs it, its SVG read by Python's XML parser and its
// zoom, reset and search script run in headless Chromium. Without python3 or
// chromium those checks skip, and fail under CI (.ci/install-demo.sh
// installs chromium).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "flamegraph.h"
#include "support/child_process.h"
#include "support/find_program.h"
#include "support/headless_chromium.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

using plinthtools::CFlameGraph;
using plinthtools::FlameGraphOptions;

namespace {

struct Box {
  std::string name;
  int depth = -1;
  double x = -1, y = -1, w = -1;
  std::string fill, title, label;
};

std::vector<Box> Boxes(const std::string& svg) {
  static const std::regex re(
      "<g class=\"f\" data-n=\"([^\"]*)\" data-s=\"[0-9]+\" data-v=\"[0-9]+\" data-d=\"([0-9]+)\">"
      "<rect x=\"([0-9.]+)\" y=\"([0-9]+)\" width=\"([0-9.]+)\" height=\"17\" fill=\"([^\"]+)\" "
      "rx=\"2\"><title>([^<]*)</title></rect><text x=\"[0-9.]+\" y=\"[0-9]+\">([^<]*)</text></g>");
  std::vector<Box> boxes;
  for (std::sregex_iterator it(svg.begin(), svg.end(), re), end; it != end; ++it) {
    Box b;
    b.name = (*it)[1];
    b.depth = std::stoi((*it)[2]);
    b.x = std::stod((*it)[3]);
    b.y = std::stod((*it)[4]);
    b.w = std::stod((*it)[5]);
    b.fill = (*it)[6];
    b.title = (*it)[7];
    b.label = (*it)[8];
    boxes.push_back(b);
  }
  return boxes;
}

std::string Render(const std::string& folded, const FlameGraphOptions& options = FlameGraphOptions()) {
  CFlameGraph graph;
  std::string error, svg;
  EXPECT_TRUE(graph.AddFoldedText(folded.data(), folded.size(), &error)) << error;
  EXPECT_TRUE(graph.RenderSvg(options, &svg, &error)) << error;
  return svg;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace

// One box per distinct stack prefix, in pre-order with children by name;
// x and width in proportion to the counts (1180 px inside the margins of a
// 1200 px picture), one 18 px row per depth, callees above their callers.
TEST(FlameGraph, LayoutOfSmallInputs) {
  struct Expected {
    const char* name;
    int depth;
    double x, w;
  };
  struct Case {
    const char* folded;
    std::vector<Expected> boxes;
  } cases[] = {
      {"a 1\nb 3\n", {{"all", 0, 10, 1180}, {"a", 1, 10, 295}, {"b", 1, 305, 885}}},
      {"main;f;g 2\nmain;f 2\nmain;h 4",
       {{"all", 0, 10, 1180},
        {"main", 1, 10, 1180},
        {"f", 2, 10, 590},
        {"g", 3, 10, 295},
        {"h", 2, 600, 590}}},
      // Equal stacks add up; children are laid out by name, not input order.
      {"x;y 5\r\nz 10\nx;y 5\n\n",
       {{"all", 0, 10, 1180}, {"x", 1, 10, 590}, {"y", 2, 10, 590}, {"z", 1, 600, 590}}},
      // Spaces inside frames; the count follows the last space.
      {"worker 1 [42];Job step 3  \n",
       {{"all", 0, 10, 1180}, {"worker 1 [42]", 1, 10, 1180}, {"Job step", 2, 10, 1180}}},
      // Nothing counted: leaves share the width.
      {"a 0\nb;c 0\nb;d 0\n",
       {{"all", 0, 10, 1180},
        {"a", 1, 10, 393.33},
        {"b", 1, 403.33, 786.67},
        {"c", 2, 403.33, 393.33},
        {"d", 2, 796.67, 393.33}}},
  };
  for (const Case& c : cases) {
    std::vector<Box> boxes = Boxes(Render(c.folded));
    ASSERT_EQ(boxes.size(), c.boxes.size()) << c.folded;
    int nMaxDepth = 0;
    for (const Expected& e : c.boxes) nMaxDepth = std::max(nMaxDepth, e.depth);
    for (size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i].name, c.boxes[i].name) << c.folded;
      EXPECT_EQ(boxes[i].depth, c.boxes[i].depth) << c.folded;
      EXPECT_NEAR(boxes[i].x, c.boxes[i].x, 0.011) << c.folded << " " << boxes[i].name;
      EXPECT_NEAR(boxes[i].w, c.boxes[i].w, 0.011) << c.folded << " " << boxes[i].name;
      EXPECT_EQ(boxes[i].y, 60 + 18 * (nMaxDepth - c.boxes[i].depth)) << c.folded;
    }
  }
}

// The inverted view puts the root at the top; the title and minimum width
// options act as named; the title of a box gives time, share and self time.
TEST(FlameGraph, OptionsAndTitles) {
  FlameGraphOptions options;
  options.m_bInverted = true;
  options.m_nWidth = 400;  // 380 px inside
  options.m_flMinWidth = 2;
  options.m_title = "my <title>";
  options.m_rootName = "every thread";
  const std::string svg = Render("big;inner 500\nbig 499\ntiny;child 1\n", options);
  std::vector<Box> boxes = Boxes(svg);
  ASSERT_EQ(boxes.size(), 3u);  // tiny (0.38 px) and its child are left out
  EXPECT_EQ(boxes[0].name, "every thread");
  EXPECT_EQ(boxes[0].y, 60);
  EXPECT_EQ(boxes[1].y, 78);
  EXPECT_EQ(boxes[2].y, 96);
  EXPECT_EQ(boxes[1].title, "big (0.999 ms, 99.90%; self 0.499 ms)");
  EXPECT_EQ(boxes[2].title, "inner (0.500 ms, 50.00%; self 0.500 ms)");
  EXPECT_NE(svg.find(">my &lt;title&gt;</text>"), std::string::npos);
  EXPECT_NE(svg.find("width=\"400\""), std::string::npos);

  options = FlameGraphOptions();
  options.m_units = "samples";
  boxes = Boxes(Render("a 3\nb 1\n", options));
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[1].title, "a (3 samples, 75.00%; self 3 samples)");

  CFlameGraph graph;
  std::string error, out;
  ASSERT_TRUE(graph.AddFoldedLine("a 1", &error));
  for (int nWidth : {199, 100001}) {
    options = FlameGraphOptions();
    options.m_nWidth = nWidth;
    EXPECT_FALSE(graph.RenderSvg(options, &out, &error));
    EXPECT_EQ(error, "the width must be 200 to 100000 pixels");
  }
  options = FlameGraphOptions();
  options.m_idlePattern = "([";
  EXPECT_FALSE(graph.RenderSvg(options, &out, &error));
  EXPECT_EQ(error.compare(0, 18, "idle pattern \"([\":"), 0) << error;
}

// Broken lines: the error names the line and what is wrong, and nothing of
// that line is merged.
TEST(FlameGraph, BrokenLinesAreReportedWithTheirNumber) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"ok 1\nno count here\n", "line 2: count \"here\" is not a whole number"},
      {"a;b\n", "line 1: no count: expected \"frame;frame;... COUNT\""},
      {"ok 1\n\n 5\n", "line 3: no frames before the count"},
      {"a -3\n", "line 1: negative count \"-3\""},
      {"a 1.5\n", "line 1: count \"1.5\" is not a whole number"},
      {"a 5x\n", "line 1: count \"5x\" is not a whole number"},
      {"a 9007199254740992\n", "line 1: count 9007199254740992 is too large (at most 9007199254740991)"},
      {"a 99999999999999999999999\n",
       "line 1: count 99999999999999999999999 is too large (at most 9007199254740991)"},
      {"", ""},  // filled below: the limit of the total
      {"a;;b 1\n", "line 1: frame 2 is empty"},
      {";a 1\n", "line 1: frame 1 is empty"},
      {"a; 1\n", "line 1: frame 2 is empty"},
      {"a;b\xff 1\n", "line 1: not valid UTF-8 at byte 4"},
      {"ok 1\ncaf\xc3 1\n", "line 2: not valid UTF-8 at byte 4"},
      {"a\x01z 1\n", "line 1: control character at byte 2"},
      {std::string("a\0b 1\n", 6), "line 1: control character at byte 2"},
      {std::string(CFlameGraph::kMaxLineBytes, 'x') + " 1\n", "line 1: longer than 1048576 bytes"},
  };
  // 1025 lines of the largest count pass the 2^63 - 1 total at the last.
  cases[8].text.clear();
  for (int i = 0; i < 1025; ++i) cases[8].text += "f" + std::to_string(i) + " 9007199254740991\n";
  cases[8].error = "line 1025: the counts add up to more than 9223372036854775807";
  std::string frames;
  for (int i = 0; i <= CFlameGraph::kMaxFrames; ++i) frames += (i ? ";f" : "f");
  for (const Case& c : cases) {
    CFlameGraph graph;
    std::string error;
    EXPECT_FALSE(graph.AddFoldedText(c.text.data(), c.text.size(), &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
  CFlameGraph graph;
  std::string error;
  EXPECT_FALSE(graph.AddFoldedLine(frames + " 1", &error));
  EXPECT_EQ(error, "line 1: more than 4096 frames");
  EXPECT_EQ(graph.NodeCount(), 1);
  EXPECT_EQ(graph.TotalValue(), 0u);
  // Line numbers go on over calls; the lines before a broken one stay.
  ASSERT_TRUE(graph.AddFoldedText("a 2\nb 3\n", 8, &error));
  EXPECT_FALSE(graph.AddFoldedText("c 1\nd\n", 6, &error));
  EXPECT_EQ(error, "line 5: no count: expected \"frame;frame;... COUNT\"");
  EXPECT_EQ(graph.TotalValue(), 6u);
}

// Labels are cut with an ellipsis only where the box is too narrow, never
// inside a character; markup in names is escaped everywhere.
TEST(FlameGraph, LabelsFitTheirBoxesAndNamesAreEscaped) {
  std::string longName;
  for (int i = 0; i < 40; ++i) longName += "\xc3\xa9";
  FlameGraphOptions options;
  options.m_nWidth = 400;  // the long name's box: 38 px, room for 4 characters
  std::vector<Box> boxes = Boxes(Render(longName + " 1\nfits 1\nz<&> 8\n", options));
  ASSERT_EQ(boxes.size(), 4u);        // all, then by bytes: fits, z<&>, the long name
  EXPECT_EQ(boxes[1].label, "fits");  // 38 px: four characters fit exactly
  EXPECT_EQ(boxes[2].name, "z&lt;&amp;&gt;");
  EXPECT_EQ(boxes[2].label, "z&lt;&amp;&gt;");
  EXPECT_EQ(boxes[3].name, longName);
  EXPECT_EQ(boxes[3].label, "\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x80\xa6");
  EXPECT_EQ(Count(boxes[0].label + boxes[1].label + boxes[2].label, "\xe2\x80\xa6"), 0);

  struct Case {
    const char* in;
    const char* out;
  } escapes[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {"tab\there\x01\x7f", "tab\there??"},
      {"bad \xff\xfe byte", "bad ?? byte"},
      {"overlong \xc0\xaf", "overlong ??"},
      {"surrogate \xed\xa0\x80", "surrogate ???"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5"},
  };
  for (const Case& c : escapes) EXPECT_EQ(CFlameGraph::EscapeXml(c.in), c.out) << c.in;
}

// A name keeps its colour wherever it appears; idle names are grey.
TEST(FlameGraph, StableColoursAndIdleGrey) {
  FlameGraphOptions options;
  options.m_idlePattern = "^Wait";
  std::vector<Box> boxes = Boxes(Render("t1;Job 3\nt1;WaitForJob 2\nt2;Job 1\nt2;Think 1\n", options));
  std::map<std::string, std::vector<std::string>> fills;
  for (const Box& b : boxes) fills[b.name].push_back(b.fill);
  ASSERT_EQ(fills["Job"].size(), 2u);
  EXPECT_EQ(fills["Job"][0], fills["Job"][1]);
  EXPECT_EQ(fills["WaitForJob"][0], "rgb(176,176,176)");
  EXPECT_NE(fills["Think"][0], fills["Job"][0]);
  // The same name in another graph: the same colour.
  std::vector<Box> other = Boxes(Render("x;y;Job 7\n"));
  EXPECT_EQ(other.back().fill, fills["Job"][0]);
}

// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------
namespace {

using RunResult = plinth_test::ChildRun;

using plinth_test::ReadFile;

// Runs argv in dir with the text of standard input given and stdout and
// stderr captured; killed after two minutes.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& dir,
                     const std::string& input = "", const std::map<std::string, std::string>& env = {}) {
  plinth_test::ChildOptions options;
  options.env = env;
  options.cwd = dir;
  options.pszInput = input.c_str();
  options.nAlarmSeconds = 120;
  return plinth_test::RunChild(argv, options);
}

class FlameGraphTool : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = plinth_test::MakeTempDir("plinth-flamegraph-test");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override { plinth_test::RemoveTree(m_dir); }
  std::string m_dir;
  const std::string m_tool = PLINTH_FLAMEGRAPH_TOOL;
};

// A frame graph small enough to know: 10 units in all, "Work" in two
// places (4 and 2 units), a "Wait" scope marked idle.
const char kFolded[] =
    "main [1];Frame;Work 4\n"
    "main [1];Frame;Wait 1\n"
    "main [1];Frame 1\n"
    "worker [2];Job;Work 2\n"
    "worker [2];Job 2\n";

const char kXmlScript[] = R"PY(
import sys, xml.etree.ElementTree as ET
ns = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
boxes = [g for g in root.iter(ns + 'g') if g.get('class') == 'f']
print('boxes', len(boxes))
for g in boxes:
    r = g.find(ns + 'rect')
    print('box', g.get('data-d'), g.get('data-n'), r.get('width'), r.get('fill'), r.find(ns + 'title').text)
print('title', root.find(ns + 'text').text)
)PY";

}  // namespace

TEST_F(FlameGraphTool, ReadsStdinOrAFileAndWritesWellFormedSvg) {
  RunResult r = RunProgram({m_tool, "--idle", "^Wait$", "-t", "demo run", "-w", "1000"}, m_dir, kFolded);
  ASSERT_TRUE(r.Exited(0)) << r.m_err;
  EXPECT_EQ(r.m_err, "");
  EXPECT_EQ(r.m_out.compare(0, 5, "<?xml"), 0);
  std::ofstream(m_dir + "/in.folded") << kFolded;
  RunResult f = RunProgram(
      {m_tool, "--idle=^Wait$", "--title=demo run", "--width=1000", "-o", "out.svg", "in.folded"}, m_dir);
  ASSERT_TRUE(f.Exited(0)) << f.m_err;
  EXPECT_EQ(f.m_out, "");
  EXPECT_EQ(ReadFile(m_dir + "/out.svg"), r.m_out);

  std::string python = plinth_test::FindProgram({"python3"});
  if (python.empty()) {
    if (getenv("CI")) FAIL() << "python3 is missing in CI";
    GTEST_SKIP() << "python3 not installed: the SVG was not parsed";
  }
  std::ofstream(m_dir + "/check.py") << kXmlScript;
  RunResult c = RunProgram({python, "check.py", "out.svg"}, m_dir);
  ASSERT_TRUE(c.Exited(0)) << "not well-formed XML:\n" << c.m_err;
  // all, main, Frame, Work, Wait, worker, Job, Work: widths by 980 px / 10.
  EXPECT_NE(c.m_out.find("boxes 8\n"), std::string::npos) << c.m_out;
  EXPECT_NE(c.m_out.find("box 0 all 980.00 "), std::string::npos) << c.m_out;
  EXPECT_NE(c.m_out.find("box 1 main [1] 588.00 "), std::string::npos) << c.m_out;
  EXPECT_NE(c.m_out.find("box 3 Work 392.00 "), std::string::npos) << c.m_out;
  EXPECT_NE(c.m_out.find("box 3 Work 196.00 "), std::string::npos) << c.m_out;
  EXPECT_NE(c.m_out.find("box 3 Wait 98.00 rgb(176,176,176) Wait (0.001 ms, 10.00%; self 0.001 ms)"),
            std::string::npos)
      << c.m_out;
  EXPECT_NE(c.m_out.find("title demo run\n"), std::string::npos) << c.m_out;
}

TEST_F(FlameGraphTool, ErrorsAndUsage) {
  RunResult r = RunProgram({m_tool}, m_dir, "ok;a 1\nok;b -3\n");
  EXPECT_TRUE(r.Exited(1));
  EXPECT_EQ(r.m_err, "plinth-flamegraph: standard input: line 2: negative count \"-3\"\n");
  EXPECT_EQ(r.m_out, "");
  r = RunProgram({m_tool, "missing.folded"}, m_dir);
  EXPECT_TRUE(r.Exited(1));
  EXPECT_EQ(r.m_err, "plinth-flamegraph: cannot read missing.folded: No such file or directory\n");
  r = RunProgram({m_tool, "-o", m_dir + "/no/such/dir.svg"}, m_dir, "a 1\n");
  EXPECT_TRUE(r.Exited(1));
  EXPECT_NE(r.m_err.find("cannot write " + m_dir + "/no/such/dir.svg"), std::string::npos) << r.m_err;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-w", "50"}, {"--min-width", "-1"}, {"--bogus"}, {"-o"}, {"a", "b"}, {"--idle", "(["}}) {
    std::vector<std::string> argv = {m_tool};
    argv.insert(argv.end(), args.begin(), args.end());
    r = RunProgram(argv, m_dir, "a 1\n");
    EXPECT_TRUE(r.Exited(2)) << args[0] << ": " << r.m_err;
    EXPECT_NE(r.m_err.find("--help lists the options"), std::string::npos) << r.m_err;
  }
  r = RunProgram({m_tool, "--help"}, m_dir);
  EXPECT_TRUE(r.Exited(0));
  EXPECT_NE(r.m_out.find("usage: plinth-flamegraph [OPTIONS] [FILE]"), std::string::npos);
  // Nothing at all to draw is still a picture: the root alone.
  r = RunProgram({m_tool}, m_dir, "");
  EXPECT_TRUE(r.Exited(0)) << r.m_err;
  EXPECT_EQ(Count(r.m_out, "<g class=\"f\""), 1);
}

// The page's own script in a real browser: a test script added to the SVG
// searches a name, clicks a box and resets, checking what is visible through
// the DOM; the verdict goes into the document, which Chromium prints.
TEST_F(FlameGraphTool, SearchZoomAndResetRunInChromium) {
  RunResult r = RunProgram({m_tool, "-o", "graph.svg"}, m_dir, kFolded);
  ASSERT_TRUE(r.Exited(0)) << r.m_err;
  std::string chromium = plinth_test::FindProgram({"chromium", "chromium-browser"});
  if (chromium.empty()) {
    if (getenv("CI")) FAIL() << "chromium is missing in CI (.ci/install-demo.sh installs it)";
    GTEST_SKIP() << "chromium not installed: the script was not run (.ci/install-demo.sh installs it)";
  }
  static const char kTest[] = R"JS(<script type="text/ecmascript"><![CDATA[
var fgErrors = [];
window.addEventListener("error", function(e) { fgErrors.push(String(e.message)); });
function fgVisible() {
  var out = [];
  var gs = document.querySelectorAll("g.f");
  for (var i = 0; i < gs.length; i++)
    if (gs[i].style.display !== "none")
      out.push(gs[i].getAttribute("data-n") + "=" + parseFloat(gs[i].querySelector("rect").getAttribute("width")).toFixed(0));
  return out.join(",");
}
function fgFind(name, depth) {
  return document.querySelector('g.f[data-n="' + name + '"][data-d="' + depth + '"]');
}
window.addEventListener("load", function() {
  var lines = [];
  try {
    var input = document.getElementById("search");
    input.value = "Work";
    input.dispatchEvent(new Event("input"));
    lines.push("matched " + document.getElementById("matched").textContent);
    lines.push("magenta " + document.querySelectorAll('g.match rect[fill="rgb(230,0,230)"]').length);
    fgFind("Job", 2).dispatchEvent(new MouseEvent("click", {bubbles: true}));
    lines.push("zoomed " + fgVisible());
    lines.push("parents " + document.querySelectorAll("g.parent").length);
    lines.push("label " + fgFind("Job", 2).querySelector("text").textContent);
    document.getElementById("reset").dispatchEvent(new MouseEvent("click", {bubbles: true}));
    lines.push("reset " + fgVisible());
    input.value = "";
    input.dispatchEvent(new Event("input"));
    lines.push("cleared [" + document.getElementById("matched").textContent + "] " + document.querySelectorAll("g.match").length);
  } catch (e) {
    fgErrors.push(String(e));
  }
  lines.push("errors " + fgErrors.length + " " + fgErrors.join(";"));
  var t = document.createElementNS("http://www.w3.org/2000/svg", "text");
  t.setAttribute("id", "verdict");
  t.textContent = "VER" + "DICT[" + lines.join("|") + "]END";
  document.documentElement.appendChild(t);
});
]]></script>
</svg>
)JS";
  std::string svg = ReadFile(m_dir + "/graph.svg");
  size_t nEnd = svg.rfind("</svg>");
  ASSERT_NE(nEnd, std::string::npos);
  std::ofstream(m_dir + "/page.svg") << svg.substr(0, nEnd) << kTest;

  std::vector<std::string> args = plinth_test::HeadlessChromium(chromium, m_dir + "/chromium-profile");
  args.insert(args.end(), {"--dump-dom", "file://" + m_dir + "/page.svg"});
  RunResult b = RunProgram(args, m_dir, "", {{"HOME", m_dir}});
  ASSERT_TRUE(b.Exited(0)) << b.m_err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(b.m_out, m, std::regex("VERDICT\\[(.*?)\\]END"))) << b.m_out.substr(0, 2000);
  std::string verdict = m[1];
  for (char& ch : verdict)
    if (ch == '|') ch = '\n';
  // Work: 4 + 2 of 10 units, in two boxes.
  EXPECT_NE(verdict.find("matched Matched: 60.0%\n"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("magenta 2\n"), std::string::npos) << verdict;
  // Job (4 units) fills the width with Work (2) below half of it; its
  // callers all and worker stay as full bars; the main thread's boxes hide.
  EXPECT_NE(verdict.find("zoomed all=1180,worker [2]=1180,Job=1180,Work=590\n"), std::string::npos)
      << verdict;
  EXPECT_NE(verdict.find("parents 2\n"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("label Job\n"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find(
                "reset all=1180,main [1]=708,Frame=708,Wait=118,Work=472,worker [2]=472,Job=472,Work=236\n"),
            std::string::npos)
      << verdict;
  EXPECT_NE(verdict.find("cleared [] 0\n"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("errors 0 "), std::string::npos) << verdict;
}
