// kprof_validate.cpp - how a profile's node tree accounts for its memory in
// a validation walk.
#include "plinth/kprof.h"
#include "plinth/validator.h"

namespace QuarlKProf {

void CKProfNode::Validate(CValidator& validator, const char* pchName) {
  validator.Push("CKProfNode", this, pchName);
  m_L2Cache.Validate(validator, "m_L2Cache");
  validator.ClaimArrayMemory(m_pszName);
  // Each child once, through the child list. Following m_pSibling and
  // m_pChild as well would reach a node once per path to it.
  for (CKProfNode* pChild = m_pChild; pChild; pChild = pChild->m_pSibling) {
    validator.ClaimMemory(pChild);
    pChild->Validate(validator, "pChild");
  }
  validator.Pop();
}

}  // namespace QuarlKProf
