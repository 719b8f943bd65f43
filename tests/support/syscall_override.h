// syscall_override.h - white-box tests: one entry of the library's table of
// platform calls (base/base_sys.h) replaced for a scope.
//
// SyscallOverride installs the given function in one entry on construction
// and puts the previous function back on destruction (or at Restore(),
// whichever comes first), however the test ends. Previous() is the function
// that was in place, for a fake that forwards the calls it does not fail.
// The table is process-wide: overrides are for single-threaded stretches of
// a test, or for calls the test's own threads are meant to see. Several
// guards may be alive at once; they nest, and end in reverse order.
//
//   plinth_test::SyscallOverride semgetOverride(&PlinthSysTable::semget, FailingSemget);
//   g_pfnRealSemget = semgetOverride.Previous();
#ifndef PLINTH_TESTS_SUPPORT_SYSCALL_OVERRIDE_H
#define PLINTH_TESTS_SUPPORT_SYSCALL_OVERRIDE_H

#include "base/base_sys.h"

namespace plinth_test {

template <class T>
struct SameType {
  using Type = T;
};

template <class Fn>
class SyscallOverride {
 public:
  // The entry's type is taken from the member alone, so a plain function or
  // a lambda without captures converts to it.
  SyscallOverride(Fn PlinthSysTable::*pEntry, typename SameType<Fn>::Type fnOverride)
      : m_pEntry(pEntry), m_fnPrevious(PlinthSys().*pEntry) {
    PlinthSys().*m_pEntry = fnOverride;
  }
  ~SyscallOverride() { Restore(); }
  SyscallOverride(const SyscallOverride&) = delete;
  SyscallOverride& operator=(const SyscallOverride&) = delete;

  Fn Previous() const { return m_fnPrevious; }

  // Puts the previous function back now; the destructor then does nothing.
  void Restore() {
    if (!m_bActive) return;
    PlinthSys().*m_pEntry = m_fnPrevious;
    m_bActive = false;
  }

 private:
  Fn PlinthSysTable::*m_pEntry;
  Fn m_fnPrevious;
  bool m_bActive = true;
};

}  // namespace plinth_test

#endif  // PLINTH_TESTS_SUPPORT_SYSCALL_OVERRIDE_H
