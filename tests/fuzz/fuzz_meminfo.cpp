// The /proc/meminfo reader and the TracerPid reader of a status text against
// plain models.
//
// Input: byte 0 picks the reader (low two bits: 0 "MemTotal:", 1 "MemFree:",
// 3 "MemAvailable:" on a meminfo file, 2 the TracerPid text); the rest is the
// file content or the text (seen up to its first NUL).
//
// meminfo rules: lines as fgets hands them over with a 256-byte buffer (at
// most 255 characters, each ending at its first NUL); the first line that
// begins with the label without regard to case gives the figure: white
// space, then a decimal integer (an optional sign; no digits read as 0;
// figures beyond the 64-bit range saturate), in kilobytes, divided by 1024
// toward zero. No such line: not found. The installed-memory cap turns
// negative figures and figures above 131072 into 131072.
//
// TracerPid rules: whole lines (up to each newline); the first line whose
// first 10 characters are "TracerPid:" without regard to case decides: the
// decimal integer read from 11 characters in, within that line only (white
// space, a sign, digits; saturating at the int range), or 0 when the line
// has no more than 11 characters. No such line: 0.
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_files.h"
#include "platform/platform_internal.h"

namespace {

using fuzz_files::FgetsLines;
using fuzz_files::IsSpace;
using fuzz_files::StartsWithNoCase;

const size_t kMaxContent = 16384;

// White space, a sign and digits from pos; the value saturates at the
// bounds; no digits give 0.
long long ReadSaturating(const std::string& s, size_t pos, long long nMin, long long nMax) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  bool bNegative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) bNegative = s[pos++] == '-';
  // Accumulated as a negative number, which reaches the minimum of the range.
  long long n = 0;
  bool bSaturated = false;
  for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
    const int d = s[pos] - '0';
    if (bSaturated) continue;
    if (n < (LLONG_MIN + d) / 10) {
      bSaturated = true;
      continue;
    }
    n = n * 10 - d;
  }
  if (bSaturated) return bNegative ? nMin : nMax;
  if (!bNegative) {
    if (n < -nMax) return nMax;
    return -n;
  }
  return n < nMin ? nMin : n;
}

bool ModelMeminfo(const std::string& content, const char* pszLabel, long long* pnMegabytes) {
  for (const std::string& line : FgetsLines(content, 256)) {
    if (!StartsWithNoCase(line, pszLabel)) continue;
    *pnMegabytes = ReadSaturating(line, strlen(pszLabel), LLONG_MIN, LLONG_MAX) / 1024;
    return true;
  }
  return false;
}

int ModelTracerPid(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.size() >= 10 && StartsWithNoCase(line, "TracerPid:"))
      return line.size() > 11 ? int(ReadSaturating(line, 11, INT_MIN, INT_MAX)) : 0;
    pos = end + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_files::InstallQuietOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  if (cbData == 0) return 0;
  fuzz_files::InstallQuietOutput();
  const std::string input(reinterpret_cast<const char*>(pData), cbData);
  const std::string content = input.substr(1, kMaxContent);

  const unsigned nMode = pData[0] & 3;
  if (nMode == 2) {
    const std::string text = content.substr(0, content.find('\0'));
    const int nWant = ModelTracerPid(text);
    const int nGot = Plat_TracerPidFromStatusText(text.c_str());
    if (nGot != nWant) fuzz_files::Fail("TracerPid", input, std::to_string(nWant), std::to_string(nGot));
    return 0;
  }

  static const char* const s_rgpszLabels[4] = {"MemTotal:", "MemFree:", nullptr, "MemAvailable:"};
  const char* pszLabel = s_rgpszLabels[nMode];
  const std::string path =
      fuzz_files::WriteFile("meminfo", reinterpret_cast<const uint8_t*>(content.data()), content.size());
  long long nWant = 0;
  const bool bWant = ModelMeminfo(content, pszLabel, &nWant);
  int64 nGot = -7;
  const bool bGot = Plat_MeminfoMegabytes(path.c_str(), pszLabel, &nGot);
  if (bGot != bWant || (bWant && nGot != nWant))
    fuzz_files::Fail(pszLabel, input, bWant ? std::to_string(nWant) : std::string("no line"),
                     bGot ? std::to_string(nGot) : std::string("no line"));
  if (bWant) {
    const uint32 nCapWant = (nWant < 0 || nWant > 131072) ? 131072u : uint32(nWant);
    const uint32 nCapGot = Plat_CapInstalledRAM(nGot);
    if (nCapGot != nCapWant)
      fuzz_files::Fail("installed-memory cap", input, std::to_string(nCapWant), std::to_string(nCapGot));
  }
  return 0;
}
