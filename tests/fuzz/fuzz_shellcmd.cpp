// The shell command line builder against a small model of the shell.
//
// Input: byte 0 holds flags (bit 0: no launcher, bit 1: no parameters, bit 2
// with bit 0 and 1 both clear: no file); byte 1 picks the output size (large,
// exactly the length needed, one less, one more, a small size from byte 2,
// 2048, 2049, or 0); byte 2 with its two high bits set stretches one piece
// by repetition to a length around its limit; the rest is the launcher, the
// file and the parameters, separated by NUL bytes.
//
// The oracle: the launcher and the parameters are shell text and pass
// unchanged, so the line must begin with the launcher and one space (when
// the launcher is not empty) and end with one space and the parameters (when
// they are not empty). What lies between must be the file as exactly one
// word under a model of POSIX sh word splitting and quoting (single quotes,
// double quotes with their $ ` \ rules, backslash outside quotes): every
// byte of it from inside quotes or after a backslash; an unquoted byte of
// any kind (a ;, &, |, <, >, (, ), $, `, *, ?, [, #, ~, a newline, a blank
// or a plain letter) and an unterminated quote fail. The limits (launcher
// 2046, file 2047, parameters 2047 bytes; the line with its terminator
// within the output size and 2048) are checked against the model's line
// length, which counts the file in single quotes with an inner quote written
// as '\''. Nothing may be written past the output size.
//
// Byte 0 equal to 0xA5 (and 0x5 in the high half of byte 1) with a short
// line also runs the line through /bin/sh, with printf as the launcher and
// the parameters cut down to letters, digits and blanks (they are shell
// text, and the fuzzer must not run arbitrary commands), and compares what
// it prints.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plinth/dbg.h"
#include "threadtools/threadtools_process_internal.h"
#include "fuzz_files.h"

namespace {

const size_t kMaxInput = 8192;
const size_t kGuard = 64;
const unsigned char kGuardByte = 0xEB;

std::vector<std::string> SplitWords(const std::string& s) {
  std::vector<std::string> words;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    if (i == s.size()) return words;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    words.push_back(s.substr(b, i - b));
  }
}

size_t QuotedLength(const std::string& w) {
  size_t n = w.size() + 2;
  for (char c : w)
    if (c == '\'') n += 3;
  return n;
}

// Splits a command line as sh would; false with a reason when any byte acts
// unquoted or a quote is left open.
bool ShellWords(const std::string& line, std::vector<std::string>* pWords, std::string* pWhy) {
  pWords->clear();
  std::string word;
  bool bInWord = false;
  size_t i = 0;
  auto Unquoted = [&](size_t at) {
    char buf[96];
    snprintf(buf, sizeof(buf), "byte 0x%02x at %zu acts unquoted", static_cast<unsigned char>(line[at]), at);
    *pWhy = buf;
    return false;
  };
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      if (bInWord) pWords->push_back(word);
      word.clear();
      bInWord = false;
      ++i;
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) {
        *pWhy = "unterminated single quote";
        return false;
      }
      word += line.substr(i + 1, close - i - 1);
      bInWord = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i == line.size()) {
          *pWhy = "unterminated double quote";
          return false;
        }
        char d = line[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return Unquoted(i);  // expansions work inside double quotes
        if (d == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '$' || line[i + 1] == '`' || line[i + 1] == '"' || line[i + 1] == '\\')) {
          word += line[i + 1];
          i += 2;
        } else if (d == '\\' && i + 1 < line.size() && line[i + 1] == '\n') {
          i += 2;  // line continuation
        } else {
          word += d;
          ++i;
        }
      }
      bInWord = true;
      ++i;
    } else if (c == '\\') {
      if (i + 1 == line.size() || line[i + 1] == '\n') return Unquoted(i);
      word += line[i + 1];
      bInWord = true;
      i += 2;
    } else {
      return Unquoted(i);
    }
  }
  if (bInWord) pWords->push_back(word);
  return true;
}

std::string Show(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    out += " [";
    for (unsigned char c : w) {
      if (c >= 0x20 && c < 0x7f) {
        out += char(c);
      } else {
        char buf[8];
        snprintf(buf, sizeof(buf), "\\x%02x", c);
        out += buf;
      }
    }
    out += "]";
  }
  return out;
}

[[noreturn]] void Fail(const char* pszWhat, const uint8_t* pData, size_t cbData, const std::string& want,
                       const std::string& got) {
  fprintf(stderr, "ORACLE MISMATCH: %s\ninput (%zu bytes):", pszWhat, cbData);
  for (size_t i = 0; i < cbData && i < 512; ++i) fprintf(stderr, " %02x", pData[i]);
  fprintf(stderr, "\nwant: %s\ngot:  %s\n", want.c_str(), got.c_str());
  abort();
}

// Runs the line with /bin/sh and answers what it printed; false when the
// shell could not be started.
bool RunShell(const std::string& line, std::string* pOut) {
  FILE* pPipe = popen(line.c_str(), "r");
  if (!pPipe) return false;
  pOut->clear();
  char buf[512];
  // read(2), retried on EINTR: the fuzzer's timer signal would otherwise cut
  // a stdio read short and look like missing output.
  bool bReadOk = true;
  for (;;) {
    ssize_t n = read(fileno(pPipe), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) bReadOk = false;
    if (n <= 0) break;
    pOut->append(buf, size_t(n));
  }
  int status = pclose(pPipe);
  return bReadOk && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_files::InstallQuietOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  if (cbData < 3) return 0;
  if (cbData > kMaxInput) cbData = kMaxInput;
  const uint8_t flags = pData[0];
  const uint8_t sizeMode = pData[1] % 8;
  const uint8_t stretch = pData[2];
  std::vector<std::string> pieces(1);
  for (size_t i = 3; i < cbData; ++i) {
    if (pData[i] == 0 && pieces.size() < 3)
      pieces.emplace_back();
    else if (pData[i] != 0)
      pieces.back().push_back(char(pData[i]));
  }
  pieces.resize(3);
  std::string& launcher = pieces[0];
  std::string& file = pieces[1];
  std::string& params = pieces[2];
  // The shell is run for few inputs only: a fork costs far more than the
  // builder and the model together.
  const bool bShellRun = flags == 0xA5 && (pData[1] & 0xF0) == 0x50;
  const bool bNoLauncher = !bShellRun && (flags & 1);
  const bool bNoParams = !bShellRun && (flags & 2);
  const bool bNoFile = !bShellRun && !(flags & 3) && (flags & 4);
  if (bShellRun) {
    launcher = "printf '%s\\000'";
    // Shell text: only letters, digits and blanks, so nothing else runs.
    for (char& c : params) {
      unsigned char u = static_cast<unsigned char>(c);
      if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == ' ')) c = char('a' + u % 26);
    }
  }

  // Stretch one piece to a length around its limit.
  if ((stretch >> 6) == 3 && stretch % 4 && !bShellRun) {
    std::string& piece = pieces[stretch % 4 - 1];
    const size_t target = 2038 + (stretch >> 2) % 16;
    const std::string unit = piece.empty() ? std::string("a") : piece;
    while (piece.size() < target) piece += unit;
    piece.resize(target);
  }

  // The model.
  const bool bLauncher = !bNoLauncher && !launcher.empty();
  const bool bParams = !bNoParams && !params.empty();
  const std::string prefix = bLauncher ? launcher + " " : std::string();
  const std::string suffix = bParams ? " " + params : std::string();
  const size_t cchLine = prefix.size() + QuotedLength(file) + suffix.size();

  size_t cbOut = 4096;
  switch (sizeMode) {
    case 0:
      cbOut = 4096;
      break;
    case 1:
      cbOut = cchLine + 1;
      break;
    case 2:
      cbOut = cchLine;
      break;
    case 3:
      cbOut = cchLine + 2;
      break;
    case 4:
      cbOut = stretch % 64;
      break;
    case 5:
      cbOut = 2048;
      break;
    case 6:
      cbOut = 2049;
      break;
    default:
      cbOut = 0;
      break;
  }
  const bool wantOk = !bNoFile && cbOut > 0 && (bNoLauncher || launcher.size() <= 2046) &&
                      file.size() <= 2047 && (bNoParams || params.size() <= 2047) && cchLine + 1 <= cbOut &&
                      cchLine + 1 <= 2048;

  std::vector<unsigned char> out(cbOut + kGuard, kGuardByte);
  const bool bOk = ThreadBuildShellCommand(
      bNoFile ? nullptr : file.c_str(), bNoParams ? nullptr : params.c_str(),
      bNoLauncher ? nullptr : launcher.c_str(), reinterpret_cast<char*>(out.data()), cbOut);
  for (size_t i = cbOut; i < out.size(); ++i)
    if (out[i] != kGuardByte)
      Fail("write past the output size", pData, cbData, "untouched", "byte " + std::to_string(i));
  if (bOk != wantOk)
    Fail("result", pData, cbData, wantOk ? "true" : "false",
         std::string(bOk ? "true" : "false") + " (model line " + std::to_string(cchLine) + " bytes, cbOut " +
             std::to_string(cbOut) + ")");
  if (!bOk) return 0;

  const char* pszLine = reinterpret_cast<const char*>(out.data());
  const size_t cchGot = strnlen(pszLine, cbOut);
  if (cchGot == cbOut) Fail("terminator", pData, cbData, "within cbOut", "missing");
  const std::string line(pszLine, cchGot);
  if (cchGot != cchLine) Fail("line length", pData, cbData, std::to_string(cchLine), std::to_string(cchGot));
  if (line.compare(0, prefix.size(), prefix) != 0)
    Fail("launcher passed unchanged", pData, cbData, Show({prefix}), Show({line}));
  if (line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
    Fail("parameters passed unchanged", pData, cbData, Show({suffix}), Show({line}));
  const std::string fileWord = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  std::vector<std::string> gotWords;
  std::string why;
  if (!ShellWords(fileWord, &gotWords, &why))
    Fail("shell safety of the file", pData, cbData, Show({file}), why + ": " + fileWord);
  if (gotWords != std::vector<std::string>{file})
    Fail("file word", pData, cbData, Show({file}), Show(gotWords));

  // At most one shell run in 64 such inputs (the first one always, so a
  // single input replayed alone runs it).
  static unsigned s_nShellInputs = 0;
  if (bShellRun && cchGot < 256 && s_nShellInputs++ % 64 == 0) {
    std::string printed;
    if (RunShell(line, &printed)) {
      std::vector<std::string> want = {file};
      for (const std::string& w : SplitWords(params)) want.push_back(w);
      std::string expected;
      for (const std::string& w : want) expected += w + std::string(1, '\0');
      if (printed != expected)
        Fail("what /bin/sh ran", pData, cbData, Show(want), "printed" + Show({printed}));
    }
  }
  return 0;
}
