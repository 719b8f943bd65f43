// base_atomic.h - BASE: for every folder of the library; never installed, never included by hosts.
//
// Relaxed accesses of shared plain values and the fence of a sequence lock.
#ifndef PLINTH_BASE_ATOMIC_H
#define PLINTH_BASE_ATOMIC_H

// Relaxed loads and stores of plain process-wide flags and pointers that
// several threads read: no ordering, but no torn or racing access either.
namespace plinth {
template <class T>
inline T LoadRelaxed(const T& ref) {
  return __atomic_load_n(&ref, __ATOMIC_RELAXED);
}
template <class T>
inline void StoreRelaxed(T& ref, T value) {
  __atomic_store_n(&ref, value, __ATOMIC_RELAXED);
}
}  // namespace plinth

// The fence of a sequence lock: orders a sequence or position word against
// the plain bytes it guards. On x86-64 neither an acquire nor a release fence
// emits an instruction (stores are not reordered with stores, nor loads with
// loads); the fence only keeps the compiler from moving accesses across it.
// The race detector does not support thread fences, so its builds use the
// compiler-only fence, which is the same on this machine.
#if defined(__SANITIZE_THREAD__)
#define PLINTH_SEQLOCK_FENCE(order) __atomic_signal_fence(order)
#else
#define PLINTH_SEQLOCK_FENCE(order) __atomic_thread_fence(order)
#endif

#endif  // PLINTH_BASE_ATOMIC_H
