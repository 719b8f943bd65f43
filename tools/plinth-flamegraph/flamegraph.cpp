// flamegraph.cpp - folded stacks to an SVG flame graph (see flamegraph.h).
#include "flamegraph.h"
#include "base/base_utf8.h"

#include <regex.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace plinthtools {

namespace {

// Distance between rows in pixels. Boxes are drawn one pixel shorter, 17, so that a gap shows
// between one row and the next.
constexpr int kFrameHeight = 18;
constexpr int kTop = 60;  // title, controls and details above the boxes
constexpr int kBottom = 10;
constexpr int kSide = 10;
// Must agree with fgCharWidth in the script, which starts at 7 too. Otherwise a label would be cut
// at a different length after a zoom or reset than in the first drawing.
constexpr double kCharWidth = 7.0;  // 12px monospace, roughly

// Tab passes. Bytes from 0x80 up are not control bytes here, so callers ask only about sequences
// of length 1.
inline bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Valid UTF-8 without control characters: anything else becomes '?'.
std::string Sanitize(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    size_t len = PlinthUtf8SequenceLength(p + i, n - i);
    if (len == 0 || (len == 1 && IsControl(p[i]))) {
      out += '?';
      i += len ? len : 1;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one. The text must be valid UTF-8. The script's Array.from splits by code point as
// well, so both sides agree on a name's length.
size_t CharCount(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The whole text when it has at most nChars characters; otherwise its first
// nChars - 1 characters and an ellipsis; empty below three characters.
std::string FitLabel(const std::string& text, size_t nChars) {
  if (CharCount(text) <= nChars) return text;
  if (nChars < 3) return "";
  // One place is kept for the ellipsis: "abcdefg" with nChars 5 keeps "abcd" and gives "abcd…".
  // The loop breaks only on the first byte of the next character, so a multi-byte character is
  // never split.
  size_t nKeep = nChars - 1, nSeen = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (nSeen == nKeep) break;
      ++nSeen;
    }
  }
  return text.substr(0, i) + "\xE2\x80\xA6";
}

// Expects text that has been through Sanitize, since it only replaces markup characters. Both
// kinds of quote are escaped, so the result fits in attributes as well as in element text. Shorten
// a text before calling this: a cut afterwards could split an entity such as "&amp;".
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

// 32-bit FNV-1a, where the multiplication is meant to wrap. It depends on the bytes of the name
// alone, so a function keeps its colour wherever it appears and from one graph to the next.
// Reading bytes as unsigned char keeps those above 0x7F from being sign-extended.
uint32_t HashName(const std::string& name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return h;
}

// The format attribute lets the compiler check the arguments against the format string.
void AppendF(std::string& out, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string& out, const char* pszFormat, ...) {
  // One call adds at most 511 bytes and drops the rest, so text of unbounded length, such as names
  // and titles, is appended with += instead.
  char buf[512];
  va_list args;
  va_start(args, pszFormat);
  int n = vsnprintf(buf, sizeof(buf), pszFormat, args);
  va_end(args);
  // vsnprintf returns the length it needed, not the length it wrote: for 600 it left 511
  // characters in buf. The minimum keeps append from reading past the buffer.
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
}

// "1.234 ms" for microseconds, "1234 samples" for any other unit.
std::string FormatAmount(uint64_t ul, const std::string& units) {
  char buf[64];
  if (units == "us")
    snprintf(buf, sizeof(buf), "%.3f ms", static_cast<double>(ul) / 1000.0);
  else
    snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(ul));
  std::string text = buf;
  if (units != "us") text += " " + units;
  return text;
}

// Zoom, reset and search, run by the browser. Boxes carry their place in
// layout units (data-s: start, data-v: width, data-d: depth) and their full
// name (data-n); the root is the first box.
const char kScript[] = R"JS(
var fgBoxes = [], fgTotal = 0, fgInner = 0, fgSide = 0, fgCharWidth = 7;
function fgInit() {
  var svg = document.documentElement;
  fgInner = parseFloat(svg.getAttribute("data-inner"));
  fgSide = parseFloat(svg.getAttribute("data-side"));
  var groups = document.querySelectorAll("g.f");
  for (var i = 0; i < groups.length; i++) {
    var g = groups[i];
    var box = {g: g, r: g.querySelector("rect"), t: g.querySelector("text"), n: g.getAttribute("data-n"),
               s: parseFloat(g.getAttribute("data-s")), v: parseFloat(g.getAttribute("data-v")),
               d: parseInt(g.getAttribute("data-d"), 10)};
    box.fill = box.r.getAttribute("fill");
    box.x0 = parseFloat(box.r.getAttribute("x"));
    box.w0 = parseFloat(box.r.getAttribute("width"));
    fgBoxes.push(box);
    g.addEventListener("click", fgZoomHandler(box));
    g.addEventListener("mouseover", fgDetailsHandler(box));
  }
  fgTotal = fgBoxes.length ? fgBoxes[0].v : 0;
  document.getElementById("reset").addEventListener("click", fgResetZoom);
  var input = document.getElementById("search");
  if (input) input.addEventListener("input", function() { fgSearch(input.value); });
}
function fgZoomHandler(box) { return function() { fgZoom(box); }; }
function fgDetailsHandler(box) {
  return function() {
    var title = box.r.querySelector("title");
    document.getElementById("details").textContent = title ? title.textContent : "";
  };
}
function fgLabel(box, x, w) {
  if (!box.t) return;
  var n = Math.floor((w - 6) / fgCharWidth);
  var chars = Array.from(box.n);
  var text = "";
  if (chars.length <= n) text = box.n;
  else if (n >= 3) text = chars.slice(0, n - 1).join("") + "\u2026";
  box.t.textContent = text;
  box.t.setAttribute("x", (x + 3).toFixed(2));
}
function fgPlace(box, x, w) {
  box.r.setAttribute("x", x.toFixed(2));
  box.r.setAttribute("width", w.toFixed(2));
  box.g.style.display = "";
  fgLabel(box, x, w);
}
function fgZoom(target) {
  if (!(target.v > 0)) return;
  for (var i = 0; i < fgBoxes.length; i++) {
    var b = fgBoxes[i];
    if (b.d < target.d && b.s <= target.s && b.s + b.v >= target.s + target.v) {
      fgPlace(b, fgSide, fgInner);
      b.g.classList.add("parent");
    } else if (b.d >= target.d && b.s >= target.s && b.s + b.v <= target.s + target.v) {
      fgPlace(b, fgSide + (b.s - target.s) / target.v * fgInner, b.v / target.v * fgInner);
      b.g.classList.remove("parent");
    } else {
      b.g.style.display = "none";
    }
  }
  document.getElementById("reset").classList.remove("hidden");
}
function fgResetZoom() {
  for (var i = 0; i < fgBoxes.length; i++) {
    fgPlace(fgBoxes[i], fgBoxes[i].x0, fgBoxes[i].w0);
    fgBoxes[i].g.classList.remove("parent");
  }
  document.getElementById("reset").classList.add("hidden");
}
function fgSearch(term) {
  var ranges = [];
  for (var i = 0; i < fgBoxes.length; i++) {
    var b = fgBoxes[i];
    var match = term !== "" && b.n.indexOf(term) >= 0;
    b.r.setAttribute("fill", match ? "rgb(230,0,230)" : b.fill);
    if (match) {
      b.g.classList.add("match");
      ranges.push([b.s, b.s + b.v]);
    } else {
      b.g.classList.remove("match");
    }
  }
  ranges.sort(function(a, b) { return a[0] - b[0] || b[1] - a[1]; });
  var covered = 0, end = -Infinity;
  for (var k = 0; k < ranges.length; k++) {
    if (ranges[k][0] >= end) { covered += ranges[k][1] - ranges[k][0]; end = ranges[k][1]; }
    else if (ranges[k][1] > end) { covered += ranges[k][1] - end; end = ranges[k][1]; }
  }
  var share = fgTotal > 0 ? 100 * covered / fgTotal : 0;
  document.getElementById("matched").textContent = term === "" ? "" : "Matched: " + share.toFixed(1) + "%";
  return share;
}
window.addEventListener("load", fgInit);
)JS";

}  // namespace

// Node 0 is the root, and the other methods use m_nodes[0] without checking, so it has to exist
// from the start. Its name "all" is not drawn; RenderSvg shows options.m_rootName in its place.
CFlameGraph::CFlameGraph() {
  m_nodes.emplace_back();
  m_nodes[0].m_name = "all";
}

// Sanitizing comes first because EscapeSanitized passes bad bytes and control characters through
// unchanged.
std::string CFlameGraph::EscapeXml(const std::string& text) { return EscapeSanitized(Sanitize(text)); }

// Returns false so that a check can report and leave in one statement. The line number counts from
// 1, as AddFoldedLine raises m_nLine before its first check. A null pError drops the message.
bool CFlameGraph::Fail(std::string* pError, const std::string& message) const {
  if (pError) *pError = "line " + std::to_string(m_nLine) + ": " + message;
  return false;
}

// Looks the name up among the children of this parent only, so the same function called from two
// places gets two nodes. Nodes are named by index, not by pointer, because m_nodes moves its
// elements when it grows.
int CFlameGraph::FindOrAddChild(int nParent, const std::string& name) {
  auto it = m_nodes[nParent].m_childIndex.find(name);
  if (it != m_nodes[nParent].m_childIndex.end()) return it->second;
  Node_t node;
  node.m_name = name;
  node.m_nDepth = m_nodes[nParent].m_nDepth + 1;
  node.m_nParent = nParent;
  // Any reference into m_nodes may dangle after this, which is why the parent is indexed afresh
  // below. Appending also gives a child a higher index than its parent, an order RenderSvg relies
  // on when it sums backwards.
  m_nodes.push_back(std::move(node));
  int nIndex = static_cast<int>(m_nodes.size()) - 1;
  m_nodes[nParent].m_children.push_back(nIndex);
  m_nodes[nParent].m_childIndex.emplace(name, nIndex);
  m_nMaxDepth = std::max(m_nMaxDepth, m_nodes[nIndex].m_nDepth);
  return nIndex;
}

// Parses "frame;frame;... COUNT" and adds it to the tree. Every check comes before the first
// change to the nodes, so a refused line leaves the tree as it was and only advances m_nLine.
// Blank lines are accepted but still counted, which keeps the numbers in messages in step with the
// input. A null pointer is taken as a blank line.
bool CFlameGraph::AddFoldedLine(const char* pchLine, size_t cch, std::string* pError) {
  ++m_nLine;
  if (!pchLine) cch = 0;
  if (cch > kMaxLineBytes) return Fail(pError, "longer than " + std::to_string(kMaxLineBytes) + " bytes");
  size_t n = cch;
  // The newline goes before the carriage return, so "\r\n" is removed whole.
  if (n > 0 && pchLine[n - 1] == '\n') --n;
  if (n > 0 && pchLine[n - 1] == '\r') --n;
  // Trailing blanks are not part of the count.
  while (n > 0 && (pchLine[n - 1] == ' ' || pchLine[n - 1] == '\t')) --n;
  size_t nStart = 0;
  while (nStart < n && (pchLine[nStart] == ' ' || pchLine[nStart] == '\t')) ++nStart;
  if (nStart == n) return true;  // blank line

  const unsigned char* p = reinterpret_cast<const unsigned char*>(pchLine);
  // Starts at byte 0, not at nStart, so that the reported position, counted from 1, refers to the
  // line as it was passed in.
  for (size_t i = 0; i < n;) {
    size_t len = PlinthUtf8SequenceLength(p + i, n - i);
    if (len == 0) return Fail(pError, "not valid UTF-8 at byte " + std::to_string(i + 1));
    if (len == 1 && IsControl(p[i]))
      return Fail(pError, "control character at byte " + std::to_string(i + 1));
    i += len;
  }

  const std::string line(pchLine, n);
  // The last space separates the count, so frame names may contain spaces: "main;operator new 7"
  // has the frames "main" and "operator new" and the count 7.
  size_t nSpace = line.rfind(' ');
  // A space before nStart is only indentation, so "  42" counts as having no separator. Digits
  // alone are then reported as a count without frames.
  if (nSpace == std::string::npos || nSpace < nStart) {
    if (line.find_first_not_of("0123456789", nStart) == std::string::npos)
      return Fail(pError, "no frames before the count");
    return Fail(pError, "no count: expected \"frame;frame;... COUNT\"");
  }
  // Not empty, because trailing blanks were trimmed above; count[0] is therefore a real character.
  const std::string count = line.substr(nSpace + 1);
  if (count[0] == '-') return Fail(pError, "negative count \"" + count + "\"");
  if (count.find_first_not_of("0123456789") != std::string::npos)
    return Fail(pError, "count \"" + count + "\" is not a whole number");
  uint64_t ulValue = 0;
  for (char c : count) {
    // Testing after each digit stops a long number at the first step past kMaxCount. The
    // multiplication cannot wrap as long as kMaxCount stays below UINT64_MAX / 10.
    ulValue = ulValue * 10 + static_cast<uint64_t>(c - '0');
    if (ulValue > kMaxCount)
      return Fail(pError, "count " + count + " is too large (at most " + std::to_string(kMaxCount) + ")");
  }
  // The root's total is the sum of all counts, so bounding it bounds every other node's total.
  // Subtracting from the limit avoids an addition that might overflow.
  if (m_nodes[0].m_ulTotal > (uint64_t(INT64_MAX) - ulValue))
    return Fail(pError, "the counts add up to more than " + std::to_string(INT64_MAX));

  std::vector<std::string> frames;
  const std::string stack = line.substr(nStart, nSpace - nStart);
  if (stack.empty()) return Fail(pError, "no frames before the count");
  for (size_t nFrom = 0;;) {
    size_t nEnd = stack.find(';', nFrom);
    std::string frame = stack.substr(nFrom, nEnd == std::string::npos ? std::string::npos : nEnd - nFrom);
    // Catches a leading, doubled or trailing semicolon: "a;;b" and "a;" both fail at frame 2.
    if (frame.empty()) return Fail(pError, "frame " + std::to_string(frames.size() + 1) + " is empty");
    // Tested before the push, so a stack of exactly kMaxFrames frames is still accepted.
    if (frames.size() == static_cast<size_t>(kMaxFrames))
      return Fail(pError, "more than " + std::to_string(kMaxFrames) + " frames");
    frames.push_back(std::move(frame));
    if (nEnd == std::string::npos) break;
    nFrom = nEnd + 1;
  }

  // Walks down from the root, reusing nodes that exist, so repeated stacks merge.
  int nNode = 0;
  for (const std::string& frame : frames) nNode = FindOrAddChild(nNode, frame);
  // Only the last frame gets self time, while it and all its ancestors get the total. After "a;b
  // 5" and "a 2", b has self 5 and total 5, a has self 2 and total 7, and the root has total 7.
  m_nodes[nNode].m_ulSelf += ulValue;
  for (int i = nNode; i >= 0; i = m_nodes[i].m_nParent) m_nodes[i].m_ulTotal += ulValue;
  return true;
}

// Feeds the text to AddFoldedLine line by line and stops at the first refused one; lines before it
// stay in the tree. Text may come in several calls, but each must end at a line boundary, or the
// halves of a split line are parsed as two lines.
bool CFlameGraph::AddFoldedText(const char* pchText, size_t cch, std::string* pError) {
  if (!pchText) return true;
  size_t nFrom = 0;
  while (nFrom < cch) {
    const char* pEnd = static_cast<const char*>(memchr(pchText + nFrom, '\n', cch - nFrom));
    // The newline is passed along with its line, so nFrom always advances. A last line without one
    // runs to cch.
    size_t nEnd = pEnd ? static_cast<size_t>(pEnd - pchText) + 1 : cch;
    if (!AddFoldedLine(pchText + nFrom, nEnd - nFrom, pError)) return false;
    nFrom = nEnd;
  }
  return true;
}

// Draws the tree without changing it: gives each node a width in layout units, scales these to
// pixels, then writes one group per box with the data the script needs to zoom and search. *pSvg
// is assigned only on success and must not be null; pError may be.
bool CFlameGraph::RenderSvg(const FlameGraphOptions& options, std::string* pSvg, std::string* pError) const {
  auto fail = [pError](const std::string& message) {
    if (pError) *pError = message;
    return false;
  };
  if (options.m_nWidth < 200 || options.m_nWidth > 100000)
    return fail("the width must be 200 to 100000 pixels");
  // Written as a negated comparison so that NaN is refused too.
  if (!(options.m_flMinWidth >= 0)) return fail("the minimum box width must not be negative");
  regex_t idle;
  const bool bIdle = !options.m_idlePattern.empty();
  if (bIdle) {
    // REG_NOSUB, because only whether a name matches is of interest, not where.
    int rc = regcomp(&idle, options.m_idlePattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
      char szWhy[256];
      regerror(rc, &idle, szWhy, sizeof(szWhy));
      // A failed regcomp leaves nothing to free. After this point there is no early return, so the
      // single regfree at the end is enough; a new return in between would have to free the
      // pattern as well.
      return fail("idle pattern \"" + options.m_idlePattern + "\": " + szWhy);
    }
  }

  const int nWidth = options.m_nWidth;
  // The root has depth 0, hence the extra row. With a deepest node at 2 the height is 60 + 3 * 18
  // + 10 = 124.
  const int nHeight = kTop + (m_nMaxDepth + 1) * kFrameHeight + kBottom;
  const double inner = nWidth - 2 * kSide;
  // True for an empty graph and for one whose counts are all zero, where widths by count would
  // divide by zero.
  const bool bByLeaves = m_nodes[0].m_ulTotal == 0;

  // Layout units of each node: its count, or its leaves when nothing has a
  // count. Children in name order.
  const size_t nNodes = m_nodes.size();
  std::vector<uint64_t> units(nNodes, 0);
  std::vector<std::vector<int>> sorted(nNodes);
  for (size_t i = 0; i < nNodes; ++i) {
    sorted[i] = m_nodes[i].m_children;
    std::sort(sorted[i].begin(), sorted[i].end(),
              [this](int a, int b) { return m_nodes[a].m_name < m_nodes[b].m_name; });
  }
  // Children always come after their parent: sum the leaves backwards.
  for (size_t i = nNodes; i-- > 0;) {
    // A parent's total can exceed the sum of its children by its self count. That difference shows
    // as empty space above the parent, to the right of its last child.
    if (!bByLeaves)
      units[i] = m_nodes[i].m_ulTotal;
    else if (m_nodes[i].m_children.empty())
      units[i] = 1;
    for (int c : m_nodes[i].m_children)
      if (bByLeaves) units[i] += units[c];
  }
  // units[0] is at least 1 in both modes. For a width of 1200, inner is 1180, and a total of 590
  // gives 2 pixels per unit.
  const double scale = inner / static_cast<double>(units[0]);

  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // fgInit reads data-inner and data-side back, so zooming uses the same geometry as this layout.
  AppendF(out,
          "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" height=\"%d\" "
          "viewBox=\"0 0 %d %d\" data-inner=\"%.2f\" data-side=\"%d\">\n",
          nWidth, nHeight, nWidth, nHeight, inner, kSide);
  out +=
      "<style>text{font-family:monospace;font-size:12px;fill:#000}"
      "g.f text{pointer-events:none}g.f{cursor:pointer}g.f:hover rect{stroke:#000;stroke-width:0.7}"
      "g.parent rect{opacity:0.5}.control{cursor:pointer;fill:#036;text-decoration:underline}"
      ".hidden{opacity:0}</style>\n";
  // The script contains "<" and "&&", which XML would reject outside CDATA. It must never contain
  // "]]>" itself, as that would end the section.
  out += "<script type=\"text/ecmascript\"><![CDATA[";
  out += kScript;
  out += "]]></script>\n";
  AppendF(out, "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#f8f8f0\"/>\n", nWidth, nHeight);
  AppendF(out, "<text id=\"title\" x=\"%d\" y=\"20\" style=\"font-size:16px\">", kSide);
  out += EscapeXml(options.m_title);
  out += "</text>\n";
  // The script finds this and the elements below by id, so the ids must match on both sides.
  AppendF(out, "<text id=\"reset\" class=\"control hidden\" x=\"%d\" y=\"38\">Reset zoom</text>\n", kSide);
  AppendF(out,
          "<foreignObject x=\"%d\" y=\"24\" width=\"220\" height=\"22\"><input "
          "xmlns=\"http://www.w3.org/1999/xhtml\" id=\"search\" type=\"search\" placeholder=\"Search\" "
          "style=\"width:200px;font:12px monospace\"/></foreignObject>\n",
          nWidth - kSide - 220);
  AppendF(out, "<text id=\"matched\" x=\"%d\" y=\"56\" text-anchor=\"end\"></text>\n", nWidth - kSide);
  AppendF(out, "<text id=\"details\" x=\"%d\" y=\"56\">", kSide);
  if (bByLeaves)
    out += "nothing was counted: widths are by number of leaf frames";
  else
    out += "width = " + std::string(options.m_units == "us" ? "time" : "count") +
           " in a frame and its callees; click to zoom, hover for figures";
  out += "</text>\n";

  // Boxes, each after its parent (pre-order), the root first.
  const double rootTotal = static_cast<double>(m_nodes[0].m_ulTotal);
  struct Item {
    int nNode;
    uint64_t ulStart;
  };
  // An explicit stack in place of recursion. The root has to be written first, because the script
  // takes the first box's value as the total for search percentages.
  std::vector<Item> stack = {{0, 0}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    const Node_t& node = m_nodes[item.nNode];
    const double x = kSide + static_cast<double>(item.ulStart) * scale;
    const double w = static_cast<double>(units[item.nNode]) * scale;
    // Skipping here means the children are never pushed, so the whole subtree goes. None of them
    // could be wider than this box. The root is kept whatever its width.
    if (item.nNode != 0 && w < options.m_flMinWidth) continue;  // and everything above it
    // Inverted puts the root in the top row; otherwise it is in the bottom row and callees grow
    // upwards.
    const int nRow = options.m_bInverted ? node.m_nDepth : m_nMaxDepth - node.m_nDepth;
    const int y = kTop + nRow * kFrameHeight;
    const std::string name = item.nNode == 0 ? Sanitize(options.m_rootName) : Sanitize(node.m_name);

    int r = 222, g = 222, b = 210;  // the root
    if (item.nNode != 0) {
      // Matches the stored name, not the displayed one, and anywhere in it unless the pattern is
      // anchored. Zero from regexec means a match, drawn in grey.
      if (bIdle && regexec(&idle, node.m_name.c_str(), 0, nullptr, 0) == 0) {
        r = g = b = 176;
      } else {
        // Separate bits of the hash give red 205 to 254, green 70 to 219 and blue 30 to 84, so
        // boxes stay in warm colours and apart from the grey of idle frames.
        uint32_t h = HashName(node.m_name);
        r = 205 + static_cast<int>(h % 50);
        g = 70 + static_cast<int>((h >> 8) % 150);
        b = 30 + static_cast<int>((h >> 16) % 55);
      }
    }
    // Stays 0 when nothing was counted, as the widths then come from leaves and there is no total
    // to divide by.
    const double pct = rootTotal > 0 ? 100.0 * static_cast<double>(node.m_ulTotal) / rootTotal : 0.0;
    const std::string escaped = EscapeSanitized(name);

    // The full name goes into data-n even when the label is cut, so that search and relabelling
    // after a zoom can work from it.
    out += "<g class=\"f\" data-n=\"" + escaped + "\"";
    AppendF(out, " data-s=\"%llu\" data-v=\"%llu\" data-d=\"%d\">",
            static_cast<unsigned long long>(item.ulStart), static_cast<unsigned long long>(units[item.nNode]),
            node.m_nDepth);
    AppendF(out, "<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"rgb(%d,%d,%d)\" rx=\"2\">", x,
            y, w, kFrameHeight - 1, r, g, b);
    out += "<title>" + escaped + " (" + FormatAmount(node.m_ulTotal, options.m_units);
    AppendF(out, ", %.2f%%; self ", pct);
    out += FormatAmount(node.m_ulSelf, options.m_units) + ")</title></rect>";
    // Leaves 3 pixels on each side: a box 76 wide holds 70 / 7 = 10 characters. The test for w > 6
    // prevents converting a negative number to size_t. fgLabel uses the same formula.
    const size_t nChars = w > 6 ? static_cast<size_t>((w - 6) / kCharWidth) : 0;
    AppendF(out, "<text x=\"%.2f\" y=\"%d\">", x + 3, y + kFrameHeight - 5);
    out += EscapeSanitized(FitLabel(name, nChars));
    out += "</text></g>\n";

    // Children pushed last-first, so that they come out in name order.
    const std::vector<int>& children = sorted[item.nNode];
    std::vector<Item> next;
    uint64_t ulChild = item.ulStart;
    for (int c : children) {
      // Siblings lie end to end from the parent's start: children of 5 and 3 units under a parent
      // starting at 10 start at 10 and 15. A child later skipped as too narrow still takes up its
      // space.
      next.push_back({c, ulChild});
      ulChild += units[c];
    }
    for (size_t k = next.size(); k-- > 0;) stack.push_back(next[k]);
  }
  out += "</svg>\n";
  if (bIdle) regfree(&idle);
  *pSvg = std::move(out);
  return true;
}

}  // namespace plinthtools
