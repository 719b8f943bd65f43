// flamegraph.h - folded stacks to an interactive SVG flame graph: the
// library part of plinth-flamegraph, also used by plinth-demo.
//
// Input is folded-stacks text, one stack per line: frames separated by ';',
// outermost first, then a space and a whole count, "main [42];Frame;Think
// 1234". The profiler's CKProfile::OutputFoldedStacks writes it (counts are
// microseconds of self time), and so do other profilers' collapse tools
// (counts are samples). Equal stacks add up; the lines are merged into one
// tree under a root box, and a box's width is its count plus those of
// everything above it.
//
//     CFlameGraph graph;
//     std::string error;
//     if (!graph.AddFoldedText(text.data(), text.size(), &error)) ...  // "line 3: ..."
//     FlameGraphOptions options;
//     options.m_title = "my program";
//     std::string svg;
//     if (!graph.RenderSvg(options, &svg, &error)) ...                  // a bad idle pattern
//
// Input rules (a broken line is an error that names its line; nothing of
// that line is merged, the lines before it are): blank lines are skipped; a
// "\r" before the line break is dropped; the count is what follows the last
// space, digits only, at most 2^53 - 1, and all counts together at most
// 2^63 - 1; every frame is non-empty; at most 4096 frames and 1 MiB per
// line; the text is valid UTF-8 without control characters (tabs are
// allowed).
//
// Output is one self-contained SVG document (script and style inside) that
// browsers open as it is:
// - one box per tree node: a <g> holding a <rect> with a <title> ("NAME
//   (1.234 ms, 12.34%; self 0.300 ms)", or counts in the given unit) that
//   browsers show on hover, and a label that is cut with an ellipsis only
//   where the box is too narrow for the whole name (no label below three
//   characters' room);
// - a stable colour per name (a hash of the name picks it from a warm
//   palette), grey for names that match the idle pattern, a neutral root;
// - click a box to zoom into it (it fills the width, its callers stay as
//   full-width bars, everything else is hidden), "Reset zoom" to go back;
// - a search field: boxes whose names contain the text turn magenta and
//   "Matched: P%" gives their share of the total (nested matches counted
//   once).
// Children are laid out in name order (byte order). Boxes narrower than the
// minimum width are left out with everything above them (zooming does not
// bring them back). The root is at the bottom and callees stack above their
// callers, or the other way round in the inverted (icicle) view. When no
// line has a count above 0 the widths are shared out by the number of
// leaves instead, so the picture still shows the tree's shape. Names are
// written as XML text with markup characters escaped.
//
// Not thread-safe; one object per thread.
#ifndef PLINTH_TOOLS_FLAMEGRAPH_H
#define PLINTH_TOOLS_FLAMEGRAPH_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace plinthtools {

struct FlameGraphOptions {
  std::string m_title = "Flame graph";
  std::string m_rootName = "all";
  int m_nWidth = 1200;         // pixels, 200 to 100000
  double m_flMinWidth = 0.1;   // pixels
  bool m_bInverted = false;    // icicle: the root at the top
  std::string m_idlePattern;   // POSIX extended regular expression; empty: none
  std::string m_units = "us";  // "us": counts are microseconds, shown as time
};

class CFlameGraph {
 public:
  static const size_t kMaxLineBytes = 1 << 20;
  static const int kMaxFrames = 4096;
  static const uint64_t kMaxCount = (uint64_t(1) << 53) - 1;

  CFlameGraph();

  // Merges folded text; a last line without a line break counts. False at
  // the first broken line, with "line N: what is wrong" in *pError. Line
  // numbers continue over calls (a call ends with the end of a line).
  bool AddFoldedText(const char* pchText, size_t cch, std::string* pError);
  // Merges one line (its line break, if any, at the end).
  bool AddFoldedLine(const char* pchLine, size_t cch, std::string* pError);
  bool AddFoldedLine(const std::string& line, std::string* pError) {
    return AddFoldedLine(line.data(), line.size(), pError);
  }

  // The SVG document. False for options it cannot use (a width out of
  // range, a negative minimum width, an idle pattern that does not compile),
  // with the reason in *pError.
  bool RenderSvg(const FlameGraphOptions& options, std::string* pSvg, std::string* pError) const;

  // Nodes including the root.
  int NodeCount() const { return static_cast<int>(m_nodes.size()); }
  // Sum of all merged counts.
  uint64_t TotalValue() const { return m_nodes[0].m_ulTotal; }
  // Largest depth (the root is 0).
  int MaxDepth() const { return m_nMaxDepth; }
  // Lines read so far (blank ones included).
  uint64_t LinesRead() const { return m_nLine; }

  // Text made safe for XML character data and attribute values: markup
  // characters escaped, control characters and invalid UTF-8 as '?'.
  static std::string EscapeXml(const std::string& text);

 private:
  struct Node_t {
    std::string m_name;
    uint64_t m_ulSelf = 0;
    uint64_t m_ulTotal = 0;  // self plus all descendants
    int m_nDepth = 0;
    int m_nParent = -1;
    std::vector<int> m_children;
    std::unordered_map<std::string, int> m_childIndex;
  };

  bool Fail(std::string* pError, const std::string& message) const;
  int FindOrAddChild(int nParent, const std::string& name);

  std::vector<Node_t> m_nodes;  // [0] is the root
  int m_nMaxDepth = 0;
  uint64_t m_nLine = 0;
};

}  // namespace plinthtools

#endif  // PLINTH_TOOLS_FLAMEGRAPH_H
