// base_lazy.h - BASE: for every folder of the library; never installed, never included by hosts.
//
// CLazyStatic<T, Tag>: one T in static storage, built on first use and
// destroyed at process exit, for process-wide objects that any thread may
// ask for at any time, also while the exit handlers run.
//
//  - The first Get() builds the object, once, also when several threads call
//    it together (the others wait for that one build), and registers its
//    destruction with PlinthAtExit at that moment, so it is destroyed in
//    reverse order of registration with the library's other exit handlers.
//  - After the destruction Get() and Peek() answer nullptr, and the object is
//    never built again: callers check for nullptr and carry on without it.
//  - Peek() answers the object without building it (nullptr before the first
//    Get() and after the destruction).
//
// Tag is any type of the user's own (an empty struct in an anonymous
// namespace): each (T, Tag) pair is one object, so two objects of one type
// stay apart.
#ifndef PLINTH_BASE_LAZY_H
#define PLINTH_BASE_LAZY_H

#include <new>

#include "base/base.h"

template <typename T, typename Tag>
class CLazyStatic {
 public:
  static T* Get() {
    // The function-local static gives the thread-safe one-time build; the
    // pointer it holds is never read, so a destroyed object is not handed
    // out again.
    static T* const s_pBuilt = Build();
    (void)s_pBuilt;
    return Peek();
  }

  static T* Peek() { return __atomic_load_n(&s_pObject, __ATOMIC_ACQUIRE); }

  CLazyStatic() = delete;

 private:
  static T* Build() {
    T* pObject = new (s_storage) T();
    __atomic_store_n(&s_pObject, pObject, __ATOMIC_RELEASE);
    PlinthAtExit(Destroy);
    return pObject;
  }

  static void Destroy() {
    T* pObject = __atomic_exchange_n(&s_pObject, nullptr, __ATOMIC_ACQ_REL);
    if (pObject) pObject->~T();
  }

  alignas(T) static inline unsigned char s_storage[sizeof(T)];
  static inline T* s_pObject = nullptr;
};

#endif  // PLINTH_BASE_LAZY_H
