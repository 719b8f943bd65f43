// dumpwriter.h - PRIVATE to crashhandler.so: the minidump writer's interface
// (capture.cpp gathers, streams.cpp writes, helper.cpp runs the helper).
//
// WriteMinidump writes one minidump of the calling process into an open file.
// It starts a helper process (a clone without shared memory, so it works on a
// frozen copy of the caller's address space) which attaches to every other
// thread of the caller with ptrace, reads their registers and stacks, lists
// the loaded ELF files with their build ids from /proc/<pid>/maps, and writes
// the file. The calling thread is described by the context the caller hands
// in (the signal context of a crash, or getcontext for a requested dump).
// When the helper cannot be started, the caller writes a dump of its own
// thread only, in process.
//
// Once ReserveDumpMemory has succeeded, WriteMinidump makes only
// async-signal-safe calls, so it may run in a signal handler. It allocates
// nothing from the heap; a process whose mappings outgrow the arena (more
// than 16,384 of them, or 2 MiB of maps text) gets the whole list through
// anonymous memory mapped for that one dump (up to 512 MiB of text) and
// unmapped after it. The helper maps that memory in its own copy of the
// address space, not in the caller's.
//
// Streams written: SystemInfo, ThreadList, ModuleList, MemoryList, Exception
// (crashes only), MiscInfo, the Linux text streams for /proc/<pid>/status,
// cmdline and maps, and the dump-info stream below. The process environment
// is never written: there is no environ stream; the environment block at
// the top of the main thread's stack and every string environ points to at
// the time of the dump (those of setenv and putenv live on the heap) are
// zeroed wherever captured memory covers them, and copies of their texts of
// 8 bytes or more are zeroed wherever found.
//
// Dump-info stream (type kStreamDumpInfo): u32 magic kDumpInfoMagic, u32
// field count, then per field u32 tag, u32 byte length and the bytes
// (no padding, texts without terminator; numbers little-endian).
#ifndef CRASHHANDLER_DUMPWRITER_H
#define CRASHHANDLER_DUMPWRITER_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <ucontext.h>

namespace crashhandler {

constexpr uint32_t kStreamDumpInfo = 0x43480001;
constexpr uint32_t kDumpInfoMagic = 0x31494843;  // "CHI1"

enum EDumpInfoTag : uint32_t {
  kTagAppName = 1,      // text
  kTagBuildID = 2,      // text
  kTagBuildTime = 3,    // text
  kTagComment = 4,      // text (absent when no comment is set)
  kTagAccountID = 5,    // u64
  kTagAppID = 6,        // u32, from the settings block
  kTagBuildNumber = 7,  // u32, from the settings block
  kTagReason = 8,       // text: "crash" or "request"
  kTagFullMemory = 9,   // u8: 1 when writable memory was included
};

// Identifiers stored in the dump-info stream. Texts are NUL-terminated.
struct DumpIdentity {
  char m_szAppName[128];
  char m_szBuildID[64];
  char m_szBuildTime[32];
  char m_szComment[1024];
  uint64_t m_ulAccountID;
  uint32_t m_unAppID;
  uint32_t m_unBuildID;
  bool m_bFullMemory;  // also capture every private writable mapping
};

struct DumpRequest {
  int m_fd;                      // dump file, empty, opened for writing
  pid_t m_tid;                   // thread described by m_pContext
  const ucontext_t* m_pContext;  // its registers (must not be null)
  const siginfo_t* m_pSignal;    // the crash signal, or null for a request
  const DumpIdentity* m_pIdentity;
  // The host's extra streams (crashhandler_iface.h), or null: called with
  // index 0, 1, ... until it answers false.
  bool (*m_pfnExtraStream)(uint32_t nIndex, uint32_t* pnType, void* pvBuffer, size_t cbBuffer,
                           size_t* pcbWritten) = nullptr;
};

// Sets aside the memory the writer works in (a few MiB of address space,
// mapped once for the life of the process). Idempotent and thread-safe; not
// async-signal-safe. False when the mapping failed.
bool ReserveDumpMemory();

// Bytes set aside by ReserveDumpMemory (0 before it succeeded).
size_t ReservedDumpBytes();

// Writes one dump. Returns 0 on success, otherwise an errno value; pszWhat
// then names the step that failed (a static text). Async-signal-safe after
// ReserveDumpMemory. Two calls may overlap (the module lets a crash write
// beside a requested dump that takes too long): each helper has a stack and
// arguments of its own; a third concurrent call writes in process as when
// no helper can be started, and an in-process write while another runs
// fails with EBUSY. The helper dies with the thread
// that started it and gives up when not told to go within 30 s; the caller
// kills it after a minute without a result.
int WriteMinidump(const DumpRequest& req, const char** ppszWhat);

}  // namespace crashhandler

#endif  // CRASHHANDLER_DUMPWRITER_H
