// minidump_annotations.cpp - the host's key/value annotations that every
// dump carries (SetMiniDumpAnnotation in minidump.h).
//
// The table lives in static memory: nothing is allocated, at the call or at
// the crash. Writers take a small spin lock among themselves; each slot has
// a sequence word that is odd while the slot changes, so that the crash
// path, which takes no lock, copies only slots that are whole (a slot caught
// in the middle of a change, also on a frozen copy of the process, is left
// out).
#include <string.h>

#include "base/base_atomic.h"
#include "minidump/minidump_private.h"
#include "plinth/minidump.h"
#include "plinth/threadtools.h"

namespace {

struct AnnotationSlot {
  uint32 m_nSeq;  // odd while being changed
  bool m_bUsed;
  char m_szKey[MINIDUMP_ANNOTATION_KEY_MAX + 1];
  char m_szValue[MINIDUMP_ANNOTATION_VALUE_MAX + 1];
};

AnnotationSlot s_rgSlots[MINIDUMP_ANNOTATIONS_MAX];
int32 s_nWriterLock;

class CWriterLock {
 public:
  CWriterLock() {
    while (__atomic_exchange_n(&s_nWriterLock, 1, __ATOMIC_ACQUIRE) != 0) QuarlThreadTools::detail::Pause();
  }
  ~CWriterLock() { __atomic_store_n(&s_nWriterLock, 0, __ATOMIC_RELEASE); }
  CWriterLock(const CWriterLock&) = delete;
  CWriterLock& operator=(const CWriterLock&) = delete;
};

// The length of psz cut to at most cbMax bytes, never inside a UTF-8
// sequence.
size_t CutUtf8(const char* psz, size_t cbMax) {
  size_t cb = strnlen(psz, cbMax + 1);
  if (cb <= cbMax) return cb;
  cb = cbMax;
  while (cb > 0 && (static_cast<unsigned char>(psz[cb]) & 0xC0) == 0x80) --cb;
  return cb;
}

void BeginChange(AnnotationSlot& slot) {
  __atomic_store_n(&slot.m_nSeq, slot.m_nSeq + 1, __ATOMIC_RELAXED);
  PLINTH_SEQLOCK_FENCE(__ATOMIC_RELEASE);
}
void EndChange(AnnotationSlot& slot) { __atomic_store_n(&slot.m_nSeq, slot.m_nSeq + 1, __ATOMIC_RELEASE); }

void PutU32(char* p, uint32 n) { memcpy(p, &n, 4); }

}  // namespace

size_t CrashCapture_CopyAnnotations(char* pOut, size_t cbOut) {
  if (cbOut < 4) return 0;
  uint32 nCount = 0;
  size_t cb = 4;
  for (AnnotationSlot& slot : s_rgSlots) {
    uint32 nSeq = __atomic_load_n(&slot.m_nSeq, __ATOMIC_ACQUIRE);
    if ((nSeq & 1) || !slot.m_bUsed) continue;
    size_t cbKey = strnlen(slot.m_szKey, MINIDUMP_ANNOTATION_KEY_MAX);
    size_t cbValue = strnlen(slot.m_szValue, MINIDUMP_ANNOTATION_VALUE_MAX);
    if (cb + 8 + cbKey + cbValue > cbOut) break;
    char* p = pOut + cb;
    PutU32(p, static_cast<uint32>(cbKey));
    memcpy(p + 4, slot.m_szKey, cbKey);
    PutU32(p + 4 + cbKey, static_cast<uint32>(cbValue));
    memcpy(p + 8 + cbKey, slot.m_szValue, cbValue);
    PLINTH_SEQLOCK_FENCE(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&slot.m_nSeq, __ATOMIC_RELAXED) != nSeq) continue;  // changed meanwhile
    cb += 8 + cbKey + cbValue;
    ++nCount;
  }
  PutU32(pOut, nCount);
  return cb;
}

extern "C" bool SetMiniDumpAnnotation(const char* pszKey, const char* pszValue) {
  if (!pszKey || !pszKey[0] || strlen(pszKey) > MINIDUMP_ANNOTATION_KEY_MAX) return false;
  CWriterLock lock;
  AnnotationSlot* pSlot = nullptr;
  AnnotationSlot* pFree = nullptr;
  for (AnnotationSlot& slot : s_rgSlots) {
    if (slot.m_bUsed && strcmp(slot.m_szKey, pszKey) == 0) pSlot = &slot;
    if (!slot.m_bUsed && !pFree) pFree = &slot;
  }
  if (!pszValue || !pszValue[0]) {  // removes the key
    if (pSlot) {
      BeginChange(*pSlot);
      pSlot->m_bUsed = false;
      EndChange(*pSlot);
    }
    return true;
  }
  if (!pSlot) pSlot = pFree;
  if (!pSlot) return false;  // the table is full
  size_t cbValue = CutUtf8(pszValue, MINIDUMP_ANNOTATION_VALUE_MAX);
  BeginChange(*pSlot);
  memcpy(pSlot->m_szKey, pszKey, strlen(pszKey) + 1);
  memcpy(pSlot->m_szValue, pszValue, cbValue);
  pSlot->m_szValue[cbValue] = '\0';
  pSlot->m_bUsed = true;
  EndChange(*pSlot);
  return true;
}
