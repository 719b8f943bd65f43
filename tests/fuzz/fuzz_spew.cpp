// The spew formatter and the assertion line against plain models.
//
// Input: byte 0 picks the mode; what follows is read field by field (a
// missing byte reads as 0).
//   0  a message of kind Msg, Warning, Error or Log through the worker, the
//      entry point itself or _SpewMessage, or a group message through _DMsg
//      or _DSpewMessage, with a format built from tokens: literal text, %s,
//      %d, %*d, %.*s, %*s, %c and %lc;
//   1  an assertion line through the spew site: _SpewInfo with any file name
//      (or none) and any line, then the message;
//   2  AssertMsgImplementation with any message and file name (or none) and
//      a line argument with both flag bits, the nested-assertion guard, and
//      the two hooks;
//   3  the four assertion-text builders.
//
// The rules the models follow: a message other than an assertion reaches the
// output function cut to its first 5018 characters; an assertion line is
// "<file> (<line>) : <text>" cut to 5018 characters, then a newline, with
// "(null)" for a missing file. The output function sees a C string, so a NUL
// produced by %c ends it. A formatting error (%lc of a character outside
// ASCII in the C locale) outputs nothing and answers SPEW_ABORT. The output
// function's verdict is returned unchanged (the fuzzer never answers
// SPEW_ABORT, which ends the process); _SpewMessage and _DSpewMessage use
// the kind of the spew site, and an inactive group answers SPEW_PROCEED. Errors and assertions raise the
// test-failed flag, whatever the output; nothing else does. A group message
// is delivered exactly when its level is at most the default level 0 (the
// group table is left empty here). In AssertMsgImplementation, the line
// number is the line argument with bits 30 and 31 cleared; a missing message
// reads "Assertion Failed: (null)"; the notify hook runs once, with the
// in-assert flag set, the flush hook runs for a fatal assertion (and at most
// once more, when the first minidump request of a while calls it); an
// assertion raised from inside the output function produces nothing; and a
// fatal assertion whose output function does not answer SPEW_BREAK returns.
// The builders: "Assertion Failed: " or "Fatal Assertion Failed: " and the
// text, the whole cut to 254 characters (text variants) or the formatted part
// cut to 236 or 230 characters (format variants); a formatting error leaves
// the prefix alone; byte 255 is always the terminator.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "fuzz_files.h"
#include "plinth/dbg.h"
#include "base/base.h"

namespace {

const size_t kMaxCut = 5018;
const size_t kMaxField = 6000;

// Reads the input field by field; past its end every byte is 0.
class Reader {
 public:
  Reader(const uint8_t* pData, size_t cbData) : m_pData(pData), m_cbData(cbData), m_pos(0) {}
  uint8_t U8() { return m_pos < m_cbData ? m_pData[m_pos++] : 0; }
  uint16_t U16() { return uint16_t(U8() | (U8() << 8)); }
  uint32_t U32() { return uint32_t(U16()) | (uint32_t(U16()) << 16); }
  // Up to cch bytes as they stand (NULs included).
  std::string Bytes(size_t cch) {
    size_t n = cch < m_cbData - m_pos ? cch : m_cbData - m_pos;
    std::string s(reinterpret_cast<const char*>(m_pData + m_pos), n);
    m_pos += n;
    return s;
  }
  // A C string argument: a field of up to cchMax bytes, ending at its NUL.
  std::string CString(size_t cchMax) {
    std::string s = Bytes(U16() % (cchMax + 1));
    return s.substr(0, s.find('\0'));
  }

 private:
  const uint8_t* m_pData;
  size_t m_cbData;
  size_t m_pos;
};

// ---------------------------------------------------------------------------
// What the output function saw, and the verdict it gives.
// ---------------------------------------------------------------------------
struct Seen {
  SpewKind kind;
  std::string text;
};
std::vector<Seen> g_seen;
SpewResult g_verdict = SPEW_PROCEED;
bool g_bRaiseNested = false;
int g_cNotify = 0, g_cFlush = 0;
bool g_bNotifyInAssert = true;

SpewResult RecordingOutput(SpewKind kind, const char* pszText) {
  g_seen.push_back(Seen{kind, pszText});
  if (kind == SPEWKIND_ASSERT && g_bRaiseNested) {
    g_bRaiseNested = false;
    AssertMsgImplementation("Assertion Failed: nested", "nested", 7);  // must produce nothing
  }
  return g_verdict;
}

void OnNotify() {
  ++g_cNotify;
  if (!IsInAssert()) g_bNotifyInAssert = false;
}
void OnFlush() { ++g_cFlush; }

std::string g_input;

[[noreturn]] void Fail(const char* pszWhat, const std::string& want, const std::string& got) {
  fuzz_files::Fail(pszWhat, g_input, want, got);
  abort();
}

std::string Describe(const std::vector<Seen>& seen) {
  std::string s = std::to_string(seen.size()) + " message(s)";
  for (const Seen& one : seen)
    s += "; kind " + std::to_string(one.kind) + ", " + std::to_string(one.text.size()) + " chars: \"" +
         one.text.substr(0, 200) + (one.text.size() > 200 ? "...\"" : "\"");
  return s;
}

// The output function must have seen exactly this one message.
void ExpectOne(const char* pszWhat, SpewKind kind, const std::string& text) {
  if (g_seen.size() == 1 && g_seen[0].kind == kind && g_seen[0].text == text) return;
  Fail(pszWhat, Describe({Seen{kind, text}}), Describe(g_seen));
}

// As the output function sees a buffer: up to its first NUL.
std::string AsCString(const std::string& s) { return s.substr(0, s.find('\0')); }

// ---------------------------------------------------------------------------
// Formats built from tokens, with the model's text for each.
// ---------------------------------------------------------------------------
struct Arg {
  enum Type { kInt, kString, kChar, kWide } type;
  int n;
  std::string s;
  wint_t wc;
};

struct Format {
  std::string format;
  std::vector<Arg> args;  // in order; a width or precision is an int argument
  std::string want;       // the formatted text, NULs from %c included
  bool bError = false;    // a conversion the formatter rejects
};

std::string Padded(const std::string& s, int width) {
  const bool bLeft = width < 0;
  const size_t cchWidth = size_t(bLeft ? -width : width);
  if (s.size() >= cchWidth) return s;
  return bLeft ? s + std::string(cchWidth - s.size(), ' ') : std::string(cchWidth - s.size(), ' ') + s;
}

int Width(Reader& in) { return int(in.U16() % 12001) - 6000; }

Format BuildFormat(Reader& in) {
  Format f;
  const int cTokens = in.U8() % 9;
  for (int i = 0; i < cTokens; ++i) {
    switch (in.U8() % 8) {
      case 0: {  // literal text; '%' written as "%%", NUL (which would end the format) as '#'
        std::string text = in.Bytes(in.U8() % 64);
        for (char& c : text) {
          if (c == '\0') c = '#';
          f.format += c;
          if (c == '%') f.format += '%';
        }
        f.want += text;
        break;
      }
      case 1: {
        std::string s = in.CString(kMaxField);
        f.format += "%s";
        f.args.push_back(Arg{Arg::kString, 0, s, 0});
        f.want += s;
        break;
      }
      case 2: {
        int n = int(in.U32());
        f.format += "%d";
        f.args.push_back(Arg{Arg::kInt, n, "", 0});
        f.want += std::to_string(n);
        break;
      }
      case 3: {
        int w = Width(in);
        int n = int(in.U32());
        f.format += "%*d";
        f.args.push_back(Arg{Arg::kInt, w, "", 0});
        f.args.push_back(Arg{Arg::kInt, n, "", 0});
        f.want += Padded(std::to_string(n), w);
        break;
      }
      case 4: {
        int p = int(in.U16() % 6002) - 1;  // -1: no precision
        std::string s = in.CString(kMaxField);
        f.format += "%.*s";
        f.args.push_back(Arg{Arg::kInt, p, "", 0});
        f.args.push_back(Arg{Arg::kString, 0, s, 0});
        f.want += p < 0 ? s : s.substr(0, size_t(p));
        break;
      }
      case 5: {
        int w = Width(in);
        std::string s = in.CString(64);
        f.format += "%*s";
        f.args.push_back(Arg{Arg::kInt, w, "", 0});
        f.args.push_back(Arg{Arg::kString, 0, s, 0});
        f.want += Padded(s, w);
        break;
      }
      case 6: {
        char c = char(in.U8());
        f.format += "%c";
        f.args.push_back(Arg{Arg::kChar, int(static_cast<unsigned char>(c)), "", 0});
        f.want += c;
        break;
      }
      case 7: {
        uint8_t b = in.U8();
        wint_t wc = b < 0xF0 ? wint_t(b) : wint_t(0xD800u + b);
        f.format += "%lc";
        f.args.push_back(Arg{Arg::kWide, 0, "", wc});
        if (wc < 0x80)
          f.want += char(wc);
        else
          f.bError = true;  // not a character of the C locale
        break;
      }
    }
  }
  return f;
}

// Calls pfn with a va_list holding the format's arguments. Up to 16 of them,
// passed as 16 machine words: ints, pointers and wint_t are all read back by
// va_arg as the types the format names.
template <typename Fn>
auto WithArgs(const Format& f, Fn fn) {
  intptr_t rg[16] = {};
  size_t n = 0;
  for (const Arg& a : f.args) {
    if (n == 16) break;
    switch (a.type) {
      case Arg::kInt:
      case Arg::kChar:
        rg[n++] = a.n;
        break;
      case Arg::kString:
        rg[n++] = reinterpret_cast<intptr_t>(a.s.c_str());
        break;
      case Arg::kWide:
        rg[n++] = intptr_t(a.wc);
        break;
    }
  }
  return fn(rg);
}

SpewResult CallWorkerV(int kind, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  SpewResult r = _SpewMessageType(kind, pszFormat, args);
  va_end(args);
  return r;
}

// At most 16 arguments are passed: the token count keeps within that (8
// tokens of at most 2 arguments).
SpewResult CallWorker(int kind, const Format& f) {
  return WithArgs(f, [&](intptr_t* a) {
    return CallWorkerV(kind, f.format.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                       a[10], a[11], a[12], a[13], a[14], a[15]);
  });
}

// The verdict the output function gives: never SPEW_ABORT; SPEW_BREAK only
// where it is harmless (a trap with SIGTRAP ignored, or an assertion).
SpewResult PickVerdict(Reader& in, bool bAllowBreak) {
  uint8_t v = in.U8();
  if (v == SPEW_ABORT) return SPEW_PROCEED;
  if (v == SPEW_BREAK && !bAllowBreak) return SPEW_PROCEED;
  return SpewResult(v);
}

void Reset() {
  g_seen.clear();
  g_bRaiseNested = false;
  g_cNotify = g_cFlush = 0;
  g_bNotifyInAssert = true;
  PlinthResetTestFailedFlag();
}

void ExpectFailedFlag(bool bWant) {
  if (Test_HasFailed() != bWant)
    Fail("test-failed flag", bWant ? "raised" : "lowered", bWant ? "lowered" : "raised");
}

void ExpectResult(const char* pszWhat, SpewResult want, SpewResult got) {
  if (want != got) Fail(pszWhat, std::to_string(want), std::to_string(got));
}

// ---------------------------------------------------------------------------
// Modes
// ---------------------------------------------------------------------------
void PlainMessage(Reader& in) {
  static const int s_rgKinds[] = {SPEWKIND_MESSAGE, SPEWKIND_WARNING, SPEWKIND_ERROR, SPEWKIND_LOG};
  const uint8_t nWhich = in.U8();
  const bool bGroup = (nWhich & 4) != 0;
  const bool bEntryPoint = (nWhich & 8) != 0;
  // _DSpewMessage and _SpewMessage take their kind from the spew site.
  const bool bSiteKind = bEntryPoint && (bGroup || (nWhich & 16) != 0);
  const int kind = bGroup && !bSiteKind ? SPEWKIND_MESSAGE : s_rgKinds[nWhich & 3];
  const bool bResult = bSiteKind || (!bGroup && !bEntryPoint);  // the call answers a verdict
  const int level = int(int8_t(in.U8()));
  g_verdict = PickVerdict(in, true);
  const Format f = BuildFormat(in);

  Reset();
  if (bSiteKind) _SpewInfo(kind, "site", 1);
  SpewResult result = g_verdict;
  WithArgs(f, [&](intptr_t* a) {
    const char* fmt = f.format.c_str();
    if (bGroup && bSiteKind) {
      result = _DSpewMessage("fuzz", level, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                             a[10], a[11], a[12], a[13], a[14], a[15]);
    } else if (bGroup) {
      _DMsg("fuzz", level, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
            a[12], a[13], a[14], a[15]);
    } else if (bSiteKind) {
      result = _SpewMessage(fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                            a[12], a[13], a[14], a[15]);
    } else if (bEntryPoint) {
      void (*pfn)(const char*, ...) = kind == SPEWKIND_MESSAGE   ? Msg
                                      : kind == SPEWKIND_WARNING ? Warning
                                      : kind == SPEWKIND_ERROR   ? Error
                                                                 : Log;
      pfn(fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14],
          a[15]);
    } else {
      result = CallWorkerV(kind, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                           a[11], a[12], a[13], a[14], a[15]);
    }
    return 0;
  });

  // A group message is delivered when the level is at most the default 0.
  const bool bDelivered = !bGroup || level <= 0;
  if (!bDelivered || f.bError) {
    if (!g_seen.empty()) Fail("nothing output", "0 messages", Describe(g_seen));
    if (bResult) ExpectResult("verdict", bDelivered ? SPEW_ABORT : SPEW_PROCEED, result);
  } else {
    ExpectOne("message text", kind, AsCString(f.want.substr(0, kMaxCut)));
    if (bResult) ExpectResult("verdict", g_verdict, result);
  }
  ExpectFailedFlag(bDelivered && kind == SPEWKIND_ERROR);
}

std::string AssertLine(const char* pszFile, long long line, const std::string& text) {
  std::string full = std::string(pszFile ? pszFile : "(null)") + " (" + std::to_string(line) + ") : " + text;
  return AsCString(full.substr(0, kMaxCut) + "\n");
}

void SiteAssertion(Reader& in) {
  const uint8_t flags = in.U8();
  const std::string file = in.CString(kMaxField);
  const int line = int(in.U32());
  g_verdict = PickVerdict(in, true);
  const char* pszFile = (flags & 1) ? nullptr : file.c_str();

  Reset();
  if (flags & 2) {
    // The entry point with a plain text, as the assertion path uses it.
    const std::string text = in.CString(kMaxField);
    _SpewInfo(SPEWKIND_ASSERT, pszFile, line);
    const SpewResult result = _SpewMessage("%s", text.c_str());
    ExpectOne("assertion line", SPEWKIND_ASSERT, AssertLine(pszFile, line, text));
    ExpectResult("verdict", g_verdict, result);
  } else {
    const Format f = BuildFormat(in);
    _SpewInfo(SPEWKIND_ASSERT, pszFile, line);
    const SpewResult result = CallWorker(SPEWKIND_ASSERT, f);
    if (f.bError) {
      if (!g_seen.empty()) Fail("nothing output", "0 messages", Describe(g_seen));
      ExpectResult("verdict of a formatting error", SPEW_ABORT, result);
    } else {
      ExpectOne("assertion line", SPEWKIND_ASSERT, AssertLine(pszFile, line, f.want));
      ExpectResult("verdict", g_verdict, result);
    }
  }
  ExpectFailedFlag(true);
}

// The file names the assertions below report: fixed buffers, since each
// (file address, line) site is remembered for good, and so are the lines
// they use (a bounded set), which keeps that memory bounded.
char g_szFileA[kMaxField + 1];
char g_szFileB[kMaxField + 1];

void Assertion(Reader& in) {
  const uint8_t flags = in.U8();
  static const uint32 s_rgLines[] = {0, 1, 0x3FFFFFFFu, 0x20000000u, 999999999u, 5018u};
  uint32 nLineNumber = in.U8();
  nLineNumber = nLineNumber < 64 ? nLineNumber : s_rgLines[nLineNumber % 6];
  const uint32 nLineArg = nLineNumber | (uint32(flags & 0xC0) << 24);  // bits 6, 7 -> dump, fatal
  const bool bFatal = (nLineArg & ASSERT_LINE_FATAL_FLAG) != 0;
  // SPEW_BREAK for a fatal assertion would end the process, by design.
  g_verdict = PickVerdict(in, !bFatal);
  const std::string file = in.CString(kMaxField);
  const std::string message = in.CString(kMaxField);

  char* pszFile = (flags & 1) ? g_szFileA : g_szFileB;
  memcpy(pszFile, file.c_str(), file.size() + 1);
  if (flags & 2) pszFile = nullptr;
  const char* pszMessage = (flags & 4) ? nullptr : message.c_str();

  Reset();
  g_bRaiseNested = (flags & 8) != 0;
  const bool bDumpStack = (flags & 0x10) != 0;
  if (bDumpStack) SetAssertDumpStack(true);
  AssertMsgImplementation(pszMessage, pszFile, nLineArg);
  if (bDumpStack) SetAssertDumpStack(false);
  g_bRaiseNested = false;

  // With the dump-stack setting, up to 6 frames follow as further assertion
  // lines of the same site: "Assertion Failed: stack%2d: <frame>".
  if (bDumpStack && g_seen.size() >= 2 && g_seen.size() <= 7) {
    for (size_t i = 1; i < g_seen.size(); ++i) {
      char szStart[40];
      snprintf(szStart, sizeof(szStart), "Assertion Failed: stack%2d: ", int(i - 1));
      std::string start = AssertLine(pszFile, nLineNumber, szStart);
      start.pop_back();  // the newline
      const std::string& got = g_seen[i].text;
      const bool bShape = g_seen[i].kind == SPEWKIND_ASSERT && got.size() >= 2 && got.size() <= kMaxCut + 1 &&
                          got.back() == '\n' && got.compare(0, start.size(), start) == 0;
      if (!bShape) Fail("stack line", start + "...", Describe({g_seen[i]}));
    }
    g_seen.resize(1);
  }
  ExpectOne("assertion report", SPEWKIND_ASSERT,
            AssertLine(pszFile, nLineNumber, pszMessage ? message : std::string("Assertion Failed: (null)")));
  if (g_cNotify != 1) Fail("notify hook calls", "1", std::to_string(g_cNotify));
  if (!g_bNotifyInAssert) Fail("in-assert flag in the notify hook", "set", "clear");
  if (IsInAssert()) Fail("in-assert flag afterwards", "clear", "set");
  const int cFlushMin = bFatal ? 1 : 0;
  if (g_cFlush < cFlushMin || g_cFlush > cFlushMin + 1)
    Fail("flush hook calls", std::to_string(cFlushMin) + " or one more", std::to_string(g_cFlush));
  ExpectFailedFlag(true);
}

void ExpectBuffer(const char* pszWhat, const char* pszGot, const std::string& want) {
  if (pszGot[DBGFMT_BUFFER_SIZE - 1] != '\0') Fail(pszWhat, "byte 255 the terminator", "byte 255 set");
  if (want != pszGot) Fail(pszWhat, want, pszGot);
}

void Builders(Reader& in) {
  const uint8_t flags = in.U8();
  const std::string text = in.CString(400);
  const char* pszText = (flags & 1) ? nullptr : text.c_str();
  const std::string shown = pszText ? text : std::string("(null)");

  {
    CDbgFmtSafeImplT<true> plain(pszText);
    ExpectBuffer("text builder", plain.Get(), ("Assertion Failed: " + shown).substr(0, 254));
    CDbgFmtSafeImplT<true> fatal(static_cast<DbgFmtFatalMsgTag_t*>(nullptr), pszText);
    ExpectBuffer("fatal text builder", fatal.Get(), ("Fatal Assertion Failed: " + shown).substr(0, 254));
  }

  // The format variants with a few fixed shapes.
  const int n = int(in.U32());
  const int w = Width(in) / 20;
  const uint8_t b = in.U8();
  std::string formatted;
  bool bError = false;
  switch ((flags >> 1) & 3) {
    case 0: {
      formatted = text;
      CDbgFmtSafeImplT<false> plain("%s", text.c_str());
      CDbgFmtSafeImplT<false> fatal(static_cast<DbgFmtFatalMsgTag_t*>(nullptr), "%s", text.c_str());
      ExpectBuffer("format builder", plain.Get(), "Assertion Failed: " + formatted.substr(0, 236));
      ExpectBuffer("fatal format builder", fatal.Get(),
                   "Fatal Assertion Failed: " + formatted.substr(0, 230));
      return;
    }
    case 1: {
      formatted = Padded(std::to_string(n), w) + "|" + text;
      CDbgFmtSafeImplT<false> plain("%*d|%s", w, n, text.c_str());
      CDbgFmtSafeImplT<false> fatal(static_cast<DbgFmtFatalMsgTag_t*>(nullptr), "%*d|%s", w, n, text.c_str());
      ExpectBuffer("format builder", plain.Get(), "Assertion Failed: " + formatted.substr(0, 236));
      ExpectBuffer("fatal format builder", fatal.Get(),
                   "Fatal Assertion Failed: " + formatted.substr(0, 230));
      return;
    }
    default: {
      const wint_t wc = b < 0xC0 ? wint_t(b) : wint_t(0x100u + b);
      bError = wc >= 0x80;
      formatted = text + (bError ? std::string() : std::string(1, char(wc)));
      CDbgFmtSafeImplT<false> plain("%s%lc", text.c_str(), wc);
      CDbgFmtSafeImplT<false> fatal(static_cast<DbgFmtFatalMsgTag_t*>(nullptr), "%s%lc", text.c_str(), wc);
      const std::string cut = AsCString(formatted);
      ExpectBuffer("format builder", plain.Get(), "Assertion Failed: " + (bError ? "" : cut.substr(0, 236)));
      ExpectBuffer("fatal format builder", fatal.Get(),
                   "Fatal Assertion Failed: " + (bError ? "" : cut.substr(0, 230)));
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SpewOutputFunc(RecordingOutput);
  SetAssertFailedNotifyFunc(OnNotify);
  SetFlushLogFunc(OnFlush);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  if (cbData == 0) return 0;
  LLVMFuzzerInitialize(nullptr, nullptr);
  g_input.assign(reinterpret_cast<const char*>(pData), cbData);
  Reader in(pData + 1, cbData - 1);
  switch (pData[0] & 3) {
    case 0:
      PlainMessage(in);
      break;
    case 1:
      SiteAssertion(in);
      break;
    case 2:
      Assertion(in);
      break;
    case 3:
      Builders(in);
      break;
  }
  g_seen.clear();
  g_seen.shrink_to_fit();
  return 0;
}
