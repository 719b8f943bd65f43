// kprof_timeline.cpp - the timeline capture: every scope instance closed on
// a profiled thread while a capture runs, with frame marks and counter
// values, kept in one bounded ring per thread and written as trace-event
// JSON (the format of chrome://tracing, which Perfetto's UI and speedscope
// read as well).
//
// Recording is lock-free: each ring has one writer, its own thread, which
// fills the slot and then publishes the count of events with a release
// store. Start, stop, writing and the name resolution for profiles that go
// away take one mutex; writing reads the slots through relaxed atomics, so a
// scope that closes while a capture is being stopped may lose its event but
// never makes the writer read a half-written one as a data race.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kprof/kprof_private.h"
#include "base/base_utf8.h"
#include "base/base_sys.h"
#include "plinth/dbg.h"
#include "plinth/kprof.h"
#include "plinth/platform.h"
#include "base/base_atomic.h"

namespace QuarlKProf {
namespace kprof_internal {

uint32 g_nTimelineGeneration = 0;

namespace {

const char* const kDefaultGroupNames[KPROF_BUDGETGROUP_MAX] = {
    "Unbudgeted",    "Dormant",         "Widgetry",     "FileIO",       "ClientModule",
    "ShellFrontend", "Netcode",         "Ciphering",    "OverlayPaint", "OverlayKeys",
    "Interproc",     "OverlayFrontend", "CallbackPump", "LogWriter",    "Tasks/Fibers",
    "PeerLink",      "ServerLoop",      "Broadcasting", "WorkerItem",   "CouchMode",
};

const uint32 kDefaultEventsPerThread = 65536;
const uint32 kMinEventsPerThread = 16;
const uint32 kMaxEventsPerThread = 1u << 22;

enum EEventKind : uint32 { k_eScope = 1, k_eFrameMark = 2, k_eCounter = 3 };

// One slot. Every field is written and read with relaxed atomics (plain
// moves on this machine), so the writer of a capture being stopped and the
// exporter never race in the language's sense.
struct TimelineEvent {
  int64 m_tickStart;
  int64 m_tickEnd;
  const CKProfNode* m_pNode;  // scope events whose name is still in the node
  uint32 m_nKind;
  uint32 m_nIndex;  // counter index, budget group, or resolved name index
};

struct TimelineRing {
  uint32 m_nThreadId = 0;
  uint32 m_nGeneration = 0;  // capture whose events the ring holds (atomic)
  CKProfile* m_pProfile = nullptr;
  TimelineEvent* m_pEvents = nullptr;
  uint32 m_nCapacity = 0;  // events kept
  uint32 m_nSlots = 0;     // one more: the slot a late writer may be filling
  uint32 m_nNext = 0;      // slot of the next event (owner only)
  uint64 m_nRecorded = 0;  // events recorded in this capture (atomic, published)
  char m_szThreadName[64] = {};
  std::string m_groupNames[KPROF_BUDGETGROUP_MAX];
  std::vector<std::string> m_resolvedNames;  // names of nodes freed before the export
  std::vector<std::pair<const char*, std::string>> m_counterNames;
  TimelineRing* m_pNext = nullptr;
};

pthread_mutex_t g_timelineMutex = PTHREAD_MUTEX_INITIALIZER;
TimelineRing* g_pRings = nullptr;  // all rings (atomic head; changed under the mutex)
uint32 g_nLastGeneration = 0;      // the capture running or last run
uint32 g_nCapacity = 0;            // events per thread of that capture
int64 g_tickCaptureStart = 0;
__attribute__((tls_model("initial-exec"))) thread_local TimelineRing* t_pRing = nullptr;

struct MutexHold {
  MutexHold() { pthread_mutex_lock(&g_timelineMutex); }
  ~MutexHold() { pthread_mutex_unlock(&g_timelineMutex); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
};

template <class T>
inline void StoreRelaxed(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
template <class T>
inline T LoadRelaxed(const T* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// The ring of the calling thread for capture nGeneration, made or reset on
// its first event of the capture; null when that capture has ended.
__attribute__((noinline)) TimelineRing* RingForCapture(uint32 nGeneration, CKProfile* pProfile) {
  MutexHold hold;
  if (__atomic_load_n(&g_nTimelineGeneration, __ATOMIC_RELAXED) != nGeneration) return nullptr;
  TimelineRing* pRing = t_pRing;
  if (!pRing) {
    pRing = new TimelineRing();
    pRing->m_nThreadId = ThreadGetCurrentId();
    pRing->m_pNext = g_pRings;
    __atomic_store_n(&g_pRings, pRing, __ATOMIC_RELEASE);
    t_pRing = pRing;
  }
  if (pRing->m_nCapacity != g_nCapacity) {
    delete[] pRing->m_pEvents;
    pRing->m_pEvents = new TimelineEvent[g_nCapacity + 1];  // pages are touched as they fill
    pRing->m_nCapacity = g_nCapacity;
    pRing->m_nSlots = g_nCapacity + 1;
  }
  pRing->m_pProfile = pProfile;
  pRing->m_nNext = 0;
  pRing->m_resolvedNames.clear();
  pRing->m_counterNames.clear();
  if (!ReadKernelThreadName(pRing->m_nThreadId, pRing->m_szThreadName, sizeof(pRing->m_szThreadName)))
    pRing->m_szThreadName[0] = '\0';
  for (int i = 0; i < KPROF_BUDGETGROUP_MAX; ++i) {
    const char* pszName =
        pProfile && pProfile->m_pBudgetGroups ? pProfile->m_pBudgetGroups[i].pszGroupName : nullptr;
    pRing->m_groupNames[i] = pszName ? pszName : kDefaultGroupNames[i];
  }
  __atomic_store_n(&pRing->m_nRecorded, uint64(0), __ATOMIC_RELAXED);
  __atomic_store_n(&pRing->m_nGeneration, nGeneration, __ATOMIC_RELEASE);
  return pRing;
}

inline TimelineRing* CurrentRing(uint32 nGeneration, CKProfile* pProfile) {
  TimelineRing* pRing = t_pRing;
  if (__builtin_expect(pRing && LoadRelaxed(&pRing->m_nGeneration) == nGeneration, 1)) return pRing;
  return RingForCapture(nGeneration, pProfile);
}

inline void Record(TimelineRing* pRing, int64 tickStart, int64 tickEnd, const CKProfNode* pNode, uint32 nKind,
                   uint32 nIndex) {
  TimelineEvent& e = pRing->m_pEvents[pRing->m_nNext];
  StoreRelaxed(&e.m_tickStart, tickStart);
  StoreRelaxed(&e.m_tickEnd, tickEnd);
  StoreRelaxed(&e.m_pNode, pNode);
  StoreRelaxed(&e.m_nKind, nKind);
  StoreRelaxed(&e.m_nIndex, nIndex);
  if (++pRing->m_nNext == pRing->m_nSlots) pRing->m_nNext = 0;
  uint64 n = LoadRelaxed(&pRing->m_nRecorded);
  __atomic_store_n(&pRing->m_nRecorded, n + 1, __ATOMIC_RELEASE);
}

// The events a ring keeps, oldest first: the newest m_nCapacity. The ring
// has one slot more, so a scope closing while the capture stops writes
// into the slot before the oldest kept event, never into one being read.
struct RingWindow {
  uint64 nFirst;
  uint64 nEnd;
};
RingWindow WindowOf(const TimelineRing* pRing) {
  uint64 n = __atomic_load_n(&pRing->m_nRecorded, __ATOMIC_ACQUIRE);
  uint64 cap = pRing->m_nCapacity;
  return {n > cap ? n - cap : 0, n};
}
inline TimelineEvent& SlotOf(TimelineRing* pRing, uint64 nEvent) {
  return pRing->m_pEvents[nEvent % pRing->m_nSlots];
}
uint64 DroppedOf(const TimelineRing* pRing) {
  uint64 n = __atomic_load_n(&pRing->m_nRecorded, __ATOMIC_ACQUIRE);
  return n > pRing->m_nCapacity ? n - pRing->m_nCapacity : 0;
}

// Events per thread: the argument, else PLINTH_KPROF_TRACE_EVENTS, else the
// default; kept within the limits.
uint32 CapacityFor(uint32 nEventsPerThread) {
  uint64 n = nEventsPerThread;
  if (n == 0) {
    n = kDefaultEventsPerThread;
    const char* pszEnv = getenv("PLINTH_KPROF_TRACE_EVENTS");
    if (pszEnv && *pszEnv) {
      char* pszEnd = nullptr;
      errno = 0;
      unsigned long long v = strtoull(pszEnv, &pszEnd, 10);
      if (*pszEnd || errno || v == 0 || pszEnv[0] == '-')
        Warning("PLINTH_KPROF_TRACE_EVENTS: '%s' is not a positive number; using %u\n", pszEnv,
                kDefaultEventsPerThread);
      else
        n = v;
    }
  }
  return static_cast<uint32>(std::min<uint64>(std::max<uint64>(n, kMinEventsPerThread), kMaxEventsPerThread));
}

// ---------------------------------------------------------------------------
// JSON text
// ---------------------------------------------------------------------------

// A JSON string literal: quotes and backslashes escaped, control characters
// as \u00XX, bytes that are not valid UTF-8 as U+FFFD.
void AppendJsonString(std::string& out, const char* psz) {
  out += '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(psz ? psz : "");
  size_t n = strlen(reinterpret_cast<const char*>(p));
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char sz[8];
      snprintf(sz, sizeof(sz), "\\u%04x", c);
      out += sz;
      ++i;
    } else {
      size_t len = PlinthUtf8SequenceLength(p + i, n - i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
      }
    }
  }
  out += '"';
}

// Nanoseconds as microseconds with exactly three decimals.
void AppendMicros(std::string& out, int64 ns) {
  char sz[40];
  if (ns < 0) ns = 0;
  snprintf(sz, sizeof(sz), "%lld.%03lld", static_cast<long long>(ns / 1000),
           static_cast<long long>(ns % 1000));
  out += sz;
}

struct ExportEvent {
  int64 nsStart;
  int64 nsDuration;
  int64 nValue;  // counters
  uint32 nKind;
  uint32 nIndex;
  std::string name;
};

std::string ProcessName() {
  char sz[64] = {};
  int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t cb = read(fd, sz, sizeof(sz) - 1);
    close(fd);
    if (cb > 0) {
      size_t n = static_cast<size_t>(cb);
      while (n > 0 && sz[n - 1] == '\n') --n;
      sz[n] = '\0';
    } else {
      sz[0] = '\0';
    }
  }
  return sz[0] ? sz : "process";
}

// The thread's events, sorted by start and, for equal starts, longest
// first, so that a parent always comes before its children.
std::vector<ExportEvent> EventsOf(TimelineRing* pRing) {
  std::vector<ExportEvent> events;
  RingWindow window = WindowOf(pRing);
  events.reserve(static_cast<size_t>(window.nEnd - window.nFirst));
  for (uint64 i = window.nFirst; i < window.nEnd; ++i) {
    TimelineEvent& slot = SlotOf(pRing, i);
    ExportEvent e;
    int64 tickStart = LoadRelaxed(&slot.m_tickStart), tickEnd = LoadRelaxed(&slot.m_tickEnd);
    const CKProfNode* pNode = LoadRelaxed(&slot.m_pNode);
    e.nKind = LoadRelaxed(&slot.m_nKind);
    e.nIndex = LoadRelaxed(&slot.m_nIndex);
    e.nValue = 0;
    if (e.nKind == k_eCounter) {
      e.nValue = tickEnd;
      tickEnd = tickStart;
    }
    if (tickEnd < g_tickCaptureStart || tickEnd < tickStart) continue;
    // A scope opened before the capture started is shown from its start.
    if (tickStart < g_tickCaptureStart) tickStart = g_tickCaptureStart;
    e.nsStart = tickStart - g_tickCaptureStart;
    e.nsDuration = tickEnd - tickStart;
    if (e.nKind == k_eScope) {
      if (pNode) {
        e.name = pNode->m_pszName ? pNode->m_pszName : "";
        e.nIndex = static_cast<uint32>(pNode->m_nBudgetGroupId);
      } else {
        uint32 nName = e.nIndex >> 8;
        e.name = nName < pRing->m_resolvedNames.size() ? pRing->m_resolvedNames[nName] : "";
        e.nIndex &= 0xFF;
      }
    } else if (e.nKind == k_eCounter) {
      e.name = e.nIndex < pRing->m_counterNames.size() ? pRing->m_counterNames[e.nIndex].second : "";
    } else if (e.nKind != k_eFrameMark) {
      continue;
    }
    events.push_back(std::move(e));
  }
  std::stable_sort(events.begin(), events.end(), [](const ExportEvent& a, const ExportEvent& b) {
    if (a.nsStart != b.nsStart) return a.nsStart < b.nsStart;
    return a.nsDuration > b.nsDuration;
  });
  return events;
}

bool WriteAll(int fd, const std::string& text) {
  return plinth::WriteFull(fd, text.data(), text.size()) == 0;
}

void StopLocked() { __atomic_store_n(&g_nTimelineGeneration, 0u, __ATOMIC_RELAXED); }

}  // namespace

// ---------------------------------------------------------------------------
// Recording (called by the scope guard and the root's frame mark)
// ---------------------------------------------------------------------------
void TimelineRecordScope(CKProfile* pProfile, const CKProfNode* pNode, int64 tickStart, bool bTimed) {
  uint32 nGeneration = __atomic_load_n(&g_nTimelineGeneration, __ATOMIC_RELAXED);
  if (nGeneration == 0) return;
  // The exit just added the interval to the node and left it in the
  // stopwatch; without an interval (a frame mark came in between) the
  // clock is read here.
  int64 tickEnd = bTimed ? tickStart + pNode->m_Stopwatch : NowTicks();
  TimelineRing* pRing = CurrentRing(nGeneration, pProfile);
  if (!pRing) return;
  Record(pRing, tickStart, tickEnd, pNode, k_eScope, 0);
}

void TimelineRecordFrameMark(CKProfile* pProfile) {
  uint32 nGeneration = __atomic_load_n(&g_nTimelineGeneration, __ATOMIC_RELAXED);
  if (nGeneration == 0 || !pProfile) return;
  int64 tickNow = NowTicks();
  TimelineRing* pRing = CurrentRing(nGeneration, pProfile);
  if (!pRing) return;
  Record(pRing, tickNow, tickNow, nullptr, k_eFrameMark, 0);
  // Counter values as they stand at the end of the frame.
  for (int32 i = 0; i < pProfile->m_NumCounters; ++i) {
    const char* pszName = pProfile->m_CounterNames[i];
    if (!pszName) continue;
    if (static_cast<size_t>(i) >= pRing->m_counterNames.size() || pRing->m_counterNames[i].first != pszName) {
      MutexHold hold;  // the exporter reads the names
      if (pRing->m_counterNames.size() <= static_cast<size_t>(i)) pRing->m_counterNames.resize(i + 1);
      pRing->m_counterNames[i] = {pszName, pszName};
    }
    // A counter has no duration: its value travels in the end field.
    Record(pRing, tickNow, static_cast<int64>(pProfile->m_CounterValues[i]), nullptr, k_eCounter,
           static_cast<uint32>(i));
  }
}

void TimelineForgetProfile(CKProfile* pProfile) {
  if (!__atomic_load_n(&g_pRings, __ATOMIC_ACQUIRE)) return;
  MutexHold hold;
  for (TimelineRing* pRing = g_pRings; pRing; pRing = pRing->m_pNext) {
    if (pRing->m_pProfile != pProfile || !pRing->m_pEvents) continue;
    std::map<const CKProfNode*, uint32> names;
    RingWindow window = WindowOf(pRing);
    for (uint64 i = window.nFirst; i < window.nEnd; ++i) {
      TimelineEvent& slot = SlotOf(pRing, i);
      const CKProfNode* pNode = LoadRelaxed(&slot.m_pNode);
      if (!pNode || LoadRelaxed(&slot.m_nKind) != k_eScope) continue;
      auto it = names.find(pNode);
      if (it == names.end()) {
        it = names.emplace(pNode, static_cast<uint32>(pRing->m_resolvedNames.size())).first;
        pRing->m_resolvedNames.push_back(pNode->m_pszName ? pNode->m_pszName : "");
      }
      uint32 nGroup = static_cast<uint32>(pNode->m_nBudgetGroupId) & 0xFF;
      StoreRelaxed(&slot.m_nIndex, (it->second << 8) | nGroup);
      StoreRelaxed(&slot.m_pNode, static_cast<const CKProfNode*>(nullptr));
    }
    pRing->m_pProfile = nullptr;
  }
}

}  // namespace kprof_internal
}  // namespace QuarlKProf

using namespace QuarlKProf;
using namespace QuarlKProf::kprof_internal;

// ---------------------------------------------------------------------------
// Exported calls
// ---------------------------------------------------------------------------
extern "C" bool KProf_StartTimeline(uint32 nEventsPerThread) {
  MutexHold hold;
  if (__atomic_load_n(&g_nTimelineGeneration, __ATOMIC_RELAXED) != 0) return false;
  // Rings of threads that have ended are no longer written: free them.
  TimelineRing** ppLink = &g_pRings;
  while (TimelineRing* pRing = *ppLink) {
    if (!ThreadIsThreadRunning(pRing->m_nThreadId)) {
      *ppLink = pRing->m_pNext;
      delete[] pRing->m_pEvents;
      delete pRing;
    } else {
      ppLink = &pRing->m_pNext;
    }
  }
  g_nCapacity = CapacityFor(nEventsPerThread);
  if (++g_nLastGeneration == 0) g_nLastGeneration = 1;
  g_tickCaptureStart = NowTicks();
  __atomic_store_n(&g_nTimelineGeneration, g_nLastGeneration, __ATOMIC_RELAXED);
  return true;
}

extern "C" void KProf_StopTimeline(void) {
  MutexHold hold;
  StopLocked();
}

extern "C" bool KProf_IsTimelineRunning(void) {
  return __atomic_load_n(&g_nTimelineGeneration, __ATOMIC_RELAXED) != 0;
}

extern "C" uint64 KProf_GetTimelineDroppedEvents(void) {
  MutexHold hold;
  uint64 nDropped = 0;
  for (TimelineRing* pRing = g_pRings; pRing; pRing = pRing->m_pNext)
    if (g_nLastGeneration && __atomic_load_n(&pRing->m_nGeneration, __ATOMIC_ACQUIRE) == g_nLastGeneration)
      nDropped += DroppedOf(pRing);
  return nDropped;
}

extern "C" bool KProf_WriteTimelineToFd(int fd) {
  MutexHold hold;
  StopLocked();
  const uint32 nGeneration = g_nLastGeneration;
  const int pid = static_cast<int>(getpid());
  std::vector<TimelineRing*> rings;
  if (nGeneration)
    for (TimelineRing* pRing = g_pRings; pRing; pRing = pRing->m_pNext)
      if (__atomic_load_n(&pRing->m_nGeneration, __ATOMIC_ACQUIRE) == nGeneration) rings.push_back(pRing);
  // Threads in the order of their ids: the main thread first.
  std::sort(rings.begin(), rings.end(),
            [](const TimelineRing* a, const TimelineRing* b) { return a->m_nThreadId < b->m_nThreadId; });

  uint64 nDropped = 0;
  std::string byThread;
  for (TimelineRing* pRing : rings) {
    uint64 n = DroppedOf(pRing);
    nDropped += n;
    if (!byThread.empty()) byThread += ',';
    byThread += "\"" + std::to_string(pRing->m_nThreadId) + "\":" + std::to_string(n);
  }
  std::string out;
  out.reserve(1 << 16);
  out += "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"producer\":\"libplinth\",\"events_per_thread\":";
  out += std::to_string(g_nCapacity);
  out += ",\"dropped_events\":" + std::to_string(nDropped);
  out += ",\"dropped_events_by_thread\":{" + byThread + "}},\"traceEvents\":[\n";
  std::string pidText = std::to_string(pid);
  out += "{\"ph\":\"M\",\"name\":\"process_name\",\"cat\":\"__metadata\",\"pid\":" + pidText +
         ",\"tid\":" + pidText + ",\"ts\":0,\"args\":{\"name\":";
  AppendJsonString(out, ProcessName().c_str());
  out += "}}";
  bool bOk = true;
  int nSortIndex = 0;
  for (TimelineRing* pRing : rings) {
    // The thread's name now if it still runs, else as it was at its first event.
    if (ThreadIsThreadRunning(pRing->m_nThreadId))
      ReadKernelThreadName(pRing->m_nThreadId, pRing->m_szThreadName, sizeof(pRing->m_szThreadName));
    std::string tid = std::to_string(pRing->m_nThreadId);
    std::string head = ",\"pid\":";
    head += pidText;
    head += ",\"tid\":";
    head += tid;
    head += ",\"ts\":";
    std::string threadName = pRing->m_szThreadName[0] ? pRing->m_szThreadName : "thread";
    threadName += " [" + tid + "]";
    out +=
        ",\n{\"ph\":\"M\",\"name\":\"thread_name\",\"cat\":\"__metadata\"" + head + "0,\"args\":{\"name\":";
    AppendJsonString(out, threadName.c_str());
    out += "}},\n{\"ph\":\"M\",\"name\":\"thread_sort_index\",\"cat\":\"__metadata\"" + head +
           "0,\"args\":{\"sort_index\":" + std::to_string(nSortIndex++) + "}}";
    for (const ExportEvent& e : EventsOf(pRing)) {
      out += ",\n{\"ph\":";
      if (e.nKind == k_eScope) {
        out += "\"X\",\"name\":";
        AppendJsonString(out, e.name.c_str());
        out += ",\"cat\":";
        AppendJsonString(out, e.nIndex < KPROF_BUDGETGROUP_MAX ? pRing->m_groupNames[e.nIndex].c_str() : "");
        out += head;
        AppendMicros(out, e.nsStart);
        out += ",\"dur\":";
        AppendMicros(out, e.nsDuration);
        out += "}";
      } else if (e.nKind == k_eFrameMark) {
        out += "\"i\",\"name\":\"FrameMark\",\"cat\":\"frame\"" + head;
        AppendMicros(out, e.nsStart);
        out += ",\"s\":\"t\"}";
      } else {
        // Counters belong to the process in the viewers: the thread's id
        // keeps two threads' counters of one name apart.
        out += "\"C\",\"name\":";
        AppendJsonString(out, (e.name + " [" + tid + "]").c_str());
        out += ",\"cat\":\"counter\"" + head;
        AppendMicros(out, e.nsStart);
        out += ",\"args\":{\"value\":" + std::to_string(e.nValue) + "}}";
      }
      if (out.size() > (1u << 20)) {
        bOk = bOk && WriteAll(fd, out);
        out.clear();
      }
    }
  }
  out += "\n]}\n";
  return WriteAll(fd, out) && bOk;
}

extern "C" bool KProf_WriteTimeline(const char* pszPath) {
  if (!pszPath || !*pszPath) return false;
  const int fd = plinth::OpenNoInt(pszPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool bOk = KProf_WriteTimelineToFd(fd);
  int nSavedErrno = errno;
  if (close(fd) != 0 && bOk) return false;
  errno = nSavedErrno;
  return bOk;
}
