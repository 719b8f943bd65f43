// threadtools_crashstack.cpp - alternate signal stacks for crash capture.
//
// A thread that overflows its stack takes SIGSEGV with no room left to run
// a handler; the kernel can only deliver it on an alternate stack. Each
// stack here is mapped with a guard page below it (an overflow of the
// handler itself faults cleanly instead of running into other memory) and
// is unmapped when its thread exits. A thread that already has an
// alternate stack (its own, or the crash handler module's) keeps it.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "plinth/minidump.h"
#include "plinth/threadtools.h"
#include "threadtools/threadtools_crash_internal.h"

namespace {

// Room for the crash report (which walks the stack and reads ELF symbol
// tables through small fixed buffers) and the dump call.
const size_t kAltStackBytes = 128 * 1024;

bool s_bArmed;

struct ThreadAltStack {
  void* m_pMap = nullptr;  // guard page first, then the stack
  size_t m_cbMap = 0;
  ~ThreadAltStack() {
    if (!m_pMap) return;
    stack_t cur;
    // Only our own stack, and only when no handler runs on it.
    if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == static_cast<char*>(m_pMap) + getpagesize() &&
        !(cur.ss_flags & SS_ONSTACK)) {
      stack_t off = {};
      off.ss_flags = SS_DISABLE;
      if (sigaltstack(&off, nullptr) == 0) munmap(m_pMap, m_cbMap);
    }
    m_pMap = nullptr;
  }
};

thread_local ThreadAltStack t_altStack;

bool InstallAltStack() {
  stack_t cur;
  if (sigaltstack(nullptr, &cur) != 0) return false;
  if (!(cur.ss_flags & SS_DISABLE)) return true;  // has one already
  const size_t cbPage = static_cast<size_t>(getpagesize());
  const size_t cbMap = kAltStackBytes + cbPage;
  void* pMap = mmap(nullptr, cbMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (pMap == MAP_FAILED) return false;
  mprotect(pMap, cbPage, PROT_NONE);
  stack_t st = {};
  st.ss_sp = static_cast<char*>(pMap) + cbPage;
  st.ss_size = kAltStackBytes;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(pMap, cbMap);
    return false;
  }
  t_altStack.m_pMap = pMap;
  t_altStack.m_cbMap = cbMap;
  return true;
}

}  // namespace

void ThreadCrashStacks_SetArmed() { __atomic_store_n(&s_bArmed, true, __ATOMIC_RELEASE); }

bool ThreadCrashStacks_Armed() { return __atomic_load_n(&s_bArmed, __ATOMIC_ACQUIRE); }

void ThreadCrashStacks_OnThreadStart() {
  if (ThreadCrashStacks_Armed()) InstallAltStack();
}

extern "C" bool ThreadSetCrashSignalStack(void) { return InstallAltStack(); }
