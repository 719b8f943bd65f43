// crashprog_dump - helper program for test_crashhandler: writes a minidump or
// crashes in a known function, in one of several ways chosen by argv[1].
//
// It prints "main_tid=<n> worker_tid=<n> crash_tid=<n> heap=<address>" on
// stdout (flushed) before it dumps or crashes, so the test can match the
// dump's threads; the heap address holds "CRASHPROG-HEAP-MARKER-5bd1". A
// worker thread waits in CrashProgWorkerWait throughout, so every dump holds
// at least two threads.
//
// Modes that drive crashhandler.so directly (dlopen of CRASHPROG_MODULE):
//   write, write-full, write-full-setenv, write-many-maps, crash, crash-thread, abort, overflow, fpe,
//   crash-disarmed, crash-prev-handler, nested, bad-input,
//   crash-during-write DELAY_US [HEAP_MIB] (the worker crashes DELAY_US
//   after the main thread's full-memory requested dump, with HEAP_MIB of
//   filled heap (16 by default), has started its helper process)
// Modes that go through libplinth.so:
//   lib-write  WriteMiniDump from CrashProgWriteDumpHere
//   lib-crash  SIGSEGV in CrashProgCrashHere under CatchAndWriteMiniDumpExReturnsInt
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "crashhandler_iface.h"
#include "plinth/minidump.h"

namespace {

ICrashHandler* g_pHandler = nullptr;
int g_workerPipe[2];
std::atomic<pid_t> g_workerTid{0};
std::atomic<pid_t> g_crashTid{0};
std::atomic<bool> g_bRequesting{false};
long g_nCrashDelayUs = 0;
const char* g_pszMode = "";

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

char* g_pszHeapMarker = nullptr;
char* volatile g_pBigHeap = nullptr;  // kept reachable so the fill is not optimised away

void Announce() {
  printf("main_tid=%d worker_tid=%d crash_tid=%d heap=%p\n", static_cast<int>(getpid()),
         static_cast<int>(g_workerTid.load()),
         static_cast<int>(g_crashTid.load() ? g_crashTid.load() : Tid()),
         static_cast<void*>(g_pszHeapMarker));
  fflush(stdout);
}

ICrashHandler* LoadModule() {
  void* h = dlopen(CRASHPROG_MODULE, RTLD_NOW);
  if (!h) {
    fprintf(stderr, "crashprog: dlopen: %s\n", dlerror());
    exit(3);
  }
  auto pfn = reinterpret_cast<CreateInterfaceFn>(dlsym(h, "CreateInterface"));
  int rc = -1;
  auto* p = pfn ? static_cast<ICrashHandler*>(pfn(CRASHHANDLER_INTERFACE_VERSION, &rc)) : nullptr;
  if (!p || rc != 0) {
    fprintf(stderr, "crashprog: no crash handler interface\n");
    exit(3);
  }
  return p;
}

}  // namespace

extern "C" {

__attribute__((noinline)) void CrashProgWorkerWait() {
  char c;
  while (read(g_workerPipe[0], &c, 1) < 0) {
  }
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void CrashProgCrashHere() {
  Announce();
  volatile int* p = reinterpret_cast<volatile int*>(0x10);
  *p = 1;
  asm volatile("" ::: "memory");
}

// Recurses until the stack overflows, on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int CrashProgRecurse(int n) {
  volatile char buf[1024];
  buf[0] = static_cast<char>(n);
  return CrashProgRecurse(n + 1) + buf[0];
}
#pragma GCC diagnostic pop

__attribute__((noinline)) void CrashProgWriteDumpHere(uint64_t hHandle) {
  Announce();
  if (strcmp(g_pszMode, "lib-write") == 0) {
    WriteMiniDump("crashprog request", "crashprog_dump", 42, false, false);
  } else {
    g_pHandler->WriteDump(hHandle, 0, 0);
  }
  asm volatile("" ::: "memory");
}

// Waits until the main thread's requested dump has a helper process (a
// child of the main thread), then a little longer, so the crash lands while
// that dump is being written.
void WaitForTheRequestsHelper() {
  while (!g_bRequesting.load()) usleep(100);
  char szPath[64];
  snprintf(szPath, sizeof(szPath), "/proc/self/task/%d/children", static_cast<int>(getpid()));
  for (int i = 0; i < 50000; ++i) {  // at most about 5 s
    FILE* f = fopen(szPath, "r");
    int c = f ? fgetc(f) : EOF;
    if (f) fclose(f);
    if (c != EOF) break;
    usleep(100);
  }
  if (g_nCrashDelayUs) usleep(static_cast<useconds_t>(g_nCrashDelayUs));
}

void* CrashProgWorker(void*) {
  g_workerTid = Tid();
  if (strcmp(g_pszMode, "crash-during-write") == 0) {
    g_crashTid = g_workerTid.load();
    // A handle of its own without full memory: the crash dump is small and
    // quick, the request's (full memory, a large heap) slow.
    uint64_t h = g_pHandler->AcquireHandle();
    g_pHandler->SetReportInfo(h, "crashprog-worker", "5", "20260101000000", false, 0, 0);
    WaitForTheRequestsHelper();
    CrashProgCrashHere();
  }
  if (strcmp(g_pszMode, "crash-thread") == 0) {
    g_crashTid = g_workerTid.load();
    uint64_t h = g_pHandler->AcquireHandle();  // this thread holds a handle of its own
    g_pHandler->SetReportInfo(h, "crashprog-worker", "5", "20260101000000", false, 0, 0);
    CrashProgCrashHere();
  }
  CrashProgWorkerWait();
  return nullptr;
}

__attribute__((noinline)) int CrashProgWrappedMain(int, char**) {
  CrashProgCrashHere();
  return 0;
}

void PreviousSegvHandler(int) {
  static const char kMsg[] = "crashprog: previous handler ran\n";
  ssize_t r = write(2, kMsg, sizeof(kMsg) - 1);
  (void)r;
  _exit(42);
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: crashprog_dump MODE\n");
    return 2;
  }
  g_pszMode = argv[1];
  g_pszHeapMarker = strdup("CRASHPROG-HEAP-MARKER-5bd1");
  const char* m = g_pszMode;
  if (argc > 2) g_nCrashDelayUs = strtol(argv[2], nullptr, 10);
  bool bLib = strncmp(m, "lib-", 4) == 0;
  if (!bLib) g_pHandler = LoadModule();
  if (pipe(g_workerPipe) != 0) return 3;
  pthread_t worker;
  pthread_create(&worker, nullptr, CrashProgWorker, nullptr);
  while (!g_workerTid) usleep(1000);
  if (strcmp(m, "crash-thread") == 0) {
    pthread_join(worker, nullptr);  // never returns: the worker crashes
    return 4;
  }

  if (bLib) {
    if (strcmp(m, "lib-write") == 0) {
      SetMiniDumpBuildID(4321);
      SetMiniDumpQuarlID(77);
      CrashProgWriteDumpHere(0);
    } else if (strcmp(m, "lib-crash") == 0) {
      return CatchAndWriteMiniDumpExReturnsInt(CrashProgWrappedMain, argc, argv, 0);
    } else {
      return 2;
    }
  } else if (strcmp(m, "write") == 0 || strcmp(m, "write-full") == 0 || strcmp(m, "write-full-setenv") == 0) {
    if (strcmp(m, "write-full-setenv") == 0) {
      // A variable set at run time lives outside the initial environment
      // block (on the heap); its value is made from the pid, never printed.
      char szValue[64];
      snprintf(szValue, sizeof(szValue), "rt-%08x-%d-q7", static_cast<unsigned>(getpid()) * 2654435761u,
               static_cast<int>(getpid()));
      setenv("CRASHPROG_RUNTIME_SECRET", szValue, 1);
      memset(szValue, 0, sizeof(szValue));
    }
    uint64_t h = g_pHandler->AcquireHandle();
    g_pHandler->SetReportInfo(h, "crashprog", "4321", "20261220221500", strcmp(m, "write") != 0, 0, 0);
    g_pHandler->SetAccountId(77);
    g_pHandler->SetComment("hello from crashprog");
    CrashProgWriteDumpHere(h);
    g_pHandler->SetComment(nullptr);
    g_pHandler->ReleaseHandle(h);
  } else if (strcmp(m, "crash") == 0 || strcmp(m, "abort") == 0 || strcmp(m, "overflow") == 0 ||
             strcmp(m, "fpe") == 0 || strcmp(m, "crash-prev-handler") == 0) {
    if (strcmp(m, "crash-prev-handler") == 0) signal(SIGSEGV, PreviousSegvHandler);
    uint64_t h = g_pHandler->AcquireHandle();
    g_pHandler->SetReportInfo(h, "crashprog", "4321", "20261220221500", false, 0, 0);
    g_pHandler->SetComment("about to crash");
    if (strcmp(m, "abort") == 0) {
      Announce();
      abort();
    } else if (strcmp(m, "overflow") == 0) {
      Announce();
      return CrashProgRecurse(0);
    } else if (strcmp(m, "fpe") == 0) {
      Announce();
      // In assembly, so no sanitizer check comes before the trap.
      int zero = 0, quotient;
      asm volatile("cltd\n\tidivl %1" : "=a"(quotient) : "r"(zero), "a"(1) : "edx");
      return quotient;
    }
    CrashProgCrashHere();
  } else if (strcmp(m, "write-many-maps") == 0) {
    // 48,000 mappings below the libraries (every other page of a
    // reservation made readable), more than the writer's arena holds.
    const size_t kPairs = 24000, kPage = 4096;
    char* p =
        static_cast<char*>(mmap(nullptr, 2 * kPairs * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED) return 3;
    for (size_t i = 0; i < kPairs; ++i) {
      if (mprotect(p + 2 * i * kPage, kPage, PROT_READ) != 0) return 3;
    }
    uint64_t h = g_pHandler->AcquireHandle();
    g_pHandler->SetReportInfo(h, "crashprog", "4321", "20261220221500", false, 0, 0);
    CrashProgWriteDumpHere(h);
    g_pHandler->ReleaseHandle(h);
  } else if (strcmp(m, "crash-during-write") == 0) {
    uint64_t h = g_pHandler->AcquireHandle();
    g_pHandler->SetReportInfo(h, "crashprog", "4321", "20261220221500", true, 0, 0);
    size_t cb = (argc > 3 ? strtoul(argv[3], nullptr, 10) : 16u) << 20;
    g_pBigHeap = static_cast<char*>(malloc(cb));
    if (!g_pBigHeap) return 3;
    memset(g_pBigHeap, 0x5a, cb);
    g_bRequesting = true;
    CrashProgWriteDumpHere(h);
    pause();  // the worker's crash ends the process
  } else if (strcmp(m, "nested") == 0) {
    // Two handles from two threads; releasing one keeps the module armed.
    uint64_t hMain = g_pHandler->AcquireHandle();
    uint64_t hOther = 0;
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void* pv) -> void* {
          *static_cast<uint64_t*>(pv) = g_pHandler->AcquireHandle();
          return nullptr;
        },
        &hOther);
    pthread_join(t, nullptr);
    g_pHandler->ReleaseHandle(hMain);
    g_pHandler->SetReportInfo(hOther, "nested", "1", "2", false, 0, 0);
    CrashProgCrashHere();
  } else if (strcmp(m, "crash-disarmed") == 0) {
    uint64_t h1 = g_pHandler->AcquireHandle();
    uint64_t h2 = g_pHandler->AcquireHandle();
    g_pHandler->ReleaseHandle(h1);
    g_pHandler->ReleaseHandle(h2);
    CrashProgCrashHere();
  } else if (strcmp(m, "bad-input") == 0) {
    uint64_t h = g_pHandler->AcquireHandle();
    g_pHandler->SetReportInfo(h, nullptr, nullptr, nullptr, false, 0, 0);
    g_pHandler->SetReportInfo(0, "x", "y", "z", false, 0, 0);
    g_pHandler->SetReportInfo(h + 1000, "x", "y", "z", false, 0, 0);
    g_pHandler->SetComment(nullptr);
    g_pHandler->ReleaseHandle(0);
    g_pHandler->ReleaseHandle(h + 1000);
    g_pHandler->ReleaseHandle(h);
    g_pHandler->ReleaseHandle(h);  // twice: now unknown
    CrashProgWriteDumpHere(0);     // zero handle: written without report info
  } else {
    fprintf(stderr, "crashprog: unknown mode %s\n", m);
    return 2;
  }
  char c = 'x';
  ssize_t r = write(g_workerPipe[1], &c, 1);
  (void)r;
  pthread_join(worker, nullptr);
  return 0;
}
