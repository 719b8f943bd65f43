// validator.h - accounting for a program's memory and resources.
//
// CValidator is a walker the host drives over its own objects. On entering an
// object call Push(type name, address, member name); claim what the object
// owns (heap blocks, untracked bytes, sockets, files, connections, keys held
// in a CTrackItems tracker); descend into children the same way; Pop on the
// way out. The validator builds a tree of named nodes with block and byte
// totals, which RenderObjects prints and DiffAgainst compares with an earlier
// walk. Library objects take part through their Validate(CValidator&, name)
// methods (ValidateSpew, the profiler's nodes and profiles), and
// CPlinth::ValidateGlobals hands the validator to the crash handler module.
//
//     CValidator v(0, false);
//     v.Push("CWorld", &world, "g_World");
//     v.ClaimMemory(world.m_pEntities);        // a block from g_pMemAllocQuarl
//     v.ClaimUntrackedMemory(world.m_cbMapped);
//     v.Pop();
//     v.RenderObjects(1024);
//
// A validator belongs to the one thread that walks it; it has no lock of its
// own. Mutexes handed to AddValidationLock stay locked until
// UnlockValidationLocks or destruction. Node names and type names are stored
// as pointers and must outlive the validator.
//
// Choices where the behaviour is open:
// - A 513th AddValidationLock reports its assertion and neither records nor
//   locks the mutex (the table holds 512).
// - RenderLeaks prints "Validator: leaks recorded (flag %d, counts %lld %lld
//   %lld)\n" through Msg when it answers true.
// - BExcludeAllocationFromTracking excludes, besides the fixed rows, the
//   project's own modules at line 0: libplinth.so, libplinth.so.1,
//   crashhandler.so and the programs plinth-demo and plinth-example.
#ifndef PLINTH_VALIDATOR_H
#define PLINTH_VALIDATOR_H

#include "plinth/plinthbase.h"

namespace QuarlThreadTools {
class CThreadMutex;
}

// A key tracker kept by a host module. The validator calls only these three
// operations, in this order of declaration.
class CTrackItems {
 public:
  // Non-null when the tracker holds the key.
  virtual void* Find(void* pKey) = 0;
  // Negative when the key has already been claimed.
  virtual int IsClaimed(void* pKey) = 0;
  // Marks the key claimed; the validator passes 0x8000000000000000 twice.
  virtual void Claim(void* pKey, uint64 ulValue1, uint64 ulValue2) = 0;

 protected:
  ~CTrackItems() {}
};

// One visited object position in the validator's tree.
struct CValObject {
  const char* m_pchType;           // type name after prefix stripping (pointer compared)
  const char* m_pchName;           // member or variable name (pointer compared)
  void* m_pvObj;                   // object address given to Push
  CValObject* m_pValObjectParent;  // node current at the Push; null at top level
  CValObject* m_pValObjectNext;    // next node in creation order
  int32 m_nBlockTotal;             // claims here and in all descendants
  uint64 m_cubMemTotal;            // untracked bytes here and in all descendants
  uint16 m_nLevel;                 // depth: 0 at top level
  bool m_bNewSinceSnapshot;        // set by DiffAgainst when absent from the other walk
  CValObject* m_pValObjectPrev;    // previous node in creation order (for O(1) unlinking)
};

class PLINTH_EXPORT CValidator {
 public:
  enum { k_nMaxNodes = 50000, k_nMaxValidationLocks = 512 };

  // Threshold is stored for the caller; bJustCount keeps no tree, only sums.
  CValidator(int nThreshold, bool bJustCount);
  ~CValidator();
  CValidator(const CValidator&) = delete;
  CValidator& operator=(const CValidator&) = delete;

  void SetAllocSizeFilter(int nFilter);
  void Push(const char* pchType, void* pvObj, const char* pchName);
  void Pop();
  bool IsClaimed(void* pvMem);
  void ClaimUntrackedMemory(unsigned long cubMem);
  void ClaimMemory(void* pvMem);
  void ClaimMemory_Aligned(void* pvMem);
  void ClaimArrayMemory(void* pvMem);
  void ClaimTrackedKey(CTrackItems* pTracker, void* pKey, unsigned long* pulCounter);
  void ClaimSocket(int hSocket);
  void ClaimOsFile(int hFile);
  void ClaimConnection(unsigned int hConnection);
  void Finalize();
  CValObject* FindObject(void* pvObj);
  void Validate(CValidator& validator, const char* pchName);
  void AddValidationLock(QuarlThreadTools::CThreadMutex* pMutex);
  void UnlockValidationLocks();

  // Reports (see the file comment).
  bool RenderLeaks(unsigned long ulUnused);
  void RenderObjects(unsigned long cubThreshold);
  void DiffAgainst(CValidator* pOther);
  bool BExcludeAllocationFromTracking(const char* pchFile, int nLine);

  // Read-only views for hosts and tests.
  CValObject* GetFirstObject() const { return m_pValObjectFirst; }
  CValObject* GetCurrentObject() const { return m_pValObjectCur; }
  int GetNodesInUse() const { return m_cValObjectsInUse; }
  int GetClaimedBlockCount() const { return m_nClaimedBlocks; }
  int GetThreshold() const { return m_nThreshold; }
  bool BOverflowed() const { return m_bMemLimit; }
  uint64 GetCountedBytes() const { return m_cubCounted; }
  uint64 GetCountedSockets() const { return m_cSocketsCounted; }
  uint64 GetCountedOsFiles() const { return m_cOsFilesCounted; }
  uint64 GetCountedConnections() const { return m_cConnectionsCounted; }
  int GetValidationLockCount() const { return m_iThreadMutexValidationLock; }

  // Leak bookkeeping for the modules that drive a validator; the library
  // itself never sets these.
  void SetLeakFlag(bool bLeak) { m_bLeak = bLeak; }
  void AddLeakCounts(int64 c0, int64 c1, int64 c2) {
    m_cLeaks[0] += c0;
    m_cLeaks[1] += c1;
    m_cLeaks[2] += c2;
  }

 private:
  void ClaimMemoryIntoCurrent(void* pvMem);

  CValObject* m_pValObjectFirst;
  CValObject* m_pValObjectLast;
  CValObject* m_pValObjectCur;
  CValObject* m_pValObjects;
  int32* m_pnHashHeads;  // re-entry index: bucket heads, then one chain link per node
  int32* m_pnHashNext;
  int32 m_cValObjectsMax;
  int32 m_cValObjectsInUse;
  int32 m_cValObjectsHighWater;  // storage below this index has been linked at least once
  int32 m_nThreshold;
  int32 m_nAllocSizeFilter;
  int32 m_nClaimedBlocks;
  bool m_bLeak;
  bool m_bMemLimit;
  QuarlThreadTools::CThreadMutex* m_threadMutexValidationLock[k_nMaxValidationLocks];
  int32 m_iThreadMutexValidationLock;
  int64 m_cLeaks[3];
  uint64 m_cubCounted;
  uint64 m_cSocketsCounted;
  uint64 m_cOsFilesCounted;
  uint64 m_cConnectionsCounted;
  bool m_bJustCount;
};

// Library globals that take part in a validation walk.
class PLINTH_EXPORT CPlinth {
 public:
  // Hands the validator to the crash handler module ("IVALIDATE001") when the
  // module is bound; otherwise does nothing.
  static void ValidateGlobals(CValidator& validator);
};

// ---------------------------------------------------------------------------
// Byte-count formatting
//
// FormatByteCount writes a byte count as text with a unit: with units of
// 1024 the value is divided by the largest of GiB, MiB and KiB that it
// strictly exceeds (so exactly 1024 stays "1,024 bytes"), with units of 1000
// by GB, MB or KB. A scaled value within 0.00001 of an integer is written as
// that integer, anything else with nDecimals decimals (0 when negative), and
// the integer part gets "," between groups of three digits:
//     FormatByteCount(2, true, 1536.0f)        -> "1.50 KiB"
//     FormatByteCount(2, true, 1048576.0f)     -> "1,024 KiB"
//     FormatByteCount(2, false, 1234567.0f)    -> "1.23 MB"
//
// The result lives in one of 8 process-wide ring buffers of 32 characters,
// taken in turn, so up to 8 results may be used at once (say, as arguments of
// one message); the ninth call reuses the first buffer. There is no lock: the
// function must not run on two threads at once, and a caller that keeps a
// result longer must copy it. Never fails; never allocates. Values too large
// for 32 characters (beyond about 10^18 GiB) are cut short.
// ---------------------------------------------------------------------------
PLINTH_EXTERN_C_BEGIN
PLINTH_EXPORT const char* FormatByteCount(int nDecimals, bool bUnits1024, float flValue);
PLINTH_EXTERN_C_END

#endif  // PLINTH_VALIDATOR_H
