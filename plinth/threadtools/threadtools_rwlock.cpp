// threadtools_rwlock.cpp - the write side and the readers' wait of the
// reader/writer lock; the read side is inline in threadtools_sync.h.
#include "plinth/threadtools.h"

namespace QuarlThreadTools {

CThreadRWLock::CThreadRWLock()
    : m_writerGate(false),
      m_readerGate(true),
      m_writerCount(0),
      m_activeReaderCount(0),
      m_waitingReaderCount(0) {}

void CThreadRWLock::LockForWrite() {
  m_guard.LockForCurrentThread();
  const bool bBusy = m_writerCount != 0 || m_activeReaderCount != 0;
  ++m_writerCount;
  // Readers that arrive from now on wait behind this writer.
  m_readerGate.Reset();
  m_guard.Unlock();
  if (bBusy) m_writerGate.Wait(TT_INFINITE);
}

void CThreadRWLock::UnlockWrite() {
  m_guard.LockForCurrentThread();
  if (--m_writerCount != 0)
    m_writerGate.Set();  // exactly one waiting writer goes next
  else if (m_waitingReaderCount != 0)
    m_readerGate.Set();  // then every waiting reader
  m_guard.Unlock();
}

void CThreadRWLock::WaitForRead() {
  ++m_waitingReaderCount;
  do {
    m_guard.Unlock();
    m_readerGate.Wait(TT_INFINITE);
    m_guard.LockForCurrentThread();
  } while (m_writerCount != 0);
  --m_waitingReaderCount;
}

}  // namespace QuarlThreadTools
