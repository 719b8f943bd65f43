// The timeline capture: trace-event JSON that parses with the right field
// types, events that nest per thread, kernel thread names, frame marks and
// counters, names kept when nodes are freed, and the bounded ring that drops
// its oldest events and says how many. The JSON is read by Python's json
// module (as the demo's tests do); without python3 the checks that need it
// skip, and fail under CI.
#include <gtest/gtest.h>
#include <plinth/kprof.h>
#include <plinth/threadtools.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kprof_test_util.h"
#include "support/find_program.h"
#include "support/temp_dir.h"

using namespace QuarlKProf;

namespace {

// Prints "key value" facts about a trace, or fails with the first problem.
const char kCheckScript[] = R"PY(
import json, sys
d = json.load(open(sys.argv[1], encoding='utf-8'))
assert isinstance(d, dict), 'top level is not an object'
od = d['otherData']
print('dropped', od['dropped_events'])
for tid, n in od['dropped_events_by_thread'].items():
    print('dropped_thread', tid, n)
num = (int, float)
per = {}
for e in d['traceEvents']:
    for k, v in e.items():
        assert not isinstance(v, list), 'array field %s' % k
    ph = e['ph']
    assert isinstance(ph, str) and len(ph) == 1, e
    assert isinstance(e['name'], str) and isinstance(e['cat'], str), e
    assert type(e['pid']) is int and type(e['tid']) is int, e
    assert isinstance(e['ts'], num) and e['ts'] >= 0, e
    tid = e['tid']
    if ph == 'M':
        assert isinstance(e['args'], dict), e
        if e['name'] == 'thread_name':
            print('thread', tid, e['args']['name'])
        continue
    ns = round(e['ts'] * 1000)
    if ph == 'X':
        assert isinstance(e['dur'], num) and e['dur'] >= 0, e
        assert 'args' not in e, e
        per.setdefault(tid, []).append((ns, round(e['dur'] * 1000), e['name'], e['cat']))
    elif ph == 'i':
        assert e['s'] == 't', e
        per.setdefault(tid, []).append((ns, 0, e['name'], e['cat']))
    elif ph == 'C':
        assert e['args'] and all(isinstance(v, num) for v in e['args'].values()), e
        print('counter', tid, e['name'], e['args']['value'])
    else:
        raise AssertionError('phase %s' % ph)
for tid, evs in per.items():
    assert evs == sorted(evs, key=lambda x: (x[0], -x[1])), 'thread %d not sorted' % tid
    stack = []
    for ns, dur, name, cat in evs:
        while stack and stack[-1][0] <= ns and not (dur == 0 and stack[-1][0] == ns and stack[-1][1] == ns):
            stack.pop()
        assert not stack or ns + dur <= stack[-1][0], 'thread %d: %s overlaps its parent' % (tid, name)
        stack.append((ns + dur, ns))
        print('event', tid, len(stack) - 1, cat, name)
)PY";

// python3 in the usual places first, then on PATH.
std::string FindPython() {
  return plinth_test::FindProgram({"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3", "python3"});
}

class Timeline : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = plinth_test::MakeTempDir("plinth-timeline");
    ASSERT_FALSE(m_dir.empty());
    KProf_StopTimeline();
  }
  void TearDown() override {
    KProf_StopTimeline();
    plinth_test::RemoveTree(m_dir);
  }

  // The facts the script prints about the file, one line each.
  std::vector<std::string> Check(const std::string& trace) {
    std::string python = FindPython();
    if (python.empty()) {
      if (getenv("CI")) ADD_FAILURE() << "python3 is missing in CI";
      m_bSkipped = true;
      return {};
    }
    std::ofstream(m_dir + "/check.py") << kCheckScript;
    std::string command = "PYTHONIOENCODING=utf-8 " + python + " " + m_dir + "/check.py " + trace + " > " +
                          m_dir + "/facts.txt 2>&1";
    int status = system(command.c_str());
    std::ifstream in(m_dir + "/facts.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      ADD_FAILURE() << "the trace does not check out:\n" << all;
    }
    return lines;
  }
  static int Count(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines)
      if (l.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }

  std::string m_dir;
  bool m_bSkipped = false;
};

const char kFrame[] = "Frame";
const char kWork[] = "Work";
const char kOdd[] = "odd \"name\"\t\\ \xff end";
const char kWait[] = "Wait";

// Two threads run frames while a capture runs; they are named after their
// profiles registered and stay alive (blocked) until the trace is written.
TEST_F(Timeline, TraceParsesNestsAndNamesThreadsAsTheKernel) {
  ASSERT_TRUE(KProf_StartTimeline(0));
  EXPECT_FALSE(KProf_StartTimeline(0));  // one capture at a time
  EXPECT_TRUE(KProf_IsTimelineRunning());
  std::mutex mutex;
  std::condition_variable cv;
  int nDone = 0;
  bool bRelease = false;
  std::map<int, std::string> kernelNames;
  auto body = [&](int nIndex) {
    CKProfile* pProfile = GetCurrentThreadKProfile();
    std::string name = "tl worker " + std::to_string(nIndex);
    ThreadSetDebugName(name.c_str());
    int* pnJobs = pProfile->FindOrCreateCounter("jobs", COUNTER_GROUP_DEFAULT);
    pProfile->StartProfiling();
    for (int f = 0; f < 3; ++f) {
      {
        KPROF_SCOPE(kFrame, 0, KPROF_BUDGETGROUP_SERVERLOOP, 0);
        for (int j = 0; j < 2; ++j) {
          KPROF_SCOPE(kWork, 0, KPROF_BUDGETGROUP_WORKERITEM, 0);
          KPROF_SCOPE(kOdd, 0, KPROF_BUDGETGROUP_UNBUDGETED, 0);
          ++*pnJobs;
        }
      }
      { KPROF_SCOPE(kWait, 0, KPROF_BUDGETGROUP_DORMANT, 0); }
      pProfile->MarkFrame();
    }
    pProfile->StopProfiling();
    char szComm[64] = {};
    std::ifstream("/proc/self/task/" + std::to_string(ThreadGetCurrentId()) + "/comm").getline(szComm, 64);
    std::unique_lock<std::mutex> lock(mutex);
    kernelNames[static_cast<int>(ThreadGetCurrentId())] = szComm;
    ++nDone;
    cv.notify_all();
    cv.wait(lock, [&] { return bRelease; });
  };
  std::thread t1(body, 1), t2(body, 2);
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return nDone == 2; });
  }
  KProf_StopTimeline();
  EXPECT_FALSE(KProf_IsTimelineRunning());
  const std::string trace = m_dir + "/trace.json";
  EXPECT_TRUE(KProf_WriteTimeline(trace.c_str()));
  {
    std::lock_guard<std::mutex> lock(mutex);
    bRelease = true;
    cv.notify_all();
  }
  t1.join();
  t2.join();
  EXPECT_EQ(KProf_GetTimelineDroppedEvents(), 0u);

  std::vector<std::string> facts = Check(trace);
  if (m_bSkipped) GTEST_SKIP() << "python3 not installed: the trace was not read";
  EXPECT_EQ(Count(facts, "dropped 0"), 1);
  for (const auto& kv : kernelNames) {
    const std::string tid = std::to_string(kv.first);
    EXPECT_EQ(kv.second.compare(0, 10, "tl worker "), 0) << kv.second;
    EXPECT_EQ(Count(facts, "thread " + tid + " " + kv.second + " [" + tid + "]"), 1) << tid;
    // Per frame: Frame at depth 0 with two Work and two odd scopes below,
    // Wait beside it, and a frame mark; one counter value per frame.
    EXPECT_EQ(Count(facts, "event " + tid + " 0 ServerLoop Frame"), 3);
    EXPECT_EQ(Count(facts, "event " + tid + " 1 WorkerItem Work"), 6);
    EXPECT_EQ(Count(facts, "event " + tid + " 2 WorkerItem odd \"name\"\t\\ \xef\xbf\xbd end"), 6);
    EXPECT_EQ(Count(facts, "event " + tid + " 0 Dormant Wait"), 3);
    EXPECT_EQ(Count(facts, "event " + tid + " 0 frame FrameMark"), 3);
    EXPECT_EQ(Count(facts, "counter " + tid + " jobs [" + tid + "] "), 3);
    EXPECT_EQ(Count(facts, "counter " + tid + " jobs [" + tid + "] 6"), 1);
  }
  EXPECT_EQ(Count(facts, "thread "), 2);
}

// A ring of 16 events keeps the newest 16 of 40 and says that 24 were
// dropped; names stay readable after the nodes they came from are freed,
// and a new capture starts empty.
TEST_F(Timeline, FullRingDropsTheOldestAndCountsThem) {
  static const char* const kNames[40] = {
      "s0",  "s1",  "s2",  "s3",  "s4",  "s5",  "s6",  "s7",  "s8",  "s9",  "s10", "s11", "s12", "s13",
      "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s24", "s25", "s26", "s27",
      "s28", "s29", "s30", "s31", "s32", "s33", "s34", "s35", "s36", "s37", "s38", "s39"};
  const std::string trace = m_dir + "/trace.json";
  std::string tid;
  std::thread([&] {
    CKProfile* pProfile = GetCurrentThreadKProfile();
    tid = std::to_string(ThreadGetCurrentId());
    ASSERT_TRUE(KProf_StartTimeline(16));
    pProfile->StartProfiling();
    for (const char* pszName : kNames) KPROF_SCOPE(pszName, 0, KPROF_BUDGETGROUP_NETCODE, 0);
    pProfile->StopProfiling();
    KProf_StopTimeline();
    EXPECT_EQ(KProf_GetTimelineDroppedEvents(), 24u);
    pProfile->FreeNodes_R(pProfile->m_pRootNode);
    EXPECT_TRUE(KProf_WriteTimeline(trace.c_str()));
  }).join();

  std::vector<std::string> facts = Check(trace);
  if (!m_bSkipped) {
    EXPECT_EQ(Count(facts, "dropped 24"), 1);
    EXPECT_EQ(Count(facts, "dropped_thread " + tid + " 24"), 1);
    EXPECT_EQ(Count(facts, "event " + tid + " 0 Netcode s"), 16);
    EXPECT_EQ(Count(facts, "event " + tid + " 0 Netcode s23"), 0);
    EXPECT_EQ(Count(facts, "event " + tid + " 0 Netcode s24"), 1);
    EXPECT_EQ(Count(facts, "event " + tid + " 0 Netcode s39"), 1);
  }

  // A new capture of a thread that records nothing: empty, nothing dropped.
  ASSERT_TRUE(KProf_StartTimeline(16));
  EXPECT_EQ(KProf_GetTimelineDroppedEvents(), 0u);
  EXPECT_TRUE(KProf_WriteTimeline(trace.c_str()));  // stops the capture
  EXPECT_FALSE(KProf_IsTimelineRunning());
  facts = Check(trace);
  if (m_bSkipped) GTEST_SKIP() << "python3 not installed: the trace was not read";
  EXPECT_EQ(Count(facts, "event "), 0);
  EXPECT_EQ(Count(facts, "dropped 0"), 1);
}

// Size 0 takes the ring size from PLINTH_KPROF_TRACE_EVENTS; a value that
// is not a positive number is named in a warning and the default is used.
TEST_F(Timeline, RingSizeFromTheEnvironment) {
  static const char kScope[] = "sized";
  struct Case {
    const char* pszValue;
    uint64 nDropped;
    bool bWarning;
  } cases[] = {{"20", 30, false}, {"2", 50 - 16, false}, {"x20", 0, true}, {"-5", 0, true}};
  for (const Case& c : cases) {
    setenv("PLINTH_KPROF_TRACE_EVENTS", c.pszValue, 1);
    kprof_test::SpewCapture spew;
    std::thread([&] {
      CKProfile* pProfile = GetCurrentThreadKProfile();
      ASSERT_TRUE(KProf_StartTimeline(0));
      pProfile->StartProfiling();
      for (int i = 0; i < 50; ++i) KPROF_SCOPE(kScope, 0, KPROF_BUDGETGROUP_NETCODE, 0);
      pProfile->StopProfiling();
      KProf_StopTimeline();
    }).join();
    unsetenv("PLINTH_KPROF_TRACE_EVENTS");
    EXPECT_EQ(KProf_GetTimelineDroppedEvents(), c.nDropped) << c.pszValue;
    EXPECT_EQ(spew.Messages().find(std::string("PLINTH_KPROF_TRACE_EVENTS: '") + c.pszValue +
                                   "' is not a positive number; using 65536") != std::string::npos,
              c.bWarning)
        << spew.Messages();
  }
}

// Scopes close without a capture as before; writing to a path that cannot
// be opened fails with errno.
TEST_F(Timeline, NoCaptureRecordsNothingAndBadPathsFail) {
  std::thread([] {
    CKProfile* pProfile = GetCurrentThreadKProfile();
    pProfile->StartProfiling();
    { PLINTH_PROFILE_SCOPE("untraced"); }
    pProfile->StopProfiling();
  }).join();
  EXPECT_FALSE(KProf_IsTimelineRunning());
  errno = 0;
  EXPECT_FALSE(KProf_WriteTimeline((m_dir + "/no-such-dir/trace.json").c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(KProf_WriteTimeline(nullptr));
  EXPECT_FALSE(KProf_WriteTimelineToFd(-1));
}

}  // namespace
