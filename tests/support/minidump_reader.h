// minidump_reader.h - a small, strict minidump reader for the crash handler
// tests.
//
// Load() parses the header, the directory and the streams the crash handler
// module writes, and rejects a file that a debugger would reject or
// misread: a bad signature, a directory entry or string out of bounds, a
// repeated stream type, a list whose size is not 4 (or 8) plus its entries,
// a context without the AMD64 and CONTROL flags, overlapping memory ranges,
// or a thread stack that does not share the bytes of a memory range.
#ifndef PLINTH_TESTS_MINIDUMP_READER_H
#define PLINTH_TESTS_MINIDUMP_READER_H

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mdreader {

constexpr uint32_t kThreadList = 3, kModuleList = 4, kMemoryList = 5, kException = 6, kSystemInfo = 7,
                   kMiscInfo = 15, kLinuxProcStatus = 0x47670004, kLinuxCmdline = 0x47670006,
                   kLinuxEnviron = 0x47670007, kLinuxMaps = 0x47670009, kThreadNames = 24,
                   kDumpInfo = 0x43480001, kAnnotations = 0x43480002, kLogTail = 0x43480003;

struct Context {
  uint32_t m_flags = 0;
  uint64_t m_rip = 0, m_rsp = 0, m_rbp = 0;
  uint32_t m_rva = 0;
};

struct Thread {
  uint32_t m_tid = 0;
  uint64_t m_stackStart = 0;
  uint32_t m_stackSize = 0, m_stackRva = 0;
  Context m_context;
};

struct Module {
  uint64_t m_base = 0;
  uint32_t m_size = 0;
  std::string m_name;
  std::vector<uint8_t> m_buildId;
};

struct Range {
  uint64_t m_start = 0;
  uint32_t m_size = 0, m_rva = 0;
};

struct Exception {
  bool m_bPresent = false;
  uint32_t m_tid = 0, m_code = 0, m_flags = 0;
  uint64_t m_address = 0;
  Context m_context;
};

struct MiscInfo {
  bool m_bPresent = false;
  uint32_t m_flags = 0, m_pid = 0, m_createTime = 0;
};

struct SystemInfo {
  uint16_t m_arch = 0;
  uint32_t m_platform = 0;
  uint8_t m_nCpus = 0;
  std::string m_csd;
};

class Minidump {
 public:
  // Reads and checks the file; false with Error() set when it is not a
  // well-formed dump.
  bool Load(const std::string& path);
  const std::string& Error() const { return m_error; }

  bool HasStream(uint32_t type) const;
  // Copies process memory captured in the memory list; false when any byte
  // of the range is missing.
  bool ReadMemory(uint64_t addr, size_t n, void* pOut) const;
  const Module* ModuleAt(uint64_t addr) const;
  const Module* ModuleNamed(const std::string& basenamePrefix) const;
  const Thread* ThreadById(uint32_t tid) const;
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

  SystemInfo m_system;
  std::vector<Thread> m_threads;
  std::vector<Module> m_modules;
  std::vector<Range> m_ranges;
  Exception m_exception;
  MiscInfo m_misc;
  std::string m_status, m_cmdline, m_maps;
  // Fields of the crash handler's dump-info stream, by tag (raw bytes).
  std::map<uint32_t, std::string> m_info;
  bool m_bHasInfo = false;
  // Thread-name list (type 24) by thread id, the host's annotations in
  // stream order, and the spew log tail.
  std::map<uint32_t, std::string> m_threadNames;
  std::vector<std::pair<std::string, std::string>> m_annotations;
  std::string m_logTail;

 private:
  bool Fail(const std::string& what);
  bool ReadContext(uint32_t size, uint32_t rva, Context* pOut);
  bool ReadString(uint32_t rva, std::string* pOut);
  bool ListCount(uint32_t size, uint32_t rva, uint32_t entry, uint32_t* pCount, uint32_t* pFirst);

  std::vector<uint8_t> m_bytes;
  std::vector<uint32_t> m_types;
  std::string m_error;
};

// The GNU build id of an ELF file on disk, or empty.
std::vector<uint8_t> ReadBuildIdFromFile(const std::string& path);

}  // namespace mdreader

#endif  // PLINTH_TESTS_MINIDUMP_READER_H
