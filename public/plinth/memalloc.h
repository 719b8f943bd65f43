// memalloc.h - the process-wide allocator: IMemAlloc and g_pMemAllocQuarl.
//
// Every module of a host process allocates through one object, reached through
// the exported pointer g_pMemAllocQuarl. Its static type is the abstract
// interface IMemAlloc, a table of 70 virtual operations whose slot order is a
// contract with other modules: callers compiled against this header index the
// table directly, so slots are never reordered, inserted or removed. Slots
// named ReservedSlotNN are placeholders that keep the later slots in place;
// the standard allocator answers each with a constant.
//
// The usual way in:
//     void* p = g_pMemAllocQuarl->Alloc(cb);          // never null outside a debugger
//     p = g_pMemAllocQuarl->Realloc(p, cbNew);
//     g_pMemAllocQuarl->Free(p);
//     void* q = g_pMemAllocQuarl->TryAlloc(cb);       // null on failure, silent
//
// The only implementation is CStdMemAlloc, which sits on the C library heap
// (malloc, realloc, free, malloc_usable_size) and adds:
//   - a logical byte counter (GetLogicalBytes), changed only atomically;
//   - a loud out-of-memory report: a failed heap call prints
//     "***** OUT OF MEMORY! attempted allocation size: <n> ****" to standard
//     output and, outside a debugger, raises the fatal assertion
//     "OUT OF MEMORY" and ends the process with exit status 1 (no exit
//     handlers). Under a debugger it breaks in and the call returns null;
//   - call-stack tracking (ConfigureStackTracking): allocations in a chosen
//     size band are served from a private 1 MiB arena of slots that remember
//     the allocating call stack, so the stacks of blocks still alive can be
//     printed later;
//   - allocation-site statistics (SetSiteTrackingThreshold, DumpSiteStats):
//     a table of live blocks by source file and line for the site-aware
//     operations.
//
// Switches read once at start-up from the environment (a bad value gives a
// warning that names it and changes nothing):
//   PLINTH_ALLOC_SITES=BYTES    SetSiteTrackingThreshold(BYTES), 1 to 2^31-1
//   PLINTH_ALLOC_STACKS=MIN-MAX call-stack tracking of every allocation whose
//                               size is in [MIN, MAX] (as ConfigureStackTracking
//                               with no limit on the count, but silent)
//   PLINTH_ALLOC_REPORT=1       at exit, MemAlloc_WriteLiveReport to standard
//                               error; any other value but 0 names a file that
//                               receives the report instead (created, mode 0600)
//
// Covering a C++ program: link Plinth::new_override (CMake) or
// plinth-new-override (pkg-config) into the executable. It replaces every
// global operator new and delete (plain, array, nothrow, sized, aligned and
// their combinations) with calls through g_pMemAllocQuarl, so new, std::vector
// and the rest are counted, tracked and recorded under the site
// "operator new". Failure: the throwing forms allocate with AllocWithSite,
// whose out-of-memory report ends the process outside a debugger before
// std::bad_alloc could be thrown; under a debugger, or when the new-handler
// frees memory, the standard's rules apply (the new-handler is called, then
// std::bad_alloc). The nothrow forms use TryAlloc and answer null, without a
// report, when no memory is left (after asking the new-handler, if any).
//
// Lifetime: g_pMemAllocQuarl is a link-time constant, valid from the moment
// the library is mapped. The instance is constructed by the library's very
// first load-time initialiser and is never destroyed, so other modules may
// allocate and free through it from their own exit handlers.
//
// Thread safety: every operation may be called from any thread at once. The
// plain heap paths take no lock. Call-stack tracking uses a try-lock (the
// busy flag) that is never waited for; ConfigureStackTracking holds it while
// it prints its report, so an output function that allocates meanwhile just
// gets untracked memory. The site table uses a recursive spin lock, released
// before anything is printed; recording never calls host code.
//
// Choices made here:
//   - The logical byte counter counts usable sizes: a heap block adds and
//     later subtracts malloc_usable_size() of itself, so matched allocations
//     and frees return the counter exactly to its earlier value. A block in
//     the tracking arena adds and subtracts the size it was asked for (the
//     size recorded in its slot).
//   - A failed realloc leaves the old block valid and also leaves its bytes
//     counted (the counter is restored before the report).
//   - The allocation-failure handler has the type MemAllocFailHandler_t; the
//     standard allocator stores and returns it but never calls it.
//   - Call-stack tracking: the 8 reserved header bytes of a live slot are
//     zero. Releasing a tracked block a second time (its sentinel already 0)
//     reports the sentinel assertion and changes nothing, so the live count
//     stays right. A tracked allocation that finds tracking disarmed once it
//     holds the busy flag falls back to the heap instead of counting the
//     countdown below zero. When a new band changes the slot geometry (only
//     possible with no tracked block alive) the arena starts over from its
//     first slot. A band maximum above 1 MiB tracks nothing (no slot fits).
#ifndef PLINTH_MEMALLOC_H
#define PLINTH_MEMALLOC_H

#include "plinth/plinthbase.h"

// Handler a host may install with SetAllocFailureCallback: given the size that
// could not be allocated, answers how many bytes it managed to release. The
// built-in handler does nothing and answers 0.
typedef size_t (*MemAllocFailHandler_t)(size_t cbRequested);

struct CCallStackStorage;  // dbg.h

// ---------------------------------------------------------------------------
// IMemAlloc: the allocator interface in its fixed slot order (0 to 69).
// No data, no base class, no virtual destructor: the table layout is exactly
// the 70 slots below. The comment on each slot gives its index and what the
// standard allocator does.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT IMemAlloc {
 public:
  // 0: no effect.
  virtual void InitVirtualHeap(int32 nReserved) = 0;
  // 1: false (even after InitVirtualHeap).
  virtual bool HasVirtualHeap() = 0;
  // 2: allocates nSize bytes. On failure: the out-of-memory report (fatal
  // outside a debugger; null under one). When site recording is on, records
  // the block under the site "unknown", line 0.
  virtual void* Alloc(size_t nSize) = 0;
  // 3: size 0 frees and answers null; a null block allocates; otherwise
  // realloc(). On failure the old block stays valid and the report is made.
  virtual void* Realloc(void* pMem, size_t nSize) = 0;
  // 4: releases the block; null does nothing. The site table is not touched.
  virtual void Free(void* pMem) = 0;
  // 5: 0.
  virtual int ReservedSlot05() = 0;
  // 6: as Alloc, but records the caller's file and line when site recording
  // is on. The file text is copied once per distinct pointer.
  virtual void* AllocWithSite(size_t nSize, const char* pszFile, int32 nLine) = 0;
  // 7: as Realloc, with site bookkeeping: the old entry is dropped and the
  // new block recorded under the caller's file and line.
  virtual void* ReallocWithSite(void* pMem, size_t nSize, const char* pszFile, int32 nLine) = 0;
  // 8: as Free, and removes the block's site entry (for null: the entry
  // keyed null). Blocks of the tracking arena keep their entries.
  virtual void FreeWithSite(void* pMem) = 0;
  // 9: 0.
  virtual int ReservedSlot09() = 0;
  // 10: same as GetUsableSize.
  virtual size_t GetSize(void* pMem) = 0;
  // 11, 12: no effect.
  virtual void ReservedSlot11() = 0;
  virtual void ReservedSlot12() = 0;
  // 13, 14: 0.
  virtual int ReservedSlot13() = 0;
  virtual int ReservedSlot14() = 0;
  // 15, 16, 17: 1.
  virtual int ReservedSlot15() = 0;
  virtual int ReservedSlot16() = 0;
  virtual int ReservedSlot17() = 0;
  // 18: 0.
  virtual int ReservedSlot18() = 0;
  // 19: no effect.
  virtual void ReservedSlot19() = 0;
  // 20: forwards to slot 64 with a null first argument; no effect.
  virtual void ReservedSlot20(void* pReserved, ...) = 0;
  // 21, 22, 23: 0.
  virtual int ReservedSlot21() = 0;
  virtual int ReservedSlot22() = 0;
  virtual int ReservedSlot23() = 0;
  // 24: 1.
  virtual int ReservedSlot24() = 0;
  // 25: 0.
  virtual int ReservedSlot25() = 0;
  // 26, 27, 28: no effect.
  virtual void ReservedSlot26() = 0;
  virtual void ReservedSlot27() = 0;
  virtual void ReservedSlot28() = 0;
  // 29: 0.
  virtual int ReservedSlot29() = 0;
  // 30: bytes the OS heap reports; 0 (the C library heap cannot be asked).
  virtual size_t GetOsHeapBytes() = 0;
  // 31: current value of the logical byte counter.
  virtual size_t GetLogicalBytes() = 0;
  // 32: prints "Compact is no longer supported\n" with Msg; the heap is untouched.
  virtual void Compact() = 0;
  // 33: allocates; null on failure with no report; no site recording.
  virtual void* TryAlloc(size_t nSize) = 0;
  // 34: identical to TryAlloc.
  virtual void* TryAllocAlias(size_t nSize) = 0;
  // 35: no effect.
  virtual void ReservedSlot35() = 0;
  // 36: prints the call stacks of tracked blocks still alive, recycles the
  // slots of released ones, adopts the band [nMinSize, nMaxSize] when no
  // tracked block is alive, and tracks the next nCount band allocations
  // (0 disarms). Prints "Busy, please retry.\n" and changes nothing when a
  // tracked allocation is in progress on another thread; never waits.
  virtual void ConfigureStackTracking(size_t nMinSize, size_t nMaxSize, int32 nCount) = 0;
  // 37, 38, 39: 0.
  virtual int ReservedSlot37() = 0;
  virtual int ReservedSlot38() = 0;
  virtual int ReservedSlot39() = 0;
  // 40: 1.
  virtual int ReservedSlot40() = 0;
  // 41, 42: 0.
  virtual int ReservedSlot41() = 0;
  virtual int ReservedSlot42() = 0;
  // 43: the empty string.
  virtual const char* ReservedSlot43() = 0;
  // 44: 0.
  virtual int ReservedSlot44() = 0;
  // 45: no effect.
  virtual void ReservedSlot45() = 0;
  // 46, 47: heap walk; null (the C library heap cannot be walked).
  virtual void* GetFirstHeapBlock() = 0;
  virtual void* GetNextHeapBlock(void* pBlock) = 0;
  // 48: 0.
  virtual int ReservedSlot48() = 0;
  // 49, 50: no effect.
  virtual void ReservedSlot49() = 0;
  virtual void ReservedSlot50() = 0;
  // 51 to 55: 0.
  virtual int ReservedSlot51() = 0;
  virtual int ReservedSlot52() = 0;
  virtual int ReservedSlot53() = 0;
  virtual int ReservedSlot54() = 0;
  virtual int ReservedSlot55() = 0;
  // 56: 0 stops site recording (entries kept); a non-zero value empties the
  // site table and records blocks of at least that many bytes.
  virtual void SetSiteTrackingThreshold(int32 nThreshold) = 0;
  // 57: empties the site table.
  virtual void ClearSiteStats() = 0;
  // 58: prints, with Msg, one line "\t<total> - <file>:<line>\n" per site
  // whose live total is at least nMinTotal, largest first. A negative
  // minimum prints nothing. Uses FormatByteCount, so it must not run while
  // another thread formats byte counts.
  virtual void DumpSiteStats(int32 nMinTotal) = 0;
  // 59: allocates without site recording; on failure null when bAllowFail,
  // otherwise the out-of-memory report.
  virtual void* AllocPlain(size_t nSize, bool bAllowFail) = 0;
  // 60: 0.
  virtual int ReservedSlot60() = 0;
  // 61: same as Realloc.
  virtual void* ReallocPlain(void* pMem, size_t nSize) = 0;
  // 62: same as Free.
  virtual void FreePlain(void* pMem) = 0;
  // 63: malloc_usable_size() of the block; for a block of the tracking arena,
  // the size it was asked for; 0 for null.
  virtual size_t GetUsableSize(void* pMem) = 0;
  // 64: no effect.
  virtual void ReservedSlot64(void* pReserved, ...) = 0;
  // 65: 0.
  virtual int ReservedSlot65() = 0;
  // 66: the out-of-memory report for nSize (lets other modules share it).
  // Ends the process outside a debugger.
  virtual void ReportOutOfMemory(size_t nSize) = 0;
  // 67: same as Compact.
  virtual void CompactAlias() = 0;
  // 68: installs a failure handler and answers the one it replaces. The
  // field is written without a lock.
  virtual MemAllocFailHandler_t SetAllocFailureCallback(MemAllocFailHandler_t pfnHandler) = 0;
  // 69: size of the most recent failed allocation (report made); 0 until then.
  virtual size_t GetLastFailedSize() = 0;
};

// The process allocator. Never null; valid before any initialiser has run.
PLINTH_EXTERN_C_BEGIN
PLINTH_EXPORT extern IMemAlloc* g_pMemAllocQuarl;

// True once the library's start-up has constructed the allocator behind
// g_pMemAllocQuarl. Code that may run before that (a global operator new
// called from the static constructors of libraries initialised earlier)
// asks this first.
PLINTH_EXPORT bool MemAlloc_IsReady(void);

// Per-site figures beside the live total that DumpSiteStats prints: with
// Msg, one line per site whose live total is at least nMinTotal, largest
// first:
//     "\t<live bytes> bytes in <live blocks> blocks, peak <bytes>, <n> allocations - <file>:<line>\n"
// The peak is the largest live total the site reached, and the allocations
// count every block recorded for it, since site recording was last switched
// on or cleared. A negative minimum prints nothing.
PLINTH_EXPORT void MemAlloc_DumpSiteFigures(int32 nMinTotal);

// Writes the call stacks of the live tracked blocks (see
// ConfigureStackTracking) to the file descriptor as folded stacks, one line
// per distinct stack, outermost frame first:
//     "frame;frame;frame BYTES\n"
// where BYTES is the live total of the blocks allocated there. Each frame is
// named as printed stacks name it: its function (demangled, from the module's
// symbol tables), otherwise module+0xOFFSET; ';' and spaces inside a name are
// replaced by '_'. Any flame-graph tool, plinth-flamegraph among them, draws
// the result. Answers the number of lines written, or -1 when tracking is
// busy on another thread or the descriptor refused the data.
PLINTH_EXPORT int MemAlloc_WriteTrackedStacksFolded(int fd);

// The report PLINTH_ALLOC_REPORT asks for at exit, on demand: the logical
// byte total, the live blocks by site and by call stack, largest first,
// with counts. Written to the descriptor with write(), not through spew.
PLINTH_EXPORT void MemAlloc_WriteLiveReport(int fd);
PLINTH_EXTERN_C_END

// ---------------------------------------------------------------------------
// CStdMemAlloc: the standard allocator behind g_pMemAllocQuarl. Hosts use it
// only through the pointer; there is exactly one instance per process.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CStdMemAlloc : public IMemAlloc {
 public:
  CStdMemAlloc();
  CStdMemAlloc(const CStdMemAlloc&) = delete;
  CStdMemAlloc& operator=(const CStdMemAlloc&) = delete;

  void InitVirtualHeap(int32 nReserved) override;
  bool HasVirtualHeap() override;
  void* Alloc(size_t nSize) override;
  void* Realloc(void* pMem, size_t nSize) override;
  void Free(void* pMem) override;
  int ReservedSlot05() override;
  void* AllocWithSite(size_t nSize, const char* pszFile, int32 nLine) override;
  void* ReallocWithSite(void* pMem, size_t nSize, const char* pszFile, int32 nLine) override;
  void FreeWithSite(void* pMem) override;
  int ReservedSlot09() override;
  size_t GetSize(void* pMem) override;
  void ReservedSlot11() override;
  void ReservedSlot12() override;
  int ReservedSlot13() override;
  int ReservedSlot14() override;
  int ReservedSlot15() override;
  int ReservedSlot16() override;
  int ReservedSlot17() override;
  int ReservedSlot18() override;
  void ReservedSlot19() override;
  void ReservedSlot20(void* pReserved, ...) override;
  int ReservedSlot21() override;
  int ReservedSlot22() override;
  int ReservedSlot23() override;
  int ReservedSlot24() override;
  int ReservedSlot25() override;
  void ReservedSlot26() override;
  void ReservedSlot27() override;
  void ReservedSlot28() override;
  int ReservedSlot29() override;
  size_t GetOsHeapBytes() override;
  size_t GetLogicalBytes() override;
  void Compact() override;
  void* TryAlloc(size_t nSize) override;
  void* TryAllocAlias(size_t nSize) override;
  void ReservedSlot35() override;
  void ConfigureStackTracking(size_t nMinSize, size_t nMaxSize, int32 nCount) override;
  int ReservedSlot37() override;
  int ReservedSlot38() override;
  int ReservedSlot39() override;
  int ReservedSlot40() override;
  int ReservedSlot41() override;
  int ReservedSlot42() override;
  const char* ReservedSlot43() override;
  int ReservedSlot44() override;
  void ReservedSlot45() override;
  void* GetFirstHeapBlock() override;
  void* GetNextHeapBlock(void* pBlock) override;
  int ReservedSlot48() override;
  void ReservedSlot49() override;
  void ReservedSlot50() override;
  int ReservedSlot51() override;
  int ReservedSlot52() override;
  int ReservedSlot53() override;
  int ReservedSlot54() override;
  int ReservedSlot55() override;
  void SetSiteTrackingThreshold(int32 nThreshold) override;
  void ClearSiteStats() override;
  void DumpSiteStats(int32 nMinTotal) override;
  void* AllocPlain(size_t nSize, bool bAllowFail) override;
  int ReservedSlot60() override;
  void* ReallocPlain(void* pMem, size_t nSize) override;
  void FreePlain(void* pMem) override;
  size_t GetUsableSize(void* pMem) override;
  void ReservedSlot64(void* pReserved, ...) override;
  int ReservedSlot65() override;
  void ReportOutOfMemory(size_t nSize) override;
  void CompactAlias() override;
  MemAllocFailHandler_t SetAllocFailureCallback(MemAllocFailHandler_t pfnHandler) override;
  size_t GetLastFailedSize() override;

 private:
// Internal helpers stay out of the library's exports (and so can be inlined).
#define PLINTH_MEMALLOC_INTERNAL __attribute__((visibility("hidden")))
  enum EAllocMode { k_eAllocReport, k_eAllocSilent };
  PLINTH_MEMALLOC_INTERNAL void* AllocInternal(size_t nSize, EAllocMode eMode);
  PLINTH_MEMALLOC_INTERNAL void* ReallocInternal(void* pMem, size_t nSize);
  PLINTH_MEMALLOC_INTERNAL void FreeInternal(void* pMem);

  // Call-stack tracking (memstd_tracking.cpp).
  PLINTH_MEMALLOC_INTERNAL void* TrackedAlloc(size_t nSize);
  PLINTH_MEMALLOC_INTERNAL bool IsInTrackingArena(const void* pMem) const;
  PLINTH_MEMALLOC_INTERNAL void TrackedFree(void* pMem);
  PLINTH_MEMALLOC_INTERNAL void* TrackedRealloc(void* pMem, size_t nSize);
  PLINTH_MEMALLOC_INTERNAL size_t TrackedSize(const void* pMem) const;
  friend struct CStdMemAllocReports;  // the live reports (memalloc_report.cpp)
  // With the busy flag held: adopts the band where no tracked block is
  // alive, sets the countdown and releases the flag.
  PLINTH_MEMALLOC_INTERNAL void AdoptBandAndRelease(size_t nMinSize, size_t nMaxSize, int32 nCount);
  // Arms tracking without the report ConfigureStackTracking prints; false
  // when the busy flag is held.
  PLINTH_MEMALLOC_INTERNAL bool ArmStackTrackingQuietly(size_t nMinSize, size_t nMaxSize, int32 nCount);
  // Calls pfn for each live tracked block (stack, requested size) while
  // holding the busy flag; false when the flag is held elsewhere.
  PLINTH_MEMALLOC_INTERNAL bool ForEachLiveTrackedBlock(void (*pfn)(const CCallStackStorage&, size_t, void*),
                                                        void* pContext);
#undef PLINTH_MEMALLOC_INTERNAL

  int32 m_nSiteThreshold;   // 0 = site table off, else smallest size recorded
  int64* m_pnLogicalBytes;  // shared cell: counts of exited threads (each live thread adds to its own)
  MemAllocFailHandler_t m_pfnFailHandler;
  size_t m_nLastFailedSize;

  // Stack-tracking state; guarded by m_nTrackBusy (a try-lock) except where noted.
  int32 m_nTrackCountdown;  // further allocations to track; 0 = disarmed (read unlocked)
  int32 m_nTrackBusy;       // 0 = free, 1 = held; taken only by atomic exchange
  size_t m_nTrackMinSize;   // band, both bounds inclusive
  size_t m_nTrackMaxSize;
  size_t m_nTrackHeaderOffset;  // band maximum rounded up to a multiple of 4
  size_t m_nSizeWithStack;      // slot size: power of two >= 256 and >= offset + 200
  uint8* m_pTrackArena;         // 1 MiB, from malloc on first use, never released
  uint8* m_pTrackArenaEnd;
  uint8* m_pTrackNext;      // bump pointer; null until the first tracked allocation
  uint8* m_pTrackFreeList;  // reusable slots, linked through their headers
  int32 m_nTrackLive;       // tracked blocks not yet released (atomic)
  int32 m_nTrackTotal;      // tracked allocations ever made
};

#endif  // PLINTH_MEMALLOC_H
