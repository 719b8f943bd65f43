// plinth-demo - a small multi-threaded job runner that shows the library at
// work: the main thread runs frames, worker threads (CThread) take jobs from
// a lock-free queue (CTSQueue) and post their results back on another, every
// frame and every job is a profiled scope with counters beside it, and the
// spew groups "jobs" and "net" are switched from the command line. At the end
// it prints the profiles of the main thread and of one worker, a validator
// walk of its own objects, the allocator's site statistics and a summary of
// the machine. Options show the crash road (-assert, -crash), write an SVG
// flame graph of the profiles (-flamegraph), their folded stacks (-folded)
// and a timeline of every scope (-trace). Run it with -h for the options.
//
// The whole program runs inside CatchAndWriteMiniDumpExReturnsInt, so a
// crash anywhere in it is written as a minidump by crashhandler.so (which
// libplinth.so loads from its own directory).
#include <plinth/dbg.h>
#include <plinth/kprof.h>
#include <plinth/memalloc.h>
#include <plinth/minidump.h>
#include <plinth/platform.h>
#include <plinth/spewout.h>
#include <plinth/threadtools.h>
#include <plinth/validator.h>

#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "flamegraph.h"  // plinth-flamegraph's renderer

using namespace QuarlKProf;
using QuarlThreadTools::CThread;
using QuarlThreadTools::CThreadEvent;
using QuarlThreadTools::CTSQueue;

namespace {

// Site name for the allocator's statistics and the assertion: the program's
// own name rather than a build-machine path.
const char kSourceFile[] = "plinth-demo.cpp";

const int kMaxWorkers = 16;
const int kMaxFrames = 1000;
const int kAssertExitStatus = 3;  // -assert: the assertion failed, as it was asked to

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------
struct DemoOptions {
  int nFrames = 48;
  int nWorkers = 0;  // 0: one fewer than the available processors (see DefaultWorkerCount)
  bool bAssert = false;
  bool bCrash = false;
  const char* pszFlameGraph = nullptr;
  const char* pszFolded = nullptr;
  const char* pszTrace = nullptr;
};

// One worker per processor this process may use (affinity and CPU quota),
// less one for the main thread's frames; at least one, at most kMaxWorkers.
int DefaultWorkerCount() {
  const int nWorkers = Plat_GetAvailableProcessorCount() - 1;
  return nWorkers < 1 ? 1 : (nWorkers > kMaxWorkers ? kMaxWorkers : nWorkers);
}

void PrintUsage() {
  Msg("usage: plinth-demo [options]\n"
      "  -spew GROUP=LEVEL[,GROUP=LEVEL...]\n"
      "                   switch on spew groups: \"jobs\" (1: a line per frame, 2: a line\n"
      "                   per job) and \"net\" (1: a line per frame, 2: a line per packet);\n"
      "                   \"*\" sets the level of every other group\n"
      "  -frames N        frames to run (1-%d, default 48)\n"
      "  -workers N       worker threads (1-%d; default: the processors this process may\n"
      "                   use, less one for the main thread, at least 1)\n"
      "  -flamegraph FILE.svg\n"
      "                   write an SVG flame graph of the run's profiles to FILE.svg\n"
      "  -folded FILE     write the profiles as folded stacks (plinth-flamegraph's input)\n"
      "  -trace FILE.json write a timeline of every profiled scope as trace-event JSON\n"
      "                   (open it in ui.perfetto.dev or chrome://tracing)\n"
      "  -assert          fail an assertion after the frames: crashhandler.so writes a\n"
      "                   minidump; its path and the LLDB command that opens it are printed,\n"
      "                   and the program ends with status 3 (1 if no dump was written)\n"
      "  -crash           crash with SIGSEGV in the middle of the run, inside the crash\n"
      "                   guard: the minidump is written and the process ends by the signal\n"
      "  -h, -help        this list\n"
      "Library options such as -noassert and -stack=NAME are accepted as well.\n",
      kMaxFrames, kMaxWorkers);
}

// Reads a whole number in [nMin, nMax] from the option's value.
bool ReadIntOption(const char* pszName, int nMin, int nMax, int* pnOut) {
  if (!Plat_CommandLineParamExists(pszName)) return true;
  const char* pszValue = Plat_CommandLineParamValue(pszName);
  char* pszEnd = nullptr;
  errno = 0;
  long n = pszValue ? strtol(pszValue, &pszEnd, 10) : 0;
  if (!pszValue || !*pszValue || *pszEnd || errno || n < nMin || n > nMax) {
    Warning("plinth-demo: %s needs a number from %d to %d\n", pszName, nMin, nMax);
    return false;
  }
  *pnOut = static_cast<int>(n);
  return true;
}

// "jobs=2,net=1": the library's -spew grammar (SpewActivateFromText), read
// from the command line only. Each bad entry is warned about as
// 'plinth-demo: -spew: ignoring "ENTRY": WHY' and refuses the arguments; the
// good entries have been applied by then, but the demo stops anyway.
bool ApplySpewOption() {
  if (!Plat_CommandLineParamExists("-spew")) return true;
  const char* pszValue = Plat_CommandLineParamValue("-spew");
  if (!pszValue || !*pszValue) {
    Warning("plinth-demo: -spew needs GROUP=LEVEL[,GROUP=LEVEL...]\n");
    return false;
  }
  return SpewActivateFromText(pszValue, "plinth-demo: -spew") == 0;
}

// Every argument must be an option the demo or the library knows.
bool CheckArguments(int argc, char** argv) {
  static const char* const s_rgValueOptions[] = {"-spew",       "-frames", "-workers",
                                                 "-flamegraph", "-folded", "-trace"};
  static const char* const s_rgFlags[] = {
      "-h",          "-help",         "--help",   "-assert",  "-crash", "-noassert", "-nocrashdialog",
      "-debugbreak", "-quarlconsole", "-quarlos", "-hometest"};
  for (int i = 1; i < argc; ++i) {
    const char* pszArg = argv[i];
    bool bKnown = strncmp(pszArg, "-stack=", 7) == 0;
    for (const char* pszFlag : s_rgFlags) bKnown = bKnown || strcmp(pszArg, pszFlag) == 0;
    for (const char* pszOpt : s_rgValueOptions) {
      size_t n = strlen(pszOpt);
      if (strncmp(pszArg, pszOpt, n) != 0) continue;
      if (pszArg[n] == '=') bKnown = true;
      if (pszArg[n] == 0) {
        bKnown = true;
        ++i;  // its value
      }
    }
    if (!bKnown) {
      Warning("plinth-demo: unknown argument '%s' (-h lists the options)\n", pszArg);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Jobs
// ---------------------------------------------------------------------------
enum EJobKind : int32 { k_eJobChecksum, k_eJobSort, k_eJobDecode, k_eJobQuit };
const char* const g_rgJobNames[] = {"checksum", "sort", "decode", "quit"};

struct Job_t {
  int32 m_nId;
  int32 m_nFrame;
  EJobKind m_eKind;
  uint32 m_unSeed;
  uint32 m_cubSize;  // bytes to hash, keys to sort, or the packet's size
};

struct JobResult_t {
  int32 m_nId;
  int32 m_nFrame;
  EJobKind m_eKind;
  int32 m_nWorker;
  uint64 m_ulValue;
  uint64 m_usElapsed;
};

uint32 NextRandom(uint32& unState) {
  unState ^= unState << 13;
  unState ^= unState >> 17;
  unState ^= unState << 5;
  return unState;
}

// FNV-1a of a buffer the job fills from its seed.
uint64 RunChecksum(const Job_t& job, uint8* pScratch, uint32 cubScratch) {
  uint32 cub = std::min(job.m_cubSize, cubScratch);
  {
    KPROF_SCOPE("FillBuffer", 0, KPROF_BUDGETGROUP_WORKERITEM, 0);
    uint32 unState = job.m_unSeed | 1;
    for (uint32 i = 0; i < cub; ++i) pScratch[i] = static_cast<uint8>(NextRandom(unState));
  }
  KPROF_SCOPE("Hash", 0, KPROF_BUDGETGROUP_CIPHERING, 0);
  uint64 h = 1469598103934665603ull;
  for (uint32 i = 0; i < cub; ++i) h = (h ^ pScratch[i]) * 1099511628211ull;
  return h;
}

// Sorts keys in a block of their own (allocated with the call site, so the
// allocator's site statistics see it) and answers the median.
uint64 RunSort(const Job_t& job) {
  uint32 nKeys = std::max<uint32>(job.m_cubSize, 1);
  uint32* pKeys =
      static_cast<uint32*>(g_pMemAllocQuarl->AllocWithSite(nKeys * sizeof(uint32), kSourceFile, __LINE__));
  uint32 unState = job.m_unSeed | 1;
  for (uint32 i = 0; i < nKeys; ++i) pKeys[i] = NextRandom(unState);
  {
    KPROF_SCOPE("SortKeys", 0, KPROF_BUDGETGROUP_WORKERITEM, 0);
    std::sort(pKeys, pKeys + nKeys);
  }
  uint64 ulMedian = pKeys[nKeys / 2];
  g_pMemAllocQuarl->FreeWithSite(pKeys);
  return ulMedian;
}

// A made-up packet: a header and words that must add up to the header.
uint64 RunDecode(const Job_t& job, int nWorker) {
  KPROF_SCOPE("DecodePacket", 0, KPROF_BUDGETGROUP_NETCODE, 0);
  uint32 unState = job.m_unSeed | 1;
  uint64 ulSum = 0;
  for (uint32 i = 0; i < job.m_cubSize / 4; ++i) ulSum += NextRandom(unState) & 0xFFFF;
  _DMsg("net", 2, "worker %d: packet %d of frame %d decoded (%u bytes, sum %llu)\n", nWorker, job.m_nId,
        job.m_nFrame, job.m_cubSize, static_cast<unsigned long long>(ulSum));
  return ulSum;
}

// ---------------------------------------------------------------------------
// The runner: queues, the world the main thread simulates, the workers
// ---------------------------------------------------------------------------
class CJobRunner;

class CDemoWorker : public CThread {
 public:
  CDemoWorker(CJobRunner* pRunner, int nIndex) : m_pRunner(pRunner), m_nIndex(nIndex) {}
  ~CDemoWorker() override;

  bool Init() override;
  int Run() override;

  void Validate(CValidator& validator, const char* pchName);

  CKProfile* m_pProfile = nullptr;  // the thread's profile, kept for the reports
  int m_nJobsRun = 0;

 private:
  CJobRunner* m_pRunner;
  int m_nIndex;
  uint8* m_pScratch = nullptr;  // the checksum jobs' buffer, one per worker
  uint32 m_cubScratch = 0;
};

class CJobRunner {
 public:
  explicit CJobRunner(int nWorkers) : m_nWorkers(nWorkers) {}
  ~CJobRunner() {
    for (int i = 0; i < m_nWorkers; ++i) delete m_rgpWorkers[i];
    g_pMemAllocQuarl->FreeWithSite(m_pEntities);
    g_pMemAllocQuarl->FreeWithSite(m_pHistory);
  }

  bool Start();
  // One frame: network poll, dispatch, simulation, collection.
  bool RunFrame(int nFrame, bool bCrashHere);
  void Stop();

  void Validate(CValidator& validator, const char* pchName);

  CTSQueue<Job_t> m_jobs;
  CTSQueue<JobResult_t> m_results;
  CThreadEvent m_jobReady;     // auto-reset; a woken worker passes it on while jobs remain
  CThreadEvent m_resultReady;  // auto-reset; the main thread waits on it

  int m_nWorkers;
  CDemoWorker* m_rgpWorkers[kMaxWorkers] = {};
  int m_nJobsDispatched = 0;
  int m_nJobsCompleted = 0;
  int m_nPackets = 0;

  // Results of all frames (grown with ReallocWithSite), and the world.
  JobResult_t* m_pHistory = nullptr;
  int m_nHistory = 0;
  int m_nHistoryMax = 0;
  struct Entity_t {
    float m_flPos[3];
    float m_flVel[3];
  };
  Entity_t* m_pEntities = nullptr;
  int m_nEntities = 0;

 private:
  void NetPoll(int nFrame, Job_t* pJobs, int* pnJobs);
  void Simulate();
  bool Collect(int nFrame, int nExpected);
  int m_nNextJobId = 0;
  uint32 m_unRandom = 0x2545F491u;
};

CDemoWorker::~CDemoWorker() { g_pMemAllocQuarl->FreeWithSite(m_pScratch); }

bool CDemoWorker::Init() {
  m_cubScratch = 16 * 1024;
  m_pScratch = static_cast<uint8*>(g_pMemAllocQuarl->AllocWithSite(m_cubScratch, kSourceFile, __LINE__));
  return m_pScratch != nullptr;
}

int CDemoWorker::Run() {
  CKProfile* pProfile = GetCurrentThreadKProfile();
  m_pProfile = pProfile;
  pProfile->StartProfiling();
  int* pnJobsRun = pProfile->FindOrCreateCounter("jobs run", COUNTER_GROUP_DEFAULT);
  int* pnBytes = pProfile->FindOrCreateCounter("bytes hashed", COUNTER_GROUP_DEFAULT);
  int nFrame = -1;
  for (;;) {
    Job_t job;
    {
      KPROF_SCOPE("WaitForJob", 0, KPROF_BUDGETGROUP_DORMANT, 0);
      while (!m_pRunner->m_jobs.PopItem(&job)) m_pRunner->m_jobReady.Wait(50);
    }
    {
      // Pass the wake-up on: another worker takes the next job, if any (a
      // worker that finds the queue empty just waits again).
      KPROF_SCOPE("WakeNext", 0, KPROF_BUDGETGROUP_TASKS, 0);
      m_pRunner->m_jobReady.Set();
    }
    if (job.m_eKind == k_eJobQuit) break;
    // A worker's frames follow the main thread's: a job of a new frame closes
    // the worker's previous one.
    if (job.m_nFrame != nFrame) {
      if (nFrame >= 0) pProfile->MarkFrame();
      nFrame = job.m_nFrame;
    }
    JobResult_t result = {job.m_nId, job.m_nFrame, job.m_eKind, m_nIndex, 0, 0};
    uint64 tickStart = Plat_RelativeTicks();
    {
      KPROF_SCOPE("Job", 0, KPROF_BUDGETGROUP_WORKERITEM, 0);
      switch (job.m_eKind) {
        case k_eJobChecksum:
          result.m_ulValue = RunChecksum(job, m_pScratch, m_cubScratch);
          *pnBytes += static_cast<int>(std::min(job.m_cubSize, m_cubScratch));
          break;
        case k_eJobSort:
          result.m_ulValue = RunSort(job);
          break;
        case k_eJobDecode:
          result.m_ulValue = RunDecode(job, m_nIndex);
          break;
        case k_eJobQuit:
          break;
      }
    }
    result.m_usElapsed = Plat_TickDiffMicroSec(tickStart, Plat_RelativeTicks());
    ++*pnJobsRun;
    ++m_nJobsRun;
    _DMsg("jobs", 2, "worker %d: job %d (%s) of frame %d done in %llu us\n", m_nIndex, job.m_nId,
          g_rgJobNames[job.m_eKind], job.m_nFrame, static_cast<unsigned long long>(result.m_usElapsed));
    KPROF_SCOPE("PostResult", 0, KPROF_BUDGETGROUP_TASKS, 0);
    m_pRunner->m_results.PushItem(result);
    m_pRunner->m_resultReady.Set();
  }
  pProfile->MarkFrame();
  pProfile->StopProfiling();
  return 0;
}

// Objects made with new come from the C library heap, not the process
// allocator: the validator counts them as untracked bytes. Blocks from
// g_pMemAllocQuarl are claimed as blocks.
void CDemoWorker::Validate(CValidator& validator, const char* pchName) {
  validator.Push("CDemoWorker", this, pchName);
  validator.ClaimUntrackedMemory(sizeof(*this));
  validator.ClaimMemory(m_pScratch);
  validator.Pop();
}

bool CJobRunner::Start() {
  m_nEntities = 2048;
  m_pEntities = static_cast<Entity_t*>(
      g_pMemAllocQuarl->AllocWithSite(m_nEntities * sizeof(Entity_t), kSourceFile, __LINE__));
  for (int i = 0; i < m_nEntities; ++i) {
    for (int k = 0; k < 3; ++k) {
      m_pEntities[i].m_flPos[k] = static_cast<float>(NextRandom(m_unRandom) % 1000);
      m_pEntities[i].m_flVel[k] = static_cast<float>(NextRandom(m_unRandom) % 21) - 10.0f;
    }
  }
  static const char* const s_rgNames[kMaxWorkers] = {
      "worker 1", "worker 2",  "worker 3",  "worker 4",  "worker 5",  "worker 6",  "worker 7",  "worker 8",
      "worker 9", "worker 10", "worker 11", "worker 12", "worker 13", "worker 14", "worker 15", "worker 16"};
  for (int i = 0; i < m_nWorkers; ++i) {
    m_rgpWorkers[i] = new CDemoWorker(this, i + 1);
    m_rgpWorkers[i]->SetName(s_rgNames[i]);
    if (!m_rgpWorkers[i]->Start()) {
      Warning("plinth-demo: could not start %s\n", s_rgNames[i]);
      m_nWorkers = i + 1;  // the destructor deletes the objects made so far
      return false;
    }
  }
  return true;
}

void CJobRunner::NetPoll(int nFrame, Job_t* pJobs, int* pnJobs) {
  KPROF_SCOPE("NetPoll", 0, KPROF_BUDGETGROUP_NETCODE, 0);
  int nPackets = static_cast<int>(NextRandom(m_unRandom) % 4);
  uint32 cubTotal = 0;
  for (int i = 0; i < nPackets; ++i) {
    uint32 cub = 64 + NextRandom(m_unRandom) % 1200;
    cubTotal += cub;
    _DMsg("net", 2, "frame %d: packet %d received (%u bytes)\n", nFrame, m_nNextJobId, cub);
    pJobs[(*pnJobs)++] = {m_nNextJobId++, nFrame, k_eJobDecode, NextRandom(m_unRandom), cub};
  }
  m_nPackets += nPackets;
  _DMsg("net", 1, "frame %d: %d packets, %u bytes\n", nFrame, nPackets, cubTotal);
}

void CJobRunner::Simulate() {
  KPROF_SCOPE("Simulate", 0, KPROF_BUDGETGROUP_SERVERLOOP, 0);
  {
    KPROF_SCOPE("Physics", 0, KPROF_BUDGETGROUP_SERVERLOOP, 0);
    for (int nStep = 0; nStep < 8; ++nStep) {
      for (int i = 0; i < m_nEntities; ++i) {
        Entity_t& e = m_pEntities[i];
        for (int k = 0; k < 3; ++k) {
          e.m_flPos[k] += e.m_flVel[k] * 0.016f;
          if (e.m_flPos[k] < 0 || e.m_flPos[k] > 1000) e.m_flVel[k] = -e.m_flVel[k];
        }
      }
    }
  }
  KPROF_SCOPE("Think", 0, KPROF_BUDGETGROUP_SERVERLOOP, 0);
  int nNear = 0;
  for (int i = 0; i < m_nEntities; i += 4)
    for (int j = i + 1; j < m_nEntities; j += 8)
      if (fabsf(m_pEntities[i].m_flPos[0] - m_pEntities[j].m_flPos[0]) < 10.0f) ++nNear;
  __asm__ __volatile__("" : : "r"(nNear));
}

bool CJobRunner::Collect(int nFrame, int nExpected) {
  KPROF_SCOPE("CollectResults", 0, KPROF_BUDGETGROUP_TASKS, 0);
  int* pnCompleted = GetCurrentThreadKProfile()->FindOrCreateCounter("jobs completed", COUNTER_GROUP_DEFAULT);
  uint64 tickStart = Plat_RelativeTicks();
  int nGot = 0;
  while (nGot < nExpected) {
    JobResult_t result;
    if (!m_results.PopItem(&result)) {
      KPROF_SCOPE("WaitForWorkers", 0, KPROF_BUDGETGROUP_DORMANT, 0);
      m_resultReady.Wait(100);
      // Generous: a loaded machine or a sanitizer build may be slow, but a
      // minute without results means a worker is gone.
      if (Plat_TickDiffMilliSec(tickStart, Plat_RelativeTicks()) > 60000) {
        Warning("plinth-demo: frame %d: only %d of %d results after a minute\n", nFrame, nGot, nExpected);
        return false;
      }
      continue;
    }
    ++nGot;
    ++*pnCompleted;
    ++m_nJobsCompleted;
    if (m_nHistory == m_nHistoryMax) {
      KPROF_SCOPE("GrowHistory", 0, KPROF_BUDGETGROUP_TASKS, 0);
      m_nHistoryMax = m_nHistoryMax ? m_nHistoryMax * 2 : 64;
      m_pHistory = static_cast<JobResult_t*>(g_pMemAllocQuarl->ReallocWithSite(
          m_pHistory, m_nHistoryMax * sizeof(JobResult_t), kSourceFile, __LINE__));
    }
    m_pHistory[m_nHistory++] = result;
  }
  return true;
}

// A store through a null pointer: SIGSEGV, caught by crashhandler.so. Kept
// out of line so that the dump's backtrace names it. The store is written as
// an instruction so that neither the compiler nor a sanitizer's null check
// turns it into something else.
__attribute__((noinline)) void CrashNow(int nFrame) {
  KPROF_SCOPE("CrashNow", 0, KPROF_BUDGETGROUP_SERVERLOOP, 0);
  void* pNull = nullptr;
  __asm__ __volatile__("movl %0, (%1)" : : "r"(nFrame), "r"(pNull) : "memory");
}

bool CJobRunner::RunFrame(int nFrame, bool bCrashHere) {
  KPROF_SCOPE("Frame", 0, KPROF_BUDGETGROUP_SERVERLOOP, 0);
  int* pnDispatched =
      GetCurrentThreadKProfile()->FindOrCreateCounter("jobs dispatched", COUNTER_GROUP_DEFAULT);
  Job_t rgJobs[16];
  int nJobs = 0;
  NetPoll(nFrame, rgJobs, &nJobs);
  {
    KPROF_SCOPE("DispatchJobs", 0, KPROF_BUDGETGROUP_TASKS, 0);
    for (int i = 0; i < 3; ++i)
      rgJobs[nJobs++] = {m_nNextJobId++, nFrame, k_eJobChecksum, NextRandom(m_unRandom),
                         4096 + NextRandom(m_unRandom) % (12 * 1024)};
    for (int i = 0; i < 3; ++i)
      rgJobs[nJobs++] = {m_nNextJobId++, nFrame, k_eJobSort, NextRandom(m_unRandom),
                         2000 + NextRandom(m_unRandom) % 6000};
    for (int i = 0; i < nJobs; ++i) m_jobs.PushItem(rgJobs[i]);
    m_jobReady.Set();
    *pnDispatched += nJobs;
    m_nJobsDispatched += nJobs;
  }
  Simulate();
  if (bCrashHere) CrashNow(nFrame);
  bool bOk = Collect(nFrame, nJobs);
  _DMsg("jobs", 1, "frame %d: %d jobs dispatched, %d completed in all\n", nFrame, nJobs, m_nJobsCompleted);
  return bOk;
}

void CJobRunner::Stop() {
  for (int i = 0; i < m_nWorkers; ++i) m_jobs.PushItem({-1, -1, k_eJobQuit, 0, 0});
  m_jobReady.Set();
  for (int i = 0; i < m_nWorkers; ++i) m_rgpWorkers[i]->Join();
}

void CJobRunner::Validate(CValidator& validator, const char* pchName) {
  validator.Push("CJobRunner", this, pchName);
  validator.ClaimUntrackedMemory(sizeof(*this));
  validator.ClaimMemory(m_pEntities);
  validator.ClaimMemory(m_pHistory);
  static const char* const s_rgNames[kMaxWorkers] = {
      "m_rgpWorkers[0]",  "m_rgpWorkers[1]",  "m_rgpWorkers[2]",  "m_rgpWorkers[3]",
      "m_rgpWorkers[4]",  "m_rgpWorkers[5]",  "m_rgpWorkers[6]",  "m_rgpWorkers[7]",
      "m_rgpWorkers[8]",  "m_rgpWorkers[9]",  "m_rgpWorkers[10]", "m_rgpWorkers[11]",
      "m_rgpWorkers[12]", "m_rgpWorkers[13]", "m_rgpWorkers[14]", "m_rgpWorkers[15]"};
  for (int i = 0; i < m_nWorkers; ++i) m_rgpWorkers[i]->Validate(validator, s_rgNames[i]);
  validator.Pop();
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------
const int kReportFlags = KPROF_REPORT_SUMMARY | KPROF_REPORT_CALLGRAPH | KPROF_REPORT_BY_TIME |
                         KPROF_REPORT_BY_SELF_TIME | KPROF_REPORT_TOP20;

void PrintCounters(CKProfile* pProfile) {
  for (int i = 0; i < pProfile->GetNumCounters(); ++i) {
    int nValue = 0;
    const char* pszName = pProfile->GetCounterNameAndValue(i, nValue);
    Msg("  counter %-16s %d\n", pszName, nValue);
  }
}

void PrintSystemSummary() {
  const ProcessorInformation& cpu = GetCPUInformation();
  Msg("==== System\n");
  Msg("  CPU vendor      %s\n", cpu.m_szProcessorID ? cpu.m_szProcessorID : "?");
  Msg("  CPU brand       %s\n", cpu.m_szProcessorBrand ? cpu.m_szProcessorBrand : "?");
  Msg("  processors      %u logical, %u physical\n", cpu.m_nLogicalProcessors, cpu.m_nPhysicalProcessors);
  Msg("  speed           %.0f MHz\n", static_cast<double>(cpu.m_Speed) / 1e6);
  Msg("  features        SSE3 %d, SSE4.2 %d, AVX %d, AES %d, CMPXCHG16B %d\n", cpu.m_bSSE3, cpu.m_bSSE42,
      cpu.m_bAVX, cpu.m_bAES, cpu.m_bCMPXCHG16B);
  const PlatCPUFeatures* pF = Plat_GetCPUFeatures();
  Msg("  extensions      AVX2 %d, FMA %d, BMI2 %d, AVX-512 F %d BW %d VL %d, SHA %d; L2 %u KiB, L3 %u KiB\n",
      pF->m_bAVX2, pF->m_bFMA, pF->m_bBMI2, pF->m_bAVX512F, pF->m_bAVX512BW, pF->m_bAVX512VL, pF->m_bSHA,
      pF->m_cbL2 >> 10, pF->m_cbL3 >> 10);
  Msg("  memory          %u MB installed, %d MB free\n", GetInstalledRAM(), GetAvailableRAM());
  const double flQuota = Plat_GetProcessorQuota();
  char szQuota[32] = "none";
  if (flQuota > 0.0) snprintf(szQuota, sizeof(szQuota), "%.2f", flQuota);
  Msg("  available processors %d (affinity %d, CPU quota %s)\n", Plat_GetAvailableProcessorCount(),
      Plat_GetAffinityProcessorCount(), szQuota);
  const int64 cbLimit = Plat_GetMemoryLimitBytes();
  const int64 cbUsed = Plat_GetMemoryUsageBytes();
  char szLimit[32] = "none", szUsed[32] = "unknown";
  if (cbLimit > 0) snprintf(szLimit, sizeof(szLimit), "%lld MB", static_cast<long long>(cbLimit >> 20));
  if (cbUsed >= 0) snprintf(szUsed, sizeof(szUsed), "%lld MB", static_cast<long long>(cbUsed >> 20));
  Msg("  available memory %lld MB (limit %s, in use %s)\n",
      static_cast<long long>(Plat_GetAvailableMemoryBytes() >> 20), szLimit, szUsed);
  Msg("  host name       %s\n", GetLocalHostname());
  Msg("  C library       %s\n", GetCRunTimeVersion());
  Msg("  debugger        %s\n", Plat_IsInDebugSession() ? "attached" : "not attached");
}

// ---------------------------------------------------------------------------
// Minidumps: where crashhandler.so puts them, and the newest one of ours
// ---------------------------------------------------------------------------

// The module's rule: $CRASHHANDLER_DUMP_DIR, else $XDG_CACHE_HOME/plinth/
// crashdumps, else ~/.cache/plinth/crashdumps, else /tmp/plinth-crashdumps-UID.
std::string DumpDirectory() {
  const char* pszEnv = getenv("CRASHHANDLER_DUMP_DIR");
  const char* pszXdg = getenv("XDG_CACHE_HOME");
  const char* pszHome = getenv("HOME");
  if (pszEnv && *pszEnv) return pszEnv;
  if (pszXdg && pszXdg[0] == '/') return std::string(pszXdg) + "/plinth/crashdumps";
  if (pszHome && pszHome[0] == '/') return std::string(pszHome) + "/.cache/plinth/crashdumps";
  char szBuf[2048];
  passwd pw, *pPw = nullptr;
  if (getpwuid_r(geteuid(), &pw, szBuf, sizeof(szBuf), &pPw) == 0 && pPw && pPw->pw_dir &&
      pPw->pw_dir[0] == '/' && strcmp(pPw->pw_dir, "/") != 0)
    return std::string(pPw->pw_dir) + "/.cache/plinth/crashdumps";
  return "/tmp/plinth-crashdumps-" + std::to_string(geteuid());
}

// The newest "<app>_<pid>_<stamp>.dmp" of this process in the directory.
std::string FindOwnDump(const std::string& dir) {
  std::string marker = "_" + std::to_string(getpid()) + "_";
  std::string best;
  struct timespec bestTime = {0, 0};
  DIR* pDir = opendir(dir.c_str());
  if (!pDir) return best;
  while (dirent* pEntry = readdir(pDir)) {
    std::string name = pEntry->d_name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".dmp") != 0) continue;
    if (name.find(marker) == std::string::npos) continue;
    struct stat st;
    std::string path = dir + "/" + name;
    if (stat(path.c_str(), &st) != 0) continue;
    if (best.empty() || st.st_mtim.tv_sec > bestTime.tv_sec ||
        (st.st_mtim.tv_sec == bestTime.tv_sec && st.st_mtim.tv_nsec > bestTime.tv_nsec)) {
      best = path;
      bestTime = st.st_mtim;
    }
  }
  closedir(pDir);
  return best;
}

std::string ExecutablePath(const char* pszArgv0) {
  char szPath[4096];
  if (Plat_GetExecutablePath(szPath, sizeof(szPath))) return szPath;
  return pszArgv0;
}

// ---------------------------------------------------------------------------
// Flame graph, folded stacks and timeline
// ---------------------------------------------------------------------------

// Scopes the demo spends waiting: drawn grey in the flame graph.
const char kIdlePattern[] = "^(WaitForJob|WaitForWorkers)$";

void AppendLine(const char* pszLine, void* pvContext) {
  static_cast<std::string*>(pvContext)->append(pszLine);
}

// The folded stacks of the main thread and every worker, each thread's
// lines under its own frame ("worker 1 [4243]").
std::string FoldedStacksOfAllThreads(CKProfile* pMain, CJobRunner& runner) {
  std::string text;
  pMain->OutputFoldedStacks(nullptr, AppendLine, &text);
  for (int i = 0; i < runner.m_nWorkers; ++i) {
    CDemoWorker* pWorker = runner.m_rgpWorkers[i];
    if (pWorker->m_pProfile) pWorker->m_pProfile->OutputFoldedStacks(nullptr, AppendLine, &text);
  }
  return text;
}

bool WriteTextFile(const char* pszPath, const std::string& text) {
  FILE* pFile = fopen(pszPath, "w");
  bool bOk = pFile && fwrite(text.data(), 1, text.size(), pFile) == text.size();
  if (pFile && fclose(pFile) != 0) bOk = false;
  if (!bOk) Warning("plinth-demo: cannot write %s: %s\n", pszPath, strerror(errno));
  return bOk;
}

bool WriteFlameGraph(const char* pszPath, const std::string& folded, int nThreads, double flSeconds) {
  plinthtools::CFlameGraph graph;
  std::string error, svg;
  if (!graph.AddFoldedText(folded.data(), folded.size(), &error)) {
    Warning("plinth-demo: the profiles' folded stacks do not read back: %s\n", error.c_str());
    return false;
  }
  plinthtools::FlameGraphOptions options;
  char szTitle[128];
  snprintf(szTitle, sizeof(szTitle), "plinth-demo: %d threads, %.2f s", nThreads, flSeconds);
  options.m_title = szTitle;
  options.m_rootName = "all threads";
  options.m_idlePattern = kIdlePattern;
  if (!graph.RenderSvg(options, &svg, &error)) {
    Warning("plinth-demo: %s\n", error.c_str());
    return false;
  }
  if (!WriteTextFile(pszPath, svg)) return false;
  int nBoxes = 0;
  for (size_t pos = svg.find("<g class=\"f\""); pos != std::string::npos;
       pos = svg.find("<g class=\"f\"", pos + 1))
    ++nBoxes;
  Msg("Flame graph written to %s (%d boxes): one box per profiled scope, the threads side by\n"
      "side at the bottom and each scope's callees stacked above it; a box's width is the time\n"
      "spent in that scope and its callees, waiting drawn grey. Open it in a browser: click a box\n"
      "to zoom, search names at the top right, hover a box for its figures.\n",
      pszPath, nBoxes);
  return true;
}

// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------
int DemoMain(int argc, char** argv) {
  if (Plat_CommandLineParamExists("-h") || Plat_CommandLineParamExists("-help") ||
      Plat_CommandLineParamExists("--help")) {
    PrintUsage();
    return 0;
  }
  DemoOptions opt;
  if (!CheckArguments(argc, argv) || !ApplySpewOption() ||
      !ReadIntOption("-frames", 1, kMaxFrames, &opt.nFrames) ||
      !ReadIntOption("-workers", 1, kMaxWorkers, &opt.nWorkers))
    return 2;
  if (opt.nWorkers == 0) opt.nWorkers = DefaultWorkerCount();
  opt.bAssert = Plat_CommandLineParamExists("-assert");
  opt.bCrash = Plat_CommandLineParamExists("-crash");
  struct FileOption {
    const char* pszName;
    const char** ppszValue;
  } fileOptions[] = {
      {"-flamegraph", &opt.pszFlameGraph}, {"-folded", &opt.pszFolded}, {"-trace", &opt.pszTrace}};
  for (const FileOption& fo : fileOptions) {
    if (!Plat_CommandLineParamExists(fo.pszName)) continue;
    *fo.ppszValue = Plat_CommandLineParamValue(fo.pszName);
    if (!*fo.ppszValue || !**fo.ppszValue) {
      Warning("plinth-demo: %s needs a file name\n", fo.pszName);
      return 2;
    }
  }

  // Record live blocks of 64 bytes and more by allocation site.
  g_pMemAllocQuarl->SetSiteTrackingThreshold(64);
  const size_t cubLogicalAtStart = g_pMemAllocQuarl->GetLogicalBytes();

  Msg("plinth-demo: %d frames on the main thread (%u), %d workers; -h lists the options\n", opt.nFrames,
      ThreadGetCurrentId(), opt.nWorkers);

  CKProfile* pProfile = GetCurrentThreadKProfile();
  CJobRunner* pRunner = new CJobRunner(opt.nWorkers);
  if (!pRunner->Start()) {
    pRunner->Stop();
    delete pRunner;
    return 1;
  }

  const int nCrashFrame = opt.bCrash ? opt.nFrames / 2 : -1;
  if (opt.bCrash) {
    std::string dir = DumpDirectory();
    Msg("-crash: frame %d stores through a null pointer. crashhandler.so writes the minidump to\n"
        "  %s/plinth-demo_%d_<date>-<time>-<random>.dmp (it prints the exact name on stderr)\n"
        "and the process ends by SIGSEGV. Open the dump with:\n"
        "  lldb -c %s/plinth-demo_%d_*.dmp %s\n",
        nCrashFrame, dir.c_str(), static_cast<int>(getpid()), dir.c_str(), static_cast<int>(getpid()),
        ExecutablePath(argv[0]).c_str());
    fflush(stdout);
  }

  uint64 tickStart = Plat_RelativeTicks();
  if (opt.pszTrace) KProf_StartTimeline(0);
  pProfile->StartProfiling();
  bool bOk = true;
  for (int nFrame = 0; nFrame < opt.nFrames && bOk; ++nFrame) {
    bOk = pRunner->RunFrame(nFrame, nFrame == nCrashFrame);
    pProfile->MarkFrame();
  }
  pProfile->StopProfiling();
  pRunner->Stop();
  if (opt.pszTrace) KProf_StopTimeline();
  const double flSeconds = static_cast<double>(Plat_TickDiffMicroSec(tickStart, Plat_RelativeTicks())) / 1e6;

  int nExit = bOk ? 0 : 1;
  if (opt.bAssert && pRunner->m_nHistory > 0) {
    // Check the last result against a value that is off by one, so that the
    // check fails: the first failure of this site writes a minidump.
    const JobResult_t& last = pRunner->m_pHistory[pRunner->m_nHistory - 1];
    uint64 ulExpected = last.m_ulValue + 1;
    Msg("-assert: checking job %d's result against a wrong value\n", last.m_nId);
    fflush(stdout);
    PlinthAssertMsgAt(last.m_ulValue == ulExpected, "Assertion Failed: last.m_ulValue == ulExpected",
                      kSourceFile, __LINE__);
    fflush(stdout);
    std::string dir = DumpDirectory();
    std::string dump = FindOwnDump(dir);
    if (dump.empty()) {
      Msg("No minidump of this process was found in %s: crashhandler.so was not loaded from beside\n"
          "libplinth.so, could not write there, or a debugger is attached (assertions then break\n"
          "instead of writing a dump).\n",
          dir.c_str());
      nExit = 1;
    } else {
      Msg("Minidump written: %s\nOpen it with:\n  lldb -c %s %s\n", dump.c_str(), dump.c_str(),
          ExecutablePath(argv[0]).c_str());
      // The assertion failed on purpose; a script that runs -assert still
      // sees that it failed.
      nExit = kAssertExitStatus;
    }
  } else {
    Msg("==== Profile of the main thread\n");
    pProfile->OutputReport(kReportFlags, nullptr, -1);
    PrintCounters(pProfile);
    CDemoWorker* pWorker = pRunner->m_rgpWorkers[0];
    if (pWorker->m_pProfile) {
      Msg("==== Profile of %s (%d jobs)\n", pWorker->GetName(), pWorker->m_nJobsRun);
      pWorker->m_pProfile->OutputReport(kReportFlags, nullptr, -1);
      PrintCounters(pWorker->m_pProfile);
    }

    Msg("==== Validator walk of the demo's objects\n");
    {
      CValidator validator(0, false);
      pRunner->Validate(validator, "g_pRunner");
      ValidateSpew(validator);
      CPlinth::ValidateGlobals(validator);
      validator.Finalize();
      validator.RenderObjects(0);
    }

    Msg("==== Allocation sites with live blocks (64 bytes and more)\n");
    g_pMemAllocQuarl->DumpSiteStats(0);
    size_t cubLogical = g_pMemAllocQuarl->GetLogicalBytes();
    Msg("  logical bytes: %s at start, %s now\n",
        FormatByteCount(2, true, static_cast<float>(cubLogicalAtStart)),
        FormatByteCount(2, true, static_cast<float>(cubLogical)));

    PrintSystemSummary();
  }

  if (opt.pszFlameGraph || opt.pszFolded) {
    const std::string folded = FoldedStacksOfAllThreads(pProfile, *pRunner);
    if (opt.pszFolded) {
      if (WriteTextFile(opt.pszFolded, folded))
        Msg("Folded stacks written to %s: one line per scope, its thread first (\"worker 1 [TID]\"),\n"
            "then self microseconds; draw them with plinth-flamegraph %s -o graph.svg\n",
            opt.pszFolded, opt.pszFolded);
      else
        nExit = 1;
    }
    if (opt.pszFlameGraph && !WriteFlameGraph(opt.pszFlameGraph, folded, pRunner->m_nWorkers + 1, flSeconds))
      nExit = 1;
  }
  if (opt.pszTrace) {
    if (KProf_WriteTimeline(opt.pszTrace)) {
      Msg("Timeline written to %s (%llu events dropped): every profiled scope of every thread on\n"
          "one time axis. Open it in ui.perfetto.dev, chrome://tracing or speedscope.\n",
          opt.pszTrace, static_cast<unsigned long long>(KProf_GetTimelineDroppedEvents()));
    } else {
      Warning("plinth-demo: cannot write %s: %s\n", opt.pszTrace, strerror(errno));
      nExit = 1;
    }
  }

  Msg("plinth-demo: %d frames, %d jobs (%d packets) in %.2f s%s\n", opt.nFrames, pRunner->m_nJobsCompleted,
      pRunner->m_nPackets, flSeconds, nExit == 0 ? "" : "; FAILED");
  delete pRunner;
  fflush(stdout);
  return nExit;
}

}  // namespace

int main(int argc, char** argv) {
  SetMiniDumpAppID(1);
  SetMiniDumpBuildID(1);
  return CatchAndWriteMiniDumpExReturnsInt(DemoMain, argc, argv, 0);
}
