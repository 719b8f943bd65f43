// valobject.cpp - the nodes of a validator's tree: filling a node and linking
// it into the creation-order list.
#include <string.h>

#include "plinth/validator.h"
#include "base/base_assert.h"
#include "validator/validator_internal.h"

namespace {
const char kStem[] = "valobject";
// Line reported when a reused node is still linked to a next one.
enum : unsigned { kLineStillLinked = 48 };
}  // namespace

// Unlinks a node whose storage is about to be reused. A node given back on
// Pop stays linked until its storage is handed out again; relinking it
// without unlinking first would make the list loop (it may be the last node).
void ValObjectUnlink(CValObject*& pFirst, CValObject*& pLast, CValObject* pNode) {
  CValObject* pPrev = pNode->m_pValObjectPrev;
  CValObject* pNext = pNode->m_pValObjectNext;
  if (pPrev)
    pPrev->m_pValObjectNext = pNext;
  else if (pFirst == pNode)
    pFirst = pNext;
  if (pNext)
    pNext->m_pValObjectPrev = pPrev;
  else if (pLast == pNode)
    pLast = pPrev;
  pNode->m_pValObjectPrev = nullptr;
  pNode->m_pValObjectNext = nullptr;
}

void ValObjectInit(CValObject* pNode, const char* pchType, void* pvObj, const char* pchName,
                   CValObject* pParent, CValObject* pValObjectPrev) {
  pNode->m_pchType = pchType;
  pNode->m_pchName = pchName;
  pNode->m_pvObj = pvObj;
  pNode->m_pValObjectParent = pParent;
  pNode->m_pValObjectNext = nullptr;
  pNode->m_nBlockTotal = 0;
  pNode->m_cubMemTotal = 0;
  pNode->m_nLevel = pParent ? static_cast<uint16>(pParent->m_nLevel + 1) : 0;
  pNode->m_bNewSinceSnapshot = false;
  pNode->m_pValObjectPrev = pValObjectPrev;
  if (pValObjectPrev) {
    PLINTH_ASSERT(pValObjectPrev->m_pValObjectNext == nullptr, "NULL == pValObjectPrev->m_pValObjectNext",
                  kStem, kLineStillLinked);
    pValObjectPrev->m_pValObjectNext = pNode;
  }
}
