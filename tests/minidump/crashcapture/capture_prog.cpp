// capture_prog - helper of test_crashcapture: crashes in known functions in
// the way argv[1] names, usually armed by PLINTH_CRASH_DUMPS=1 at load.
//   segv         SIGSEGV in CaptureProgCrashHere, called from main
//   abort        abort() in CaptureProgAbortHere
//   log          five log lines and a Warning through the file output
//                (argv[2]), text on buffered stdout and a pending piece,
//                then SIGSEGV
//   two-threads  two threads reach SIGSEGV at the same moment
//   overflow     unbounded recursion on a CThread (its alternate stack)
//   wrapped      SIGSEGV inside CatchAndWriteMiniDumpExReturnsInt
//   arm-call     ArmCrashCapture() from main, then SIGSEGV
//   assert       a failing assertion, then a normal exit
//   annotate     annotations, a named worker thread and 20 KiB of spew
//                output, then SIGSEGV
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "plinth/dbg.h"
#include "plinth/minidump.h"
#include "plinth/spewout.h"
#include "plinth/threadtools.h"

extern "C" {

// The faulting store is written in assembly: two threads crash here at once
// on purpose, and the race detector would otherwise stop the program at that
// store (two writes to one address) before the fault.
__attribute__((noinline)) void CaptureProgCrashHere() {
  int* p = reinterpret_cast<int*>(0x10);
  asm volatile("movl $1, (%0)" : : "r"(p) : "memory");
}

__attribute__((noinline)) void CaptureProgAbortHere() {
  abort();
  asm volatile("" ::: "memory");
}

// Recurses until the stack overflows, on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int CaptureProgRecurse(int n) {
  volatile char buf[1024];
  buf[0] = static_cast<char>(n);
  return CaptureProgRecurse(n + 1) + buf[0];
}
#pragma GCC diagnostic pop

__attribute__((noinline)) int CaptureProgWrappedMain(int, char**) {
  CaptureProgCrashHere();
  return 0;
}

}  // extern "C"

namespace {

std::atomic<int> g_nReady{0};

void* CrashTogether(void*) {
  g_nReady.fetch_add(1);
  while (g_nReady.load() < 2) {
  }
  CaptureProgCrashHere();
  return nullptr;
}

class CRecursingThread : public QuarlThreadTools::CThread {
  int Run() override { return CaptureProgRecurse(0); }
};

}  // namespace

void* NamedWorker(void*) {
  ThreadSetDebugName("tail-worker");
  g_nReady.fetch_add(1);
  for (;;) pause();
  return nullptr;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* m = argv[1];
  if (strcmp(m, "segv") == 0) {
    CaptureProgCrashHere();
  } else if (strcmp(m, "abort") == 0) {
    CaptureProgAbortHere();
  } else if (strcmp(m, "log") == 0 && argc > 2) {
    SpewOutFileSettings file;
    SpewOutFileDefaults(&file);
    file.m_pszPath = argv[2];
    if (!SpewOutFileOpen(&file)) return 3;
    SpewOutputFunc(SpewOutFile);
    SetFlushLogFunc(SpewOutFlush);
    for (int i = 1; i <= 5; ++i) Msg("log line %d\n", i);
    Warning("log warning\n");
    Msg("piece without newline");
    printf("stdout text before the crash\n");  // a pipe or file: fully buffered
    CaptureProgCrashHere();
  } else if (strcmp(m, "two-threads") == 0) {
    pthread_t a, b;
    pthread_create(&a, nullptr, CrashTogether, nullptr);
    pthread_create(&b, nullptr, CrashTogether, nullptr);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
  } else if (strcmp(m, "overflow") == 0) {
    CRecursingThread thread;
    thread.SetName("recursing");
    thread.Start();
    thread.Join();
  } else if (strcmp(m, "wrapped") == 0) {
    return CatchAndWriteMiniDumpExReturnsInt(CaptureProgWrappedMain, argc, argv, 0);
  } else if (strcmp(m, "arm-call") == 0) {
    if (!ArmCrashCapture() || !IsCrashCaptureArmed()) return 4;
    CaptureProgCrashHere();
  } else if (strcmp(m, "annotate") == 0) {
    SetMiniDumpAnnotation("flavour", "debug");
    SetMiniDumpAnnotation("action", "opening a file");
    SetMiniDumpAnnotation("gone", "removed before the crash");
    SetMiniDumpAnnotation("gone", nullptr);
    std::string longValue(300, 'v');
    SetMiniDumpAnnotation("long", longValue.c_str());
    pthread_t worker;
    pthread_create(&worker, nullptr, NamedWorker, nullptr);
    while (g_nReady.load() < 1) usleep(1000);
    for (int i = 0; i < 400; ++i) Msg("spew line %04d of the log tail, padded to about fifty bytes\n", i);
    CaptureProgCrashHere();
  } else if (strcmp(m, "assert") == 0) {
    AssertMsgImplementation("Assertion Failed: argc < 0", "capture_prog", 107);
    return 0;
  }
  return 5;
}
