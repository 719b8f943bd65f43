// plinth-flamegraph's reader and renderer against a model of the folded
// format.
//
// Input: any bytes, read as folded-stacks text. The model splits the text
// into lines and decides for each, by the rules of flamegraph.h, whether it
// is blank, good (its frames and count) or broken; the reader must stop at
// the first broken line with "line N: " of that line, and otherwise hold
// the model's tree: the same number of nodes (distinct stack prefixes plus
// the root) and the same total. A graph that was read is rendered with no
// minimum width: one box per node, valid UTF-8 throughout, no NaN or
// infinity in the geometry, and the document closed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "flamegraph.h"

namespace {

using plinthtools::CFlameGraph;

[[noreturn]] void Fail(const char* pszWhat, const std::string& detail) {
  fprintf(stderr, "fuzz_folded: %s: %s\n", pszWhat, detail.c_str());
  abort();
}

bool ValidUtf8NoControls(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
      ++i;
      continue;
    }
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (!len || i + len > s.size()) return false;
    uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// 0: blank, 1: good (frames and count filled), -1: broken.
int ModelLine(std::string line, std::vector<std::string>* pFrames, uint64_t* pCount) {
  if (line.size() > CFlameGraph::kMaxLineBytes) return -1;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string::npos) return 0;
  size_t e = line.find_last_not_of(" \t");
  line = line.substr(b, e - b + 1);
  if (!ValidUtf8NoControls(line)) return -1;
  size_t sp = line.rfind(' ');
  if (sp == std::string::npos) return -1;
  std::string count = line.substr(sp + 1), stack = line.substr(0, sp);
  if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) return -1;
  size_t nz = count.find_first_not_of('0');
  std::string digits = nz == std::string::npos ? "0" : count.substr(nz);
  if (digits.size() > 16) return -1;
  *pCount = strtoull(digits.c_str(), nullptr, 10);
  if (*pCount > CFlameGraph::kMaxCount) return -1;
  pFrames->clear();
  size_t from = 0;
  for (;;) {
    size_t semi = stack.find(';', from);
    std::string frame = stack.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
    if (frame.empty()) return -1;
    pFrames->push_back(frame);
    if (semi == std::string::npos) break;
    from = semi + 1;
  }
  return pFrames->size() <= static_cast<size_t>(CFlameGraph::kMaxFrames) ? 1 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  const std::string text(reinterpret_cast<const char*>(pData), cbData);
  // The model.
  std::set<std::string> prefixes;
  uint64_t ulTotal = 0;
  uint64_t nBadLine = 0, nLine = 0;
  for (size_t from = 0; from < text.size() && !nBadLine;) {
    size_t nl = text.find('\n', from);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    ++nLine;
    std::vector<std::string> frames;
    uint64_t count = 0;
    int verdict = ModelLine(text.substr(from, end - from), &frames, &count);
    if (verdict < 0 || (verdict > 0 && ulTotal > uint64_t(INT64_MAX) - count)) {
      nBadLine = nLine;
    } else if (verdict > 0) {
      ulTotal += count;
      std::string prefix;
      for (const std::string& f : frames) {
        prefix += f;
        prefix += '\n';  // cannot occur inside a frame
        prefixes.insert(prefix);
      }
    }
    from = end;
  }

  CFlameGraph graph;
  std::string error;
  bool bOk = graph.AddFoldedText(text.data(), text.size(), &error);
  if (nBadLine) {
    const std::string expected = "line " + std::to_string(nBadLine) + ": ";
    if (bOk) Fail("a broken line was accepted", expected);
    if (error.compare(0, expected.size(), expected) != 0 || error.size() == expected.size())
      Fail("the error names the wrong line", error + " (model: " + expected + ")");
    return 0;
  }
  if (!bOk) Fail("a good text was refused", error);
  if (graph.TotalValue() != ulTotal)
    Fail("total", std::to_string(graph.TotalValue()) + " vs " + std::to_string(ulTotal));
  if (graph.NodeCount() != static_cast<int>(prefixes.size()) + 1)
    Fail("nodes", std::to_string(graph.NodeCount()) + " vs " + std::to_string(prefixes.size() + 1));

  plinthtools::FlameGraphOptions options;
  options.m_flMinWidth = 0;
  options.m_bInverted = cbData % 2 == 1;
  options.m_idlePattern = "^W";
  std::string svg;
  if (!graph.RenderSvg(options, &svg, &error)) Fail("render", error);
  size_t nBoxes = 0;
  for (size_t pos = svg.find("<g class=\"f\""); pos != std::string::npos;
       pos = svg.find("<g class=\"f\"", pos + 1))
    ++nBoxes;
  if (nBoxes != static_cast<size_t>(graph.NodeCount())) Fail("boxes", std::to_string(nBoxes));
  std::string noNewlines = svg;
  for (char& c : noNewlines)
    if (c == '\n') c = ' ';
  if (!ValidUtf8NoControls(noNewlines)) Fail("the SVG is not clean UTF-8", "");
  // Names cannot hold a quote (it is escaped), so these are attributes.
  for (const char* pszBad : {" x=\"nan", " x=\"-", " x=\"inf", "width=\"nan", "width=\"-", "width=\"inf"})
    if (svg.find(pszBad) != std::string::npos) Fail("NaN or infinity in the geometry", pszBad);
  if (svg.size() < 7 || svg.compare(svg.size() - 7, 7, "</svg>\n") != 0)
    Fail("the document is not closed", "");
  return 0;
}
