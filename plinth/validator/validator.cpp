// validator.cpp - the validator walk (tree, claims, validation locks) and its
// reports (RenderObjects, DiffAgainst, RenderLeaks, allocation exclusions).
#include "plinth/validator.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "plinth/dbg.h"
#include "plinth/memalloc.h"
#include "plinth/threadtools.h"
#include "base/base_assert.h"
#include "minidump/minidump_internal.h"
#include "validator/validator_internal.h"

namespace {

// Builds a tree of nodes while objects report what they own, then prints that tree and compares it
// with an earlier one. A visited object calls Push to enter its node, claims its memory, and calls
// Pop to return to the parent; claims land on the current node and its ancestors, so the calls
// must nest. Nodes live in one array and are also linked in creation order, which the reports
// follow, and hashed, so that a repeated visit finds its node again. A count-only validator has no
// tree and just adds to plain counters. Once the node limit is hit, the tree stops changing and
// its reports print nothing.
const char kStem[] = "validator";

// Lines reported with each assertion of this file.
enum : unsigned {
  kLineNoStorage = 99,
  kLineLocksLeftInCount = 139,
  kLineTooManyNodes = 177,
  kLinePushWithoutNode = 225,
  kLinePopWithoutNode = 312,
  kLineKeyClaimed = 416,
  kLineKeyNotFound = 421,
  kLineLockInCount = 874,
  kLineTooManyLocks = 875,
  kLineUnlockInCount = 887,
};

// Value the validator passes for both figures of a tracked-key claim.
const uint64 kTrackedKeyClaimValue = 0x8000000000000000ull;

// Drops the decorated-name prefix ".?A" plus the class/struct letter, then a
// template prefix "?$".
const char* StripTypeName(const char* pchType) {
  // For example ".?AV?$CList@H@@" loses four characters, giving "?$CList@H@@", then two more,
  // giving "CList@H@@". The result points into the caller's string, so that string must outlive
  // the node.
  if (!pchType) return pchType;
  // The fourth character must exist: on a bare ".?A", skipping four would step past the
  // terminator.
  if (strncmp(pchType, ".?A", 3) == 0 && pchType[3] != '\0') pchType += 4;
  if (strncmp(pchType, "?$", 2) == 0) pchType += 2;
  return pchType;
}

// Sites never worth reporting: runtime internals and this project's modules.
struct ExcludedSite {
  const char* m_pchBaseName;
  int m_nLine;
};
const ExcludedSite kExcludedSites[] = {
    {"unknown", 0},         {"C-runtime internal", 0}, {"PS3 Unattributed", 0},
    {"xmemory", 146},       {"xlocale", 1760},         {"misc.h", 67},
    {"secblock.h", 87},     {"libplinth.so", 0},       {"libplinth.so.1", 0},
    {"crashhandler.so", 0}, {"plinth-demo", 0},        {"plinth-example", 0},
};

// Re-entry index: (parent, name, type) of every node handed out, hashed into
// chains threaded through a per-node array, so that finding the live node of
// a repeated member does not scan the whole creation-order list.
const int kHashBuckets = 1 << 16;

// Names and types are hashed by address, not by text, just as Push compares them. Equal strings at
// two addresses therefore make two different nodes. The final mask needs kHashBuckets to be a
// power of two: with 65536 buckets it keeps the result within 0 to 65535.
inline uint32 HashTriple(const void* pParent, const char* pchName, const char* pchType) {
  uint64 h = reinterpret_cast<uintp>(pParent) * 0x9E3779B97F4A7C15ull;
  h ^= reinterpret_cast<uintp>(pchName) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= reinterpret_cast<uintp>(pchType) + 0x85EBCA77C2B2AE63ull + (h << 6) + (h >> 2);
  return static_cast<uint32>(h ^ (h >> 29)) & (kHashBuckets - 1);
}

}  // namespace

// ===========================================================================
// Construction and destruction
// ===========================================================================
CValidator::CValidator(int nThreshold, bool bJustCount)
    : m_pValObjectFirst(nullptr),
      m_pValObjectLast(nullptr),
      m_pValObjectCur(nullptr),
      m_pValObjects(nullptr),
      m_pnHashHeads(nullptr),
      m_pnHashNext(nullptr),
      m_cValObjectsMax(0),
      m_cValObjectsInUse(0),
      m_cValObjectsHighWater(0),
      m_nThreshold(nThreshold),
      m_nAllocSizeFilter(0),
      m_nClaimedBlocks(0),
      m_bLeak(false),
      m_bMemLimit(false),
      m_threadMutexValidationLock(),
      m_iThreadMutexValidationLock(0),
      m_cLeaks(),
      m_cubCounted(0),
      m_cSocketsCounted(0),
      m_cOsFilesCounted(0),
      m_cConnectionsCounted(0),
      m_bJustCount(bJustCount) {
  // Count-only mode leaves every array null, so each method that touches the tree has to test
  // m_bJustCount first.
  if (bJustCount) return;
  m_cValObjectsMax = k_nMaxNodes;
  // One block up front, so the walk itself never allocates.
  m_pValObjects = static_cast<CValObject*>(malloc(sizeof(CValObject) * k_nMaxNodes));
  // One allocation serves two arrays: the bucket heads, then one next index per node. Only
  // m_pnHashHeads is ever freed.
  m_pnHashHeads = static_cast<int32*>(malloc(sizeof(int32) * (kHashBuckets + k_nMaxNodes)));
  if (!PLINTH_ASSERT(m_pValObjects != nullptr && m_pnHashHeads != nullptr, "m_pValObjects != NULL", kStem,
                     kLineNoStorage)) {
    // Either allocation may have succeeded, so both are freed. With the maximum at 0, the first
    // Push finds 0 >= -1 and sets the limit flag before it touches the null arrays.
    free(m_pValObjects);
    free(m_pnHashHeads);
    m_pValObjects = nullptr;
    m_pnHashHeads = nullptr;
    m_cValObjectsMax = 0;
    return;
  }
  m_pnHashNext = m_pnHashHeads + kHashBuckets;
  // Filling with 0xFF bytes makes each head -1, which ends a chain because the walks run while the
  // index is >= 0. The next indexes need no filling: Push writes each one before linking its node.
  memset(m_pnHashHeads, 0xFF, sizeof(int32) * kHashBuckets);
}

CValidator::~CValidator() {
  // Mutexes still held from AddValidationLock are released here, so they must outlive the
  // validator.
  if (!m_bJustCount)
    UnlockValidationLocks();
  else
    PLINTH_ASSERT(m_iThreadMutexValidationLock == 0, "m_iThreadMutexValidationLock == 0", kStem,
                  kLineLocksLeftInCount);
  free(m_pValObjects);
  free(m_pnHashHeads);
}

// Any nonzero filter stops block claims from reaching the tree; the count-only total and
// ClaimUntrackedMemory ignore it.
void CValidator::SetAllocSizeFilter(int nFilter) { m_nAllocSizeFilter = nFilter; }

// ===========================================================================
// The tree
// ===========================================================================
void CValidator::Push(const char* pchType, void* pvObj, const char* pchName) {
  if (m_bJustCount) return;
  pchType = StripTypeName(pchType);

  // One slot stays unused: a maximum of 10 would allow 9 live nodes. The test precedes the
  // re-entry lookup, so with a full array even a repeated visit sets the limit. The flag also
  // keeps the assertion to a single report.
  if (m_cValObjectsInUse >= m_cValObjectsMax - 1) {
    if (m_bMemLimit) return;
    m_bMemLimit = true;
    AssertMsgImplementation(
        "Assertion Failed: CValidator : too many memory nodes to store, try again with a higher threshold "
        "value\n",
        kStem, kLineTooManyNodes);
    return;
  }

  // A repeated visit of the same member of the same parent re-enters its node:
  // the one live node (below the next free index) with this parent, name and
  // type. Children always follow their parent in creation order.
  if (m_pValObjectCur) {
    // The root level has no parent and skips this lookup, so a repeated Push there makes a new
    // node.
    for (int32 i = m_pnHashHeads[HashTriple(m_pValObjectCur, pchName, pchType)]; i >= 0;
         i = m_pnHashNext[i]) {
      CValObject* p = m_pValObjects + i;
      // The index test rejects nodes whose storage Pop gave back; they stay in the chain until
      // their slot is reused.
      if (i < m_cValObjectsInUse && p->m_pchName == pchName && p->m_pchType == pchType &&
          p->m_pValObjectParent == m_pValObjectCur) {
        m_pValObjectCur = p;
        return;
      }
    }
  }

  // Suppose nodes 0 and 1 were pushed and node 1 popped empty: the in-use count is 1 and the
  // high-water mark 2. The next new node takes slot 1, which is below the mark and so still holds
  // the old links.
  int32 iNode = m_cValObjectsInUse;
  CValObject* pNode = m_pValObjects + iNode;
  if (iNode < m_cValObjectsHighWater) {
    // Storage given back by an empty leaf is still linked: take it out of the
    // list and out of the re-entry index first.
    ValObjectUnlink(m_pValObjectFirst, m_pValObjectLast, pNode);
    // The bucket is recomputed from the fields the old node still holds, so this must run before
    // ValObjectInit overwrites them. Walking by the address of each link lets a head and a middle
    // entry be removed the same way.
    int32* pLink = &m_pnHashHeads[HashTriple(pNode->m_pValObjectParent, pNode->m_pchName, pNode->m_pchType)];
    while (*pLink >= 0 && *pLink != iNode) pLink = &m_pnHashNext[*pLink];
    if (*pLink == iNode) *pLink = m_pnHashNext[iNode];
  }
  ++m_cValObjectsInUse;
  if (m_cValObjectsInUse > m_cValObjectsHighWater) m_cValObjectsHighWater = m_cValObjectsInUse;

  // The old last node is passed in as the predecessor, so m_pValObjectLast may move on only after
  // this call.
  ValObjectInit(pNode, pchType, pvObj, pchName, m_pValObjectCur, m_pValObjectLast);
  uint32 h = HashTriple(m_pValObjectCur, pchName, pchType);
  // The new node goes to the front of its chain; its next index must take the old head before the
  // head is replaced.
  m_pnHashNext[iNode] = m_pnHashHeads[h];
  m_pnHashHeads[h] = iNode;
  m_pValObjectLast = pNode;
  if (!m_pValObjectFirst) m_pValObjectFirst = pNode;
  m_pValObjectCur = pNode;
}

void CValidator::Pop() {
  // After the limit, Push enters no node, so Pop must not leave one either; the current node stays
  // where it was.
  if (m_bJustCount || m_bMemLimit) return;
  if (!PLINTH_ASSERT(m_pValObjectCur != nullptr, "NULL != m_pValObjectCur", kStem, kLinePushWithoutNode))
    return;
  // The parent becomes current before the storage is given back, so m_pValObjectCur never points
  // at a released slot.
  CValObject* pLeaving = m_pValObjectCur;
  m_pValObjectCur = pLeaving->m_pValObjectParent;
  // An empty leaf gives its storage back to the next Push. Only the node
  // handed out last can: a byte total that wrapped to 0 would otherwise give
  // back the storage of a later node that is still in the tree.
  if (pLeaving->m_cubMemTotal == 0 && pLeaving == m_pValObjects + m_cValObjectsInUse - 1)
    --m_cValObjectsInUse;
}

bool CValidator::IsClaimed(void* /*pvMem*/) { return false; }

CValObject* CValidator::FindObject(void* pvObj) {
  // Creation order decides between nodes with the same address: an object and its first member can
  // share one, and the node pushed first is returned.
  for (CValObject* p = m_pValObjectFirst; p; p = p->m_pValObjectNext)
    if (p->m_pvObj == pvObj) return p;
  return nullptr;
}

void CValidator::Finalize() {}

void CValidator::Validate(CValidator& validator, const char* pchName) {
  // Push and Pop bracket the claim, so this validator's own block is charged to a separate node in
  // the other validator's tree.
  validator.Push("CValidator", this, pchName);
  validator.ClaimMemory(this);
  validator.Pop();
}

// ===========================================================================
// Claims
// ===========================================================================
void CValidator::ClaimMemoryIntoCurrent(void* /*pvMem*/) {
  // The tree keeps no block sizes, so any size filter claims nothing.
  if (m_nAllocSizeFilter != 0) return;
  // Each ancestor counts the block too: a claim three nodes deep raises three totals by one, but
  // m_nClaimedBlocks by one only. A parent's figure thus already includes its children and must
  // not be added to theirs. Byte totals stay unchanged.
  for (CValObject* p = m_pValObjectCur; p; p = p->m_pValObjectParent) ++p->m_nBlockTotal;
  ++m_nClaimedBlocks;
}

void CValidator::ClaimMemory(void* pvMem) {
  if (!pvMem) return;
  // Counting needs no current node, so this branch comes before the limit and node checks.
  if (m_bJustCount) {
    m_cubCounted += g_pMemAllocQuarl->GetSize(pvMem);
    return;
  }
  if (m_bMemLimit) return;
  if (!PLINTH_ASSERT(m_pValObjectCur != nullptr, "NULL != m_pValObjectCur", kStem, kLinePopWithoutNode))
    return;
  ClaimMemoryIntoCurrent(pvMem);
}

void CValidator::ClaimArrayMemory(void* pvMem) {
  // Unlike ClaimMemory, a missing current node is passed over without an assertion, and count-only
  // mode adds nothing.
  if (m_bJustCount || m_bMemLimit || !pvMem || !m_pValObjectCur) return;
  ClaimMemoryIntoCurrent(pvMem);
}

void CValidator::ClaimMemory_Aligned(void* pvMem) {
  if (!pvMem) return;
  // Aligned blocks keep their underlying block's address just below them.
  uintp aligned = reinterpret_cast<uintp>(pvMem) & ~static_cast<uintp>(7);
  ClaimMemory(*reinterpret_cast<void**>(aligned - sizeof(void*)));
}

void CValidator::ClaimUntrackedMemory(unsigned long cubMem) {
  // The caller states the size, so no heap lookup is made and the memory need not come from the
  // allocator.
  if (m_bJustCount) {
    m_cubCounted += cubMem;
    return;
  }
  if (m_bMemLimit || !m_pValObjectCur) return;
  // Claiming 100 bytes in a child adds 100 bytes and one block to the child and to each ancestor.
  // These byte totals decide whether Pop gives a leaf's storage back and which nodes the reports
  // print.
  for (CValObject* p = m_pValObjectCur; p; p = p->m_pValObjectParent) {
    ++p->m_nBlockTotal;
    p->m_cubMemTotal += cubMem;
  }
}

void CValidator::ClaimTrackedKey(CTrackItems* pTracker, void* pKey, unsigned long* pulCounter) {
  if (m_bJustCount) {
    // Count-only mode never looks at the tracker, so a null one is fine here.
    if (pulCounter) ++*pulCounter;
    return;
  }
  if (m_bMemLimit || !pTracker) return;
  if (pTracker->Find(pKey) != nullptr) {
    // The sign of the result decides: a negative one is reported as already claimed, yet the claim
    // below is still made.
    PLINTH_ASSERT(!(pTracker->IsClaimed(pKey) < 0), "!pTracker->IsClaimed( pKey )", kStem, kLineKeyClaimed);
    pTracker->Claim(pKey, kTrackedKeyClaimValue, kTrackedKeyClaimValue);
  } else {
    AssertMsgImplementation("Assertion Failed: pTracker->Find( pKey ) != NULL", kStem, kLineKeyNotFound);
  }
}

void CValidator::ClaimSocket(int hSocket) {
  // Only -1 means no socket; descriptor 0 is valid and gets counted.
  if (hSocket == -1) return;
  ClaimTrackedKey(nullptr, reinterpret_cast<void*>(static_cast<intp>(hSocket)), &m_cSocketsCounted);
}

void CValidator::ClaimOsFile(int hFile) {
  if (hFile == -1) return;
  ClaimTrackedKey(nullptr, reinterpret_cast<void*>(static_cast<intp>(hFile)), &m_cOsFilesCounted);
}

void CValidator::ClaimConnection(unsigned int hConnection) {
  // Here 0 is the empty handle, unlike for sockets and files, where it is a valid descriptor.
  if (hConnection == 0) return;
  ClaimTrackedKey(nullptr, reinterpret_cast<void*>(static_cast<uintp>(hConnection)), &m_cConnectionsCounted);
}

// ===========================================================================
// Validation locks
// ===========================================================================
void CValidator::AddValidationLock(QuarlThreadTools::CThreadMutex* pMutex) {
  PLINTH_ASSERT(!m_bJustCount, "!m_bJustCount", kStem, kLineLockInCount);
  // When the table is full the mutex is left unlocked, so it is not protected by this validator.
  if (!PLINTH_ASSERT(m_iThreadMutexValidationLock < k_nMaxValidationLocks,
                     "m_iThreadMutexValidationLock < (int) ( sizeof(m_threadMutexValidationLock)/"
                     "sizeof(m_threadMutexValidationLock[0]) )",
                     kStem, kLineTooManyLocks))
    return;
  if (!pMutex) return;
  // Lock may block until another thread lets go. The mutex then stays held until
  // UnlockValidationLocks or the destructor runs.
  m_threadMutexValidationLock[m_iThreadMutexValidationLock++] = pMutex;
  pMutex->Lock();
}

void CValidator::UnlockValidationLocks() {
  PLINTH_ASSERT(!m_bJustCount, "!m_bJustCount", kStem, kLineUnlockInCount);
  for (int i = 0; i < m_iThreadMutexValidationLock; ++i) m_threadMutexValidationLock[i]->Unlock();
  // Clearing the count keeps a later call, such as the destructor's, from unlocking the same
  // mutexes twice.
  m_iThreadMutexValidationLock = 0;
}

// ===========================================================================
// Reports
// ===========================================================================
bool CValidator::RenderLeaks(unsigned long /*ulUnused*/) {
  // False means nothing was printed, either because no leak is recorded or because this is a
  // count-only validator.
  if (m_bJustCount) return false;
  if (!m_bLeak && m_cLeaks[0] == 0 && m_cLeaks[1] == 0 && m_cLeaks[2] == 0) return false;
  Msg("Validator: leaks recorded (flag %d, counts %lld %lld %lld)\n", m_bLeak ? 1 : 0,
      static_cast<long long>(m_cLeaks[0]), static_cast<long long>(m_cLeaks[1]),
      static_cast<long long>(m_cLeaks[2]));
  return true;
}

void CValidator::RenderObjects(unsigned long cubThreshold) {
  if (m_bJustCount || m_bMemLimit) return;

  uint64 cubCounted = 0;
  // This sum comes from walking the heap block by block, independently of the tree, so it can be
  // set beside the allocator's own two figures.
  for (void* pBlock = g_pMemAllocQuarl->GetFirstHeapBlock(); pBlock;
       pBlock = g_pMemAllocQuarl->GetNextHeapBlock(pBlock))
    cubCounted += g_pMemAllocQuarl->GetSize(pBlock);

  // The conversion to float rounds large figures: above 16777216 not every byte count can be
  // represented, so the printed sizes are approximate.
  Msg("Total bytes allocated (os heap reported): %s\n",
      FormatByteCount(2, true, static_cast<float>(g_pMemAllocQuarl->GetOsHeapBytes())));
  Msg("Logical bytes allocated (no heap overhead/fragmentation, but includes sbh block size overhead): %s\n",
      FormatByteCount(2, true, static_cast<float>(g_pMemAllocQuarl->GetLogicalBytes())));
  Msg("Total bytes allocated counted: %s\n", FormatByteCount(2, true, static_cast<float>(cubCounted)));

  int cVisited = 0, cPrinted = 0;
  for (CValObject* p = m_pValObjectFirst; p; p = p->m_pValObjectNext) {
    ++cVisited;
    // A node exactly at the threshold is printed, and a threshold of 0 prints every node.
    if (p->m_cubMemTotal < cubThreshold) continue;
    for (int i = 0; i < p->m_nLevel; ++i) Msg("| ");
    Msg("%s --> %d blocks = %s\n", p->m_pchName, p->m_nBlockTotal,
        FormatByteCount(2, true, static_cast<float>(p->m_cubMemTotal)));
    ++cPrinted;
  }
  Msg("%d validator nodes, %d nodes larger than %s\n", cVisited, cPrinted,
      FormatByteCount(2, true, static_cast<float>(cubThreshold)));
}

void CValidator::DiffAgainst(CValidator* pOther) {
  // The other validator is the earlier snapshot; entries are matched by object address, so an
  // object that has moved shows up as new.
  if (m_bMemLimit || !pOther) return;
  for (CValObject* p = m_pValObjectFirst; p; p = p->m_pValObjectNext) {
    // Small nodes are left out, as is any node standing for this validator's own node array.
    if (p->m_cubMemTotal < 1024 || p->m_pvObj == m_pValObjects) continue;
    CValObject* pEarlier = pOther->FindObject(p->m_pvObj);
    if (!pEarlier) {
      p->m_bNewSinceSnapshot = true;
      _DMsg("console", 2, "%*s%s %s --> %d blocks = %s (new)\n", p->m_nLevel, "", p->m_pchType, p->m_pchName,
            p->m_nBlockTotal, FormatByteCount(2, true, static_cast<float>(p->m_cubMemTotal)));
    } else if (p->m_cubMemTotal > pEarlier->m_cubMemTotal &&
               p->m_cubMemTotal - pEarlier->m_cubMemTotal > 1024) {
      // Growth as a difference: the earlier total plus 1024 can wrap.
      _DMsg("console", 2, "%*s%s %s --> %d blocks = %s (%s larger)\n", p->m_nLevel, "", p->m_pchType,
            p->m_pchName, p->m_nBlockTotal, FormatByteCount(2, true, static_cast<float>(p->m_cubMemTotal)),
            FormatByteCount(2, true, static_cast<float>(p->m_cubMemTotal - pEarlier->m_cubMemTotal)));
    }
  }
}

bool CValidator::BExcludeAllocationFromTracking(const char* pchFile, int nLine) {
  if (!pchFile) return false;
  // In count-only mode every allocation with a file name is excluded; one without a name never is.
  if (m_bJustCount) return true;
  const char* pchBase = pchFile;
  for (const char* p = pchFile; *p; ++p)
    if (*p == '/' || *p == '\\') pchBase = p + 1;
  for (const ExcludedSite& site : kExcludedSites)
    if (site.m_nLine == nLine && strcasecmp(site.m_pchBaseName, pchBase) == 0) return true;
  return false;
}

// ===========================================================================
// Library globals
// ===========================================================================
void CPlinth::ValidateGlobals(CValidator& validator) {
  // Only a factory that is already known is asked; validation never loads
  // the module.
  CreateInterfaceFn pfnFactory = CrashHandler_Factory();
  if (!pfnFactory) return;
  IGlobalsValidator* pValidator =
      static_cast<IGlobalsValidator*>(pfnFactory(GLOBALS_VALIDATOR_INTERFACE_VERSION, nullptr));
  // The factory may return null for this interface. Otherwise the module's globals are reported
  // into the caller's validator.
  if (pValidator) pValidator->Validate(validator);
}
