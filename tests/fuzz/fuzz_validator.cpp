// Random Push, Pop, claim and lock sequences on a CValidator against a model
// of its tree and totals.
//
// Input: the first byte picks the mode (bit 0: just-count), whether the run
// ends with RenderObjects (bit 1, threshold from the next byte) and with
// DiffAgainst (bit 2: against itself and against an empty validator), and
// the validator's stored threshold (the other bits); then a
// sequence of operations, one byte each plus argument bytes (see Run). The
// model keeps its own copy of the node storage, indexed like the
// validator's, and after every operation (cheaply) and at the end (fully) the
// validator must agree with it on:
// - the creation-order list: every node's storage slot, type and name
//   pointers (after prefix stripping), object, parent, depth and totals;
// - the current node, nodes in use, the overflow flag, the claimed block
//   count, the just-count sums and the validation-lock count, and the lock
//   depth of every mutex handed over;
// - every assertion raised, to the text, and no others;
// - FindObject, the lines RenderObjects prints for the nodes, and the lines
//   and new flags of DiffAgainst.
// In the model only the most recently handed-out node gives its storage back
// on Pop, since giving back any other would let the next Push overwrite a
// node that is still in the tree.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "plinth/dbg.h"
#include "plinth/memalloc.h"
#include "plinth/threadtools.h"
#include "plinth/validator.h"

#if defined(__SANITIZE_THREAD__)
// A walk may hold hundreds of validation locks (recursively) at once.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
#endif

// The oracle's own loops over long node lists need no coverage feedback;
// leaving them uninstrumented keeps the runs that fill the tree fast.
#if defined(__clang__)
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_NO_COVERAGE
#endif

namespace {

using QuarlThreadTools::CThreadMutex;

const int kCapacity = CValidator::k_nMaxNodes;
const int kMaxLocks = CValidator::k_nMaxValidationLocks;
const size_t kMaxInput = 2048;
const size_t kMaxOps = 400;

// Pools the operations draw from. Pointer identity matters: the validator
// compares names and types by pointer.
const char* const kTypes[] = {"Foo", ".?AVFoo", ".?AV?$Bar", "?$Baz", "._?AVFoo", ".?A", ".?AV", nullptr};
const char* const kNames[] = {"a", "b", "m_pNext", "m_vec", "", "g_World", "x", nullptr};
char g_rgObjects[16];
const int kBulkNames = kCapacity + 2;
char (*g_pBulkNames)[8] = nullptr;  // "n00000".. distinct pointers for overflow runs

const int kBlocks = 4;
void* g_rgpBlock[kBlocks];
size_t g_rgcbBlock[kBlocks];

// An aligned allocation as the validator expects it: the underlying block's
// address in the 8 bytes just below the aligned address.
struct alignas(16) AlignedHolder {
  void* pUnderlying;
  char rgchData[24];
};
AlignedHolder g_rgAligned[kBlocks + 1];  // the last one holds null

const int kMutexes = 4;
CThreadMutex* g_rgpMutex[kMutexes];

int LockDepth(CThreadMutex* pMutex) {
  // CThreadMutex begins with its recursive pthread mutex; glibc keeps the
  // recursion depth in the mutex itself.
  return reinterpret_cast<pthread_mutex_t*>(pMutex)->__data.__count;
}

// ---------------------------------------------------------------------------
// Spew capture
// ---------------------------------------------------------------------------
std::vector<std::string> g_asserts;
std::vector<std::string> g_messages;
SpewResult CaptureSpew(SpewKind kind, const char* pszText) {
  if (kind == SPEWKIND_ASSERT)
    g_asserts.emplace_back(pszText);
  else
    g_messages.emplace_back(pszText);
  return SPEW_PROCEED;
}

// ---------------------------------------------------------------------------
// Tracker
// ---------------------------------------------------------------------------
// Keys 1..4 are held, others are not; a claimed key answers IsClaimed < 0.
class FakeTracker : public CTrackItems {
 public:
  void* Find(void* pKey) override { return Held(pKey) ? pKey : nullptr; }
  int IsClaimed(void* pKey) override { return m_claimed.count(pKey) ? -1 : 0; }
  void Claim(void* pKey, uint64 ul1, uint64 ul2) override {
    if (ul1 != 0x8000000000000000ull || ul2 != 0x8000000000000000ull) {
      fprintf(stderr, "tracker claim with %llx %llx\n", (unsigned long long)ul1, (unsigned long long)ul2);
      abort();
    }
    m_claimed.insert(pKey);
    ++m_cClaims;
  }
  static bool Held(void* pKey) {
    uintptr_t n = reinterpret_cast<uintptr_t>(pKey);
    return n >= 1 && n <= 4;
  }
  std::set<void*> m_claimed;
  int m_cClaims = 0;
};

// ---------------------------------------------------------------------------
// Model
// ---------------------------------------------------------------------------
struct MNode {
  const char* pchType;
  const char* pchName;
  void* pvObj;
  int iParent;
  int32 nBlocks;
  uint64 cubBytes;
  uint16 nDepth;
  uint64 nStamp;  // creation order: larger is later in the list
};

const char* Strip(const char* pch) {
  if (!pch) return pch;
  if (pch[0] == '.' && pch[1] == '?' && pch[2] == 'A' && pch[3] != '\0') pch += 4;
  if (pch[0] == '?' && pch[1] == '$') pch += 2;
  return pch;
}

std::string AssertText(int nLine, const char* pszStem, const char* pszExpr) {
  return std::string(pszStem) + " (" + std::to_string(nLine) + ") : Assertion Failed: " + pszExpr + "\n";
}

struct Model {
  bool bJustCount = false;
  std::vector<MNode> nodes;  // by storage slot; size = high water
  // The creation-order list of linked slots, threaded through two arrays.
  std::vector<int> next, prev;
  int iHead = -1, iTail = -1;
  int cLinked = 0;
  void Unlink(int i) {
    (prev[i] >= 0 ? next[prev[i]] : iHead) = next[i];
    (next[i] >= 0 ? prev[next[i]] : iTail) = prev[i];
    --cLinked;
  }
  void Append(int i) {
    prev[i] = iTail;
    next[i] = -1;
    (iTail >= 0 ? next[iTail] : iHead) = i;
    iTail = i;
    ++cLinked;
  }
  std::map<std::tuple<int, const char*, const char*>, std::set<int>> byTriple;
  uint64 nNextStamp = 0;
  int iCur = -1;
  int cInUse = 0;
  bool bOverflow = false;
  int nFilter = 0;
  int cClaimedBlocks = 0;
  uint64 cubCounted = 0, cSockets = 0, cOsFiles = 0, cConnections = 0;
  std::vector<int> locks;  // mutex index per recorded lock
  std::vector<std::string> asserts;
  int cTrackerClaims = 0;
  std::set<void*> claimedKeys;
};

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------
class Run {
 public:
  Run(const uint8_t* pData, size_t cbData) : m_pData(pData), m_cbData(cbData) {}
  void Go();

 private:
  uint8_t Byte() { return m_iPos < m_cbData ? m_pData[m_iPos++] : 0; }
  uint64 Value() {
    // One byte for small amounts; 0xFF starts a full 8-byte value.
    uint8_t b = Byte();
    if (b != 0xFF) return b;
    uint64 v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return v;
  }
  [[noreturn]] void Fail(const std::string& what);
  void CheckAsserts();
  void CheckCheap();
  void CheckFull();
  void CheckRender(unsigned long cubThreshold);
  void CheckDiff(CValidator* pEarlier);

  void Push(const char* pchType, void* pvObj, const char* pchName, bool bFresh = false);
  void Pop();
  void ClaimUntracked(uint64 cub);
  void ClaimBlock(void* pvBlock, bool bArray);
  void ModelClaimMemory(void* pvBlock);
  void ClaimKey(FakeTracker* pTracker, void* pKey, unsigned long* pulCounter);
  void AddLock(int iMutex);
  void UnlockAll();

  CValObject* Slot(int i) const { return i < 0 ? nullptr : m_pBase + i; }
  int SlotOf(const CValObject* p) const { return p ? static_cast<int>(p - m_pBase) : -1; }

  const uint8_t* m_pData;
  size_t m_cbData;
  size_t m_iPos = 0;
  CValidator* m_pV = nullptr;
  Model m_m;
  FakeTracker m_tracker;
  CValObject* m_pBase = nullptr;  // slot 0, known after the first node
  int m_iBulk = 0;
  std::string m_log;  // operations so far, for the failure report
};

void Run::Fail(const std::string& what) {
  fprintf(stderr, "validator model mismatch: %s\noperations: %s\n", what.c_str(), m_log.c_str());
  abort();
}

void Run::CheckAsserts() {
  if (g_asserts != m_m.asserts) {
    std::string s = "assertions differ\n  got:";
    for (const std::string& a : g_asserts) s += "\n    " + a;
    s += "\n  model:";
    for (const std::string& a : m_m.asserts) s += "\n    " + a;
    Fail(s);
  }
}

void Run::CheckCheap() {
  CheckAsserts();
  CValidator& v = *m_pV;
  if (v.GetNodesInUse() != m_m.cInUse)
    Fail("nodes in use " + std::to_string(v.GetNodesInUse()) + " vs " + std::to_string(m_m.cInUse));
  if (v.BOverflowed() != m_m.bOverflow) Fail("overflow flag");
  if (v.GetClaimedBlockCount() != m_m.cClaimedBlocks) Fail("claimed block count");
  if (v.GetCountedBytes() != m_m.cubCounted) Fail("counted bytes");
  if (v.GetCountedSockets() != m_m.cSockets || v.GetCountedOsFiles() != m_m.cOsFiles ||
      v.GetCountedConnections() != m_m.cConnections)
    Fail("counted resources");
  if (v.GetValidationLockCount() != static_cast<int>(m_m.locks.size())) Fail("validation lock count");
  if (m_tracker.m_cClaims != m_m.cTrackerClaims) Fail("tracker claims");
  if (m_pBase && v.GetCurrentObject() != Slot(m_m.iCur))
    Fail("current node slot " + std::to_string(SlotOf(v.GetCurrentObject())) + " vs " +
         std::to_string(m_m.iCur));
  if (!m_pBase && v.GetCurrentObject()) Fail("current node without any node");
  for (int k = 0; k < kMutexes; ++k) {
    int cWant = 0;
    for (int i : m_m.locks) cWant += i == k;
    if (LockDepth(g_rgpMutex[k]) != cWant) Fail("lock depth of mutex " + std::to_string(k));
  }
}

FUZZ_NO_COVERAGE void Run::CheckFull() {
  CheckCheap();
  CValidator& v = *m_pV;
  const CValObject* pPrev = nullptr;
  const CValObject* p = v.GetFirstObject();
  size_t n = 0;
  for (int i = m_m.iHead; i >= 0; i = m_m.next[i]) {
    const MNode& m = m_m.nodes[i];
    auto where = [&]() { return "list entry " + std::to_string(n) + " (slot " + std::to_string(i) + ")"; };
    if (p != Slot(i)) Fail(where() + ": validator has slot " + std::to_string(SlotOf(p)));
    if (p->m_pchType != m.pchType || p->m_pchName != m.pchName || p->m_pvObj != m.pvObj)
      Fail(where() + ": type, name or object");
    if (p->m_pValObjectParent != Slot(m.iParent)) Fail(where() + ": parent");
    if (p->m_nBlockTotal != m.nBlocks || p->m_cubMemTotal != m.cubBytes)
      Fail(where() + ": totals " + std::to_string(p->m_nBlockTotal) + "/" + std::to_string(p->m_cubMemTotal) +
           " vs " + std::to_string(m.nBlocks) + "/" + std::to_string(m.cubBytes));
    if (p->m_nLevel != m.nDepth) Fail(where() + ": depth");
    if (p->m_bNewSinceSnapshot) Fail(where() + ": new flag");
    if (p->m_pValObjectPrev != pPrev) Fail(where() + ": back link");
    pPrev = p;
    p = p->m_pValObjectNext;
    ++n;
  }
  if (p) Fail("validator list is longer than the model's (" + std::to_string(n) + " entries)");

  // FindObject: the first node in creation order with the address.
  int rgiFirst[16];
  for (int& i : rgiFirst) i = -1;
  for (int i = m_m.iHead; i >= 0; i = m_m.next[i])
    for (int k = 0; k < 16; ++k)
      if (m_m.nodes[i].pvObj == &g_rgObjects[k] && rgiFirst[k] < 0) rgiFirst[k] = i;
  for (int k = 0; k < 16; ++k)
    if (v.FindObject(&g_rgObjects[k]) != Slot(rgiFirst[k])) Fail("FindObject");
}

FUZZ_NO_COVERAGE void Run::CheckRender(unsigned long cubThreshold) {
  g_messages.clear();
  m_pV->RenderObjects(cubThreshold);
  std::vector<std::string> want;
  if (!m_m.bJustCount && !m_m.bOverflow) {
    int cVisited = 0, cPrinted = 0;
    for (int i = m_m.iHead; i >= 0; i = m_m.next[i]) {
      const MNode& m = m_m.nodes[i];
      ++cVisited;
      if (m.cubBytes < cubThreshold) continue;
      for (int d = 0; d < m.nDepth; ++d) want.push_back("| ");
      want.push_back(std::string(m.pchName ? m.pchName : "(null)") + " --> " + std::to_string(m.nBlocks) +
                     " blocks = " + FormatByteCount(2, true, static_cast<float>(m.cubBytes)) + "\n");
      ++cPrinted;
    }
    want.push_back(std::to_string(cVisited) + " validator nodes, " + std::to_string(cPrinted) +
                   " nodes larger than " + FormatByteCount(2, true, static_cast<float>(cubThreshold)) + "\n");
  }
  // The three allocator lines come first; their figures are the allocator's.
  const size_t cHeader = want.empty() ? 0 : 3;
  if (g_messages.size() != cHeader + want.size() ||
      !std::equal(want.begin(), want.end(), g_messages.begin() + cHeader)) {
    std::string s = "RenderObjects(" + std::to_string(cubThreshold) + ") lines differ\n  got:";
    for (const std::string& line : g_messages) s += "\n    " + line;
    s += "\n  model:";
    for (const std::string& line : want) s += "\n    " + line;
    Fail(s);
  }
}

// DiffAgainst prints, for every node of at least 1024 bytes, "(new)" when the
// earlier walk has no node for its object, and "(... larger)" when it grew
// by more than 1024 bytes since; new nodes get their flag set.
FUZZ_NO_COVERAGE void Run::CheckDiff(CValidator* pEarlier) {
  const bool bSelf = pEarlier == m_pV;
  g_messages.clear();
  m_pV->DiffAgainst(pEarlier);
  std::vector<std::string> want;
  std::vector<bool> bNew(m_m.nodes.size(), false);
  if (!m_m.bOverflow) {
    int rgiFirst[16];
    for (int& i : rgiFirst) i = -1;
    for (int i = m_m.iHead; i >= 0; i = m_m.next[i])
      for (int k = 0; k < 16; ++k)
        if (m_m.nodes[i].pvObj == &g_rgObjects[k] && rgiFirst[k] < 0) rgiFirst[k] = i;
    for (int i = m_m.iHead; i >= 0; i = m_m.next[i]) {
      const MNode& m = m_m.nodes[i];
      if (m.cubBytes < 1024) continue;
      const int k = static_cast<int>(static_cast<char*>(m.pvObj) - g_rgObjects);
      const std::string head = std::string(m.nDepth, ' ') + (m.pchType ? m.pchType : "(null)") + " " +
                               (m.pchName ? m.pchName : "(null)") + " --> " + std::to_string(m.nBlocks) +
                               " blocks = " + FormatByteCount(2, true, static_cast<float>(m.cubBytes));
      if (!bSelf) {
        bNew[i] = true;
        want.push_back(head + " (new)\n");
        continue;
      }
      const uint64 cubEarlier = m_m.nodes[rgiFirst[k]].cubBytes;
      if (m.cubBytes > cubEarlier && m.cubBytes - cubEarlier > 1024)
        want.push_back(head + " (" + FormatByteCount(2, true, static_cast<float>(m.cubBytes - cubEarlier)) +
                       " larger)\n");
    }
  }
  if (g_messages != want) {
    std::string s =
        std::string("DiffAgainst(") + (bSelf ? "itself" : "an empty validator") + ") lines differ\n  got:";
    for (const std::string& line : g_messages) s += "\n    " + line;
    s += "\n  model:";
    for (const std::string& line : want) s += "\n    " + line;
    Fail(s);
  }
  for (int i = m_m.iHead; i >= 0; i = m_m.next[i])
    if (Slot(i)->m_bNewSinceSnapshot != bNew[i])
      Fail("new flag of slot " + std::to_string(i) + " after DiffAgainst");
}

void Run::Push(const char* pchType, void* pvObj, const char* pchName, bool bFresh) {
  m_pV->Push(pchType, pvObj, pchName);
  Model& m = m_m;
  if (m.bJustCount) return;
  pchType = Strip(pchType);
  if (m.cInUse >= kCapacity - 1) {
    if (!m.bOverflow) {
      m.bOverflow = true;
      m.asserts.push_back(
          "validator (177) : Assertion Failed: CValidator : too many memory nodes to store, try again with a "
          "higher threshold value\n\n");
    }
    return;
  }
  const auto key = std::make_tuple(m.iCur, pchName, pchType);
  if (m.iCur >= 0) {
    auto it = m.byTriple.find(key);
    int iBest = -1;
    if (it != m.byTriple.end())
      for (int i : it->second)
        if (i < m.cInUse && m.nodes[i].nStamp > m.nodes[m.iCur].nStamp &&
            (iBest < 0 || m.nodes[i].nStamp < m.nodes[iBest].nStamp))
          iBest = i;
    if (iBest >= 0) {
      m.iCur = iBest;
      return;
    }
  }
  const int i = m.cInUse++;
  if (i < static_cast<int>(m.nodes.size())) {
    MNode& old = m.nodes[i];
    m.Unlink(i);
    auto it = m.byTriple.find(std::make_tuple(old.iParent, old.pchName, old.pchType));
    if (it != m.byTriple.end()) it->second.erase(i);
  } else {
    m.nodes.emplace_back();
    m.next.push_back(-1);
    m.prev.push_back(-1);
  }
  MNode& node = m.nodes[i];
  node = MNode{pchType,
               pchName,
               pvObj,
               m.iCur,
               0,
               0,
               static_cast<uint16>(m.iCur >= 0 ? m.nodes[m.iCur].nDepth + 1 : 0),
               m.nNextStamp++};
  m.Append(i);
  // A run of fresh names can never be re-entered: keep them out of the index.
  if (!bFresh) m.byTriple[key].insert(i);
  m.iCur = i;
  if (!m_pBase) {
    if (i != 0) Fail("first node not in slot 0");
    m_pBase = m_pV->GetCurrentObject();
  }
}

void Run::Pop() {
  m_pV->Pop();
  Model& m = m_m;
  if (m.bJustCount || m.bOverflow) return;
  if (m.iCur < 0) {
    m.asserts.push_back(AssertText(225, "validator", "NULL != m_pValObjectCur"));
    return;
  }
  const int iLeaving = m.iCur;
  m.iCur = m.nodes[iLeaving].iParent;
  // An empty leaf gives its storage back, but only the node handed out last
  // can: a total that wrapped to 0 must not free a later node still in use.
  if (m.nodes[iLeaving].cubBytes == 0 && iLeaving == m.cInUse - 1) --m.cInUse;
}

void Run::ClaimUntracked(uint64 cub) {
  m_pV->ClaimUntrackedMemory(static_cast<unsigned long>(cub));
  Model& m = m_m;
  if (m.bJustCount) {
    m.cubCounted += cub;
    return;
  }
  if (m.bOverflow || m.iCur < 0) return;
  for (int i = m.iCur; i >= 0; i = m.nodes[i].iParent) {
    ++m.nodes[i].nBlocks;
    m.nodes[i].cubBytes += cub;
  }
}

void Run::ClaimBlock(void* pvBlock, bool bArray) {
  if (bArray) {
    m_pV->ClaimArrayMemory(pvBlock);
    // The array claim is the tree half of ClaimMemory, silent without a node.
    if (pvBlock && !m_m.bJustCount && !m_m.bOverflow && m_m.iCur >= 0) ModelClaimMemory(pvBlock);
  } else {
    m_pV->ClaimMemory(pvBlock);
    ModelClaimMemory(pvBlock);
  }
}

void Run::ModelClaimMemory(void* pvBlock) {
  Model& m = m_m;
  if (!pvBlock) return;
  if (m.bJustCount) {
    for (int k = 0; k < kBlocks; ++k)
      if (g_rgpBlock[k] == pvBlock) m.cubCounted += g_rgcbBlock[k];
    return;
  }
  if (m.bOverflow) return;
  if (m.iCur < 0) {
    m.asserts.push_back(AssertText(312, "validator", "NULL != m_pValObjectCur"));
    return;
  }
  if (m.nFilter != 0) return;
  for (int i = m.iCur; i >= 0; i = m.nodes[i].iParent) ++m.nodes[i].nBlocks;
  ++m.cClaimedBlocks;
}

void Run::ClaimKey(FakeTracker* pTracker, void* pKey, unsigned long* pulCounter) {
  const unsigned long ulBefore = pulCounter ? *pulCounter : 0;
  m_pV->ClaimTrackedKey(pTracker, pKey, pulCounter);
  Model& m = m_m;
  if (m.bJustCount) {
    if (pulCounter && *pulCounter != ulBefore + 1) Fail("tracked-key counter in just-count mode");
    return;
  }
  if (pulCounter && *pulCounter != ulBefore) Fail("tracked-key counter outside just-count mode");
  if (m.bOverflow || !pTracker) return;
  if (FakeTracker::Held(pKey)) {
    if (m.claimedKeys.count(pKey))
      m.asserts.push_back(AssertText(416, "validator", "!pTracker->IsClaimed( pKey )"));
    m.claimedKeys.insert(pKey);
    ++m.cTrackerClaims;
  } else {
    m.asserts.push_back(AssertText(421, "validator", "pTracker->Find( pKey ) != NULL"));
  }
}

void Run::AddLock(int iMutex) {
  CThreadMutex* pMutex = iMutex < 0 ? nullptr : g_rgpMutex[iMutex];
  m_pV->AddValidationLock(pMutex);
  Model& m = m_m;
  if (m.bJustCount) m.asserts.push_back(AssertText(874, "validator", "!m_bJustCount"));
  if (static_cast<int>(m.locks.size()) >= kMaxLocks) {
    m.asserts.push_back(
        AssertText(875, "validator",
                   "m_iThreadMutexValidationLock < (int) ( sizeof(m_threadMutexValidationLock)/"
                   "sizeof(m_threadMutexValidationLock[0]) )"));
    return;
  }
  if (pMutex) m.locks.push_back(iMutex);
}

void Run::UnlockAll() {
  m_pV->UnlockValidationLocks();
  if (m_m.bJustCount) m_m.asserts.push_back(AssertText(887, "validator", "!m_bJustCount"));
  m_m.locks.clear();
}

void Run::Go() {
  g_asserts.clear();
  g_messages.clear();
  const uint8_t flags = Byte();
  m_m.bJustCount = (flags & 1) != 0;
  const bool bRender = (flags & 2) != 0;
  const bool bDiff = (flags & 4) != 0;
  const unsigned long cubThreshold = bRender ? Byte() * 16ul : 0;
  m_pV = new CValidator(flags >> 3, m_m.bJustCount);
  if (m_pV->GetThreshold() != flags >> 3) Fail("threshold not kept");
  // A validator starts without locks.
  for (int k = 0; k < kMutexes; ++k)
    if (LockDepth(g_rgpMutex[k]) != 0) Fail("mutex locked before the run");

  unsigned long ulCounter = 0;
  for (size_t cOps = 0; m_iPos < m_cbData && cOps < kMaxOps; ++cOps) {
    const uint8_t op = Byte();
    const uint8_t a = Byte();
    char szLog[64];
    snprintf(szLog, sizeof(szLog), " %u:%u", op % 16u, a);
    m_log += szLog;
    switch (op % 16) {
      case 0:
        Push(kTypes[a & 7], &g_rgObjects[(a >> 3) & 15], kNames[(op >> 4) & 7]);
        break;
      case 1:
        Pop();
        break;
      case 2:
        m_iPos--;
        ClaimUntracked(Value());
        break;
      case 3:
        ClaimBlock((a & 7) < kBlocks ? g_rgpBlock[a & 7] : nullptr, false);
        break;
      case 4:
        ClaimBlock((a & 7) < kBlocks ? g_rgpBlock[a & 7] : nullptr, true);
        break;
      case 5: {
        // Any address inside the 8-byte word after the stored pointer leads
        // back to it; the model sees a ClaimMemory of the stored block.
        AlignedHolder& h = g_rgAligned[(a & 7) % (kBlocks + 1)];
        m_pV->ClaimMemory_Aligned(h.rgchData + ((a >> 3) & 7));
        ModelClaimMemory(h.pUnderlying);
        break;
      }
      case 6: {
        const int nFilter = (a & 3) == 0 ? 0 : (a & 3) == 1 ? 16 : a;
        m_pV->SetAllocSizeFilter(nFilter);
        m_m.nFilter = nFilter;
        break;
      }
      case 7:
      case 8:
      case 9: {
        // Sockets and files: -1 is no handle; connections: 0 is none.
        const int nHandle = (a & 3) == 0 ? -1 : (a & 3) == 1 ? 0 : a;
        const bool bNone = (op % 16 == 9) ? nHandle == 0 : nHandle == -1;
        uint64* pcWant = op % 16 == 7 ? &m_m.cSockets : op % 16 == 8 ? &m_m.cOsFiles : &m_m.cConnections;
        if (op % 16 == 7)
          m_pV->ClaimSocket(nHandle);
        else if (op % 16 == 8)
          m_pV->ClaimOsFile(nHandle);
        else
          m_pV->ClaimConnection(static_cast<unsigned int>(nHandle));
        if (m_m.bJustCount && !bNone) ++*pcWant;
        break;
      }
      case 10:
        ClaimKey((a & 1) ? &m_tracker : nullptr,
                 reinterpret_cast<void*>(static_cast<uintptr_t>((a >> 1) & 7)),
                 (a & 0x10) ? &ulCounter : nullptr);
        break;
      case 11: {
        // Many locks at once, so the 512 limit is within reach.
        const int cLocks = (a & 0x80) ? 64 : 1;
        const int iMutex = (a & 7) < kMutexes ? (a & 7) : -1;
        for (int i = 0; i < cLocks; ++i) AddLock(iMutex);
        break;
      }
      case 12:
        UnlockAll();
        break;
      case 13: {
        // A run of fresh nodes under the current one, each claiming a byte so
        // that it keeps its storage: enough of them overflow the tree.
        const int cNodes = (a & 0x80) ? (a & 0x7F) * 512 : (a & 0x7F);
        for (int i = 0; i < cNodes && m_iBulk < kBulkNames; ++i) {
          Push("Bulk", &g_rgObjects[i & 15], g_pBulkNames[m_iBulk++], true);
          ClaimUntracked(1);
          Pop();
        }
        break;
      }
      case 14:
        if (m_m.cLinked < 1024) CheckFull();  // a full tree is checked once, at the end
        break;
      default:
        m_iPos--;
        break;  // no-op; the byte is the next operation
    }
    if (m_m.cLinked < 256 || op % 16 == 14) CheckCheap();
  }
  CheckFull();
  if (bRender) CheckRender(cubThreshold);
  if (bDiff) {
    CheckDiff(m_pV);  // against itself: every object is found
    CValidator empty(0, true);
    CheckDiff(&empty);  // against a validator without nodes: every node is new
  }

  const bool bJustCount = m_m.bJustCount;
  const size_t cLocksLeft = m_m.locks.size();
  std::vector<int> locksLeft = m_m.locks;
  delete m_pV;
  m_pV = nullptr;
  // Outside just-count mode destruction releases every lock; in just-count
  // mode it only complains that some are still held.
  if (bJustCount && cLocksLeft != 0)
    m_m.asserts.push_back(AssertText(139, "validator", "m_iThreadMutexValidationLock == 0"));
  CheckAsserts();
  for (int k = 0; k < kMutexes; ++k) {
    int cWant = 0;
    if (bJustCount)
      for (int i : locksLeft) cWant += i == k;
    if (LockDepth(g_rgpMutex[k]) != cWant) Fail("lock depth after destruction of mutex " + std::to_string(k));
  }
  // Leave the mutexes free for the next input.
  for (int i : locksLeft)
    if (bJustCount) g_rgpMutex[i]->Unlock();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SpewOutputFunc(CaptureSpew);
  SpewActivate("console", 2);  // DiffAgainst prints through it
  g_pBulkNames = static_cast<char(*)[8]>(malloc(sizeof(char[8]) * kBulkNames));
  for (int i = 0; i < kBulkNames; ++i) snprintf(g_pBulkNames[i], 8, "n%05d", i);
  for (int k = 0; k < kBlocks; ++k) {
    g_rgpBlock[k] = g_pMemAllocQuarl->Alloc(16 + 24 * k);
    g_rgcbBlock[k] = g_pMemAllocQuarl->GetSize(g_rgpBlock[k]);
    g_rgAligned[k].pUnderlying = g_rgpBlock[k];
  }
  g_rgAligned[kBlocks].pUnderlying = nullptr;
  for (int k = 0; k < kMutexes; ++k) g_rgpMutex[k] = new CThreadMutex();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  if (cbData > kMaxInput) cbData = kMaxInput;
  Run run(pData, cbData);
  run.Go();
  return 0;
}
