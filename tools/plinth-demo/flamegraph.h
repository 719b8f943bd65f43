// flamegraph.h - a small flame-graph renderer for plinth-demo.
//
// Input is the profiler's folded-stacks text (CKProfile::OutputFoldedStacks):
// one line per node, "Root;Frame;Simulate 1234", the last number being the
// node's self time in microseconds. The lines are merged into one tree under
// a root box; a node's width is its self time plus that of everything above
// it. Output is a self-contained SVG: one <rect> per node, each carrying a
// <title> (name, milliseconds, share of the total) that browsers show on
// hover, and a text label where the box is wide enough. The root is drawn at
// the bottom and callees stack above their callers.
//
//     CFlameGraph graph("all threads");
//     graph.AddFoldedLine("Root;Frame;Simulate 1234\n", "main");
//     std::string svg = graph.RenderSvg("plinth-demo", 1200);
//
// Names are written as XML text: markup characters are escaped, and control
// characters and bytes that are not valid UTF-8 become '?', so any scope
// name gives a well-formed document. Children are laid out in name order.
// When no node has any time (all lines 0) the widths are shared out by the
// number of leaves instead, so the picture still shows the tree's shape.
// Not thread-safe; one object per thread.
#ifndef PLINTH_DEMO_FLAMEGRAPH_H
#define PLINTH_DEMO_FLAMEGRAPH_H

#include <stdint.h>

#include <string>
#include <vector>

namespace plinthdemo {

class CFlameGraph {
 public:
  explicit CFlameGraph(const char* pszRootName);

  // Merges one folded line ("a;b;c <value>", a trailing newline allowed).
  // When pszFirstFrame is not null it replaces the line's first frame (so
  // each thread's "Root" can carry the thread's name). False, and nothing
  // merged, for a line without frames or without a non-negative integer
  // value after its last space.
  bool AddFoldedLine(const char* pszLine, const char* pszFirstFrame);

  // The SVG document, nWidth pixels wide (at least 200).
  std::string RenderSvg(const char* pszTitle, int nWidth) const;

  // Nodes including the root: the number of boxes RenderSvg draws.
  int NodeCount() const { return static_cast<int>(m_nodes.size()); }
  // Sum of all merged values (microseconds).
  uint64_t TotalValue() const { return m_nodes[0].m_ulTotal; }
  // Largest depth (the root is 0).
  int MaxDepth() const;

  // Text made safe for XML character data and attribute values.
  static std::string EscapeXml(const std::string& text);

 private:
  struct Node_t {
    std::string m_name;
    uint64_t m_ulSelf = 0;
    uint64_t m_ulTotal = 0;  // self plus all descendants
    int m_nDepth = 0;
    int m_nParent = -1;
    std::vector<int> m_children;
  };

  int FindOrAddChild(int nParent, const std::string& name);
  uint64_t LeafCount(int nNode) const;
  void Layout(int nNode, double x, double scale, bool bByLeaves, int nWidth, int nMaxDepth,
              std::string& out) const;

  std::vector<Node_t> m_nodes;  // [0] is the root
};

}  // namespace plinthdemo

#endif  // PLINTH_DEMO_FLAMEGRAPH_H
