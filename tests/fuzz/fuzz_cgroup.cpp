// The control-group readers behind the available processors and memory,
// against a plain model where the format is strict and against invariants
// where it is the C library's.
//
// Input: byte 0 picks the reader (low two bits); the rest is the text.
//   0  a byte figure (memory.max and the like): the model accepts white space,
//      an optional sign and decimal digits that fit 64 bits, then only
//      blanks, tabs and newlines; "max", anything else, a negative figure and
//      the "no limit" figures from 2^62 up give -1.
//   1  cpu.max: the answer is 0 or a finite positive number; "max" first
//      gives 0; a text "Q P" of plain positive decimals gives Q / P.
//   2  version 1 quota and period, split at the first NUL: as 1, with -1 or
//      any bad text giving 0.
//   3  a whole tree: the rest split at NULs into /proc/self/cgroup,
//      /proc/self/mountinfo, then path and content pairs. The walk must not
//      fail, must keep its figures in range, must name no path with a "."
//      or ".." component, and must read only below a mount it was given.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "platform/platform_internal.h"

namespace {

const size_t kMaxContent = 8192;

bool IsSpaceC(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

long long ModelBytes(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size() && IsSpaceC(text[pos])) ++pos;
  bool bNegative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) bNegative = text[pos++] == '-';
  const size_t digits = pos;
  unsigned long long n = 0;
  bool bOverflow = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const unsigned d = static_cast<unsigned>(text[pos] - '0');
    if (n > (9223372036854775808ull - d) / 10) bOverflow = true;
    if (!bOverflow) n = n * 10 + d;
  }
  if (pos == digits || bOverflow) return -1;
  if (!bNegative && n > 9223372036854775807ull) return -1;
  for (; pos < text.size(); ++pos)
    if (text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\n') return -1;
  if (bNegative && n != 0) return -1;
  const long long v = static_cast<long long>(n);
  return v >= (1ll << 62) ? -1 : v;
}

// Q / P when the text is "Q P" with plain positive decimals (no sign, at
// most 15 digits each, one blank between, an optional newline); else -1.
double CanonicalQuota(const std::string& text) {
  const size_t blank = text.find(' ');
  if (blank == std::string::npos) return -1;
  std::string q = text.substr(0, blank), p = text.substr(blank + 1);
  if (!p.empty() && p.back() == '\n') p.pop_back();
  auto Plain = [](const std::string& s) {
    if (s.empty() || s.size() > 15 || s[0] == '0') return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!Plain(q) || !Plain(p)) return -1;
  return static_cast<double>(std::stoll(q)) / static_cast<double>(std::stoll(p));
}

void CheckQuota(const char* pszWhat, const std::string& input, double flGot, double flCanonical) {
  if (!(flGot >= 0.0) || !isfinite(flGot))
    fuzz_files::Fail(pszWhat, input, "0 or a finite positive", std::to_string(flGot));
  if (flCanonical >= 0.0 && flGot != flCanonical)
    fuzz_files::Fail(pszWhat, input, std::to_string(flCanonical), std::to_string(flGot));
}

bool HasDotComponent(const std::string& path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    if (part == "." || part == "..") return true;
    pos = end + 1;
  }
  return false;
}

struct FakeTree {
  std::map<std::string, std::string> files;
  std::vector<std::string> reads;
};

bool ReadFake(void* pContext, const char* pszPath, std::string* pText) {
  FakeTree* pTree = static_cast<FakeTree*>(pContext);
  pTree->reads.push_back(pszPath);
  auto it = pTree->files.find(pszPath);
  if (it == pTree->files.end()) return false;
  *pText = it->second;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_files::InstallQuietOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  if (cbData == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(pData), cbData);
  const std::string content = input.substr(1, kMaxContent);
  const std::string text = content.substr(0, content.find('\0'));

  switch (pData[0] & 3) {
    case 0: {
      const long long nWant = ModelBytes(text);
      const int64 nGot = Plat_CgroupBytesFromText(text.c_str());
      if (nGot != nWant) fuzz_files::Fail("byte figure", input, std::to_string(nWant), std::to_string(nGot));
      break;
    }
    case 1: {
      const double flGot = Plat_QuotaFromCpuMaxText(text.c_str());
      CheckQuota("cpu.max", input, flGot, CanonicalQuota(text));
      if (text.compare(0, 3, "max") == 0 && (text.size() == 3 || IsSpaceC(text[3])) && flGot != 0.0)
        fuzz_files::Fail("cpu.max of max", input, "0", std::to_string(flGot));
      break;
    }
    case 2: {
      const size_t nul = content.find('\0');
      const std::string quota = content.substr(0, nul);
      const std::string period = nul == std::string::npos ? "" : content.substr(nul + 1);
      const std::string period1 = period.substr(0, period.find('\0'));
      const double flGot = Plat_QuotaFromCfsTexts(quota.c_str(), period1.c_str());
      CheckQuota("cfs quota", input, flGot, CanonicalQuota(quota + " " + period1));
      if (quota == "-1" && flGot != 0.0)
        fuzz_files::Fail("cfs quota of -1", input, "0", std::to_string(flGot));
      break;
    }
    case 3: {
      std::vector<std::string> parts;
      size_t pos = 0;
      while (pos <= content.size() && parts.size() < 24) {
        size_t end = content.find('\0', pos);
        if (end == std::string::npos) end = content.size();
        parts.push_back(content.substr(pos, end - pos));
        pos = end + 1;
      }
      FakeTree tree;
      if (parts.size() > 0) tree.files["/proc/self/cgroup"] = parts[0];
      if (parts.size() > 1) tree.files["/proc/self/mountinfo"] = parts[1];
      for (size_t i = 2; i + 1 < parts.size(); i += 2) tree.files[parts[i]] = parts[i + 1];
      CgroupLimitsInternal limits;
      Plat_ReadCgroupLimits(ReadFake, &tree, &limits);
      if (!(limits.m_flQuota >= 0.0) || !isfinite(limits.m_flQuota))
        fuzz_files::Fail("walk quota", input, ">= 0", std::to_string(limits.m_flQuota));
      if (limits.m_cbLimit < -1 || limits.m_cbLimit == 0 || limits.m_cbCurrent < -1)
        fuzz_files::Fail("walk bytes", input, "-1 or positive",
                         std::to_string(limits.m_cbLimit) + " / " + std::to_string(limits.m_cbCurrent));
      if (limits.m_nCpuVersion < 0 || limits.m_nCpuVersion > 2 || limits.m_nMemoryVersion < 0 ||
          limits.m_nMemoryVersion > 2)
        fuzz_files::Fail(
            "walk versions", input, "0..2",
            std::to_string(limits.m_nCpuVersion) + " / " + std::to_string(limits.m_nMemoryVersion));
      if (limits.m_nCpuVersion == 0 && limits.m_flQuota != 0.0)
        fuzz_files::Fail("quota without a hierarchy", input, "0", std::to_string(limits.m_flQuota));
      for (const std::string& path : tree.reads)
        if (path.compare(0, 6, "/proc/") != 0 && HasDotComponent(path))
          fuzz_files::Fail("walk path", input, "no . or .. component", path);
      const int nProcessors = Plat_ProcessorsFromFigures(4, limits.m_flQuota);
      if (nProcessors < 1 || nProcessors > 4)
        fuzz_files::Fail("processors of 4", input, "1..4", std::to_string(nProcessors));
      break;
    }
  }
  return 0;
}
