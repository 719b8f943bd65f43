// The minidump reader behind plinth-minidump, on hostile files.
//
// Input byte 0, bit 0 clear: the rest is a whole file. Loading it must not
// crash; when it loads, every thread name, annotation and the log tail it
// reports came out of the file, so together they are no larger than it.
//
// Bit 0 set: the rest describes a dump built here (the model): byte 1 the
// number of threads (% 8), then for each thread a name of byte % 16
// printable characters, then byte % 8 annotations with keys and values of
// byte % 32 bytes each (any bytes), then the log tail (the remaining
// bytes). The reader must give back exactly those names, pairs and text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_files.h"
#include "support/minidump_reader.h"

namespace {

struct Cursor {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::string Take(size_t cb, bool bPrintable) {
    std::string s;
    for (size_t i = 0; i < cb && n; ++i) {
      uint8_t b = Byte();
      s += static_cast<char>(bPrintable ? 0x20 + b % 0x5f : b);
    }
    return s;
  }
};

void Put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void Put64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

uint32_t PutString(std::string& s, const std::string& ascii) {
  while (s.size() % 4) s += '\0';
  uint32_t rva = static_cast<uint32_t>(s.size());
  Put32(s, static_cast<uint32_t>(ascii.size() * 2));
  for (char c : ascii) {
    s += c;
    s += '\0';
  }
  s.append(2, '\0');
  return rva;
}

[[noreturn]] void Fail(const char* psz) {
  fprintf(stderr, "fuzz_minidump: %s\n", psz);
  abort();
}

void CheckModel(Cursor in) {
  const int nThreads = in.Byte() % 8;
  std::map<uint32_t, std::string> names;
  for (int i = 0; i < nThreads; ++i) names[1000 + static_cast<uint32_t>(i)] = in.Take(in.Byte() % 16, true);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = in.Byte() % 8; i > 0; --i) {
    std::string k = in.Take(in.Byte() % 32, false);
    std::string v = in.Take(in.Byte() % 32, false);
    pairs.emplace_back(k, v);
  }
  std::string tail = in.Take(in.n, false);

  // Header and a directory of five streams, filled in as they are written.
  std::string f(32 + 5 * 12, '\0');
  std::vector<uint32_t> dir;
  auto Entry = [&](uint32_t type, uint32_t rva) {
    dir.push_back(type);
    dir.push_back(static_cast<uint32_t>(f.size()) - rva);
    dir.push_back(rva);
  };
  uint32_t csd = PutString(f, "Linux");
  uint32_t at = static_cast<uint32_t>(f.size());
  std::string sys(56, '\0');
  sys[0] = 9;
  memcpy(&sys[0x14], "\x01\x82\x00\x00", 4);
  memcpy(&sys[0x18], &csd, 4);
  f += sys;
  Entry(mdreader::kSystemInfo, at);
  at = static_cast<uint32_t>(f.size());
  Put32(f, 0);  // no threads: the names stand alone
  Entry(mdreader::kThreadList, at);
  std::vector<uint32_t> nameRvas;
  for (const auto& kv : names) nameRvas.push_back(PutString(f, kv.second));
  at = static_cast<uint32_t>(f.size());
  Put32(f, static_cast<uint32_t>(names.size()));
  size_t i = 0;
  for (const auto& kv : names) {
    Put32(f, kv.first);
    Put64(f, nameRvas[i++]);
  }
  Entry(mdreader::kThreadNames, at);
  at = static_cast<uint32_t>(f.size());
  Put32(f, static_cast<uint32_t>(pairs.size()));
  for (const auto& kv : pairs) {
    Put32(f, static_cast<uint32_t>(kv.first.size()));
    f += kv.first;
    Put32(f, static_cast<uint32_t>(kv.second.size()));
    f += kv.second;
  }
  Entry(mdreader::kAnnotations, at);
  at = static_cast<uint32_t>(f.size());
  f += tail;
  Entry(mdreader::kLogTail, at);
  uint32_t hdr[8] = {0x504D444D, 0xA793, 5, 32, 0, 0, 0, 0};
  memcpy(&f[0], hdr, sizeof(hdr));
  memcpy(&f[32], dir.data(), dir.size() * 4);

  std::string path = fuzz_files::WriteFile("model.dmp", reinterpret_cast<const uint8_t*>(f.data()), f.size());
  mdreader::Minidump dump;
  if (!dump.Load(path)) Fail(("a well-formed dump was refused: " + dump.Error()).c_str());
  if (dump.m_threadNames != names) Fail("thread names differ from the model");
  if (dump.m_annotations != pairs) Fail("annotations differ from the model");
  if (dump.m_logTail != tail) Fail("log tail differs from the model");
}

void CheckRaw(Cursor in) {
  std::string path = fuzz_files::WriteFile("raw.dmp", in.p, in.n);
  mdreader::Minidump dump;
  if (!dump.Load(path)) {
    if (dump.Error().empty()) Fail("refused without a reason");
    return;
  }
  size_t cb = dump.m_logTail.size();
  for (const auto& kv : dump.m_annotations) cb += kv.first.size() + kv.second.size();
  for (const auto& kv : dump.m_threadNames)
    cb += kv.second.size() / 3;  // UTF-8 of UTF-16: at most 3 per 2 bytes
  if (cb > in.n) Fail("more text reported than the file holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  if (cbData == 0) return 0;
  Cursor in{pData + 1, cbData - 1};
  if (pData[0] & 1)
    CheckModel(in);
  else
    CheckRaw(in);
  return 0;
}
