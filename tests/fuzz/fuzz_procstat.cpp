// The /proc/<pid>/stat record: its read (the whole record, cut to the
// buffer) and the strict parse of the process id, command name, state and
// parent id, both against plain models.
//
// Input: byte 0 holds flags, bytes 1-4 a process id (little-endian), byte 5 a
// buffer size; the rest is the content of the stat file. Flag bit 0 asks for
// the process id the record itself begins with (so that most records get past
// the id check); bit 1 reads with a small buffer (byte 5 % 64 + 1 bytes)
// instead of the 4096 bytes the process list uses.
//
// The model of the read: no bytes give no record; otherwise the first
// buffer - 1 bytes, terminated. The model of the parse, on the record as a C
// string: a decimal id without overflow equal to the one asked for, one space
// or more, "(" and a command name that runs to the last ")" of the record, one
// space or more, one letter (either case: the kernel reports 't' for a
// tracing stop), one space or more, the parent id in decimal without
// overflow, and a space.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "fuzz_files.h"
#include "threadtools/threadtools_process_internal.h"

namespace {

const size_t kHeader = 6;
const size_t kMaxContent = 8192;

// A run of decimal digits at pos as a 32-bit value; false when there is none
// or it does not fit.
bool ModelNumber(const std::string& s, size_t& pos, uint32* pnValue) {
  size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  if (pos == start) return false;
  size_t first = start;
  while (first + 1 < pos && s[first] == '0') ++first;  // leading zeros add nothing
  if (pos - first > 10) return false;
  unsigned long long n = std::stoull(s.substr(first, pos - first));
  if (n > 0xFFFFFFFFull) return false;
  *pnValue = uint32(n);
  return true;
}

bool ModelSpaces(const std::string& s, size_t& pos) {
  if (pos >= s.size() || s[pos] != ' ') return false;
  while (pos < s.size() && s[pos] == ' ') ++pos;
  return true;
}

bool ModelParse(const std::string& s, uint32 nPid, uint32* pnParent) {
  size_t pos = 0;
  uint32 nLinePid;
  if (!ModelNumber(s, pos, &nLinePid) || nLinePid != nPid) return false;
  if (!ModelSpaces(s, pos) || pos >= s.size() || s[pos] != '(') return false;
  size_t close = s.rfind(')');
  if (close == std::string::npos || close < pos) return false;
  pos = close + 1;
  if (!ModelSpaces(s, pos)) return false;
  if (pos >= s.size()) return false;
  char c = s[pos];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  ++pos;
  if (!ModelSpaces(s, pos)) return false;
  if (!ModelNumber(s, pos, pnParent)) return false;
  return pos < s.size() && s[pos] == ' ';
}

// The process id the record begins with, or 0.
uint32 LeadingPid(const std::string& s) {
  size_t pos = 0;
  uint32 n = 0;
  return ModelNumber(s, pos, &n) ? n : 0;
}

// The library's own reader, taken before anything could replace it.
decltype(ThreadProcessOps::pfnReadStatLine) g_pfnRead = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_files::InstallQuietOutput();
  g_pfnRead = ThreadProcessOpsTable().pfnReadStatLine;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  if (!g_pfnRead) LLVMFuzzerInitialize(nullptr, nullptr);
  uint8_t header[kHeader] = {};
  memcpy(header, pData, cbData < kHeader ? cbData : kHeader);
  const uint8_t* pContent = cbData > kHeader ? pData + kHeader : pData;
  size_t cbContent = cbData > kHeader ? cbData - kHeader : 0;
  if (cbContent > kMaxContent) cbContent = kMaxContent;
  const std::string content(reinterpret_cast<const char*>(pContent), cbContent);
  const std::string input(reinterpret_cast<const char*>(pData), cbData);

  const int cbBuffer = (header[0] & 2) ? header[5] % 64 + 1 : 4096;

  // The read.
  const std::string path = fuzz_files::WriteFile("stat", pContent, cbContent);
  FILE* pFile = fopen(path.c_str(), "r");
  if (!pFile) abort();
  char szBuf[4096];
  memset(szBuf, 'x', sizeof(szBuf));
  char* pszGot = g_pfnRead(szBuf, cbBuffer, pFile, 1);
  fclose(pFile);
  const size_t cbWant = cbContent < size_t(cbBuffer - 1) ? cbContent : size_t(cbBuffer - 1);
  if (cbContent == 0 || cbWant == 0) {
    if (pszGot != nullptr) fuzz_files::Fail("read of an empty record", input, "null", "a record");
  } else if (pszGot != szBuf || memcmp(szBuf, pContent, cbWant) != 0 || szBuf[cbWant] != '\0') {
    fuzz_files::Fail("read of the record", input, content.substr(0, cbWant),
                     pszGot ? std::string(szBuf, cbWant + 1) : std::string("null"));
  }

  // The parse, of what was read (or of the empty text when nothing was).
  std::string record = pszGot ? std::string(szBuf) : std::string();
  uint32 nPid =
      uint32(header[1]) | (uint32(header[2]) << 8) | (uint32(header[3]) << 16) | (uint32(header[4]) << 24);
  if (header[0] & 1) nPid = LeadingPid(record);
  uint32 nWantParent = 0;
  const bool bWant = ModelParse(record, nPid, &nWantParent);
  uint32 nGotParent = 0xDEADBEEF;
  const bool bGot = ThreadParseProcStatLine(record.c_str(), nPid, &nGotParent);
  if (bGot != bWant || (bWant && nGotParent != nWantParent)) {
    fuzz_files::Fail("stat line parse", input,
                     bWant ? "parent " + std::to_string(nWantParent) : std::string("no parse"),
                     bGot ? "parent " + std::to_string(nGotParent) : std::string("no parse"));
  }
  return 0;
}
