// minidump_reader.cpp - see minidump_reader.h.
#include "minidump_reader.h"

#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace mdreader {
namespace {

// Copies a T out of the bytes with memcpy, so off needs no alignment; fields such as the 64-bit
// name RVA, which sits 4 bytes into a 12-byte entry, can be read directly. It does no bounds
// check, so callers check the span first. Multi-byte values come out in the host's byte order.
template <typename T>
T Get(const std::vector<uint8_t>& b, size_t off) {
  T v{};
  memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

// Tests that n bytes at off lie inside b. Comparing n with b.size() - off, after off is known to
// fit, avoids an addition that could wrap: for 100 bytes, off 96 with n 4 passes and n 5 fails. A
// zero n is accepted even at the very end.
bool InBounds(const std::vector<uint8_t>& b, uint64_t off, uint64_t n) {
  return off <= b.size() && n <= b.size() - off;
}

// Converts units 16-bit code units, not bytes, starting at off; the caller has already checked
// that span.
std::string Utf16ToUtf8(const std::vector<uint8_t>& b, size_t off, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = Get<uint16_t>(b, off + 2 * i);
    // A high surrogate is joined only with a low one right after it, still inside the text: D83D
    // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80. An unpaired surrogate
    // stays as it is and takes the three-byte branch below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      uint32_t lo = Get<uint16_t>(b, off + 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// Returns false so that a check can record its reason and leave in one statement. Each call
// replaces m_error, which is why callers of ReadString, ReadContext and ListCount just return
// false and keep the more exact message.
bool Minidump::Fail(const std::string& what) {
  m_error = what;
  return false;
}

// Finds where a list's entries begin, using the stream size to tell whether 4 bytes of padding
// follow the count. With 3 entries of 16 bytes, size 52 puts the first at rva + 4 and size 56 at
// rva + 8; any other size is an error. The stream itself must already be in bounds, as Load
// ensures; after success every entry is too, so callers read them without further checks. The
// products are 64-bit so that a huge count cannot wrap into a match.
bool Minidump::ListCount(uint32_t size, uint32_t rva, uint32_t entry, uint32_t* pCount, uint32_t* pFirst) {
  if (size < 4) return Fail("list stream shorter than its count");
  uint32_t n = Get<uint32_t>(m_bytes, rva);
  if (size == 4 + uint64_t(n) * entry) {
    *pFirst = rva + 4;
  } else if (size == 8 + uint64_t(n) * entry) {
    *pFirst = rva + 8;
  } else {
    return Fail("list size " + std::to_string(size) + " does not match " + std::to_string(n) +
                " entries of " + std::to_string(entry));
  }
  *pCount = n;
  return true;
}

// Reads the registers the tests need from an AMD64 context record. 1232 is the size of the full
// record, so the fixed offsets below all fall inside the span checked here.
bool Minidump::ReadContext(uint32_t size, uint32_t rva, Context* pOut) {
  if (size < 1232 || !InBounds(m_bytes, rva, size)) return Fail("context out of bounds");
  pOut->m_flags = Get<uint32_t>(m_bytes, rva + 0x30);
  // Both bits must be set, so the test compares with the whole mask; a nonzero result alone would
  // accept a context with just one of them.
  if ((pOut->m_flags & 0x00100001) != 0x00100001) {
    return Fail("context lacks the AMD64/CONTROL flags: " + Hex(pOut->m_flags));
  }
  if (pOut->m_flags & 0x80000000u) return Fail("context sets a private flag bit");
  pOut->m_rsp = Get<uint64_t>(m_bytes, rva + 0x98);
  pOut->m_rbp = Get<uint64_t>(m_bytes, rva + 0xA0);
  pOut->m_rip = Get<uint64_t>(m_bytes, rva + 0xF8);
  pOut->m_rva = rva;
  return true;
}

// Reads a length-prefixed UTF-16 string. The length counts bytes without the two-byte terminator:
// "ab" has length 4 and takes 4 + 4 + 2 = 10 bytes. Length 0 is valid, but the terminator must
// still be there.
bool Minidump::ReadString(uint32_t rva, std::string* pOut) {
  if (!InBounds(m_bytes, rva, 4)) return Fail("string out of bounds");
  uint32_t len = Get<uint32_t>(m_bytes, rva);
  if (len % 2) return Fail("string with odd length");
  if (!InBounds(m_bytes, uint64_t(rva) + 4, uint64_t(len) + 2)) return Fail("string runs past end");
  if (Get<uint16_t>(m_bytes, rva + 4 + len) != 0) return Fail("string without terminator");
  *pOut = Utf16ToUtf8(m_bytes, rva + 4, len / 2);
  // The terminator is not part of the converted text, so a NUL found here was inside the counted
  // length.
  if (pOut->find('\0') != std::string::npos) return Fail("string holds a NUL");
  return true;
}

// Reads the whole file, indexes its stream directory by type, then parses each known stream,
// stopping at the first broken rule with the reason in m_error. SystemInfo and ThreadList are
// required; the other streams may be absent. Results are appended to the member lists as parsing
// goes on, so use a fresh object for each file and do not rely on its contents after a false
// return.
bool Minidump::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot open " + path);
  m_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (m_bytes.size() < 32) return Fail("shorter than a header");
  if (Get<uint32_t>(m_bytes, 0) != 0x504D444D) return Fail("bad signature");
  // Only the low 16 bits are compared; the upper half may hold anything.
  if ((Get<uint32_t>(m_bytes, 4) & 0xFFFF) != 0xA793) return Fail("bad version");
  uint32_t nStreams = Get<uint32_t>(m_bytes, 8);
  uint32_t dirRva = Get<uint32_t>(m_bytes, 12);
  // The product is taken in 64 bits, since a large stream count times 12 could wrap in 32 bits and
  // pass the check.
  if (!InBounds(m_bytes, dirRva, uint64_t(nStreams) * 12)) return Fail("directory out of bounds");

  struct Entry {
    uint32_t type, size, rva;
  };
  std::map<uint32_t, Entry> streams;
  for (uint32_t i = 0; i < nStreams; ++i) {
    Entry e{Get<uint32_t>(m_bytes, dirRva + 12 * i), Get<uint32_t>(m_bytes, dirRva + 12 * i + 4),
            Get<uint32_t>(m_bytes, dirRva + 12 * i + 8)};
    // Skipped before the duplicate check, so a directory may hold several null entries.
    if (e.type == 0 && e.size == 0) continue;  // a null entry
    // This one check covers the full extent of every stream kept, so the parsers below need only
    // compare their offsets with e.size.
    if (!InBounds(m_bytes, e.rva, e.size)) return Fail("stream " + Hex(e.type) + " out of bounds");
    if (streams.count(e.type)) return Fail("duplicate stream type " + Hex(e.type));
    streams[e.type] = e;
    // Types are kept in directory order, including those no parser below handles, so HasStream can
    // report them as well.
    m_types.push_back(e.type);
  }

  if (!streams.count(kSystemInfo)) return Fail("no SystemInfo stream");
  {
    const Entry& e = streams[kSystemInfo];
    if (e.size < 56) return Fail("SystemInfo too short");
    m_system.m_arch = Get<uint16_t>(m_bytes, e.rva);
    m_system.m_nCpus = m_bytes[e.rva + 6];
    m_system.m_platform = Get<uint32_t>(m_bytes, e.rva + 0x14);
    // The string is required: its RVA must lead to a valid one even when the text is empty.
    if (!ReadString(Get<uint32_t>(m_bytes, e.rva + 0x18), &m_system.m_csd)) return false;
  }

  // Memory ranges are parsed before threads because each thread's stack is checked against
  // m_ranges.
  if (streams.count(kMemoryList)) {
    const Entry& e = streams[kMemoryList];
    uint32_t n, first;
    if (!ListCount(e.size, e.rva, 16, &n, &first)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      Range r{Get<uint64_t>(m_bytes, first + 16 * i), Get<uint32_t>(m_bytes, first + 16 * i + 8),
              Get<uint32_t>(m_bytes, first + 16 * i + 12)};
      if (!InBounds(m_bytes, r.m_rva, r.m_size)) return Fail("memory range bytes out of bounds");
      m_ranges.push_back(r);
    }
    // A copy is sorted so that m_ranges keeps the file's order. Once sorted by start, comparing
    // neighbours is enough. Ranges that merely touch are allowed: 0x1000 bytes at 0x1000 may be
    // followed by a range at 0x2000.
    std::vector<Range> sorted = m_ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const Range& a, const Range& b) { return a.m_start < b.m_start; });
    for (size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i - 1].m_start + sorted[i - 1].m_size > sorted[i].m_start) {
        return Fail("overlapping memory ranges at " + Hex(sorted[i].m_start));
      }
    }
  }

  if (!streams.count(kThreadList)) return Fail("no ThreadList stream");
  {
    const Entry& e = streams[kThreadList];
    uint32_t n, first;
    if (!ListCount(e.size, e.rva, 48, &n, &first)) return false;
    std::set<uint32_t> tids;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t at = first + 48 * i;
      Thread t;
      t.m_tid = Get<uint32_t>(m_bytes, at);
      // insert reports false in second when the id is already in the set. Unique ids let
      // ThreadById return its first match.
      if (!tids.insert(t.m_tid).second) return Fail("thread listed twice");
      t.m_stackStart = Get<uint64_t>(m_bytes, at + 0x18);
      t.m_stackSize = Get<uint32_t>(m_bytes, at + 0x20);
      t.m_stackRva = Get<uint32_t>(m_bytes, at + 0x24);
      if (!ReadContext(Get<uint32_t>(m_bytes, at + 0x28), Get<uint32_t>(m_bytes, at + 0x2C), &t.m_context)) {
        return false;
      }
      // A thread with an empty stack needs no memory range. Without a memory list, any thread that
      // has a stack fails here.
      if (t.m_stackSize) {
        // The stack must be listed in the memory list, sharing its bytes.
        bool bShared = false;
        for (const Range& r : m_ranges) {
          if (t.m_stackStart >= r.m_start &&
              t.m_stackStart + t.m_stackSize <= r.m_start + uint64_t(r.m_size)) {
            // Holding the same addresses is not enough; the file offset must agree too. For a
            // range at 0x7000 with RVA 0x400, a stack at 0x7200 must have RVA 0x400 + 0x200 =
            // 0x600, so a second copy of the bytes elsewhere is refused.
            bShared = t.m_stackRva == r.m_rva + (t.m_stackStart - r.m_start);
          }
        }
        if (!bShared) return Fail("stack of thread " + std::to_string(t.m_tid) + " not in memory list");
      }
      m_threads.push_back(t);
    }
  }

  if (streams.count(kModuleList)) {
    const Entry& e = streams[kModuleList];
    uint32_t n, first;
    if (!ListCount(e.size, e.rva, 108, &n, &first)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t at = first + 108 * i;
      Module m;
      m.m_base = Get<uint64_t>(m_bytes, at);
      m.m_size = Get<uint32_t>(m_bytes, at + 8);
      if (!ReadString(Get<uint32_t>(m_bytes, at + 0x14), &m.m_name)) return false;
      uint32_t cvSize = Get<uint32_t>(m_bytes, at + 0x4C), cvRva = Get<uint32_t>(m_bytes, at + 0x50);
      // A module without a record is accepted and keeps an empty m_buildId.
      if (cvSize) {
        if (cvSize < 4 || !InBounds(m_bytes, cvRva, cvSize)) return Fail("CodeView record out of bounds");
        if (Get<uint32_t>(m_bytes, cvRva) != 0x4270454C) return Fail("unexpected CodeView signature");
        // The build ID is everything after the 4-byte signature, so a 24-byte record gives a
        // 20-byte ID.
        m.m_buildId.assign(m_bytes.begin() + cvRva + 4, m_bytes.begin() + cvRva + cvSize);
      }
      m_modules.push_back(m);
    }
  }

  if (streams.count(kException)) {
    const Entry& e = streams[kException];
    // The last field read, the context's RVA at 0xA4, ends exactly at byte 168.
    if (e.size < 168) return Fail("Exception stream too short");
    m_exception.m_bPresent = true;
    m_exception.m_tid = Get<uint32_t>(m_bytes, e.rva);
    m_exception.m_code = Get<uint32_t>(m_bytes, e.rva + 8);
    m_exception.m_flags = Get<uint32_t>(m_bytes, e.rva + 12);
    m_exception.m_address = Get<uint64_t>(m_bytes, e.rva + 0x18);
    if (!ReadContext(Get<uint32_t>(m_bytes, e.rva + 0xA0), Get<uint32_t>(m_bytes, e.rva + 0xA4),
                     &m_exception.m_context)) {
      return false;
    }
  }

  if (streams.count(kMiscInfo)) {
    const Entry& e = streams[kMiscInfo];
    // The stream's first field states its own size and must agree with the directory.
    if (e.size < 24 || Get<uint32_t>(m_bytes, e.rva) != e.size) return Fail("bad MiscInfo size");
    m_misc.m_bPresent = true;
    m_misc.m_flags = Get<uint32_t>(m_bytes, e.rva + 4);
    m_misc.m_pid = Get<uint32_t>(m_bytes, e.rva + 8);
    m_misc.m_createTime = Get<uint32_t>(m_bytes, e.rva + 12);
  }

  // Copies a stream's bytes unchanged, embedded NULs included. An absent stream leaves the string
  // as it was, so HasStream is what tells it from an empty one.
  auto text = [&](uint32_t type, std::string* pOut) {
    if (!streams.count(type)) return;
    const Entry& e = streams[type];
    pOut->assign(reinterpret_cast<const char*>(m_bytes.data()) + e.rva, e.size);
  };
  text(kLinuxProcStatus, &m_status);
  text(kLinuxCmdline, &m_cmdline);
  text(kLinuxMaps, &m_maps);

  // The dump-info stream is known by its type; its magic is checked, not
  // searched for, so a log tail or other text that happens to begin with
  // the same four bytes is not read as one.
  if (streams.count(kDumpInfo)) {
    const Entry& e = streams[kDumpInfo];
    if (e.size < 8 || Get<uint32_t>(m_bytes, e.rva) != 0x31494843)
      return Fail("dump-info stream without its magic");
    uint32_t count = Get<uint32_t>(m_bytes, e.rva + 4);
    uint64_t off = e.rva + 8, end = uint64_t(e.rva) + e.size;
    // Each field is a tag, a length and that many bytes, with no padding: a 5-byte value moves off
    // by 13. If a tag repeats, the last value wins.
    for (uint32_t i = 0; i < count; ++i) {
      if (off + 8 > end) return Fail("dump-info field header out of bounds");
      uint32_t tag = Get<uint32_t>(m_bytes, off), len = Get<uint32_t>(m_bytes, off + 4);
      if (off + 8 + len > end) return Fail("dump-info field out of bounds");
      m_info[tag].assign(reinterpret_cast<const char*>(m_bytes.data()) + off + 8, len);
      off += 8 + len;
    }
    // The count and the stream size must agree exactly, so a count that is too small is caught
    // here and one that is too large by the header check in the loop.
    if (off != end) return Fail("dump-info stream has trailing bytes");
    m_bHasInfo = true;
  }

  if (streams.count(kThreadNames)) {
    // 12-byte entries: u32 thread id, u64 RVA of a MINIDUMP_STRING.
    const Entry& e = streams[kThreadNames];
    if (e.size < 4) return Fail("thread-name list shorter than its count");
    uint32_t count = Get<uint32_t>(m_bytes, e.rva);
    // Unlike the lists read through ListCount, this one may not have padding after its count.
    if (uint64_t(e.size) != 4 + 12ull * count) return Fail("thread-name list size is not 4 + 12 per entry");
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t at = uint64_t(e.rva) + 4 + 12ull * i;
      uint32_t tid = Get<uint32_t>(m_bytes, at);
      uint64_t rva = Get<uint64_t>(m_bytes, at + 4);
      // ReadString takes a 32-bit RVA; without this check the cast would turn 0x100000010 into
      // 0x10 and read some other string.
      if (rva > UINT32_MAX) return Fail("thread name beyond 4 GiB");
      std::string name;
      if (!ReadString(static_cast<uint32_t>(rva), &name)) return false;
      // The id is not matched against the thread list, and a repeated id keeps the last name.
      m_threadNames[tid] = name;
    }
  }

  if (streams.count(kAnnotations)) {
    const Entry& e = streams[kAnnotations];
    if (e.size < 4) return Fail("annotations shorter than their count");
    uint32_t count = Get<uint32_t>(m_bytes, e.rva);
    uint64_t off = uint64_t(e.rva) + 4, end = uint64_t(e.rva) + e.size;
    for (uint32_t i = 0; i < count; ++i) {
      std::string kv[2];
      // Key and value are read alike, each with its own length: "ab" and "c" take 4 + 2 + 4 + 1 =
      // 11 bytes. Pairs keep their file order, and repeated keys are all kept.
      for (std::string& s : kv) {
        if (off + 4 > end) return Fail("annotation length out of bounds");
        uint32_t len = Get<uint32_t>(m_bytes, off);
        if (off + 4 + len > end) return Fail("annotation text out of bounds");
        s.assign(reinterpret_cast<const char*>(m_bytes.data()) + off + 4, len);
        off += 4 + len;
      }
      m_annotations.emplace_back(kv[0], kv[1]);
    }
    if (off != end) return Fail("annotations stream has trailing bytes");
  }
  text(kLogTail, &m_logTail);
  return true;
}

bool Minidump::HasStream(uint32_t type) const {
  return std::find(m_types.begin(), m_types.end(), type) != m_types.end();
}

// Copies n bytes of the dumped process's memory at addr. The whole request must lie in one range;
// a read that crosses into an adjacent range returns false. On failure pOut is left untouched.
bool Minidump::ReadMemory(uint64_t addr, size_t n, void* pOut) const {
  for (const Range& r : m_ranges) {
    if (addr >= r.m_start && addr + n <= r.m_start + uint64_t(r.m_size)) {
      memcpy(pOut, m_bytes.data() + r.m_rva + (addr - r.m_start), n);
      return true;
    }
  }
  return false;
}

// The end address is exclusive, so a module's base + size does not belong to it. The pointer
// refers into m_modules and lives no longer than this object's list.
const Module* Minidump::ModuleAt(uint64_t addr) const {
  for (const Module& m : m_modules) {
    if (addr >= m.m_base && addr < m.m_base + m.m_size) return &m;
  }
  return nullptr;
}

// Compares only the file name part of the path; with no slash, rfind gives npos and npos + 1 is 0,
// so the whole name is used. The first match in list order wins: "libc" would also match
// "libcrypto.so", so pass a prefix long enough to be distinct.
const Module* Minidump::ModuleNamed(const std::string& prefix) const {
  for (const Module& m : m_modules) {
    std::string base = m.m_name.substr(m.m_name.rfind('/') + 1);
    if (base.compare(0, prefix.size(), prefix) == 0) return &m;
  }
  return nullptr;
}

const Thread* Minidump::ThreadById(uint32_t tid) const {
  for (const Thread& t : m_threads) {
    if (t.m_tid == tid) return &t;
  }
  return nullptr;
}

// Finds the GNU build ID in a 64-bit ELF file by walking its note segments. The result is the raw
// ID bytes, the same form as a module's m_buildId, so the two can be compared directly. It is
// empty if the file cannot be read, is not ELF or has no such note.
std::vector<uint8_t> ReadBuildIdFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 64 || memcmp(b.data(),
                              "\x7f"
                              "ELF",
                              4) != 0)
    return {};
  uint64_t phoff = Get<uint64_t>(b, 0x20);
  uint16_t phentsize = Get<uint16_t>(b, 0x36), phnum = Get<uint16_t>(b, 0x38);
  for (uint16_t i = 0; i < phnum; ++i) {
    uint64_t ph = phoff + uint64_t(i) * phentsize;
    // 56 bytes is the size of a 64-bit program header. One that is out of bounds is skipped like
    // any other type, and the search goes on.
    if (!InBounds(b, ph, 56) || Get<uint32_t>(b, ph) != 4) continue;  // PT_NOTE
    uint64_t off = Get<uint64_t>(b, ph + 8), size = Get<uint64_t>(b, ph + 32);
    uint64_t end = off + size;
    if (!InBounds(b, off, size)) continue;
    // A note is a 12-byte header, the name and the descriptor, the last two each padded to 4
    // bytes. For a name of 4 and a 20-byte ID, the ID starts at off + 16 and the next note at off
    // + 36.
    while (off + 12 <= end) {
      uint32_t namesz = Get<uint32_t>(b, off), descsz = Get<uint32_t>(b, off + 4),
               type = Get<uint32_t>(b, off + 8);
      uint64_t desc = off + 12 + ((namesz + 3) & ~3u);
      // Type 3 means a build ID only under the owner name "GNU", whose size of 4 includes its NUL;
      // other owners may use the same number for something else.
      if (type == 3 && namesz == 4 && memcmp(b.data() + off + 12, "GNU", 4) == 0 && desc + descsz <= end) {
        return std::vector<uint8_t>(b.begin() + desc, b.begin() + desc + descsz);
      }
      off = desc + ((descsz + 3) & ~3u);
    }
  }
  return {};
}

}  // namespace mdreader
