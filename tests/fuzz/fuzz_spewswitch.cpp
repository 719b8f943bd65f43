// The -spew switch text against a plain model of its grammar.
//
// Input: the first byte picks the source name passed along (null, "-spew",
// "PLINTH_SPEW" or a name taken from the input up to its first byte 0x01);
// the rest, up to its first NUL, is the text. Each input starts from an
// empty group table.
//
// The model, written from the rules: a text of blanks alone asks for
// nothing. Otherwise the text is cut at every ',' into entries; an entry is
// trimmed of blanks (space, \t, \n, \r, \v, \f) and is bad when it is empty,
// has no '=', has an empty group or one of 48 characters or more (trimmed,
// before the first '='), has a second '=', or a level (trimmed, after the
// first '=') that is not an optional sign and decimal digits within int.
// Each bad entry gives exactly one warning naming the trimmed entry and why;
// each good one sets both levels of its group ("*": the defaults), later
// entries winning, names compared ASCII case-insensitively and spelt as the
// first activation gave them. The oracle checks the count, every warning's
// text, and the whole group table afterwards.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "plinth/dbg.h"
#include "dbg/dbg_internal.h"
#include "plinth/spewout.h"

namespace {

const size_t kMaxInput = 4096;

std::vector<std::string>& Warnings() {
  static std::vector<std::string>* s_p = new std::vector<std::string>;
  return *s_p;
}

SpewResult RecordingOutput(SpewKind kind, const char* pszText) {
  if (kind == SPEWKIND_WARNING) Warnings().push_back(pszText);
  return SPEW_PROCEED;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Optional sign, one or more digits, value within int.
bool ModelLevel(const std::string& s, int* pLevel) {
  size_t i = 0;
  bool bNeg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) bNeg = s[i++] == '-';
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  while (i + 1 < s.size() && s[i] == '0') ++i;  // leading zeros do not count
  if (s.size() - i > 10) return false;
  long long v = strtoll(s.c_str() + i, nullptr, 10);
  if (bNeg) v = -v;
  if (v < -2147483648LL || v > 2147483647LL) return false;
  *pLevel = int(v);
  return true;
}

struct ModelGroup {
  std::string name;
  int level;
};

struct Model {
  int nBad = 0;
  std::vector<std::string> warnings;
  std::vector<ModelGroup> groups;
  bool bDefaultSet = false;
  int defaultLevel = 0;
};

Model RunModel(const std::string& text, const std::string& source) {
  Model m;
  if (Trimmed(text).empty()) return m;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string entry =
        Trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    const char* pszWhy = nullptr;
    std::string group, levelText;
    int level = 0;
    size_t eq = entry.find('=');
    if (entry.empty()) {
      m.warnings.push_back(source + ": ignoring an empty entry\n");
      ++m.nBad;
    } else {
      if (eq == std::string::npos) {
        pszWhy = "expected GROUP=LEVEL";
      } else {
        group = Trimmed(entry.substr(0, eq));
        levelText = Trimmed(entry.substr(eq + 1));
        if (group.empty())
          pszWhy = "the group name is empty";
        else if (group.size() >= 48)
          pszWhy = "the group name is longer than 47 characters";
        else if (levelText.find('=') != std::string::npos)
          pszWhy = "more than one '='";
        else if (levelText.empty())
          pszWhy = "the level is missing";
        else if (!ModelLevel(levelText, &level))
          pszWhy = "the level is not a whole number in the range of int";
      }
      if (pszWhy) {
        m.warnings.push_back(source + ": ignoring \"" + entry + "\": " + pszWhy + "\n");
        ++m.nBad;
      } else if (group == "*") {
        m.bDefaultSet = true;
        m.defaultLevel = level;
      } else {
        bool bFound = false;
        for (ModelGroup& g : m.groups)
          if (SameName(g.name, group)) {
            g.level = level;
            bFound = true;
          }
        if (!bFound) m.groups.push_back(ModelGroup{group, level});
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return m;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += char(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

[[noreturn]] void Fail(const char* pszWhat, const std::string& text, const std::string& want,
                       const std::string& got) {
  fprintf(stderr, "ORACLE MISMATCH: %s\ntext: %s\nwant: %s\ngot:  %s\n", pszWhat, Quote(text).c_str(),
          want.c_str(), got.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SpewOutputFunc(RecordingOutput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  if (cbData == 0) return 0;
  if (cbData > kMaxInput) cbData = kMaxInput;
  SpewOutputFunc(RecordingOutput);
  std::string rest(reinterpret_cast<const char*>(pData + 1), cbData - 1);
  rest.resize(strlen(rest.c_str()));

  std::string source = "-spew";
  const char* pszSource = nullptr;
  switch (pData[0] % 4) {
    case 0:
      break;
    case 1:
      pszSource = "-spew";
      break;
    case 2:
      pszSource = "PLINTH_SPEW";
      source = pszSource;
      break;
    default: {
      size_t cut = rest.find('\x01');
      if (cut == std::string::npos || cut > 64) cut = 0;
      source = rest.substr(0, cut);
      rest.erase(0, cut == 0 ? 0 : cut + 1);
      pszSource = source.c_str();
      break;
    }
  }
  const std::string& text = rest;

  SpewGroups_ResetForTest();
  Warnings().clear();
  const Model want = RunModel(text, source);
  const int nBad = SpewActivateFromText(text.c_str(), pszSource);

  if (nBad != want.nBad) Fail("bad entry count", text, std::to_string(want.nBad), std::to_string(nBad));
  if (Warnings().size() != want.warnings.size())
    Fail("warning count", text, std::to_string(want.warnings.size()), std::to_string(Warnings().size()));
  for (size_t i = 0; i < want.warnings.size(); ++i)
    if (Warnings()[i] != want.warnings[i])
      Fail("warning text", text, Quote(want.warnings[i]), Quote(Warnings()[i]));

  // The whole table: the defaults, then every record with both levels.
  const char* pszName = nullptr;
  int nSpew = -1, nLog = -1;
  GetSpewAndLogLevelByGroupIndex(0, &pszName, &nSpew, &nLog);
  const int wantDefault = want.bDefaultSet ? want.defaultLevel : 0;
  if (nSpew != wantDefault || nLog != wantDefault)
    Fail("default levels", text, std::to_string(wantDefault),
         std::to_string(nSpew) + "/" + std::to_string(nLog));
  const int nGroups = GetNumberOfSpewAndLogGroups() - 1;
  if (size_t(nGroups) != want.groups.size())
    Fail("group count", text, std::to_string(want.groups.size()), std::to_string(nGroups));
  for (const ModelGroup& g : want.groups) {
    bool bFound = false;
    for (int i = 1; i <= nGroups && !bFound; ++i) {
      GetSpewAndLogLevelByGroupIndex(i, &pszName, &nSpew, &nLog);
      if (pszName && g.name == pszName) {
        bFound = true;
        if (nSpew != g.level || nLog != g.level)
          Fail("group levels", text, g.name + "=" + std::to_string(g.level),
               std::to_string(nSpew) + "/" + std::to_string(nLog));
      }
    }
    if (!bFound) Fail("group missing", text, Quote(g.name), "(no record of that spelling)");
    // The queries agree with the record, also in another letter case.
    std::string upper = g.name;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!IsSpewActive(upper.c_str(), g.level) ||
        (g.level < 2147483647 && IsSpewActive(upper.c_str(), g.level + 1)) ||
        !IsLogActive(g.name.c_str(), g.level))
      Fail("activity query", text, g.name + "=" + std::to_string(g.level), "disagrees");
  }
  SpewGroups_ResetForTest();
  return 0;
}
