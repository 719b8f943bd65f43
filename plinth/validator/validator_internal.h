// validator_internal.h - INTERNAL: for plinth/validator/ and the folders above it (and white-box tests);
// never installed.
//
// Node helpers shared by the
// validator's two sources. Never installed.
#ifndef PLINTH_VALIDATOR_INTERNAL_H
#define PLINTH_VALIDATOR_INTERNAL_H

#include "plinth/validator.h"

// Fills a node and links it after pValObjectPrev (null for the first node).
void ValObjectInit(CValObject* pNode, const char* pchType, void* pvObj, const char* pchName,
                   CValObject* pParent, CValObject* pValObjectPrev);
// Takes a node out of the creation-order list.
void ValObjectUnlink(CValObject*& pFirst, CValObject*& pLast, CValObject* pNode);

#endif  // PLINTH_VALIDATOR_INTERNAL_H
