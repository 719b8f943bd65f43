// Line assembly, prefixes and colours of the terminal output (and of the
// file and syslog outputs) against a plain model, on one thread.
//
// Input: byte 0 holds the settings (bits 0-2 prefix fields, bits 3-4 colour:
// auto, never, always, always; bit 5 problems to the error stream; bit 6 one
// stream for both; bit 7 the file output too, on a file in a memory file
// system); bytes 1-8 the clock in milliseconds; byte 9 whether the clock is
// taken as it is (bit 0) or folded into the years 1000 to 9999, whether the
// file rotates (bit 1), keeping 3 files or none (bit 2), at a size of 32
// times one more than bits 3-7. Then
// operations, one byte each with its operands (top three bits):
//   0-3  a piece of the kind in bits 0-2, length in the next byte, its
//        bytes following (cut at a NUL);
//   4    a long piece: length (next two bytes, below 20480), its byte, and
//        whether a newline goes in the middle (bit 1) or at the end (bit 0);
//   5    the clock moves by a signed 16-bit amount, in seconds when bit 0;
//   6    the terminal output is configured again with the next byte's
//        prefix (bits 0-2) and colour (bits 3-4);
//   7    an empty piece of the kind in bits 0-2.
// Kinds: message, warning, assert, error, log, message, 7 and INT_MIN.
//
// The model, from the rules: a piece without a newline waits in the
// thread's pending buffer and goes out with the rest of its line, so every
// line gets one prefix; a piece of another kind first ends the pending line
// with a newline; a pending piece that would grow past SPEWOUT_PENDING_MAX
// bytes is written early together with the new piece and without a newline,
// as is what is pending after an assertion or error or after the message
// that follows one; the rest of such a line follows without a prefix.
// Prefix fields in the order time ("YYYY-MM-DDTHH:MM:SS.mmmZ "), "[tid] ",
// "kind: " (unknown kinds "kind<N>: "). Colours wrap each piece written
// (the whole line when it is written at once), the reset before the newline;
// kinds outside 0 to 4 get none. Configuring again first ends the pending
// line into the old settings. A rotating file moves on to a new file only
// where a line starts, when it is not empty and the line would take it past
// the size. The syslog output (with a sink) gets one record per piece
// written, without prefix or newline, none for an empty one, and does not
// write out the message after an assertion at once. The output streams are
// memory streams; their text, that of each file and the records must equal
// the model's byte for byte.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_files.h"
#include "plinth/dbg.h"
#include "plinth/spewout.h"
#include "plinth/threadtools.h"

namespace {

const size_t kMaxOps = 200;
const size_t kMaxPieceBytes = 256 * 1024;
const int kRotateCount = 3;
const SpewKind kKinds[8] = {
    SPEWKIND_MESSAGE, SPEWKIND_WARNING, SPEWKIND_ASSERT, SPEWKIND_ERROR, SPEWKIND_LOG, SPEWKIND_MESSAGE, 7,
    INT_MIN};

int64_t g_nClock = 0;
int64 FixedClock() { return g_nClock; }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* pYear, unsigned* pMonth, unsigned* pDay) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *pDay = doy - (153 * mp + 2) / 5 + 1;
  *pMonth = mp < 10 ? mp + 3 : mp - 9;
  *pYear = y + (*pMonth <= 2);
}

const int64_t kMsYear1000 = -30610224000000LL;   // 1000-01-01T00:00:00Z
const int64_t kMsYear10000 = 253402300800000LL;  // 10000-01-01T00:00:00Z

std::string TimeField(int64_t ms) {
  int64_t second = ms / 1000, milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    second -= 1;
  }
  char date[64];
  if (ms >= kMsYear1000 && ms < kMsYear10000) {
    int64_t days = second / 86400, sod = second % 86400;
    if (sod < 0) {
      sod += 86400;
      days -= 1;
    }
    int64_t year;
    unsigned month, day;
    CivilFromDays(days, &year, &month, &day);
    snprintf(date, sizeof(date), "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year), month,
             day, static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
             static_cast<long long>(sod % 60));
  } else {
    // Far from now: the C library's own calendar, or the seconds when it
    // has none for that time.
    time_t t = time_t(second);
    struct tm tmUtc;
    size_t cch = 0;
    if (gmtime_r(&t, &tmUtc)) cch = strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tmUtc);
    if (cch == 0) snprintf(date, sizeof(date), "@%lld", static_cast<long long>(second));
  }
  char tail[8];
  snprintf(tail, sizeof(tail), ".%03lldZ ", static_cast<long long>(milli));
  return std::string(date) + tail;
}

const int kSyslogFacility = LOG_LOCAL3;

int SyslogPriority(SpewKind kind) {
  switch (kind) {
    case SPEWKIND_WARNING:
      return LOG_WARNING;
    case SPEWKIND_ASSERT:
      return LOG_CRIT;
    case SPEWKIND_ERROR:
      return LOG_ERR;
    case SPEWKIND_MESSAGE:
    case SPEWKIND_LOG:
      return LOG_INFO;
    default:
      return LOG_NOTICE;
  }
}

std::string KindName(SpewKind kind) {
  static const char* const names[] = {"message", "warning", "assert", "error", "log"};
  if (kind >= 0 && kind <= 4) return names[kind];
  return "kind" + std::to_string(static_cast<long long>(kind));
}

// The streams of one output as the model sees them.
struct ModelSink {
  bool bTerminal;
  uint32 fPrefix;
  bool bColour;
  bool bProblemsToErr;
  bool bSameStream;
  std::string out, err;
  // File output rotation: a size (0: none), the files kept, and their text
  // (rotated[0] is NAME.1).
  uint64 cbRotate = 0;
  int nRotateCount = 0;
  std::vector<std::string> rotated;
  bool bSyslog = false;

  void Write(SpewKind kind, bool bPrefix, const std::string& text, bool bNewline) {
    static const char* const colours[] = {nullptr, "\033[33m", "\033[1;35m", "\033[1;31m", "\033[36m"};
    const bool bProblem = kind == SPEWKIND_WARNING || kind == SPEWKIND_ASSERT || kind == SPEWKIND_ERROR;
    if (bSyslog) {
      // One record per piece written, without prefix or newline; an empty
      // one gives none; cut at the record's room.
      if (text.empty()) return;
      out += std::to_string(SyslogPriority(kind) | kSyslogFacility) + " " +
             text.substr(0, SPEWOUT_PENDING_MAX + SPEW_MESSAGE_BUFFER_SIZE) + "\n";
      return;
    }
    std::string& s = (bTerminal && bProblemsToErr && bProblem && !bSameStream) ? err : out;
    const char* pszColour = bTerminal && bColour && kind >= 0 && kind <= 4 ? colours[kind] : nullptr;
    std::string piece;
    if (pszColour) piece += pszColour;
    if (bPrefix) {
      if (fPrefix & SPEWOUT_PREFIX_TIME) piece += TimeField(g_nClock);
      if (fPrefix & SPEWOUT_PREFIX_THREAD) piece += "[" + std::to_string(ThreadGetCurrentId()) + "] ";
      if (fPrefix & SPEWOUT_PREFIX_KIND) piece += KindName(kind) + ": ";
    }
    piece += text;
    if (pszColour) piece += "\033[0m";
    if (bNewline) piece += '\n';
    // A file rotates only where a line starts, so that no line is split
    // between two files; a line longer than the size gets a file of its own.
    if (cbRotate && bPrefix && !s.empty() && s.size() + piece.size() > cbRotate) {
      if (nRotateCount > 0) {
        rotated.insert(rotated.begin(), s);
        rotated.resize(size_t(nRotateCount));
      }
      s.clear();
    }
    s += piece;
  }
};

struct ModelLines {
  bool bWritesAfterUrgent;  // the message after an assertion or error goes out at once
  bool bActive = false;
  SpewKind kind = 0;
  bool bContinued = false;
  std::string pending;
  bool bFlushNext = false;

  void End(ModelSink& sink) {
    if (!bActive) return;
    if (!pending.empty() || bContinued) sink.Write(kind, !bContinued, pending, true);
    bActive = false;
    pending.clear();
  }

  void Feed(ModelSink& sink, SpewKind k, const std::string& text) {
    const bool bUrgent = k == SPEWKIND_ASSERT || k == SPEWKIND_ERROR;
    const bool bThrough = bUrgent || (bWritesAfterUrgent && bFlushNext);
    if (bActive && kind != k) End(sink);
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      const std::string seg = text.substr(pos, nl - pos);
      if (bActive) {
        sink.Write(k, !bContinued, pending + seg, true);
        bActive = false;
        pending.clear();
      } else {
        sink.Write(k, true, seg, true);
      }
    }
    const std::string rest = text.substr(pos);
    if (!rest.empty()) {
      if (!bActive) {
        bActive = true;
        kind = k;
        bContinued = false;
        pending.clear();
      }
      if (pending.size() + rest.size() > SPEWOUT_PENDING_MAX) {
        sink.Write(k, !bContinued, pending + rest, false);
        pending.clear();
        bContinued = true;
      } else {
        pending += rest;
      }
    }
    if (bActive && !pending.empty() && bThrough) {
      sink.Write(k, !bContinued, pending, false);
      pending.clear();
      bContinued = true;
    }
    bFlushNext = bUrgent;
  }
};

// Persist across inputs, as the outputs' own state does.
ModelLines g_terminalLines = {true, false, 0, false, {}, false};
ModelLines g_fileLines = {true, false, 0, false, {}, false};
ModelLines g_syslogLines = {false, false, 0, false, {}, false};

std::string& SyslogRecords() {
  static std::string* s_p = new std::string;
  return *s_p;
}

void SyslogSink(int priority, const char* pszLine) {
  SyslogRecords() += std::to_string(priority) + " " + pszLine + "\n";
}

void OpenSyslog() {
  SpewOutSyslogSettings settings;
  SpewOutSyslogDefaults(&settings);
  settings.m_nFacility = kSyslogFacility;
  settings.m_pfnSink = SyslogSink;
  SpewOutSyslogOpen(&settings);
}

std::string Show(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 2000)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > 2000) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

void Compare(const char* pszWhat, const std::string& input, const std::string& want, const std::string& got) {
  if (want == got) return;
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  std::string what = std::string(pszWhat) + " differs at byte " + std::to_string(i);
  const size_t from = i > 200 ? i - 200 : 0;
  fuzz_files::Fail(what.c_str(), input, Show(want.substr(from)), Show(got.substr(from)));
}

struct MemStream {
  char* pBuf = nullptr;
  size_t cb = 0;
  FILE* pFile = nullptr;
  void Open() {
    pFile = open_memstream(&pBuf, &cb);
    if (!pFile) abort();
  }
  std::string Close() {
    if (!pFile) return std::string();
    fclose(pFile);
    std::string s(pBuf, cb);
    free(pBuf);
    pBuf = nullptr;
    pFile = nullptr;
    return s;
  }
};

std::string ReadAll(const std::string& path) {
  std::string s;
  FILE* pFile = fopen(path.c_str(), "rb");
  if (!pFile) return s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pFile)) > 0) s.append(buf, n);
  fclose(pFile);
  return s;
}

void ApplyTerminal(ModelSink& model, FILE* pOut, FILE* pErr, uint32 fPrefix, int colourBits) {
  SpewOutTerminalSettings settings;
  SpewOutTerminalDefaults(&settings);
  settings.m_pOut = pOut;
  settings.m_pErr = pErr;
  settings.m_bProblemsToErr = model.bProblemsToErr;
  settings.m_fPrefix = fPrefix;
  settings.m_eColour = colourBits == 0   ? SPEWOUT_COLOUR_AUTO
                       : colourBits == 1 ? SPEWOUT_COLOUR_NEVER
                                         : SPEWOUT_COLOUR_ALWAYS;
  SpewOutTerminalConfigure(&settings);
  // The pending line ends into the old settings; then the new ones hold.
  g_terminalLines.End(model);
  model.fPrefix = fPrefix;
  model.bColour = colourBits >= 2;  // a memory stream is no terminal
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_files::InstallQuietOutput();
  SpewOutSetClock(FixedClock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  if (cbData < 10) return 0;
  fuzz_files::InstallQuietOutput();
  SpewOutSetClock(FixedClock);
  const std::string input(reinterpret_cast<const char*>(pData), cbData);
  const uint8_t settings = pData[0];
  int64_t raw = 0;
  memcpy(&raw, pData + 1, sizeof(raw));
  if (pData[9] & 1) {
    g_nClock = raw;
  } else {
    const uint64_t span = uint64_t(kMsYear10000 - kMsYear1000);
    g_nClock = kMsYear1000 + int64_t(uint64_t(raw) % span);
  }
  const bool bFile = settings & 0x80;

  ModelSink terminal = {true, 0,  false, (settings & 0x20) != 0, (settings & 0x40) != 0, {}, {}, 0,
                        0,    {}, false};
  ModelSink file = {false, settings & 7u, false, false, true, {}, {}, 0, 0, {}, false};
  ModelSink syslogModel = {false, 0, false, false, true, {}, {}, 0, 0, {}, false};
  syslogModel.bSyslog = true;
  SyslogRecords().clear();
  OpenSyslog();
  MemStream out, err;
  out.Open();
  if (!terminal.bSameStream) err.Open();
  ApplyTerminal(terminal, out.pFile, terminal.bSameStream ? out.pFile : err.pFile, settings & 7u,
                (settings >> 3) & 3);

  std::string path;
  if (bFile) {
    // Rotation renames the files, so each input starts by removing them by
    // name; the output creates its file again.
    path = fuzz_files::FileOf("spew.log").path;
    unlink(path.c_str());
    if (pData[9] & 2) {
      file.cbRotate = 32u * (1u + (pData[9] >> 3));
      file.nRotateCount = (pData[9] & 4) ? 0 : kRotateCount;
      file.rotated.assign(size_t(file.nRotateCount), std::string());
    }
    // The rotated files are known to the exit clean-up too.
    for (int i = 1; i <= kRotateCount; ++i) {
      const std::string name = "spew.log." + std::to_string(i);
      unlink(fuzz_files::FileOf(name.c_str()).path.c_str());
    }
    SpewOutFileSettings fileSettings;
    SpewOutFileDefaults(&fileSettings);
    fileSettings.m_pszPath = path.c_str();
    fileSettings.m_fPrefix = file.fPrefix;
    fileSettings.m_cbRotateSize = file.cbRotate;
    fileSettings.m_nRotateCount = file.nRotateCount;
    if (!SpewOutFileOpen(&fileSettings)) {
      fprintf(stderr, "cannot open %s\n", path.c_str());
      abort();
    }
  }

  size_t pos = 10, nOps = 0, cbPieces = 0;
  auto Byte = [&]() -> uint8_t { return pos < cbData ? pData[pos++] : 0; };
  while (pos < cbData && nOps++ < kMaxOps && cbPieces < kMaxPieceBytes) {
    const uint8_t op = Byte();
    const SpewKind kind = kKinds[op & 7];
    std::string piece;
    bool bPiece = true;
    switch (op >> 5) {
      case 4: {
        size_t n = size_t(Byte()) << 8;
        n = (n | Byte()) % 20480;
        char c = char(Byte());
        if (c == '\0' || c == '\n') c = 'x';
        const uint8_t ends = Byte();
        piece.assign(n, c);
        if ((ends & 2) && n) piece[n / 2] = '\n';
        if (ends & 1) piece += '\n';
        break;
      }
      case 5: {
        int16_t delta = int16_t(uint16_t(Byte()) << 8 | Byte());
        g_nClock = int64_t(uint64_t(g_nClock) + uint64_t(int64_t(delta) * ((op & 1) ? 1000 : 1)));
        bPiece = false;
        break;
      }
      case 6: {
        const uint8_t b = Byte();
        ApplyTerminal(terminal, out.pFile, terminal.bSameStream ? out.pFile : err.pFile, b & 7u,
                      (b >> 3) & 3);
        bPiece = false;
        break;
      }
      case 7:
        break;
      default: {
        const size_t n = Byte();
        piece.assign(reinterpret_cast<const char*>(pData) + pos, pos + n <= cbData ? n : cbData - pos);
        pos += piece.size();
        piece.resize(strlen(piece.c_str()));
        break;
      }
    }
    if (!bPiece) continue;
    cbPieces += piece.size();
    SpewResult verdict = SpewOutTerminal(kind, piece.c_str());
    g_terminalLines.Feed(terminal, kind, piece);
    if (verdict != SpewDefaultVerdict(kind))
      fuzz_files::Fail("verdict", input, std::to_string(SpewDefaultVerdict(kind)), std::to_string(verdict));
    SpewOutSyslog(kind, piece.c_str());
    g_syslogLines.Feed(syslogModel, kind, piece);
    if (bFile) {
      SpewOutFile(kind, piece.c_str());
      g_fileLines.Feed(file, kind, piece);
    }
  }

  // Back to the default streams: the pending line ends into the memory
  // streams, which are flushed; an empty message then clears the "after an
  // assertion" state so that the next input starts afresh.
  SpewOutTerminalConfigure(nullptr);
  g_terminalLines.End(terminal);
  SpewOutTerminal(SPEWKIND_MESSAGE, "");
  g_terminalLines.bFlushNext = false;
  const std::string gotOut = out.Close();
  const std::string gotErr = err.Close();
  Compare("standard stream", input, terminal.out, gotOut);
  Compare("problem stream", input, terminal.err, gotErr);
  OpenSyslog();  // ends the pending line into the sink
  g_syslogLines.End(syslogModel);
  Compare("syslog records", input, syslogModel.out, SyslogRecords());
  if (bFile) {
    SpewOutFileClose();
    g_fileLines.End(file);
    SpewOutFile(SPEWKIND_MESSAGE, "");
    g_fileLines.bFlushNext = false;
    Compare("file", input, file.out, ReadAll(path));
    for (int i = 1; i <= kRotateCount; ++i) {
      const std::string name = path + "." + std::to_string(i);
      const std::string want = i <= file.nRotateCount ? file.rotated[size_t(i - 1)] : std::string();
      Compare(("rotated file " + std::to_string(i)).c_str(), input, want, ReadAll(name));
    }
  }
  return 0;
}
