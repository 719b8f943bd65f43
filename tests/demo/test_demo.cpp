// plinth-demo, run as a user runs it: installed into a scratch prefix (so the
// installed layout must find libplinth.so and crashhandler.so), once per
// option, checking what it prints, its exit status, the minidumps it leaves
// and the flame graph it writes. The flame graph is also rendered by headless
// Chromium, and the crash dump opened with LLDB, when those are installed
// (.ci/install-demo.sh and .ci/install-crashhandler.sh install them; in CI a
// missing tool fails the test instead of skipping it).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/find_program.h"
#include "support/headless_chromium.h"
#include "support/list_dir.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

using RunResult = plinth_test::ChildRun;

using plinth_test::ReadFile;

// Runs argv[0] with the given arguments and extra environment, in dir, with
// stdout and stderr captured; killed after two minutes.
RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& dir) {
  plinth_test::ChildOptions options;
  options.env = env;
  options.cwd = dir;
  options.nAlarmSeconds = 120;
  return plinth_test::RunChild(argv, options);
}

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

using plinth_test::FindProgram;

std::vector<std::string> ListDumps(const std::string& dir) { return plinth_test::ListFiles(dir, ".dmp"); }

std::string Describe(const RunResult& r) {
  std::ostringstream ss;
  ss << "status " << r.m_status << "\n--- stdout\n" << r.m_out << "\n--- stderr\n" << r.m_err;
  return ss.str();
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    m_scratch = plinth_test::MakeTempDir("plinth-demo-test");
    ASSERT_FALSE(m_scratch.empty());
    m_dumpDir = m_scratch + "/dumps";
    std::string prefix = m_scratch + "/prefix";
    RunResult r = RunProgram({PLINTH_CMAKE_COMMAND, "--install", PLINTH_TEST_BINARY_DIR, "--prefix", prefix},
                             {}, m_scratch);
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    m_demo = prefix + "/bin/plinth-demo";
    ASSERT_TRUE(IsExecutable(m_demo)) << m_demo;
  }
  void TearDown() override { plinth_test::RemoveTree(m_scratch); }

  // The installed demo with these arguments; dumps go to the scratch tree.
  RunResult RunDemo(std::vector<std::string> args) {
    args.insert(args.begin(), m_demo);
    return RunProgram(args, {{"CRASHHANDLER_DUMP_DIR", m_dumpDir}}, m_scratch);
  }

  std::string m_scratch, m_dumpDir, m_demo;
};

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST_F(Demo, DefaultRunPrintsReportsQuietly) {
  RunResult r = RunDemo({});
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  const std::string& out = r.m_out;
  // Before the reports: the start line only (no group is on by default).
  size_t reports = out.find("==== Profile of the main thread");
  ASSERT_NE(reports, std::string::npos) << out;
  EXPECT_LE(std::count(out.begin(), out.begin() + reports, '\n'), 2) << out.substr(0, reports);
  EXPECT_FALSE(Has(out, "worker 1: job")) << out;
  EXPECT_FALSE(Has(out, "packets,")) << out;

  // Two profile reports, each with a summary, a call graph and two listings.
  size_t worker = out.find("==== Profile of worker 1 (");
  ASSERT_NE(worker, std::string::npos) << out;
  for (const std::string& part : {out.substr(reports, worker - reports), out.substr(worker)}) {
    EXPECT_TRUE(Has(part, "-- Summary --")) << part;
    EXPECT_TRUE(Has(part, "-- Hierarchical Call Graph --")) << part;
    EXPECT_TRUE(Has(part, "sorted by time (including children)")) << part;
    EXPECT_TRUE(Has(part, "sorted by time (without children)")) << part;
  }
  EXPECT_TRUE(std::regex_search(out.substr(reports, worker - reports), std::regex("\\|  Simulate\n")));
  EXPECT_TRUE(std::regex_search(out.substr(worker), std::regex(" Job\n")));
  // The counters agree: every dispatched job came back, and the worker's count
  // matches its heading.
  std::smatch m1, m2, m3, m4;
  ASSERT_TRUE(std::regex_search(out, m1, std::regex("counter jobs dispatched +([0-9]+)")));
  ASSERT_TRUE(std::regex_search(out, m2, std::regex("counter jobs completed +([0-9]+)")));
  EXPECT_EQ(m1[1], m2[1]);
  EXPECT_GT(std::stoi(m1[1]), 0);
  ASSERT_TRUE(std::regex_search(out, m3, std::regex("Profile of worker 1 \\(([0-9]+) jobs\\)")));
  ASSERT_TRUE(std::regex_search(out, m4, std::regex("counter jobs run +([0-9]+)")));
  EXPECT_EQ(m3[1], m4[1]);

  // The validator walk, the site statistics and the system summary.
  EXPECT_TRUE(std::regex_search(out, std::regex("\ng_pRunner --> [0-9]+ blocks")));
  // One worker per available processor but the main thread's.
  std::smatch mWorkers, mAvailable;
  ASSERT_TRUE(std::regex_search(out, mWorkers, std::regex("\\), ([0-9]+) workers;"))) << out;
  ASSERT_TRUE(std::regex_search(out, mAvailable,
                                std::regex("\n  available processors ([0-9]+) \\(affinity [0-9]+, "
                                           "CPU quota (none|[0-9.]+)\\)\n")))
      << out;
  const int nWorkers = std::stoi(mWorkers[1]);
  EXPECT_EQ(nWorkers, std::min(16, std::max(1, std::stoi(mAvailable[1]) - 1)));
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\n\\| m_rgpWorkers\\[" + std::to_string(nWorkers - 1) + "\\] --> ")));
  EXPECT_TRUE(
      std::regex_search(out, std::regex("\n  available memory [0-9]+ MB \\(limit (none|[0-9]+ MB), in use "
                                        "(unknown|[0-9]+ MB)\\)\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("==== Allocation sites[^\n]*\n\t[0-9.,]+ [KMG]?i?B?[a-z]* - "
                                                "plinth-demo.cpp:[0-9]+\n")))
      << out;
  for (const char* line :
       {"CPU vendor ", "CPU brand ", "processors ", "speed ", "memory ", "host name ", "debugger "})
    EXPECT_TRUE(Has(out, std::string("\n  ") + line)) << line;
  EXPECT_TRUE(std::regex_search(out, std::regex("processors +[0-9]+ logical, [0-9]+ physical")));
  EXPECT_TRUE(std::regex_search(out, std::regex("\nplinth-demo: 48 frames, [0-9]+ jobs .* s\n$"))) << out;
  EXPECT_TRUE(ListDumps(m_dumpDir).empty());
}

TEST_F(Demo, SpewGroupsFollowTheCommandLine) {
  struct Case {
    const char* spew;
    std::vector<const char*> present, absent;
  } cases[] = {
      {"jobs=2", {"jobs dispatched, ", ": job 0 ("}, {"packets,", "received ("}},
      {"jobs=1", {"frame 2: "}, {": job 0 (", "packets,"}},
      {"net=1", {"frame 0: ", " packets, "}, {"jobs dispatched, ", "received ("}},
      {"net=2,jobs=1", {"received (", "jobs dispatched, "}, {": job 0 ("}},
      {"*=2", {"received (", ": job 0 ("}, {}},
  };
  for (const Case& c : cases) {
    // Packets come at random: ask for enough frames that some arrive. The
    // given processor speed spares the summary its clock measurement.
    RunResult r = RunProgram({m_demo, "-spew", c.spew, "-frames", "40"},
                             {{"CRASHHANDLER_DUMP_DIR", m_dumpDir}, {"CPU_MHZ", "1000"}}, m_scratch);
    ASSERT_TRUE(r.Exited(0)) << c.spew << "\n" << Describe(r);
    std::string during = r.m_out.substr(0, r.m_out.find("==== Profile"));
    for (const char* s : c.present) EXPECT_TRUE(Has(during, s)) << c.spew << ": " << s << "\n" << during;
    for (const char* s : c.absent) EXPECT_FALSE(Has(during, s)) << c.spew << ": " << s << "\n" << during;
  }
}

TEST_F(Demo, HelpListsEveryOption) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    RunResult r = RunDemo({flag});
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    for (const char* opt :
         {"-spew", "-frames", "-workers", "-flamegraph", "-folded", "-trace", "-assert", "-crash", "-h"})
      EXPECT_TRUE(Has(r.m_out, std::string("  ") + opt)) << opt << "\n" << r.m_out;
    EXPECT_TRUE(Has(r.m_out, "ends with status 3")) << r.m_out;
    EXPECT_FALSE(Has(r.m_out, "==== Profile"));
  }
}

TEST_F(Demo, BadArgumentsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"-frames", "0"},    {"-frames", "x"}, {"-frames=1001"}, {"-workers", "17"},
      {"-workers"},        {"-bogus"},       {"-spew"},        {"-spew", "=3"},
      {"-spew", "jobs=x"}, {"-flamegraph"},  {"extra"},        {"-spew", "net=1", "-framesx"},
      {"-trace"},          {"-folded"},
  };
  for (const auto& args : cases) {
    RunResult r = RunDemo(args);
    EXPECT_TRUE(r.Exited(2)) << args[0] << "\n" << Describe(r);
    EXPECT_TRUE(Has(r.m_out, "plinth-demo: ")) << r.m_out;
    EXPECT_FALSE(Has(r.m_out, "==== Profile"));
  }
  // Library options pass through; both spellings of a value work.
  RunResult r = RunDemo({"-noassert", "-stack=x", "-frames=2", "-workers", "1"});
  EXPECT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_TRUE(Has(r.m_out, "plinth-demo: 2 frames on the main thread (")) << r.m_out;
  EXPECT_TRUE(Has(r.m_out, "), 1 workers;")) << r.m_out;
  EXPECT_TRUE(std::regex_search(r.m_out, std::regex("\nplinth-demo: 2 frames, [0-9]+ jobs")));
}

TEST_F(Demo, UnderTwoProcessorsTheDefaultPoolHasOneWorker) {
  // The demo inherits an affinity mask of two processors: it reports them
  // beside the machine's total and sizes its pool from them.
  cpu_set_t saved, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "needs two processors";
  CPU_ZERO(&two);
  for (int i = 0, n = 0; i < CPU_SETSIZE && n < 2; ++i)
    if (CPU_ISSET(i, &saved)) {
      CPU_SET(i, &two);
      ++n;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  RunResult r = RunDemo({"-frames", "2"});
  sched_setaffinity(0, sizeof(saved), &saved);
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_TRUE(std::regex_search(r.m_out, std::regex("\n  available processors [12] \\(affinity 2, ")))
      << r.m_out;
  EXPECT_TRUE(std::regex_search(r.m_out, std::regex("\n  processors +[0-9]+ logical"))) << r.m_out;
  EXPECT_TRUE(Has(r.m_out, "), 1 workers;")) << r.m_out;
}

TEST_F(Demo, AssertWritesADumpAndSaysWhere) {
  RunResult r = RunDemo({"-assert", "-frames", "3"});
  ASSERT_TRUE(r.Exited(3)) << Describe(r);
  EXPECT_TRUE(Has(r.m_out, "Assertion Failed: last.m_ulValue == ulExpected")) << r.m_out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.m_out, m, std::regex("Minidump written: (/[^\n]+\\.dmp)\n")))
      << Describe(r);
  const std::string dump = m[1];
  EXPECT_EQ(dump.compare(0, m_dumpDir.size() + 1, m_dumpDir + "/"), 0) << dump;
  EXPECT_TRUE(Has(r.m_err, "wrote minidump " + dump)) << r.m_err;
  EXPECT_TRUE(Has(r.m_out, "  lldb -c " + dump + " " + m_demo + "\n")) << r.m_out;
  EXPECT_EQ(ReadFile(dump).substr(0, 4), "MDMP");
  EXPECT_EQ(ListDumps(m_dumpDir).size(), 1u);
}

// A sanitizer runtime takes SIGSEGV for itself once the crash handler hands
// the signal back: switch that off (after the options the suite runs with,
// so that their report settings still apply) to see the process end as it
// does without a sanitizer.
std::string WithoutSegvHandler(const char* pszVariable) {
  const char* pszOld = getenv(pszVariable);
  return (pszOld && *pszOld ? std::string(pszOld) + ":" : std::string()) + "handle_segv=0";
}

TEST_F(Demo, CrashEndsBySignalAfterWritingADump) {
  RunResult r = RunProgram({m_demo, "-crash", "-frames", "6"},
                           {{"CRASHHANDLER_DUMP_DIR", m_dumpDir},
                            {"ASAN_OPTIONS", WithoutSegvHandler("ASAN_OPTIONS")},
                            {"UBSAN_OPTIONS", WithoutSegvHandler("UBSAN_OPTIONS")},
                            {"TSAN_OPTIONS", WithoutSegvHandler("TSAN_OPTIONS")}},
                           m_scratch);
  ASSERT_TRUE(WIFSIGNALED(r.m_status) && WTERMSIG(r.m_status) == SIGSEGV) << Describe(r);
  std::vector<std::string> dumps = ListDumps(m_dumpDir);
  ASSERT_EQ(dumps.size(), 1u) << Describe(r);
  EXPECT_TRUE(Has(r.m_err, "wrote minidump " + dumps[0])) << r.m_err;
  EXPECT_EQ(ReadFile(dumps[0]).substr(0, 4), "MDMP");
  // The command printed beforehand names the dump through a pattern.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.m_out, m, std::regex("\n  lldb -c ([^ ]+)_\\*\\.dmp ([^\n]+)\n")))
      << r.m_out;
  EXPECT_EQ(dumps[0].compare(0, m[1].length() + 1, std::string(m[1]) + "_"), 0) << dumps[0];
  EXPECT_EQ(m[2], m_demo);
  EXPECT_FALSE(Has(r.m_out, "==== Profile"));

  // LLDB opens it and shows where the main thread crashed.
  std::string lldb = FindProgram({"lldb", "lldb-14"});
  if (lldb.empty()) {
    if (getenv("CI")) FAIL() << "lldb is missing in CI (.ci/install-crashhandler.sh installs it)";
    GTEST_SKIP() << "lldb not installed: the dump was not opened (.ci/install-crashhandler.sh installs it)";
  }
  RunResult l = RunProgram({lldb, "--batch", "--no-lldbinit", "-c", dumps[0], m_demo, "-o", "bt"},
                           {{"PYTHONPATH", "/usr/lib/llvm-14/lib/python3.11/dist-packages"}}, m_scratch);
  ASSERT_TRUE(l.Exited(0)) << Describe(l);
  EXPECT_TRUE(Has(l.m_out, "SIGSEGV")) << l.m_out;
  EXPECT_TRUE(std::regex_search(l.m_out, std::regex("frame #0: [^\n]*plinth-demo`[^\n]*CrashNow")))
      << l.m_out;
}

// Python's XML parser checks the document; the same script checks the
// boxes (one title each, the root as wide as the drawing) and, given a PNG,
// decodes it and counts its colours.
const char kCheckScript[] = R"PY(
import sys, zlib, struct, xml.etree.ElementTree as ET
ns = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
boxes = [g for g in root.iter(ns + 'g')]
rects = [g.find(ns + 'rect') for g in boxes]
assert all(r is not None and len(r.findall(ns + 'title')) == 1 for r in rects), 'box without one title'
titles = [r.find(ns + 'title').text for r in rects]
print('boxes', len(boxes))
print('height', root.get('height'))
print('rootwidth', rects[0].get('width'))
for key, t in (('all_threads', 'all threads ('), ('main_thread', 'plinth-demo ['), ('worker_1', 'worker 1 ['),
               ('worker_2', 'worker 2 ['), ('Frame', 'Frame ('), ('Job', 'Job ('), ('WaitForJob', 'WaitForJob (')):
    print('has', key, any(x.startswith(t) for x in titles))
# Waiting is drawn grey.
print('waitgrey', all(r.get('fill') == 'rgb(176,176,176)' for r, x in zip(rects, titles) if x.startswith('WaitFor')))
if len(sys.argv) > 2:
    data = open(sys.argv[2], 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
    pos, idat, w, h = 8, b'', 0, 0
    while pos < len(data):
        n, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b'IHDR':
            w, h, depth, ctype = struct.unpack('>IIBB', body[:10])
            assert depth == 8 and ctype in (2, 6), 'unexpected PNG format'
            bpp = 3 if ctype == 2 else 4
        elif kind == b'IDAT':
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * bpp
    prev = bytearray(stride)
    colours = set()
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        if y % 4 == 0:
            for i in range(0, stride, bpp * 2):
                colours.add(bytes(line[i:i + 3]))
        prev = line
    print('png', w, h, len(colours))
)PY";

std::map<std::string, std::string> ParseCheck(const std::string& out) {
  std::map<std::string, std::string> facts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string key = line.substr(0, sp), rest = line.substr(sp + 1);
    if (key == "has") {
      size_t sp2 = rest.find(' ');
      facts["has " + rest.substr(0, sp2)] = rest.substr(sp2 + 1);
    } else {
      facts[key] = rest;
    }
  }
  return facts;
}

TEST_F(Demo, FlameGraphIsWellFormedAndRenders) {
  RunResult r = RunDemo({"-flamegraph", "graph.svg", "-frames", "12", "-workers", "2"});
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  const std::string svg = m_scratch + "/graph.svg";
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(r.m_out, m, std::regex("Flame graph written to graph.svg \\(([0-9]+) boxes\\)")))
      << r.m_out;
  const std::string boxes = m[1];
  // The closing note says what the picture shows.
  EXPECT_TRUE(Has(r.m_out, "one box per profiled scope")) << r.m_out;
  EXPECT_TRUE(Has(r.m_out, "width is the time")) << r.m_out;
  // The default reports still come first.
  EXPECT_LT(r.m_out.find("==== System"), r.m_out.find("Flame graph written"));

  std::string python = FindProgram({"python3"});
  if (python.empty()) {
    if (getenv("CI")) FAIL() << "python3 is missing in CI";
    GTEST_SKIP() << "python3 not installed: the SVG was not checked";
  }
  const std::string script = m_scratch + "/check.py";
  std::ofstream(script) << kCheckScript;
  RunResult c = RunProgram({python, script, svg}, {}, m_scratch);
  ASSERT_TRUE(c.Exited(0)) << "the SVG is not well formed\n" << Describe(c);
  std::map<std::string, std::string> facts = ParseCheck(c.m_out);
  EXPECT_EQ(facts["boxes"], boxes);
  EXPECT_EQ(facts["rootwidth"], "1180.00");
  for (const char* t : {"all_threads", "main_thread", "worker_1", "worker_2", "Frame", "Job", "WaitForJob"})
    EXPECT_EQ(facts[std::string("has ") + t], "True") << t;
  EXPECT_EQ(facts["waitgrey"], "True");

  // Chromium draws it.
  std::string chromium = FindProgram({"chromium", "chromium-browser"});
  if (chromium.empty()) {
    if (getenv("CI")) FAIL() << "chromium is missing in CI (.ci/install-demo.sh installs it)";
    GTEST_SKIP() << "chromium not installed: the SVG was not rendered (.ci/install-demo.sh installs it)";
  }
  const std::string png = m_scratch + "/graph.png";
  std::vector<std::string> args = plinth_test::HeadlessChromium(chromium, m_scratch + "/chromium-profile");
  args.insert(args.end(), {"--screenshot=" + png, "--window-size=1200," + facts["height"], "file://" + svg});
  RunResult b = RunProgram(args, {{"HOME", m_scratch}}, m_scratch);
  ASSERT_TRUE(b.Exited(0)) << Describe(b);
  struct stat st;
  ASSERT_EQ(stat(png.c_str(), &st), 0) << Describe(b);
  EXPECT_GT(st.st_size, 1000);
  RunResult p = RunProgram({python, script, svg, png}, {}, m_scratch);
  ASSERT_TRUE(p.Exited(0)) << Describe(p);
  std::istringstream pngFacts(ParseCheck(p.m_out)["png"]);
  int w = 0, h = 0, colours = 0;
  pngFacts >> w >> h >> colours;
  EXPECT_EQ(w, 1200);
  EXPECT_EQ(std::to_string(h), facts["height"]);
  // Background, grey root, text and the warm boxes: many colours, not a blank page.
  EXPECT_GE(colours, 8) << p.m_out;
}

// The folded stacks and the timeline of a run: each thread under its own
// frame named as the kernel names it, and a trace whose events name the
// same threads.
TEST_F(Demo, FoldedStacksAndTraceNameEveryThread) {
  RunResult r = RunDemo({"-folded", "prof.folded", "-trace", "trace.json", "-frames", "6", "-workers", "2"});
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_TRUE(Has(r.m_out, "Folded stacks written to prof.folded")) << r.m_out;
  EXPECT_TRUE(Has(r.m_out, "Timeline written to trace.json (0 events dropped)")) << r.m_out;
  std::istringstream folded(ReadFile(m_scratch + "/prof.folded"));
  std::map<std::string, int> threads;
  const std::regex line("((plinth-demo|worker [12]) \\[[0-9]+\\])(;[^;]+)* [0-9]+");
  for (std::string text; std::getline(folded, text);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    ++threads[m[1]];
  }
  EXPECT_EQ(threads.size(), 3u);

  std::string python = FindProgram({"python3"});
  if (python.empty()) {
    if (getenv("CI")) FAIL() << "python3 is missing in CI";
    GTEST_SKIP() << "python3 not installed: the trace was not read";
  }
  const std::string script = m_scratch + "/trace.py";
  std::ofstream(script)
      << "import json, sys\n"
         "d = json.load(open(sys.argv[1]))\n"
         "names = sorted(e['args']['name'] for e in d['traceEvents'] if e['name'] == 'thread_name')\n"
         "print('\\n'.join(names))\n"
         "print('scopes', len([e for e in d['traceEvents'] if e['ph'] == 'X']))\n";
  RunResult c = RunProgram({python, script, m_scratch + "/trace.json"}, {}, m_scratch);
  ASSERT_TRUE(c.Exited(0)) << Describe(c);
  for (const auto& kv : threads) EXPECT_TRUE(Has(c.m_out, kv.first + "\n")) << kv.first << "\n" << c.m_out;
  EXPECT_FALSE(Has(c.m_out, "scopes 0\n")) << c.m_out;
}

TEST_F(Demo, FlameGraphThatCannotBeWrittenFailsTheRun) {
  RunResult r = RunDemo({"-flamegraph", m_scratch + "/no-such-dir/graph.svg", "-frames", "2"});
  EXPECT_TRUE(r.Exited(1)) << Describe(r);
  EXPECT_TRUE(Has(r.m_out, "plinth-demo: cannot write " + m_scratch + "/no-such-dir/graph.svg: No such file"))
      << r.m_out;
  EXPECT_TRUE(Has(r.m_out, "; FAILED\n")) << r.m_out;
}

TEST_F(Demo, BuildTreeProgramRuns) {
  // What `./run.sh demo` starts: the program in the build tree.
  RunResult r = RunProgram({std::string(PLINTH_TEST_BINARY_DIR) + "/tools/plinth-demo", "-frames", "2"},
                           {{"CRASHHANDLER_DUMP_DIR", m_dumpDir}}, m_scratch);
  EXPECT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_TRUE(Has(r.m_out, "==== System")) << r.m_out;
}

}  // namespace
