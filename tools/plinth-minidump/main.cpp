// plinth-minidump - reads a minidump written by crashhandler.so.
//
//   plinth-minidump DUMP              prints a summary: the exception, the
//                                     crashing thread, every thread with its
//                                     name, the modules with their build ids,
//                                     the host's annotations and the log tail
//   plinth-minidump --core CORE DUMP  writes an ELF core file that gdb opens:
//                                     gdb PROGRAM CORE, then bt, info threads
//
// A dump that is truncated or malformed is refused with a message naming
// what is wrong (exit status 1); nothing in the file is trusted before it
// was checked against the file's size.
//
// The core holds, per thread, its registers (NT_PRSTATUS, the crashing
// thread first, the signal in every one), an auxiliary vector with AT_ENTRY
// (from the executable on disk, so gdb can relocate a position-independent
// program), every memory range of the dump, and a synthesised list of the
// loaded libraries (r_debug and link_map records, reached through the
// executable's DT_DEBUG entry) so that gdb finds the shared libraries'
// symbols. The executable and libraries are read from the paths the dump
// names; where one is missing, its frames have no names.
#include <elf.h>
#include <errno.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/minidump_reader.h"

namespace {

// Loads a minidump through mdreader::Minidump and either prints it or rebuilds it as an ELF core.
// Summary prints from the parsed fields. WriteCore collects threads and memory ranges, uses
// ReadElfFacts on the module files to build a library list, packs registers into notes with
// PrStatus and Note, and assembles the whole core in memory before writing it. Context and range
// positions are offsets into dump.Bytes(), so the dump must be loaded first and must outlive both
// paths.
const char* SignalName(uint32_t n) {
  switch (n) {
    case 4:
      return "SIGILL";
    case 5:
      return "SIGTRAP";
    case 6:
      return "SIGABRT";
    case 7:
      return "SIGBUS";
    case 8:
      return "SIGFPE";
    case 11:
      return "SIGSEGV";
    case 31:
      return "SIGSYS";
    default:
      return "signal";
  }
}

std::string Hex(uint64_t v) {
  char sz[24];
  snprintf(sz, sizeof(sz), "0x%llx", static_cast<unsigned long long>(v));
  return sz;
}

// Two hex digits per byte, so {0x0a, 0xff} gives "0aff". An empty id becomes "-", which keeps the
// column filled in the module list.
std::string BuildIdText(const std::vector<uint8_t>& id) {
  std::string s;
  char sz[4];
  for (uint8_t b : id) {
    snprintf(sz, sizeof(sz), "%02x", b);
    s += sz;
  }
  return s.empty() ? "-" : s;
}

// Gives text to append directly after an address: for a module "/lib/libx.so" based at 0x7000,
// address 0x7123 yields " (libx.so+0x123)". It is empty when no module covers the address.
std::string ModuleOf(const mdreader::Minidump& dump, uint64_t addr) {
  const mdreader::Module* m = dump.ModuleAt(addr);
  if (!m) return "";
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string name = m->m_name.substr(m->m_name.rfind('/') + 1);
  return " (" + name + "+" + Hex(addr - m->m_base) + ")";
}

// Printable text: control bytes other than newline and tab shown as '?'.
std::string Printable(const std::string& s) {
  std::string out = s;
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare below 0x20,
  // and UTF-8 text would turn into question marks.
  for (char& c : out)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7f) c = '?';
  return out;
}

int Summary(const mdreader::Minidump& dump) {
  const mdreader::Exception& e = dump.m_exception;
  if (e.m_bPresent) {
    printf("Exception: %s (signal %u, code %u) at address %s\n", SignalName(e.m_code), e.m_code, e.m_flags,
           Hex(e.m_address).c_str());
    printf("Crashing thread: %u, pc %s%s\n", e.m_tid, Hex(e.m_context.m_rip).c_str(),
           ModuleOf(dump, e.m_context.m_rip).c_str());
  } else {
    printf("Exception: none (a dump written on request)\n");
  }
  if (dump.m_misc.m_bPresent) printf("Process: %u\n", dump.m_misc.m_pid);
  printf("Threads: %zu\n", dump.m_threads.size());
  for (const mdreader::Thread& t : dump.m_threads) {
    auto it = dump.m_threadNames.find(t.m_tid);
    std::string name = it == dump.m_threadNames.end() ? "" : Printable(it->second);
    // The crashing thread's pc comes from the exception's context, so that this line agrees with
    // the "Crashing thread" line above.
    uint64_t pc = e.m_bPresent && e.m_tid == t.m_tid ? e.m_context.m_rip : t.m_context.m_rip;
    printf("  %c %u \"%s\" pc %s%s\n", e.m_bPresent && e.m_tid == t.m_tid ? '*' : ' ', t.m_tid, name.c_str(),
           Hex(pc).c_str(), ModuleOf(dump, pc).c_str());
  }
  printf("Modules: %zu\n", dump.m_modules.size());
  for (const mdreader::Module& m : dump.m_modules)
    printf("  %s-%s %s %s\n", Hex(m.m_base).c_str(), Hex(m.m_base + m.m_size).c_str(),
           BuildIdText(m.m_buildId).c_str(), Printable(m.m_name).c_str());
  printf("Annotations: %zu\n", dump.m_annotations.size());
  for (const auto& kv : dump.m_annotations)
    printf("  %s = %s\n", Printable(kv.first).c_str(), Printable(kv.second).c_str());
  printf("Log tail: %zu bytes\n", dump.m_logTail.size());
  if (!dump.m_logTail.empty()) {
    std::string tail = Printable(dump.m_logTail);
    fwrite(tail.data(), 1, tail.size(), stdout);
    // Printable keeps newlines and the length, so back() is valid here and shows whether the log's
    // last line still needs ending.
    if (tail.back() != '\n') putchar('\n');
  }
  return 0;
}

// ---------------------------------------------------------------------------
// ELF core
// ---------------------------------------------------------------------------
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  // A file that cannot be opened gives the same empty vector as an empty file; ReadElfFacts turns
  // both away with its size test.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What gdb needs of a module's file: its entry, lowest load address and
// dynamic section (address, and the index of DT_DEBUG in it).
struct ElfFacts {
  bool m_bOk = false;
  // Addresses as linked into the file; callers add the load bias to get addresses in the process.
  uint64_t m_entry = 0, m_lowVaddr = 0, m_dynVaddr = 0;
  bool m_bDyn = false;
  // Index of the entry within the dynamic section, or -1 when there is none.
  int m_iDebug = -1;
};

// Each early return leaves m_bOk false. The size test comes first because the magic and class
// bytes are read straight from the buffer.
ElfFacts ReadElfFacts(const std::string& path) {
  ElfFacts f;
  std::vector<uint8_t> b = ReadWholeFile(path);
  if (b.size() < sizeof(Elf64_Ehdr) || memcmp(b.data(), ELFMAG, SELFMAG) != 0 || b[EI_CLASS] != ELFCLASS64)
    return f;
  Elf64_Ehdr eh;
  memcpy(&eh, b.data(), sizeof(eh));
  // e_phoff is compared with the size before it is subtracted from it; in the other order the
  // unsigned difference could wrap and let a bad table through.
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phoff > b.size() ||
      uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr) > b.size() - eh.e_phoff)
    return f;
  f.m_entry = eh.e_entry;
  bool bLow = false;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    memcpy(&ph, b.data() + eh.e_phoff + i * sizeof(Elf64_Phdr), sizeof(ph));
    // The lowest segment address is rounded down to a 4 KiB page, since mappings start on page
    // boundaries: 0x400040 becomes 0x400000.
    if (ph.p_type == PT_LOAD && (!bLow || ph.p_vaddr < f.m_lowVaddr)) {
      f.m_lowVaddr = ph.p_vaddr & ~0xfffull;
      bLow = true;
    }
    if (ph.p_type == PT_DYNAMIC && ph.p_offset <= b.size() && ph.p_filesz <= b.size() - ph.p_offset) {
      f.m_bDyn = true;
      f.m_dynVaddr = ph.p_vaddr;
      // The bound admits whole entries only, so a partial one at the end is not read. The scan
      // also stops at DT_NULL, and the first DT_DEBUG wins.
      for (uint64_t k = 0; (k + 1) * sizeof(Elf64_Dyn) <= ph.p_filesz; ++k) {
        Elf64_Dyn d;
        memcpy(&d, b.data() + ph.p_offset + k * sizeof(Elf64_Dyn), sizeof(d));
        if (d.d_tag == DT_DEBUG && f.m_iDebug < 0) f.m_iDebug = static_cast<int>(k);
        if (d.d_tag == DT_NULL) break;
      }
    }
  }
  // Without a PT_LOAD segment there is no lowest address, and no load bias could be worked out.
  f.m_bOk = bLow;
  return f;
}

// Growing byte buffer for the core. Put copies a value's bytes as they lie in memory, so it suits
// flat structures only, and the host's byte order must be the little-endian one the ELF header
// declares.
struct Out {
  std::vector<uint8_t> m_b;
  template <class T>
  void Put(const T& v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    m_b.insert(m_b.end(), p, p + sizeof(T));
  }
  void Bytes(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    m_b.insert(m_b.end(), q, q + n);
  }
  // Aligns relative to the buffer's start. That also holds in the file, because the notes begin
  // after 64 + 56 * n bytes of headers, a multiple of 8.
  void Pad4() {
    while (m_b.size() % 4) m_b.push_back(0);
  }
};

// Writes one ELF note. The name size 5 counts the terminating zero, and both sizes are stored
// without padding. A 336-byte NT_PRSTATUS takes 12 bytes of header, 8 of padded name and 336 of
// data, 356 in all.
void Note(Out& notes, uint32_t type, const void* desc, size_t n) {
  const char name[] = "CORE";
  notes.Put(uint32_t(5));
  notes.Put(uint32_t(n));
  notes.Put(type);
  notes.Bytes(name, 5);
  notes.Pad4();
  notes.Bytes(desc, n);
  notes.Pad4();
}

// The three Ctx readers do no bounds check; PrStatus makes sure that the whole context fits before
// calling them. memcpy is used because the offset need not be aligned.
uint64_t Ctx64(const std::vector<uint8_t>& b, uint32_t rva, uint32_t off) {
  uint64_t v = 0;
  memcpy(&v, b.data() + rva + off, 8);
  return v;
}
uint64_t Ctx16(const std::vector<uint8_t>& b, uint32_t rva, uint32_t off) {
  uint16_t v = 0;
  memcpy(&v, b.data() + rva + off, 2);
  return v;
}
uint64_t Ctx32(const std::vector<uint8_t>& b, uint32_t rva, uint32_t off) {
  uint32_t v = 0;
  memcpy(&v, b.data() + rva + off, 4);
  return v;
}

// NT_PRSTATUS (336 bytes) for one thread from its context.
std::vector<uint8_t> PrStatus(const mdreader::Minidump& dump, uint32_t tid, uint32_t ctxRva, uint32_t sig,
                              uint32_t ppid) {
  // Starts all zero, so fields not set below, and all registers when there is no usable context,
  // read as 0.
  std::vector<uint8_t> d(336, 0);
  const std::vector<uint8_t>& b = dump.Bytes();
  int32_t signo = static_cast<int32_t>(sig);
  memcpy(&d[0x00], &signo, 4);
  int16_t cursig = static_cast<int16_t>(sig);
  memcpy(&d[0x0C], &cursig, 2);
  // The pid field carries the thread's id, which is how gdb tells the threads of a core apart.
  int32_t pid = static_cast<int32_t>(tid), pp = static_cast<int32_t>(ppid);
  memcpy(&d[0x20], &pid, 4);
  memcpy(&d[0x24], &pp, 4);
  // The sum is made in 64 bits so that a large offset cannot wrap round and pass the test.
  if (ctxRva && uint64_t(ctxRva) + 1232 <= b.size()) {
    // user_regs_struct order, from the AMD64 context's offsets.
    const uint32_t kOff64[] = {0xF0, 0xE8, 0xE0, 0xD8, 0xA0, 0x90, 0xD0, 0xC8, 0xC0,
                               0xB8, 0x78, 0x80, 0x88, 0xA8, 0xB0, 0,    0xF8};
    uint64_t regs[27] = {};
    // Slot 15 is orig_rax, which the context does not hold. All ones, that is -1, says the thread
    // was not in a system call, so gdb has none to restart. Slot 16 takes rip from offset 0xF8.
    for (int i = 0; i < 17; ++i) regs[i] = i == 15 ? ~0ull : Ctx64(b, ctxRva, kOff64[i]);
    regs[17] = Ctx16(b, ctxRva, 0x38);  // cs
    regs[18] = Ctx32(b, ctxRva, 0x44);  // eflags
    regs[19] = Ctx64(b, ctxRva, 0x98);  // rsp
    regs[20] = Ctx16(b, ctxRva, 0x42);  // ss
    // Slots 21 and 22, fs_base and gs_base, stay 0; the next four are ds, es, fs and gs.
    regs[23] = Ctx16(b, ctxRva, 0x3A);
    regs[24] = Ctx16(b, ctxRva, 0x3C);
    regs[25] = Ctx16(b, ctxRva, 0x3E);
    regs[26] = Ctx16(b, ctxRva, 0x40);
    memcpy(&d[0x70], regs, sizeof(regs));
  }
  return d;
}

int WriteCore(const mdreader::Minidump& dump, const std::string& corePath) {
  const std::vector<uint8_t>& bytes = dump.Bytes();
  const mdreader::Exception& e = dump.m_exception;
  uint32_t sig = e.m_bPresent ? e.m_code : 0;
  uint32_t ppid = 0;
  // m_status is searched as text: in "PPid:\t812" the 5 skips the label and strtoul skips the tab,
  // giving 812. Without the label ppid stays 0.
  size_t at = dump.m_status.find("PPid:");
  if (at != std::string::npos)
    ppid = static_cast<uint32_t>(strtoul(dump.m_status.c_str() + at + 5, nullptr, 10));

  // Threads, the crashing one first.
  std::vector<const mdreader::Thread*> threads;
  // gdb selects the thread of the first NT_PRSTATUS, hence the insertion at the front. The
  // pointers refer into dump.m_threads, which does not change here.
  for (const mdreader::Thread& t : dump.m_threads)
    if (e.m_bPresent && t.m_tid == e.m_tid)
      threads.insert(threads.begin(), &t);
    else
      threads.push_back(&t);
  if (threads.empty()) {
    fprintf(stderr, "plinth-minidump: the dump lists no threads\n");
    return 1;
  }

  // Memory: the dump's ranges, then the synthesised library list.
  struct Load {
    uint64_t m_vaddr;
    std::vector<uint8_t> m_data;
    const uint8_t* m_pFile;  // bytes inside the dump, or null for m_data
    uint64_t m_len;
  };
  std::vector<Load> loads;
  // Dump ranges are referenced in place through m_pFile, not copied; m_data is used only for the
  // blocks made up below.
  for (const mdreader::Range& r : dump.m_ranges)
    loads.push_back({r.m_start, {}, bytes.data() + r.m_rva, r.m_size});

  std::vector<uint64_t> auxv;
  if (!dump.m_modules.empty()) {
    const mdreader::Module& exe = dump.m_modules[0];
    ElfFacts exeFacts = ReadElfFacts(exe.m_name);
    if (exeFacts.m_bOk) {
      // Load address minus linked address. A position-independent program linked at 0 and loaded
      // at 0x555555554000 has that value as its bias; one linked and loaded at 0x400000 has 0.
      uint64_t bias = exe.m_base - exeFacts.m_lowVaddr;
      auxv = {AT_PAGESZ, 4096, AT_ENTRY, bias + exeFacts.m_entry};
      // r_debug and the link_map chain in a page no range uses.
      uint64_t page = 0x10000;
      // Looks for a free 1 MiB window. A collision moves page up to the next 1 MiB boundary at or
      // after the range's end: a range from 0x100000 to 0x234000 moves it from 0x10000 to
      // 0x300000. After a move everything is tested again, because the new window may hit a range
      // already passed.
      for (bool bMoved = true; bMoved;) {
        bMoved = false;
        for (const Load& l : loads)
          if (page < l.m_vaddr + l.m_len && l.m_vaddr < page + 0x100000) {
            page = (l.m_vaddr + l.m_len + 0xfffff) & ~0xfffffull;
            bMoved = true;
          }
        // Modules are tested as well, since their addresses may be taken without the dump holding
        // their memory.
        for (const mdreader::Module& m : dump.m_modules)
          if (page < m.m_base + m.m_size && m.m_base < page + 0x100000) {
            page = (m.m_base + m.m_size + 0xfffff) & ~0xfffffull;
            bMoved = true;
          }
      }
      std::vector<uint8_t> blob(40, 0);  // r_debug at page
      struct Lm {
        uint64_t m_addr, m_name, m_ld;
      };
      std::vector<Lm> lms;
      std::vector<std::string> names;
      // The list starts with the executable under an empty name, as the dynamic linker's own list
      // does.
      lms.push_back({bias, 0, exeFacts.m_bDyn ? bias + exeFacts.m_dynVaddr : 0});
      names.push_back("");
      for (size_t i = 1; i < dump.m_modules.size(); ++i) {
        const mdreader::Module& m = dump.m_modules[i];
        // Names that are not absolute paths have no file to read, so they are left out of the
        // list, as are files without a dynamic section.
        if (m.m_name.empty() || m.m_name[0] != '/') continue;
        ElfFacts f = ReadElfFacts(m.m_name);
        if (!f.m_bOk || !f.m_bDyn) continue;
        uint64_t b = m.m_base - f.m_lowVaddr;
        lms.push_back({b, 0, b + f.m_dynVaddr});
        names.push_back(m.m_name);
      }
      // The block holds r_debug at offset 0, the 40-byte link_map records from 64, then the names.
      // With three records the names start at 64 + 120 = 184.
      uint64_t lmAt = page + 64;
      uint64_t strAt = lmAt + 40 * lms.size();
      blob.resize(strAt - page, 0);
      for (size_t i = 0; i < lms.size(); ++i) {
        // The name's address is taken before its bytes are appended, while blob.size() is still
        // the offset where they will start. The records must be written after this loop, once
        // these addresses are known.
        lms[i].m_name = page + blob.size();
        blob.insert(blob.end(), names[i].begin(), names[i].end());
        blob.push_back(0);
      }
      int32_t version = 1;
      // r_version sits at offset 0 and r_map, the address of the first record, at 8; the other
      // r_debug fields stay 0.
      memcpy(&blob[0], &version, 4);
      uint64_t first = lmAt;
      memcpy(&blob[8], &first, 8);
      for (size_t i = 0; i < lms.size(); ++i) {
        // The fields are l_addr, l_name, l_ld, l_next and l_prev. Of three records, the middle one
        // points to lmAt + 80 and lmAt; a 0 ends the chain in each direction.
        uint64_t rec[5] = {lms[i].m_addr, lms[i].m_name, lms[i].m_ld,
                           i + 1 < lms.size() ? lmAt + 40 * (i + 1) : 0, i ? lmAt + 40 * (i - 1) : 0};
        memcpy(&blob[lmAt - page + 40 * i], rec, sizeof(rec));
      }
      loads.push_back({page, blob, nullptr, blob.size()});
      if (exeFacts.m_bDyn && exeFacts.m_iDebug >= 0) {
        std::vector<uint8_t> slot(8);
        memcpy(slot.data(), &page, 8);
        // Adds 8 bytes for the value of DT_DEBUG, where gdb looks for r_debug. Dynamic entries are
        // 16 bytes with the value in the second half: a section at 0x3df0 and index 21 give 0x3df0
        // + 336 + 8 = 0x3f48, plus the bias.
        loads.push_back({bias + exeFacts.m_dynVaddr + 16 * static_cast<uint64_t>(exeFacts.m_iDebug) + 8, slot,
                         nullptr, 8});
      }
    } else {
      fprintf(stderr, "plinth-minidump: cannot read the executable %s; frames will have no names\n",
              exe.m_name.c_str());
    }
  }
  // The terminating pair is added even when the executable could not be read; the vector then
  // consists of it alone.
  auxv.push_back(AT_NULL);
  auxv.push_back(0);

  // Notes: the first thread's status, then the process's auxv, then the
  // other threads.
  Out notes;
  for (size_t i = 0; i < threads.size(); ++i) {
    const mdreader::Thread& t = *threads[i];
    // With an exception, the first thread's registers come from the exception's context, matching
    // the pc that Summary prints.
    uint32_t ctx = i == 0 && e.m_bPresent ? e.m_context.m_rva : t.m_context.m_rva;
    std::vector<uint8_t> st = PrStatus(dump, t.m_tid, ctx, sig, ppid);
    Note(notes, NT_PRSTATUS, st.data(), st.size());
    if (i == 0) Note(notes, NT_AUXV, auxv.data(), auxv.size() * 8);
  }

  Out out;
  Elf64_Ehdr eh = {};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_CORE;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof(Elf64_Ehdr);
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_phentsize = sizeof(Elf64_Phdr);
  size_t nPh = 1 + loads.size();
  // e_phnum has 16 bits, and ELF reserves PN_XNUM itself to say that the real count is stored
  // elsewhere, so that value is refused too.
  if (nPh >= PN_XNUM) {
    fprintf(stderr, "plinth-minidump: too many memory ranges for a core file\n");
    return 1;
  }
  eh.e_phnum = static_cast<uint16_t>(nPh);
  out.Put(eh);
  uint64_t noteOff = sizeof(Elf64_Ehdr) + nPh * sizeof(Elf64_Phdr);
  // Memory starts at the next 4 KiB boundary after the notes. With four program headers the notes
  // begin at 64 + 4 * 56 = 288; 1000 bytes of notes end at 1288, so dataOff is 4096.
  uint64_t dataOff = (noteOff + notes.m_b.size() + 0xfff) & ~0xfffull;
  Elf64_Phdr ph = {};
  ph.p_type = PT_NOTE;
  ph.p_offset = noteOff;
  ph.p_filesz = notes.m_b.size();
  ph.p_align = 4;
  out.Put(ph);
  uint64_t off = dataOff;
  // Offsets are handed out in the order of loads, and the loop that appends the data must keep
  // that same order, or segments would show each other's bytes.
  for (const Load& l : loads) {
    Elf64_Phdr lp = {};
    lp.p_type = PT_LOAD;
    lp.p_flags = PF_R | PF_W | PF_X;
    lp.p_offset = off;
    lp.p_vaddr = l.m_vaddr;
    // Equal file and memory sizes mean that no part of a segment is to be filled with zeros.
    lp.p_filesz = lp.p_memsz = l.m_len;
    lp.p_align = 1;
    out.Put(lp);
    off += l.m_len;
  }
  out.Bytes(notes.m_b.data(), notes.m_b.size());
  out.m_b.resize(dataOff, 0);
  for (const Load& l : loads) out.Bytes(l.m_pFile ? l.m_pFile : l.m_data.data(), l.m_len);

  FILE* fp = fopen(corePath.c_str(), "wb");
  // fclose is part of the test because buffered data may fail to reach the disk only then.
  if (!fp || fwrite(out.m_b.data(), 1, out.m_b.size(), fp) != out.m_b.size() || fclose(fp) != 0) {
    fprintf(stderr, "plinth-minidump: cannot write %s: %s\n", corePath.c_str(), strerror(errno));
    return 1;
  }
  // The range count covers the dump's own ranges, without the blocks added for the library list.
  printf("wrote %s: %zu threads, %zu memory ranges\n", corePath.c_str(), threads.size(),
         dump.m_ranges.size());
  return 0;
}

int Usage() {
  fprintf(stderr,
          "usage: plinth-minidump DUMP              print the dump's summary\n"
          "       plinth-minidump --core CORE DUMP  write an ELF core file for gdb\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dumpPath, corePath;
  // A single argument starting with '-' leads to the usage text, so a dump with such a name has to
  // be given as "./-name".
  if (argc == 2 && argv[1][0] != '-') {
    dumpPath = argv[1];
  } else if (argc == 4 && strcmp(argv[1], "--core") == 0) {
    corePath = argv[2];
    dumpPath = argv[3];
  } else {
    return Usage();
  }
  mdreader::Minidump dump;
  if (!dump.Load(dumpPath)) {
    fprintf(stderr, "plinth-minidump: %s: not a usable minidump: %s\n", dumpPath.c_str(),
            dump.Error().c_str());
    return 1;
  }
  // An empty corePath is what selects the summary, so an empty CORE argument prints it as well.
  return corePath.empty() ? Summary(dump) : WriteCore(dump, corePath);
}
