// The processor-information parsers against plain models: the processor
// counts of a /proc/cpuinfo text and file, the "cpu MHz" line of a cpuinfo
// file, the first line of a cpufreq file, and the text of CPU_MHZ.
//
// Input: byte 0 picks the parser (low two bits); the rest is the text or the
// file content. The count models read the content the way fgets does with a
// 256-byte buffer (lines of at most 255 characters, each ending at its first
// NUL) and the text parser sees the content up to its first NUL.
//
// Count rules: a line beginning with "processor" (any case) adds one to the
// 8-bit logical count; "core id" and "physical id" lines mark the decimal
// number after their first ':' when it lies in 0..255. The physical count is
// (distinct core ids) x (distinct physical ids) cut to 8 bits, or the logical
// count when that is 0.
//
// Speed rules: a number is read the way the C library reads "%lf" (white
// space, then a decimal or hexadecimal real, "inf" or "nan"; a bare "0x"
// fails). cpufreq: the
// first line (at most 1023 characters), kilohertz, positive, times 1000.
// cpuinfo: the first line (at most 1023 characters) containing "cpu MHz"
// whose text after its first ':' holds a number decides; positive values
// times 1,000,000. CPU_MHZ: a decimal integer in the 32-bit range, positive,
// times 1,000,000. A figure in Hz that an unsigned 64-bit integer cannot hold
// is no figure at all (0), and anything unparsable is 0.
#include <ctype.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "fuzz_files.h"
#include "platform/platform_internal.h"

namespace {

using fuzz_files::FgetsLines;
using fuzz_files::IsSpace;
using fuzz_files::StartsWithNoCase;

const size_t kMaxContent = 16384;

// strtol's reading of a decimal integer at the start of s: white space, a
// sign, digits. False when there are no digits; *pbFits says whether the
// value lies in [nMin, nMax], and *pnValue holds it then.
bool ReadInteger(const std::string& s, long long nMin, long long nMax, long long* pnValue, bool* pbFits) {
  size_t pos = 0;
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  bool bNegative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) bNegative = s[pos++] == '-';
  size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  if (pos == start) return false;
  while (start + 1 < pos && s[start] == '0') ++start;
  *pbFits = false;
  if (pos - start > 18) return true;
  long long n = std::stoll(s.substr(start, pos - start));
  if (bNegative) n = -n;
  if (n < nMin || n > nMax) return true;
  *pbFits = true;
  *pnValue = n;
  return true;
}

CPUCountsInternal ModelCounts(const std::string& content) {
  unsigned nLogical = 0;
  std::set<long long> cores, packages;
  for (const std::string& line : FgetsLines(content, 256)) {
    if (StartsWithNoCase(line, "processor")) {
      ++nLogical;
      continue;
    }
    std::set<long long>* pSeen = StartsWithNoCase(line, "core id")       ? &cores
                                 : StartsWithNoCase(line, "physical id") ? &packages
                                                                         : nullptr;
    if (!pSeen) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    long long n = 0;
    bool bFits = false;
    if (ReadInteger(line.substr(colon + 1), 0, 255, &n, &bFits) && bFits) pSeen->insert(n);
  }
  CPUCountsInternal counts;
  counts.m_nLogical = uint8(nLogical & 0xFF);
  const unsigned nPhysical = unsigned(cores.size() * packages.size()) & 0xFF;
  counts.m_nPhysical = nPhysical ? uint8(nPhysical) : counts.m_nLogical;
  return counts;
}

// "%lf" with strtod, which reads the same numbers, except that scanf, unable
// to step back over a hexadecimal prefix with nothing after it ("0x" followed
// by neither a hexadecimal digit nor a point), fails where strtod reads 0.
bool ReadReal(const std::string& s, double* pValue) {
  const char* psz = s.c_str();
  const char* p = psz;
  while (IsSpace(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && !isxdigit(static_cast<unsigned char>(p[2])) &&
      p[2] != '.')
    return false;
  char* pszEnd = nullptr;
  *pValue = strtod(psz, &pszEnd);
  return pszEnd != psz;
}

// A positive real times the factor as whole Hz; 0 when not positive or too
// big for 64 bits.
uint64 ToHz(double flValue, double flFactor) {
  if (!(flValue > 0.0)) return 0;
  const double flHz = flValue * flFactor;
  if (!(flHz < 18446744073709551616.0)) return 0;
  return uint64(flHz);
}

uint64 ModelCpufreq(const std::string& content) {
  std::vector<std::string> lines = FgetsLines(content, 1024);
  if (lines.empty()) return 0;
  double fl = 0.0;
  return ReadReal(lines[0], &fl) ? ToHz(fl, 1000.0) : 0;
}

uint64 ModelCpuinfoMHz(const std::string& content) {
  for (const std::string& line : FgetsLines(content, 1024)) {
    if (line.find("cpu MHz") == std::string::npos) continue;
    size_t colon = line.find(':');
    double fl = 0.0;
    if (colon == std::string::npos || !ReadReal(line.substr(colon + 1), &fl)) continue;
    return ToHz(fl, 1000000.0);
  }
  return 0;
}

uint64 ModelMHzText(const std::string& text) {
  long long n = 0;
  bool bFits = false;
  if (!ReadInteger(text, -2147483648LL, 2147483647LL, &n, &bFits) || !bFits || n <= 0) return 0;
  return uint64(n) * 1000000ull;
}

void CheckSpeed(const char* pszWhat, const std::string& input, uint64 nWant, uint64 nGot) {
  if (nWant != nGot) fuzz_files::Fail(pszWhat, input, std::to_string(nWant), std::to_string(nGot));
}

void CheckCounts(const char* pszWhat, const std::string& input, CPUCountsInternal want,
                 CPUCountsInternal got) {
  if (want.m_nLogical == got.m_nLogical && want.m_nPhysical == got.m_nPhysical) return;
  fuzz_files::Fail(
      pszWhat, input,
      std::to_string(want.m_nLogical) + " logical, " + std::to_string(want.m_nPhysical) + " physical",
      std::to_string(got.m_nLogical) + " logical, " + std::to_string(got.m_nPhysical) + " physical");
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
  std::string content = input.substr(1, kMaxContent);
  const std::string text = content.substr(0, content.find('\0'));

  switch (pData[0] & 3) {
    case 0: {
      CheckCounts("counts of the text", input, ModelCounts(text), CPU_CountProcessorsInText(text.c_str()));
      const std::string path =
          fuzz_files::WriteFile("cpuinfo", reinterpret_cast<const uint8_t*>(content.data()), content.size());
      CPUCountsInternal got = {0xEE, 0xEE};
      if (!CPU_CountProcessorsInFile(path.c_str(), &got))
        fuzz_files::Fail("counts of the file", input, "a result", "cannot open");
      CheckCounts("counts of the file", input, ModelCounts(content), got);
      break;
    }
    case 1: {
      const std::string path =
          fuzz_files::WriteFile("cpuinfo", reinterpret_cast<const uint8_t*>(content.data()), content.size());
      CheckSpeed("cpu MHz of the cpuinfo file", input, ModelCpuinfoMHz(content),
                 CPU_SpeedFromCpuinfoFile(path.c_str()));
      break;
    }
    case 2: {
      const std::string path =
          fuzz_files::WriteFile("max_freq", reinterpret_cast<const uint8_t*>(content.data()), content.size());
      CheckSpeed("cpufreq first line", input, ModelCpufreq(content), CPU_SpeedFromCpufreqFile(path.c_str()));
      break;
    }
    case 3:
      CheckSpeed("CPU_MHZ text", input, ModelMHzText(text), CPU_SpeedFromMHzText(text.c_str()));
      break;
  }
  return 0;
}
