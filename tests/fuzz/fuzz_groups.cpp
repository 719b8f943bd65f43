// The spew group table against a model map ordered by strcasecmp: random
// activations, conditional changes, activity tests, level queries and the
// enumeration, from an empty table for every input.
//
// Input: a sequence of operations, one byte each followed by its fields.
// Names come from the input (any bytes, up to 51 characters so that the
// 47-character limit is crossed, cut at a NUL), or are earlier names with
// their letter case changed, "*", or null. Levels are small numbers or the
// ends of the int range.
//
// The rules the model follows: names compare without regard to ASCII letter
// case, byte by byte as unsigned characters; a record keeps the spelling of
// the activation that created it. Activating "*" sets the two default levels
// and creates no record. Activating a null name, or a new name of 48
// characters or more, reports its assertion ("dbg (518)" or "dbg (549)") and
// changes nothing. The conditional changes act only on an existing record
// whose levels equal the expected ones, and then set the levels like an
// activation; they never create one. A group is active at every level up to
// its own (or the default) level, signed and inclusive; a null name is a
// name without a record. GetSpewAndLogLevel answers the record's levels, or
// false with zeros (also for "*"). The enumeration: index 0 is "*" with the
// defaults, 1..count the records in name order, anything else false, "" and
// zeros; the count is records plus one.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "dbg/dbg_internal.h"
#include "fuzz_files.h"
#include "plinth/dbg.h"

namespace {

const int kMaxOperations = 160;

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      const unsigned char ca = static_cast<unsigned char>(fuzz_files::LowerAscii(a[i]));
      const unsigned char cb = static_cast<unsigned char>(fuzz_files::LowerAscii(b[i]));
      if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
  }
};

struct Record {
  std::string spelling;
  int spew, log;
};

struct Model {
  std::map<std::string, Record, CaseLess> records;
  int defaultSpew = 0, defaultLog = 0;

  const Record* Find(const char* pszName) const {
    if (!pszName) return nullptr;
    auto it = records.find(pszName);
    return it == records.end() ? nullptr : &it->second;
  }
  // The assertion line the activation reports, or "" for none.
  std::string Activate(const char* pszName, int spew, int log) {
    if (!pszName) return "dbg (518) : Assertion Failed: pGroupName\n";
    if (strcmp(pszName, "*") == 0) {
      defaultSpew = spew;
      defaultLog = log;
      return "";
    }
    auto it = records.find(pszName);
    if (it != records.end()) {
      it->second.spew = spew;
      it->second.log = log;
      return "";
    }
    if (strlen(pszName) >= 48)
      return "dbg (549) : Assertion Failed: _tcslen( pGroupName ) < MAX_GROUP_NAME_LENGTH\n";
    records.emplace(pszName, Record{pszName, spew, log});
    return "";
  }
};

class Reader {
 public:
  Reader(const uint8_t* pData, size_t cbData) : m_pData(pData), m_cbData(cbData), m_pos(0) {}
  bool AtEnd() const { return m_pos >= m_cbData; }
  uint8_t U8() { return m_pos < m_cbData ? m_pData[m_pos++] : 0; }
  std::string Bytes(size_t cch) {
    size_t n = cch < m_cbData - m_pos ? cch : m_cbData - m_pos;
    std::string s(reinterpret_cast<const char*>(m_pData + m_pos), n);
    m_pos += n;
    return s;
  }

 private:
  const uint8_t* m_pData;
  size_t m_cbData;
  size_t m_pos;
};

std::string g_input;
std::vector<std::string> g_assertLines;
std::vector<std::string> g_names;  // names used so far in this input

SpewResult RecordingOutput(SpewKind kind, const char* pszText) {
  if (kind == SPEWKIND_ASSERT) g_assertLines.push_back(pszText);
  return SPEW_PROCEED;
}

[[noreturn]] void Fail(const std::string& what, const std::string& want, const std::string& got) {
  fuzz_files::Fail(what.c_str(), g_input, want, got);
  abort();
}

std::string Quoted(const char* psz) { return psz ? "\"" + std::string(psz) + "\"" : std::string("null"); }

std::string FlipCase(std::string s, uint8_t pattern) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!((pattern >> (i % 8)) & 1)) continue;
    char& c = s[i];
    if (c >= 'a' && c <= 'z')
      c = char(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  }
  return s;
}

// A name for the next operation; *pbNull for the null name. The string is
// kept in g_names (so that a later operation can reuse it in another case).
std::string ReadName(Reader& in, bool* pbNull) {
  *pbNull = false;
  const uint8_t sel = in.U8();
  switch (sel % 8) {
    case 0:
    case 1:
    case 2: {  // new text from the input
      std::string s = in.Bytes(sel % 3 == 2 ? in.U8() % 52 : in.U8() % 6);
      s = s.substr(0, s.find('\0'));
      g_names.push_back(s);
      return s;
    }
    case 3:
    case 4:
    case 5:  // an earlier name, maybe in another letter case
      if (!g_names.empty()) return FlipCase(g_names[in.U8() % g_names.size()], in.U8());
      return "net";
    case 6:
      return "*";
    default:
      *pbNull = true;
      return "";
  }
}

int ReadLevel(Reader& in) {
  const uint8_t sel = in.U8();
  switch (sel >> 6) {
    case 0:
      return int(sel & 7) - 2;
    case 1:
      return int(int8_t(in.U8()));
    case 2:
      return (sel & 1) ? INT_MAX : INT_MIN;
    default:
      return (sel & 1) ? INT_MAX - 1 : INT_MIN + 1;
  }
}

void CheckEnumeration(const Model& model, const std::string& after) {
  const int nWantCount = int(model.records.size()) + 1;
  const int nCount = GetNumberOfSpewAndLogGroups();
  if (nCount != nWantCount)
    Fail("group count after " + after, std::to_string(nWantCount), std::to_string(nCount));
  int index = 1;
  for (const auto& entry : model.records) {
    const char* pszName = nullptr;
    int spew = -99, log = -99;
    const bool b = GetSpewAndLogLevelByGroupIndex(index, &pszName, &spew, &log);
    const Record& r = entry.second;
    if (!b || !pszName || r.spelling != pszName || spew != r.spew || log != r.log)
      Fail("record " + std::to_string(index) + " after " + after,
           Quoted(r.spelling.c_str()) + " " + std::to_string(r.spew) + "/" + std::to_string(r.log),
           std::string(b ? "true " : "false ") + Quoted(pszName) + " " + std::to_string(spew) + "/" +
               std::to_string(log));
    ++index;
  }
}

void CheckIndex(const Model& model, int index, const std::string& after) {
  const char* pszName = nullptr;
  int spew = -99, log = -99;
  const bool b = GetSpewAndLogLevelByGroupIndex(index, &pszName, &spew, &log);
  bool bWant = true;
  std::string wantName;
  int wantSpew = 0, wantLog = 0;
  if (index == 0) {
    wantName = "*";
    wantSpew = model.defaultSpew;
    wantLog = model.defaultLog;
  } else if (index > 0 && index <= int(model.records.size())) {
    auto it = model.records.begin();
    std::advance(it, index - 1);
    wantName = it->second.spelling;
    wantSpew = it->second.spew;
    wantLog = it->second.log;
  } else {
    bWant = false;
  }
  if (b != bWant || !pszName || wantName != pszName || spew != wantSpew || log != wantLog)
    Fail("index " + std::to_string(index) + " after " + after,
         std::string(bWant ? "true " : "false ") + Quoted(wantName.c_str()) + " " + std::to_string(wantSpew) +
             "/" + std::to_string(wantLog),
         std::string(b ? "true " : "false ") + Quoted(pszName) + " " + std::to_string(spew) + "/" +
             std::to_string(log));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SpewOutputFunc(RecordingOutput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  SpewGroups_ResetForTest();
  g_input.assign(reinterpret_cast<const char*>(pData), cbData);
  g_names.clear();
  Model model;
  Reader in(pData, cbData);

  for (int nOp = 0; nOp < kMaxOperations && !in.AtEnd(); ++nOp) {
    const uint8_t op = in.U8() % 9;
    bool bNull = false;
    const std::string name = op == 7 || op == 8 ? std::string() : ReadName(in, &bNull);
    const char* pszName = bNull ? nullptr : name.c_str();
    const std::string what =
        "operation " + std::to_string(nOp) + " (" + std::to_string(op) + ") on " + Quoted(pszName);
    g_assertLines.clear();
    std::string wantAssert;

    switch (op) {
      case 0: {
        const int spew = ReadLevel(in), log = ReadLevel(in);
        wantAssert = model.Activate(pszName, spew, log);
        SpewAndLogActivate(pszName, spew, log);
        break;
      }
      case 1: {
        const int level = ReadLevel(in);
        wantAssert = model.Activate(pszName, level, level);
        SpewActivate(pszName, level);
        break;
      }
      case 2: {
        const int newLevel = ReadLevel(in), expected = ReadLevel(in);
        const Record* r = model.Find(pszName);
        if (r && r->spew == expected) wantAssert = model.Activate(pszName, newLevel, newLevel);
        SpewChangeIfStillDefault(pszName, newLevel, expected);
        break;
      }
      case 3: {
        const int newSpew = ReadLevel(in), expectedSpew = ReadLevel(in);
        const int newLog = ReadLevel(in), expectedLog = ReadLevel(in);
        const Record* r = model.Find(pszName);
        if (r && r->spew == expectedSpew && r->log == expectedLog)
          wantAssert = model.Activate(pszName, newSpew, newLog);
        SpewAndLogChangeIfStillDefault(pszName, newSpew, expectedSpew, newLog, expectedLog);
        break;
      }
      case 4:
      case 5: {
        const int level = ReadLevel(in);
        const Record* r = model.Find(pszName);
        const int threshold = op == 4 ? (r ? r->spew : model.defaultSpew) : (r ? r->log : model.defaultLog);
        const bool bWant = threshold >= level;
        const bool bGot = op == 4 ? IsSpewActive(pszName, level) : IsLogActive(pszName, level);
        if (bGot != bWant)
          Fail(what + std::string(op == 4 ? " IsSpewActive " : " IsLogActive ") + std::to_string(level),
               bWant ? "true" : "false", bGot ? "true" : "false");
        break;
      }
      case 6: {
        const Record* r = model.Find(pszName);
        int spew = -99, log = -99;
        const bool bGot = GetSpewAndLogLevel(pszName, &spew, &log);
        const bool bWant = r != nullptr;
        const int wantSpew = r ? r->spew : 0, wantLog = r ? r->log : 0;
        if (bGot != bWant || spew != wantSpew || log != wantLog)
          Fail(what + " GetSpewAndLogLevel",
               std::string(bWant ? "true " : "false ") + std::to_string(wantSpew) + "/" +
                   std::to_string(wantLog),
               std::string(bGot ? "true " : "false ") + std::to_string(spew) + "/" + std::to_string(log));
        break;
      }
      case 7:
        CheckIndex(model, int(in.U8() % (model.records.size() + 5)) - 2, what);
        break;
      case 8:
        CheckEnumeration(model, what);
        break;
    }

    const std::string got = g_assertLines.empty() ? std::string() : g_assertLines[0];
    if (g_assertLines.size() > 1 || got != wantAssert)
      Fail(what + ": assertions", wantAssert.empty() ? "none" : wantAssert,
           std::to_string(g_assertLines.size()) + ": " + got);
  }
  CheckEnumeration(model, "the last operation");
  SpewGroups_ResetForTest();
  return 0;
}
