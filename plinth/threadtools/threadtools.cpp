// threadtools.cpp - interlocked operations, thread identity, waits, the spin
// lock's slow path, CThreadMutex and CThreadLocalBase.
#include "plinth/threadtools.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "plinth/dbg.h"
#include "base/base.h"
#include "base/base_sys.h"

// ===========================================================================
// Raw system calls and instructions
// ===========================================================================
namespace {

static_assert(sizeof(int128) == 16, "the double-width CAS works on 16 bytes");
static_assert(sizeof(pid_t) == sizeof(ThreadId_t), "thread ids are 32-bit");

inline ThreadId_t SysGetTid() { return static_cast<ThreadId_t>(syscall(SYS_gettid)); }
inline int SysTgkill(pid_t pid, pid_t tid, int sig) {
  return static_cast<int>(syscall(SYS_tgkill, pid, tid, sig));
}

// Per-thread cache of the kernel thread id: a gettid system call costs far
// more than a TLS load and the id is read on every lock and every message.
__attribute__((tls_model("initial-exec"))) thread_local ThreadId_t t_cachedThreadId = 0;

void ResetThreadIdCacheInChild() { t_cachedThreadId = 0; }

ThreadId_t volatile g_mainThreadId = 0;

}  // namespace

// ===========================================================================
// Start-up hook
// ===========================================================================
void PlinthInit_ThreadIdentity() {
  pthread_atfork(nullptr, nullptr, ResetThreadIdCacheInChild);
  g_mainThreadId = ThreadGetCurrentId();
}

// ===========================================================================
// Interlocked operations
// ===========================================================================
extern "C" {

int64 ThreadInterlockedIncrement(int32 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
int64 ThreadInterlockedDecrement(int32 volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
int64 ThreadInterlockedExchange(int32 volatile* p, int32 value) {
  return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
int64 ThreadInterlockedExchangeAdd(int32 volatile* p, int32 addend) {
  return __atomic_fetch_add(p, addend, __ATOMIC_SEQ_CST);
}
int64 ThreadInterlockedCompareExchange(int32 volatile* p, int32 value, int32 comperand) {
  __atomic_compare_exchange_n(p, &comperand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comperand;
}
bool ThreadInterlockedAssignIf(int32 volatile* p, int32 value, int32 comperand) {
  return __atomic_compare_exchange_n(p, &comperand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
void* ThreadInterlockedExchangePointer(void* volatile* p, void* value) {
  return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
void* ThreadInterlockedCompareExchangePointer(void* volatile* p, void* value, void* comperand) {
  __atomic_compare_exchange_n(p, &comperand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comperand;
}
bool ThreadInterlockedAssignPointerIf(void* volatile* p, void* value, void* comperand) {
  return __atomic_compare_exchange_n(p, &comperand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
int64 ThreadInterlockedIncrement64(int64 volatile* p) { return __atomic_fetch_add(p, 1, __ATOMIC_SEQ_CST); }
int64 ThreadInterlockedDecrement64(int64 volatile* p) { return __atomic_fetch_sub(p, 1, __ATOMIC_SEQ_CST); }
int64 ThreadInterlockedExchangeAdd64(int64 volatile* p, int64 addend) {
  return __atomic_fetch_add(p, addend, __ATOMIC_SEQ_CST);
}
int64 ThreadInterlockedExchange64(int64 volatile* p, int64 value) {
  return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
int64 ThreadInterlockedCompareExchange64(int64 volatile* p, int64 value, int64 comperand) {
  __atomic_compare_exchange_n(p, &comperand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comperand;
}
bool ThreadInterlockedAssignIf64(int64 volatile* p, int64 value, int64 comperand) {
  return __atomic_compare_exchange_n(p, &comperand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// ===========================================================================
// One-time initialisation and waits
// ===========================================================================
bool ThreadImplOneTimeInit(int32 volatile* pWord) {
  if (ThreadInterlockedAssignIf(pWord, -1, 0)) return true;
  ThreadSpinWaitForValue(pWord, 1);
  return false;
}

void ThreadSleep(uint64 msec) {
  if (msec == 0) {
    PlinthSys().sched_yield();
    return;
  }
  ThreadMicroSleepPOSIX(msec * 1000);
}

int ThreadMicroSleepPOSIX(uint64 usec) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(usec / 1000000);
  ts.tv_nsec = static_cast<long>((usec % 1000000) * 1000);
  return PlinthSys().nanosleep(&ts, nullptr);
}

void ThreadSpinWaitForValue(int32 volatile* pWord, int32 value) {
  for (uint32 counter = 1;; ++counter) {
    if (__atomic_load_n(pWord, __ATOMIC_ACQUIRE) == value) return;
    QuarlThreadTools::detail::Pause();
    if ((counter & 511u) == 0) usleep(500);
  }
}

// ===========================================================================
// Thread identity
// ===========================================================================
ThreadId_t ThreadGetCurrentId(void) {
  ThreadId_t id = t_cachedThreadId;
  if (__builtin_expect(id == 0, 0)) {
    id = SysGetTid();
    t_cachedThreadId = id;
  }
  return id;
}

ThreadHandle_t ThreadGetCurrentHandle(void) { return pthread_self(); }

ThreadRunningRef_t ThreadGetCurrentRunningRef(void) { return ThreadGetCurrentId(); }

bool ThreadIsThreadRunning(ThreadRunningRef_t ref) {
  if (ref == 0 || ref > 0x7FFFFFFFu) return false;
  return SysTgkill(getpid(), static_cast<pid_t>(ref), 0) == 0;
}

bool ThreadInMainThread(void) { return ThreadGetCurrentId() == g_mainThreadId; }

void DeclareCurrentThreadIsMainThread(void) { g_mainThreadId = ThreadGetCurrentId(); }

}  // extern "C"

// The lock-free lists' 16-byte exchange does the work (one instruction, or
// the race detector's instrumented atomic under it): the low 8 bytes are its
// pointer half, the high 8 its word.
static_assert(sizeof(TSLHead_t) == sizeof(int128), "one 16-byte unit");
static_assert(alignof(TSLHead_t) == alignof(int128), "same alignment");

bool ThreadInterlockedAssignIf128(int128 volatile* p, const int128& value, const int128& comperand) {
  TSLHead_t expected = {reinterpret_cast<TSLNodeBase_t*>(static_cast<uintp>(comperand)),
                        static_cast<uint64>(comperand >> 64)};
  return QuarlThreadTools::detail::TSLCas16(reinterpret_cast<TSLHead_t*>(const_cast<int128*>(p)), expected,
                                            reinterpret_cast<TSLNodeBase_t*>(static_cast<uintp>(value)),
                                            static_cast<uint64>(value >> 64));
}

// ===========================================================================
// CThreadSpinLock slow path
// ===========================================================================
namespace QuarlThreadTools {

// Waiters read the owner word and try the compare-and-set only when it reads
// free (TryOwnPolite), so they spin on a shared copy of the line instead of
// taking it from the owner. After each failed attempt a waiter pauses for a
// run that doubles, up to kMaxPauseRun pauses: under contention the waiters
// spread out, and the owner (or one waiter) usually takes the line alone.
// The attempts are still counted one by one, so the fallback mutex is taken
// after the same 1000 failed attempts as ever.
//
// The cap: on current x86 server parts one pause costs tens of nanoseconds
// (about 30 ns measured on the machines this library is benchmarked on), so
// a run of 256 is some microseconds, about the time a contended owner needs
// to finish a short section and take the lock again without a waiter
// pulling the line away. With 64, eight contending threads spent most of
// their time passing the line back and forth (1.2x-1.4x std::mutex in
// bench_spinlock, against 0.65x-0.7x with 256). A waiter reaches the
// fallback mutex after at most about 250,000 pauses.
namespace {
constexpr int kMaxPauseRun = 256;

inline void PauseRun(int* pnRun) {
  for (int i = 0; i < *pnRun; ++i) detail::Pause();
  if (*pnRun < kMaxPauseRun) *pnRun *= 2;
}
}  // namespace

void CThreadSpinLock::Lock(ThreadId_t threadId) volatile {
  CThreadSpinLock* self = const_cast<CThreadSpinLock*>(this);
  int nRun = 1;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (detail::TryOwnPolite(&m_ownerThreadId, threadId)) {
      ++self->m_recursionCount;
      return;
    }
    PauseRun(&nRun);
  }
  self->m_fallbackMutex.Lock();
  nRun = 1;
  for (;;) {
    if (detail::TryOwnPolite(&m_ownerThreadId, threadId)) {
      ++self->m_recursionCount;
      self->m_fallbackMutex.Unlock();
      return;
    }
    PauseRun(&nRun);
  }
}

// ===========================================================================
// CThreadMutex
// ===========================================================================
CThreadMutex::CThreadMutex() {
  pthread_mutexattr_init(&m_pthreadAttr);
  pthread_mutexattr_settype(&m_pthreadAttr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_pthreadMutex, &m_pthreadAttr);
}

CThreadMutex::~CThreadMutex() { pthread_mutex_destroy(&m_pthreadMutex); }

// ===========================================================================
// CThreadLocalBase
// ===========================================================================
CThreadLocalBase::CThreadLocalBase() : m_key(0) {
  if (PlinthSys().pthread_key_create(&m_key, nullptr) != 0) {
    m_key = static_cast<pthread_key_t>(-1);
    Error("Out of thread local storage!\n");
  }
}

CThreadLocalBase::~CThreadLocalBase() {
  if (m_key != static_cast<pthread_key_t>(-1)) pthread_key_delete(m_key);
}

void* CThreadLocalBase::Get() const {
  if (m_key == static_cast<pthread_key_t>(-1)) return nullptr;
  return pthread_getspecific(m_key);
}

void CThreadLocalBase::Set(void* pValue) {
  if (m_key == static_cast<pthread_key_t>(-1) || pthread_setspecific(m_key, pValue) != 0) {
    static const char kNotice[] = "Bad thread local";
    ssize_t ignored = write(STDERR_FILENO, kNotice, sizeof(kNotice) - 1);
    (void)ignored;
  }
}

}  // namespace QuarlThreadTools
