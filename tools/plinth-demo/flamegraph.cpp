// flamegraph.cpp - folded stacks to an SVG flame graph (see flamegraph.h).
#include "flamegraph.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace plinthdemo {

namespace {

// Each depth level takes one row of this height; the boxes are drawn one pixel lower in height,
// which leaves a gap between rows.
constexpr int kFrameHeight = 18;
constexpr int kTop = 46;  // title and subtitle above the boxes
constexpr int kBottom = 10;
constexpr int kSide = 10;
constexpr double kCharWidth = 7.0;  // 12px monospace, roughly

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0.
size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  // The first byte is read without a check, so n must be at least 1. For example, E2 82 AC starts
  // with 2, becomes 0x82 and ends as 0x20AC, a valid length of 3.
  unsigned char c = p[0];
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms, and those
  // above 0xF4 because they pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else
    return 0;
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// Valid UTF-8 without control characters: anything else becomes '?'.
std::string Sanitize(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    // An invalid byte is replaced alone and the scan moves on by one, so valid text right after it
    // is kept.
    size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0 || (len == 1 && (p[i] < 0x20 || p[i] == 0x7F))) {
      out += '?';
      i += len ? len : 1;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  return out;
}

// At most nChars characters of sanitized text, ".." marking a cut.
std::string Shorten(const std::string& text, size_t nChars) {
  // Characters are counted by skipping continuation bytes, whose top bits are 10, so a multi-byte
  // character counts once.
  size_t nCount = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++nCount;
  if (nCount <= nChars) return text;
  // Two places are kept for the dots: "CreateThread" cut to 8 becomes "Create..". Below 2 the
  // result is still "..", but Layout only asks for 3 or more.
  size_t nKeep = nChars >= 2 ? nChars - 2 : 0;
  size_t i = 0, nSeen = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The loop stops at the lead byte of the first character to drop, so the cut never splits a
      // sequence.
      if (nSeen == nKeep) break;
      ++nSeen;
    }
  }
  return text.substr(0, i) + "..";
}

// Escaping must come after Shorten, because a cut inside "&amp;" would leave broken XML.
std::string EscapeSanitized(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// This is 32-bit FNV-1a, so a name gets the same colour in every run and every graph.
uint32_t HashName(const std::string& name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return h;
}

void AppendF(std::string& out, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string& out, const char* pszFormat, ...) {
  char buf[512];
  va_list args;
  va_start(args, pszFormat);
  int n = vsnprintf(buf, sizeof(buf), pszFormat, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, so it is capped to the 511
  // characters that buf can hold. Names of any length are appended directly instead of passing
  // through here.
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
}

}  // namespace

// Node 0 is the root and exists from the start, which is why the other methods can index it even
// when no line was added.
CFlameGraph::CFlameGraph(const char* pszRootName) {
  m_nodes.emplace_back();
  m_nodes[0].m_name = pszRootName ? pszRootName : "all";
}

std::string CFlameGraph::EscapeXml(const std::string& text) { return EscapeSanitized(Sanitize(text)); }

int CFlameGraph::FindOrAddChild(int nParent, const std::string& name) {
  for (int nChild : m_nodes[nParent].m_children)
    if (m_nodes[nChild].m_name == name) return nChild;
  Node_t node;
  node.m_name = name;
  node.m_nDepth = m_nodes[nParent].m_nDepth + 1;
  node.m_nParent = nParent;
  m_nodes.push_back(std::move(node));
  int nIndex = static_cast<int>(m_nodes.size()) - 1;
  // The parent is looked up again by index here, since push_back may have moved the nodes and made
  // any earlier reference invalid.
  m_nodes[nParent].m_children.push_back(nIndex);
  return nIndex;
}

// A line such as "main;load file 1500" is split at its last space, so frames may contain spaces. A
// malformed line returns false before any node is touched.
bool CFlameGraph::AddFoldedLine(const char* pszLine, const char* pszFirstFrame) {
  if (!pszLine) return false;
  std::string line(pszLine);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  size_t nSpace = line.rfind(' ');
  if (nSpace == std::string::npos || nSpace == 0 || nSpace + 1 == line.size()) return false;
  const std::string value = line.substr(nSpace + 1);
  // At most 19 digits are accepted because any such number fits in 64 bits; signs and other
  // characters are refused too.
  if (value.find_first_not_of("0123456789") != std::string::npos || value.size() > 19) return false;
  uint64_t ulValue = strtoull(value.c_str(), nullptr, 10);

  std::vector<std::string> frames;
  const std::string stack = line.substr(0, nSpace);
  for (size_t nStart = 0;;) {
    size_t nEnd = stack.find(';', nStart);
    frames.push_back(stack.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart));
    if (nEnd == std::string::npos) break;
    nStart = nEnd + 1;
  }
  // The stack can't be empty after the checks above, so there is at least one frame to replace.
  if (pszFirstFrame) frames[0] = pszFirstFrame;

  int nNode = 0;
  for (const std::string& frame : frames) nNode = FindOrAddChild(nNode, frame);
  // Only the last frame gets the value as self time, while it and all its ancestors get it in
  // their totals. After "a;b 5" and "a 3", a has self 3 and total 8, as does the root in total.
  m_nodes[nNode].m_ulSelf += ulValue;
  for (int n = nNode; n >= 0; n = m_nodes[n].m_nParent) m_nodes[n].m_ulTotal += ulValue;
  return true;
}

int CFlameGraph::MaxDepth() const {
  int nMax = 0;
  for (const Node_t& node : m_nodes) nMax = std::max(nMax, node.m_nDepth);
  return nMax;
}

// A node without children counts as 1, so the result is at least 1 and can serve as a divisor in
// RenderSvg.
uint64_t CFlameGraph::LeafCount(int nNode) const {
  const Node_t& node = m_nodes[nNode];
  if (node.m_children.empty()) return 1;
  uint64_t n = 0;
  for (int nChild : node.m_children) n += LeafCount(nChild);
  return n;
}

void CFlameGraph::Layout(int nNode, double x, double scale, bool bByLeaves, int nWidth, int nMaxDepth,
                         std::string& out) const {
  const Node_t& node = m_nodes[nNode];
  const double w = static_cast<double>(bByLeaves ? LeafCount(nNode) : node.m_ulTotal) * scale;
  // The root sits at the bottom and deeper calls rise above it. With a maximum depth of 2, the
  // root is at 46 + 2 * 18 = 82 and the deepest row at 46.
  const int y = kTop + (nMaxDepth - node.m_nDepth) * kFrameHeight;
  const std::string name = Sanitize(node.m_name);

  int r = 200, g = 200, b = 200;
  // Three parts of the hash pick a warm colour, with red 205 to 254, green 70 to 219 and blue 30
  // to 84; the root stays grey.
  if (nNode != 0) {
    uint32_t h = HashName(node.m_name);
    r = 205 + static_cast<int>(h % 50);
    g = 70 + static_cast<int>((h >> 8) % 150);
    b = 30 + static_cast<int>((h >> 16) % 55);
  }
  const double ms = static_cast<double>(node.m_ulTotal) / 1000.0;
  const double root = static_cast<double>(m_nodes[0].m_ulTotal);
  const double pct = root > 0 ? 100.0 * static_cast<double>(node.m_ulTotal) / root : 0.0;

  out += "<g>";
  AppendF(out, "<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"rgb(%d,%d,%d)\" rx=\"2\">", x,
          y, w, kFrameHeight - 1, r, g, b);
  out += "<title>";
  out += EscapeSanitized(name);
  AppendF(out, " (%.3f ms, %.2f%%; self %.3f ms)", ms, pct, static_cast<double>(node.m_ulSelf) / 1000.0);
  out += "</title></rect>";
  // Three pixels are left free on each side of the label: a box 60 wide has room for 54 / 7 = 7
  // characters.
  const size_t nChars = w > 6 ? static_cast<size_t>((w - 6) / kCharWidth) : 0;
  if (nChars >= 3) {
    AppendF(out, "<text x=\"%.2f\" y=\"%d\">", x + 3, y + kFrameHeight - 5);
    out += EscapeSanitized(Shorten(name, nChars));
    out += "</text>";
  }
  out += "</g>\n";

  // Sorting a copy leaves the tree unchanged and gives a layout that doesn't depend on the order
  // in which lines were added.
  std::vector<int> children = node.m_children;
  std::sort(children.begin(), children.end(),
            [this](int a, int b) { return m_nodes[a].m_name < m_nodes[b].m_name; });
  // Children are packed from the left edge, so when widths show time, the uncovered part on the
  // right is the node's self time.
  double xChild = x;
  for (int nChild : children) {
    Layout(nChild, xChild, scale, bByLeaves, nWidth, nMaxDepth, out);
    xChild += static_cast<double>(bByLeaves ? LeafCount(nChild) : m_nodes[nChild].m_ulTotal) * scale;
  }
}

std::string CFlameGraph::RenderSvg(const char* pszTitle, int nWidth) const {
  // The minimum leaves at least 180 pixels between the side margins, so the scale stays positive.
  nWidth = std::max(nWidth, 200);
  const int nMaxDepth = MaxDepth();
  const int nHeight = kTop + (nMaxDepth + 1) * kFrameHeight + kBottom;
  // A total of 0 would make the scale a division by zero, so the widths then come from leaf
  // counts.
  const bool bByLeaves = m_nodes[0].m_ulTotal == 0;
  const double inner = nWidth - 2 * kSide;
  const double scale = inner / static_cast<double>(bByLeaves ? LeafCount(0) : m_nodes[0].m_ulTotal);

  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  AppendF(out,
          "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" height=\"%d\" "
          "viewBox=\"0 0 %d %d\">\n",
          nWidth, nHeight, nWidth, nHeight);
  out +=
      "<style>text{font-family:monospace;font-size:12px;fill:#000;pointer-events:none}"
      "rect:hover{stroke:#000;stroke-width:0.7}</style>\n";
  AppendF(out, "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#f8f8f0\"/>\n", nWidth, nHeight);
  AppendF(out, "<text x=\"%d\" y=\"20\" style=\"font-size:16px\">", kSide);
  out += EscapeXml(pszTitle ? pszTitle : "flame graph");
  out += "</text>\n";
  AppendF(out, "<text x=\"%d\" y=\"38\">", kSide);
  if (bByLeaves)
    out += "no time was recorded: widths are by number of leaf scopes";
  else
    AppendF(out, "%.3f ms in all; width = time in a scope and its callees; hover a box for its figures",
            static_cast<double>(m_nodes[0].m_ulTotal) / 1000.0);
  out += "</text>\n";
  Layout(0, kSide, scale, bByLeaves, nWidth, nMaxDepth, out);
  out += "</svg>\n";
  return out;
}

}  // namespace plinthdemo
