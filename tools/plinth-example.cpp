// plinth-example - a small host that shows the library's diagnostic output:
// plain messages, a group that is filtered by level, and messages from
// several threads serialised by the spew lock.
//
//     plinth-example [level]     level of the "example" group (default 1)
#include <plinth/dbg.h>
#include <plinth/threadtools.h>

#include <pthread.h>
#include <stdlib.h>

namespace {

QuarlThreadTools::CThreadSpinLock g_counterLock;
int g_nCounter = 0;

void* Worker(void* pArg) {
  int nIndex = static_cast<int>(reinterpret_cast<intp>(pArg));
  for (int i = 0; i < 1000; ++i) {
    g_counterLock.LockForCurrentThread();
    ++g_nCounter;
    g_counterLock.Unlock();
  }
  Msg("worker %d (thread %u) done\n", nIndex, ThreadGetCurrentId());
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int nLevel = argc > 1 ? atoi(argv[1]) : 1;
  SpewActivate("example", nLevel);

  Msg("plinth-example: main thread %u%s\n", ThreadGetCurrentId(),
      ThreadInMainThread() ? " (recorded as the main thread)" : "");
  _DMsg("example", 1, "group \"example\" is active at level 1\n");
  _DMsg("example", 2, "group \"example\" is active at level 2\n");
  DWarning("example", 3, "group \"example\" is active at level 3 (a warning)\n");

  const int kWorkers = 4;
  pthread_t threads[kWorkers];
  for (int i = 0; i < kWorkers; ++i)
    pthread_create(&threads[i], nullptr, Worker, reinterpret_cast<void*>(static_cast<intp>(i)));
  for (int i = 0; i < kWorkers; ++i) pthread_join(threads[i], nullptr);

  Msg("%d increments under one spin lock (expected %d)\n", g_nCounter, kWorkers * 1000);
  for (int i = 0; i < GetNumberOfSpewAndLogGroups(); ++i) {
    const char* pszName = nullptr;
    int nSpew = 0, nLog = 0;
    GetSpewAndLogLevelByGroupIndex(i, &pszName, &nSpew, &nLog);
    Msg("group %-10s spew %d log %d\n", pszName, nSpew, nLog);
  }
  return g_nCounter == kWorkers * 1000 ? 0 : 1;
}
