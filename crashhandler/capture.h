// capture.h - PRIVATE to crashhandler.so: what a dump is made of, gathered
// from the target process (the caller of WriteMinidump).
//
// The arena is the one block of memory the writer works in, mapped once by
// ReserveDumpMemory. Capture fills it: the /proc files, the mappings, the
// threads (stopped with ptrace when running in the helper process), the
// loaded ELF modules, the environment texts to keep out of the file, and the
// plan of memory ranges to copy. The stream writer (streams.h) then turns
// the arena into the file. Everything here is async-signal-safe.
#ifndef CRASHHANDLER_CAPTURE_H
#define CRASHHANDLER_CAPTURE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/user.h>

#include <atomic>

#include "dumpwriter.h"

namespace crashhandler {

constexpr size_t kHelperStackBytes = 256 * 1024;
constexpr int kHelperStacks = 2;                     // writers that may run at once: a request and a crash
constexpr int kHelperGoWaitMs = 30000;               // a helper not told to go by then gives up
constexpr size_t kMapsBytes = 2 * 1024 * 1024;       // maps text held in the arena
constexpr size_t kMapsMaxBytes = 512 * 1024 * 1024;  // and at most, mapped when needed
constexpr size_t kStatusBytes = 16 * 1024;
constexpr size_t kCmdlineBytes = 32 * 1024;
constexpr size_t kStatBytes = 4096;
constexpr size_t kIoBytes = 64 * 1024;
constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kLookahead = 4096;  // longest environment text searched for
constexpr size_t kEnvBytes = 256 * 1024;
constexpr int kMaxEnvStrings = 4096;  // environment strings zeroed where they lie
constexpr int kMaxSecrets = 1024;
constexpr int kMaxThreads = 1024;
constexpr int kMaxMaps = 16384;  // mapping records held in the arena (more are mapped)
constexpr int kMaxModules = 2048;
constexpr int kMaxRanges = 8192;
constexpr uint64_t kStackCap = 256 * 1024;          // bytes of stack kept per thread
constexpr uint64_t kFullMemoryCap = 1024ull << 20;  // writable memory kept in full mode
constexpr uint64_t kPage = 4096;

static_assert(sizeof(user_regs_struct) == 27 * 8, "x86-64 ptrace register block");
static_assert(sizeof(user_fpregs_struct) == 512, "x86-64 FXSAVE image");

struct MapRec {
  uint64_t m_start, m_end, m_offset, m_inode;
  uint32_t m_dev;
  uint32_t m_nameOff, m_nameLen;  // path inside the maps text
  bool m_r, m_w, m_x, m_private;
};

struct ThreadRec {
  pid_t m_tid;
  bool m_bAttached;   // stopped by the helper, to be detached
  bool m_bRegs;       // registers known
  int m_nPendingSig;  // signal intercepted while stopping, re-sent at detach
  user_regs_struct m_regs;
  uint8_t m_fp[512];
  bool m_bFp;
  uint64_t m_stackStart, m_stackLen;
  uint32_t m_stackRva, m_ctxRva;
};

struct ModuleRec {
  uint64_t m_base, m_end;
  uint32_t m_nameOff, m_nameLen;
  uint8_t m_buildId[64];
  uint32_t m_buildIdLen;
  uint32_t m_nameRva, m_cvRva;
};

struct RangeRec {
  uint64_t m_start, m_len;
  uint32_t m_rva;
};

struct Arena {
  alignas(16) uint8_t m_helperStacks[kHelperStacks][kHelperStackBytes];
  // The maps text and its records. They point at the inline buffers below,
  // or, for a process with more mappings than those hold, at memory mapped
  // for the one dump (ReleaseCapture gives it back).
  char* m_pMaps;
  size_t m_mapsCap;
  size_t m_mapsLen;
  MapRec* m_pMapRecs;
  size_t m_mapRecsCap;
  char m_mapsInline[kMapsBytes];
  char m_status[kStatusBytes];
  size_t m_statusLen;
  bool m_bStatus;  // the status file could be read
  char m_cmdline[kCmdlineBytes];
  size_t m_cmdlineLen;
  bool m_bCmdline;
  char m_stat[kStatBytes];
  size_t m_statLen;
  bool m_bStatIsOwn;  // m_stat is the helper's, not the caller's
  uint8_t m_io[kIoBytes];
  alignas(16) uint8_t m_chunk[kChunkBytes + kLookahead];  // also holds one context record
  char m_env[kEnvBytes];                                  // the environment's texts, to keep out of the dump
  uint32_t m_secretOff[kMaxSecrets];                      // texts of it searched for in captured memory
  uint32_t m_secretLen[kMaxSecrets];
  int m_nSecrets;
  RangeRec m_envRanges[kMaxEnvStrings];  // where the environment lies: zeroed in the file
  int m_nEnvRanges;
  MapRec m_mapRecsInline[kMaxMaps];
  int m_nMaps;
  ThreadRec m_threads[kMaxThreads];
  int m_nThreads;
  ModuleRec m_modules[kMaxModules];
  int m_nModules;
  RangeRec m_ranges[kMaxRanges];
  int m_nRanges;
  // Facts gathered in normal context when the arena was made.
  long m_clkTck;
  int m_nCpus;
};

// The arena, once ReserveDumpMemory has mapped it.
extern std::atomic<Arena*> g_pArena;

// One dump in the making.
struct Gather {
  Arena* m_pArena;
  const DumpRequest* m_pReq;
  pid_t m_pid;
  bool m_bHelper;  // running in the helper process (may ptrace)
  uint64_t m_envStart, m_envEnd;
};

// Reads everything the streams need into the arena, stopping the other
// threads when running in the helper. DetachThreads lets them go again.
void CaptureProcess(Gather& g);
void DetachThreads(Arena& a);
// Gives back memory CaptureProcess mapped beyond the arena.
void ReleaseCapture(Arena& a);

// Copies memory of the target; never faults. Returns bytes copied.
size_t ReadTarget(pid_t pid, uint64_t addr, void* p, size_t n);

// Field n (1-based, as in proc(5)) of the captured /proc/<pid>/stat; 0 when
// missing.
uint64_t StatField(const Arena& a, int n);

}  // namespace crashhandler

#endif  // CRASHHANDLER_CAPTURE_H
