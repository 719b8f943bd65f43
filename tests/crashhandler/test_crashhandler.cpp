// Tests of crashhandler.so: dumps written on request and on crashes by the
// helper program crashprog_dump, checked with the project's minidump reader
// and opened with LLDB; the interface and arming checked in process.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashhandler_iface.h"
#include "dumpwriter.h"
#include "support/child_process.h"
#include "support/find_program.h"
#include "support/list_dir.h"
#include "support/minidump_reader.h"
#include "support/temp_dir.h"
#include "plinth/validator.h"

extern char** environ;

namespace {

const char kHeapMarker[] = "CRASHPROG-HEAP-MARKER-5bd1";

std::string MakeTempDir() { return plinth_test::MakeTempDir("crashhandler-test"); }

void RemoveTree(const std::string& path) {
  if (!plinth_test::RemoveTree(path)) fprintf(stderr, "could not remove %s\n", path.c_str());
}

std::vector<std::string> ListDumps(const std::string& dir) { return plinth_test::ListFiles(dir, ".dmp"); }

struct RunResult : plinth_test::ChildRun {
  std::map<std::string, uint64_t> m_facts;  // main_tid, worker_tid, crash_tid, heap
};

// Runs a program with the given environment changes (an empty value unsets)
// and collects its output.
RunResult RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::function<void()>& preExec = nullptr) {
  plinth_test::ChildOptions options;
  options.env = env;
  options.preExec = preExec;
  RunResult r;
  static_cast<plinth_test::ChildRun&>(r) = plinth_test::RunChild(argv, options);
  std::istringstream in(r.m_out);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) r.m_facts[word.substr(0, eq)] = strtoull(word.c_str() + eq + 1, nullptr, 0);
  }
  return r;
}

// Sanitizer runtimes catch these signals themselves; the helper must see
// the process end as it does without them. Added after the options the test
// was run with (later options win), so report settings such as log_path
// still apply to the helper.
const char kSanitizerEnv[] = "handle_segv=0:handle_abort=0:handle_sigfpe=0:handle_sigbus=0:handle_sigill=0";

std::string WithSanitizerOptions(const char* pszVariable) {
  const char* pszOld = getenv(pszVariable);
  std::string v = pszOld && *pszOld ? std::string(pszOld) + ":" : std::string();
  return v + kSanitizerEnv;
}

class CrashHandlerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    m_scratch = MakeTempDir();
    ASSERT_FALSE(m_scratch.empty());
    m_dumpDir = m_scratch + "/dumps";
  }
  void TearDown() override { RemoveTree(m_scratch); }

  RunResult RunProg(const std::string& mode, std::map<std::string, std::string> env = {},
                    const std::function<void()>& preExec = nullptr,
                    const std::string& extraSanitizerOptions = "") {
    return RunProgArgs({mode}, std::move(env), preExec, extraSanitizerOptions);
  }
  RunResult RunProgArgs(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                        const std::function<void()>& preExec = nullptr,
                        const std::string& extraSanitizerOptions = "") {
    if (!env.count("CRASHHANDLER_DUMP_DIR")) env["CRASHHANDLER_DUMP_DIR"] = m_dumpDir;
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      env[v] = WithSanitizerOptions(v) + extraSanitizerOptions;
    }
    std::vector<std::string> argv = {CRASHPROG_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, env, preExec);
  }

  // The one dump the run left, loaded and checked by the reader.
  std::string OnlyDump(mdreader::Minidump* pDump) {
    std::vector<std::string> dumps = ListDumps(m_dumpDir);
    EXPECT_EQ(dumps.size(), 1u);
    if (dumps.size() != 1) return "";
    EXPECT_TRUE(pDump->Load(dumps[0])) << pDump->Error();
    return dumps[0];
  }

  std::string m_scratch, m_dumpDir;
};

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether a child may trace this process here (containers and Yama
// settings may forbid it); without it the module dumps the calling thread
// only, and the tests expect just that.
bool PtraceAllowed() {
  static int s_nAllowed = -1;
  if (s_nAllowed >= 0) return s_nAllowed == 1;
  int go[2];
  if (pipe(go) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    char b;
    if (read(go[0], &b, 1) != 1) _exit(2);
    pid_t parent = getppid();
    long r = ptrace(static_cast<__ptrace_request>(PTRACE_SEIZE), parent, nullptr, nullptr);
    if (r == 0) ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
    _exit(r == 0 ? 0 : 1);
  }
  prctl(PR_SET_PTRACER, child, 0, 0, 0);
  ssize_t w = write(go[1], "g", 1);
  (void)w;
  int status = 0;
  waitpid(child, &status, 0);
  prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  close(go[0]);
  close(go[1]);
  s_nAllowed = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
  if (!s_nAllowed) fprintf(stderr, "note: ptrace is not allowed here; dumps hold one thread\n");
  return s_nAllowed == 1;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? buf : path;
}

// ---------------------------------------------------------------------------
// Requested dumps
// ---------------------------------------------------------------------------

TEST_F(CrashHandlerProgram, RequestedDumpHoldsThreadsModulesStreamsAndIdentifiers) {
  RunResult r = RunProg("write");
  ASSERT_TRUE(WIFEXITED(r.m_status) && WEXITSTATUS(r.m_status) == 0) << r.m_err;
  mdreader::Minidump d;
  std::string path = OnlyDump(&d);
  ASSERT_FALSE(path.empty());
  pid_t pid = static_cast<pid_t>(r.m_facts["main_tid"]);

  // Place, name and modes; the path is printed on stderr.
  EXPECT_NE(r.m_err.find("crashhandler: wrote minidump " + path + "\n"), std::string::npos) << r.m_err;
  EXPECT_EQ(Basename(path).rfind("crashprog_" + std::to_string(pid) + "_", 0), 0u) << path;
  struct stat st;
  ASSERT_EQ(stat(m_dumpDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(d.m_system.m_arch, 9);
  EXPECT_EQ(d.m_system.m_platform, 0x8201u);
  EXPECT_NE(d.m_system.m_csd.find("Linux"), std::string::npos);

  // Every thread, the caller first, each with its stack captured around rsp.
  ASSERT_GE(d.m_threads.size(), PtraceAllowed() ? 2u : 1u);
  EXPECT_EQ(d.m_threads[0].m_tid, static_cast<uint32_t>(pid));
  if (PtraceAllowed()) {
    ASSERT_NE(d.ThreadById(static_cast<uint32_t>(r.m_facts["worker_tid"])), nullptr);
  }
  for (const mdreader::Thread& t : d.m_threads) {
    uint64_t sp = t.m_context.m_rsp;
    EXPECT_TRUE(sp >= t.m_stackStart && sp < t.m_stackStart + t.m_stackSize) << t.m_tid;
  }
  const mdreader::Module* pHandler = d.ModuleNamed("crashhandler.so");
  ASSERT_NE(pHandler, nullptr);
  EXPECT_EQ(d.ModuleAt(d.m_threads[0].m_context.m_rip), pHandler);  // stopped inside WriteDump
  EXPECT_FALSE(d.m_exception.m_bPresent);

  // Modules with the build ids of the files on disk.
  for (const char* psz : {"crashprog_dump", "libplinth.so", "crashhandler.so", "libc.so"}) {
    const mdreader::Module* m = d.ModuleNamed(psz);
    ASSERT_NE(m, nullptr) << psz;
    EXPECT_FALSE(m->m_buildId.empty()) << psz;
    EXPECT_EQ(m->m_buildId, mdreader::ReadBuildIdFromFile(m->m_name)) << psz;
  }
  EXPECT_EQ(d.ModuleNamed("crashprog_dump")->m_name, RealPath(CRASHPROG_PATH));

  EXPECT_TRUE(d.m_misc.m_bPresent);
  EXPECT_EQ(d.m_misc.m_pid, static_cast<uint32_t>(pid));
  EXPECT_NE(d.m_status.find("Pid:\t" + std::to_string(pid) + "\n"), std::string::npos);
  EXPECT_EQ(d.m_cmdline, std::string(CRASHPROG_PATH) + '\0' + "write" + '\0');
  EXPECT_NE(d.m_maps.find(RealPath(CRASHPROG_PATH)), std::string::npos);

  ASSERT_TRUE(d.m_bHasInfo);
  using namespace crashhandler;
  EXPECT_EQ(d.m_info[kTagAppName], "crashprog");
  EXPECT_EQ(d.m_info[kTagBuildID], "4321");
  EXPECT_EQ(d.m_info[kTagBuildTime], "20261220221500");
  EXPECT_EQ(d.m_info[kTagComment], "hello from crashprog");
  uint64_t account = 0;
  ASSERT_EQ(d.m_info[kTagAccountID].size(), 8u);
  memcpy(&account, d.m_info[kTagAccountID].data(), 8);
  EXPECT_EQ(account, 77u);
  EXPECT_EQ(d.m_info[kTagReason], "request");
}

void ForbidProcessClone();

// A process with more mappings than the writer's arena holds still gets
// every library listed, and the maps stream whole, from the helper and when
// written in process.
TEST_F(CrashHandlerProgram, ManyMappingsStillListEveryModule) {
  for (bool bHelper : {true, false}) {
    SCOPED_TRACE(bHelper ? "helper" : "in process");
    RemoveTree(m_dumpDir);
    RunResult r = RunProg("write-many-maps", {}, bHelper ? nullptr : ForbidProcessClone,
                          bHelper ? "" : ":detect_leaks=0");
    ASSERT_TRUE(WIFEXITED(r.m_status) && WEXITSTATUS(r.m_status) == 0) << r.m_status << "\n" << r.m_err;
    mdreader::Minidump d;
    ASSERT_FALSE(OnlyDump(&d).empty());
    for (const char* psz : {"crashprog_dump", "libplinth.so", "crashhandler.so", "libc.so"}) {
      const mdreader::Module* m = d.ModuleNamed(psz);
      ASSERT_NE(m, nullptr) << psz;
      EXPECT_EQ(m->m_buildId, mdreader::ReadBuildIdFromFile(m->m_name)) << psz;
    }
    size_t nLines = static_cast<size_t>(std::count(d.m_maps.begin(), d.m_maps.end(), '\n'));
    EXPECT_GT(nLines, 48000u);
    ASSERT_FALSE(d.m_maps.empty());
    EXPECT_EQ(d.m_maps.back(), '\n');
    EXPECT_NE(d.m_maps.find("[stack]"), std::string::npos);
    EXPECT_EQ(d.ModuleAt(d.m_threads[0].m_context.m_rip), d.ModuleNamed("crashhandler.so"));
  }
}

// The environment never reaches the file, even when all writable memory
// (the main stack with the environment strings at its top) is included;
// the full-memory choice is what brings the heap in.
TEST_F(CrashHandlerProgram, EnvironmentNeverStoredAndFullMemoryAddsTheHeap) {
  const std::string secret = "s3cr3t-" + std::to_string(getpid()) + "-a9f1c7e2b4";
  for (const char* mode : {"write", "write-full"}) {
    SCOPED_TRACE(mode);
    RemoveTree(m_dumpDir);
    RunResult r = RunProg(mode, {{"CRASHPROG_SECRET_TOKEN", secret}});
    ASSERT_TRUE(WIFEXITED(r.m_status) && WEXITSTATUS(r.m_status) == 0) << r.m_err;
    mdreader::Minidump d;
    ASSERT_FALSE(OnlyDump(&d).empty());
    std::string bytes(d.Bytes().begin(), d.Bytes().end());
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(bytes.find("CRASHPROG_SECRET_TOKEN"), std::string::npos);
    EXPECT_FALSE(d.HasStream(mdreader::kLinuxEnviron));
    char heap[sizeof(kHeapMarker)] = {};
    bool bFull = strcmp(mode, "write-full") == 0;
    EXPECT_EQ(d.ReadMemory(r.m_facts["heap"], sizeof(kHeapMarker), heap), bFull);
    if (bFull) {
      EXPECT_STREQ(heap, kHeapMarker);
    }
  }
}

// A variable set while the program runs is kept out as well: its string
// lives on the heap, which full memory brings in.
TEST_F(CrashHandlerProgram, VariablesSetAtRunTimeNeverStored) {
  RunResult r = RunProg("write-full-setenv");
  ASSERT_TRUE(WIFEXITED(r.m_status) && WEXITSTATUS(r.m_status) == 0) << r.m_err;
  mdreader::Minidump d;
  ASSERT_FALSE(OnlyDump(&d).empty());
  pid_t pid = static_cast<pid_t>(r.m_facts["main_tid"]);
  char szValue[64];
  snprintf(szValue, sizeof(szValue), "rt-%08x-%d-q7", static_cast<unsigned>(pid) * 2654435761u,
           static_cast<int>(pid));
  std::string bytes(d.Bytes().begin(), d.Bytes().end());
  EXPECT_EQ(bytes.find(szValue), std::string::npos);
  EXPECT_EQ(bytes.find(std::string("CRASHPROG_RUNTIME_SECRET=") + szValue), std::string::npos);
  char heap[sizeof(kHeapMarker)] = {};
  EXPECT_TRUE(d.ReadMemory(r.m_facts["heap"], sizeof(kHeapMarker), heap));  // the heap is there
  EXPECT_STREQ(heap, kHeapMarker);
}

// ---------------------------------------------------------------------------
// Crashes while a handle is held
// ---------------------------------------------------------------------------

struct CrashCase {
  const char* m_pszMode;
  int m_nSignal;
  const char* m_pszAppName;
  bool m_bRipInProgram;  // the fault is in the program's own code
};

class CrashHandlerCrash : public CrashHandlerProgram, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashHandlerCrash, DumpsTheCrashThenEndsByTheSameSignal) {
  const CrashCase& c = GetParam();
  RunResult r = RunProg(c.m_pszMode);
  ASSERT_TRUE(WIFSIGNALED(r.m_status)) << "status " << r.m_status << "\n" << r.m_err;
  EXPECT_EQ(WTERMSIG(r.m_status), c.m_nSignal);
  mdreader::Minidump d;
  std::string path = OnlyDump(&d);
  ASSERT_FALSE(path.empty()) << r.m_err;
  EXPECT_NE(r.m_err.find("crashhandler: wrote minidump " + path), std::string::npos) << r.m_err;

  uint32_t crashTid = static_cast<uint32_t>(r.m_facts["crash_tid"]);
  ASSERT_TRUE(d.m_exception.m_bPresent);
  EXPECT_EQ(d.m_exception.m_code, static_cast<uint32_t>(c.m_nSignal));
  EXPECT_EQ(d.m_exception.m_tid, crashTid);
  if (strcmp(c.m_pszMode, "crash") == 0) {
    EXPECT_EQ(d.m_exception.m_address, 0x10u);
  }
  const mdreader::Thread* t = d.ThreadById(crashTid);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->m_context.m_rva, d.m_exception.m_context.m_rva);  // the signal-time registers
  EXPECT_EQ(d.m_threads[0].m_tid, crashTid);
  uint64_t sp = t->m_context.m_rsp;
  EXPECT_TRUE(sp >= t->m_stackStart - 4096 && sp < t->m_stackStart + t->m_stackSize);
  const mdreader::Module* m = d.ModuleAt(t->m_context.m_rip);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Basename(m->m_name), c.m_bRipInProgram ? "crashprog_dump" : "libc.so.6");
  EXPECT_GE(d.m_threads.size(), PtraceAllowed() ? 2u : 1u);
  EXPECT_EQ(d.m_info[crashhandler::kTagReason], "crash");
  EXPECT_EQ(d.m_info[crashhandler::kTagAppName], c.m_pszAppName);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashHandlerCrash,
                         ::testing::Values(CrashCase{"crash", SIGSEGV, "crashprog", true},
                                           CrashCase{"crash-thread", SIGSEGV, "crashprog-worker", true},
                                           CrashCase{"overflow", SIGSEGV, "crashprog",
                                                     true},  // needs the alt stack
                                           CrashCase{"abort", SIGABRT, "crashprog", false},
                                           CrashCase{"fpe", SIGFPE, "crashprog", true},
                                           CrashCase{"nested", SIGSEGV, "nested", true}),
                         [](const ::testing::TestParamInfo<CrashCase>& paramInfo) {
                           std::string n = paramInfo.param.m_pszMode;
                           for (char& ch : n) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

TEST_F(CrashHandlerProgram, ReleasingTheLastHandleRestoresThePreviousDisposition) {
  RunResult r = RunProg("crash-disarmed");
  ASSERT_TRUE(WIFSIGNALED(r.m_status));
  EXPECT_EQ(WTERMSIG(r.m_status), SIGSEGV);
  EXPECT_TRUE(ListDumps(m_dumpDir).empty());
  EXPECT_EQ(r.m_err.find("crashhandler:"), std::string::npos) << r.m_err;

  // A handler installed before arming runs after the dump.
  r = RunProg("crash-prev-handler");
  ASSERT_TRUE(WIFEXITED(r.m_status)) << r.m_err;
  EXPECT_EQ(WEXITSTATUS(r.m_status), 42);
  EXPECT_NE(r.m_err.find("crashprog: previous handler ran"), std::string::npos);
  EXPECT_EQ(ListDumps(m_dumpDir).size(), 1u);
}

// Makes this process the reaper of orphans it leaves (the programs' dump
// helpers), so GroupEnds sees them end at once instead of waiting on init.
void AdoptOrphans() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0); }

// Whether every process of group pgid has ended within about ten seconds;
// adopted ones are reaped here.
bool GroupEnds(pid_t pgid) {
  for (int i = 0; i < 1000; ++i) {
    while (waitpid(-pgid, nullptr, WNOHANG | __WALL) > 0) {
    }
    if (kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    usleep(10 * 1000);
  }
  return false;
}

// A crash on one thread while another writes a requested dump: the crash
// waits for that dump, then writes its own. Both files are whole, and no
// helper process outlives the program. The delays move the crash across the
// request's capture and write.
TEST_F(CrashHandlerProgram, CrashDuringARequestedDumpWaitsForItAndBothDumpsAreWhole) {
  AdoptOrphans();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Instrumented writers copy and search memory many times slower: a small
  // heap keeps the request slower than the crash dump all the same.
  const std::vector<const char*> delays = {"0"};
  const char* pszHeapMib = "2";
#else
  const std::vector<const char*> delays = {"0", "2000", "20000"};
  const char* pszHeapMib = "16";
#endif
  for (const char* pszDelayUs : delays) {
    SCOPED_TRACE(std::string("crash delay ") + pszDelayUs + " us");
    RemoveTree(m_dumpDir);
    RunResult r = RunProgArgs({"crash-during-write", pszDelayUs, pszHeapMib}, {}, [] { setpgid(0, 0); });
    ASSERT_TRUE(WIFSIGNALED(r.m_status) && WTERMSIG(r.m_status) == SIGSEGV) << r.m_status << "\n" << r.m_err;
    pid_t pgid = static_cast<pid_t>(r.m_facts["main_tid"]);
    EXPECT_TRUE(GroupEnds(pgid)) << "a dump helper outlived its process";
    kill(-pgid, SIGKILL);
    std::vector<std::string> dumps = ListDumps(m_dumpDir);
    ASSERT_EQ(dumps.size(), 2u) << r.m_err;
    int nCrash = 0, nRequest = 0;
    for (const std::string& path : dumps) {
      mdreader::Minidump d;
      ASSERT_TRUE(d.Load(path)) << path << ": " << d.Error();
      EXPECT_NE(r.m_err.find("crashhandler: wrote minidump " + path + "\n"), std::string::npos) << r.m_err;
      ASSERT_FALSE(d.m_threads.empty());
      if (d.m_info[crashhandler::kTagReason] == "crash") {
        ++nCrash;
        ASSERT_TRUE(d.m_exception.m_bPresent);
        EXPECT_EQ(d.m_exception.m_tid, static_cast<uint32_t>(r.m_facts["crash_tid"]));
        EXPECT_EQ(d.m_threads[0].m_tid, static_cast<uint32_t>(r.m_facts["crash_tid"]));
      } else {
        ++nRequest;
        EXPECT_EQ(d.m_info[crashhandler::kTagReason], "request");
        EXPECT_FALSE(d.m_exception.m_bPresent);
        EXPECT_EQ(d.m_threads[0].m_tid, static_cast<uint32_t>(pgid));
      }
      EXPECT_NE(d.ModuleNamed("crashhandler.so"), nullptr);
    }
    EXPECT_EQ(nCrash, 1);
    EXPECT_EQ(nRequest, 1);
  }
}

// Ends the process (SIGSYS) when it gives a helper leave to trace it, which
// the writer does right after starting the helper and before telling it to
// go: the helper is left behind by a parent that died.
void DieAtTracerPermission() {
  setpgid(0, 0);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_PTRACER, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    _exit(126);
  }
}

TEST_F(CrashHandlerProgram, AHelperDiesWithItsProcess) {
  AdoptOrphans();
  RunResult r = RunProg("write", {}, DieAtTracerPermission);
  ASSERT_NE(r.m_status, 126 << 8) << "seccomp filter could not be installed";
  ASSERT_TRUE(WIFSIGNALED(r.m_status) && WTERMSIG(r.m_status) == SIGSYS) << r.m_status << "\n" << r.m_err;
  pid_t pgid = static_cast<pid_t>(r.m_facts["main_tid"]);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(GroupEnds(pgid)) << "the dump helper outlived its process";
  kill(-pgid, SIGKILL);
}

// ---------------------------------------------------------------------------
// Where dumps go, and what goes wrong
// ---------------------------------------------------------------------------

TEST_F(CrashHandlerProgram, DefaultDirectoryIsPerUserAndPrivate) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string dir;
  };
  const std::string home = m_scratch + "/home", xdg = m_scratch + "/xdg";
  const std::vector<Case> cases = {
      {{{"CRASHHANDLER_DUMP_DIR", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", home}},
       home + "/.cache/plinth/crashdumps"},
      {{{"CRASHHANDLER_DUMP_DIR", ""}, {"XDG_CACHE_HOME", xdg}, {"HOME", home}}, xdg + "/plinth/crashdumps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    RunResult r = RunProg("write", c.env);
    ASSERT_TRUE(WIFEXITED(r.m_status) && WEXITSTATUS(r.m_status) == 0) << r.m_err;
    EXPECT_EQ(ListDumps(c.dir).size(), 1u) << r.m_err;
    struct stat st;
    ASSERT_EQ(stat(c.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// Names another user could plant: every name without a random part that the
// program could pick in the next seconds. They must not block its dump.
TEST_F(CrashHandlerProgram, PlantedNamesDoNotBlockTheDump) {
  const std::string dir = m_dumpDir;
  RunResult r = RunProg("write", {}, [dir] {
    if (mkdir(dir.c_str(), 0700) != 0) _exit(125);
    time_t now = time(nullptr);
    for (time_t t = now - 1; t <= now + 10; ++t) {
      struct tm tm;
      gmtime_r(&t, &tm);
      char stamp[32];
      strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &tm);
      for (int n = 0; n < 100; ++n) {
        std::string name = dir + "/crashprog_" + std::to_string(getpid()) + "_" + stamp;
        if (n) name += "-" + std::to_string(n);
        int fd = open((name + ".dmp").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) _exit(125);
        close(fd);
      }
    }
  });
  ASSERT_TRUE(WIFEXITED(r.m_status) && WEXITSTATUS(r.m_status) == 0) << r.m_status << "\n" << r.m_err;
  std::vector<std::string> written;
  for (const std::string& path : ListDumps(m_dumpDir)) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) written.push_back(path);
  }
  ASSERT_EQ(written.size(), 1u) << r.m_err;
  EXPECT_NE(r.m_err.find("crashhandler: wrote minidump " + written[0] + "\n"), std::string::npos) << r.m_err;
  mdreader::Minidump d;
  EXPECT_TRUE(d.Load(written[0])) << d.Error();
  // <app>_<pid>_<YYYYMMDD>-<HHMMSS>-<8 hex digits>.dmp
  std::string name = Basename(written[0]);
  std::string prefix = "crashprog_" + std::to_string(r.m_facts["main_tid"]) + "_";
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  std::string rest = name.substr(prefix.size());
  ASSERT_EQ(rest.size(), 15u + 1 + 8 + 4) << name;
  EXPECT_EQ(rest[8], '-');
  EXPECT_EQ(rest[15], '-');
  EXPECT_EQ(rest.find_first_not_of("0123456789abcdef", 16), 24u) << name;
}

TEST_F(CrashHandlerProgram, UnusableDirectoryOrFullDiskFailsWithALineAndGoesOn) {
  // A path below a regular file cannot be created, whoever runs the test.
  const std::string file = m_scratch + "/plainfile";
  std::ofstream(file) << "x";
  RunResult r = RunProg("write", {{"CRASHHANDLER_DUMP_DIR", file + "/dumps"}});
  ASSERT_TRUE(WIFEXITED(r.m_status));
  EXPECT_EQ(WEXITSTATUS(r.m_status), 0);
  EXPECT_NE(
      r.m_err.find("crashhandler: no minidump written: cannot create dump directory '" + file + "/dumps'"),
      std::string::npos)
      << r.m_err;

  // A crash with that directory still ends by its own signal.
  r = RunProg("crash", {{"CRASHHANDLER_DUMP_DIR", file + "/dumps"}});
  ASSERT_TRUE(WIFSIGNALED(r.m_status));
  EXPECT_EQ(WTERMSIG(r.m_status), SIGSEGV);
  EXPECT_NE(r.m_err.find("crashhandler: no minidump written"), std::string::npos) << r.m_err;

  // Writes that run out of room (a file size limit stands in for a full
  // disk): the error is reported, the partial file removed.
  r = RunProg("write", {}, [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{8192, 8192};
    setrlimit(RLIMIT_FSIZE, &lim);
  });
  ASSERT_TRUE(WIFEXITED(r.m_status)) << r.m_err;
  EXPECT_EQ(WEXITSTATUS(r.m_status), 0);
  EXPECT_NE(r.m_err.find("crashhandler: failed to write minidump " + m_dumpDir + "/crashprog_"),
            std::string::npos)
      << r.m_err;
  EXPECT_NE(r.m_err.find("File too large"), std::string::npos) << r.m_err;
  EXPECT_TRUE(ListDumps(m_dumpDir).empty());
}

// Makes clone() without CLONE_THREAD fail with EPERM in this process and
// its programs (threads, made with clone3, still start).
void ForbidProcessClone() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    _exit(126);
  }
}

// Without a helper process the caller still gets a dump of its own thread.
TEST_F(CrashHandlerProgram, WithoutAHelperProcessTheCallingThreadIsDumped) {
  for (const char* mode : {"write", "crash"}) {
    SCOPED_TRACE(mode);
    RemoveTree(m_dumpDir);
    // The leak checker stops the world from a cloned process, which the
    // filter forbids as well.
    RunResult r = RunProg(mode, {}, ForbidProcessClone, ":detect_leaks=0");
    ASSERT_NE(r.m_status, 126 << 8) << "seccomp filter could not be installed";
    if (strcmp(mode, "write") == 0) {
      ASSERT_TRUE(WIFEXITED(r.m_status) && WEXITSTATUS(r.m_status) == 0) << r.m_err;
    } else {
      ASSERT_TRUE(WIFSIGNALED(r.m_status) && WTERMSIG(r.m_status) == SIGSEGV) << r.m_err;
    }
    mdreader::Minidump d;
    ASSERT_FALSE(OnlyDump(&d).empty()) << r.m_err;
    ASSERT_EQ(d.m_threads.size(), 1u);
    EXPECT_EQ(d.m_threads[0].m_tid, static_cast<uint32_t>(r.m_facts["crash_tid"]));
    EXPECT_NE(d.ModuleNamed("libplinth.so"), nullptr);
    EXPECT_TRUE(d.m_misc.m_bPresent);
    EXPECT_EQ(d.m_exception.m_bPresent, strcmp(mode, "crash") == 0);
  }
}

TEST_F(CrashHandlerProgram, BadHandlesAndNullTextsAreReportedNotFatal) {
  RunResult r = RunProg("bad-input");
  ASSERT_TRUE(WIFEXITED(r.m_status)) << r.m_err;
  EXPECT_EQ(WEXITSTATUS(r.m_status), 0);
  for (const char* line :
       {"SetReportInfo with unknown handle 0 ignored", "ReleaseHandle with unknown handle 1 ignored",
        "WriteDump with unknown handle 0; writing the dump without report info"}) {
    EXPECT_NE(r.m_err.find(line), std::string::npos) << line << "\n" << r.m_err;
  }
  mdreader::Minidump d;
  ASSERT_FALSE(OnlyDump(&d).empty());
  EXPECT_EQ(d.m_info[crashhandler::kTagAppName], "crashprog_dump");  // the executable's name
  EXPECT_EQ(d.m_info[crashhandler::kTagBuildID], "");
  EXPECT_EQ(d.m_info.count(crashhandler::kTagComment), 0u);
}

// ---------------------------------------------------------------------------
// Through libplinth.so: WriteMiniDump and the catch-and-write wrapper
// ---------------------------------------------------------------------------

TEST_F(CrashHandlerProgram, LibraryPathsWriteDumps) {
  RunResult r = RunProg("lib-write");
  ASSERT_TRUE(WIFEXITED(r.m_status) && WEXITSTATUS(r.m_status) == 0) << r.m_err;
  mdreader::Minidump d;
  ASSERT_FALSE(OnlyDump(&d).empty()) << r.m_err;
  EXPECT_EQ(d.m_info[crashhandler::kTagComment], "Assert( crashprog request ):crashprog_dump:42\n");
  EXPECT_EQ(d.m_info[crashhandler::kTagBuildID], "4321");
  EXPECT_EQ(d.m_info[crashhandler::kTagAppName], "crashprog_dump");
  ASSERT_NE(d.ModuleNamed("libplinth.so"), nullptr);

  RemoveTree(m_dumpDir);
  r = RunProg("lib-crash");
  ASSERT_TRUE(WIFSIGNALED(r.m_status)) << r.m_err;
  EXPECT_EQ(WTERMSIG(r.m_status), SIGSEGV);
  mdreader::Minidump c;
  ASSERT_FALSE(OnlyDump(&c).empty()) << r.m_err;
  EXPECT_EQ(c.m_exception.m_code, static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(c.m_info[crashhandler::kTagAppName], "crashprog_dump");  // from argv[0]
}

// ---------------------------------------------------------------------------
// LLDB opens the dumps
// ---------------------------------------------------------------------------

std::string FindLldb() {
  return plinth_test::FindProgram({"/usr/bin/lldb", "/usr/bin/lldb-14", "/usr/local/bin/lldb"});
}

struct LldbCase {
  const char* m_pszMode;
  const char* m_pszFunction;       // named in the selected thread's backtrace
  const char* m_pszOuterFunction;  // and a caller further out
  bool m_bCrash;
};

class CrashHandlerLldb : public CrashHandlerProgram, public ::testing::WithParamInterface<LldbCase> {};

TEST_P(CrashHandlerLldb, ListsThreadsBacktraceAndModules) {
  std::string lldb = FindLldb();
  if (lldb.empty()) {
    if (getenv("CI")) FAIL() << "lldb is missing in CI (.ci/install-crashhandler.sh installs it)";
    GTEST_SKIP() << "lldb not installed: run .ci/install-crashhandler.sh to enable this test";
  }
  const LldbCase& c = GetParam();
  RunResult r = RunProg(c.m_pszMode);
  std::vector<std::string> dumps = ListDumps(m_dumpDir);
  ASSERT_EQ(dumps.size(), 1u) << r.m_err;
  RunResult l = RunCommand({lldb, "--batch", "--no-lldbinit", "-c", dumps[0], CRASHPROG_PATH, "-o",
                            "thread list", "-o", "bt", "-o", "image list"},
                           {{"PYTHONPATH", "/usr/lib/llvm-14/lib/python3.11/dist-packages"}});
  ASSERT_TRUE(WIFEXITED(l.m_status) && WEXITSTATUS(l.m_status) == 0) << l.m_out << l.m_err;
  const std::string& out = l.m_out;
  std::string main = "tid = " + std::to_string(r.m_facts["main_tid"]) + ",";
  std::string worker = "tid = " + std::to_string(r.m_facts["worker_tid"]) + ",";
  EXPECT_NE(out.find(main), std::string::npos) << out;
  if (PtraceAllowed()) {
    EXPECT_NE(out.find(worker), std::string::npos) << out;
  }
  size_t bt = out.find("(lldb) bt");
  size_t images = out.find("(lldb) image list");
  ASSERT_TRUE(bt != std::string::npos && images != std::string::npos) << out;
  std::string backtrace = out.substr(bt, images - bt);
  auto hasFrame = [&](const std::string& fn) {
    std::istringstream lines(backtrace);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("frame #") != std::string::npos && line.find("crashprog_dump`") != std::string::npos &&
          line.find(fn + "(") != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(hasFrame(c.m_pszFunction)) << backtrace;
  EXPECT_TRUE(hasFrame(c.m_pszOuterFunction)) << backtrace;
  if (c.m_bCrash) {
    EXPECT_NE(out.find("stop reason = signal SIGSEGV"), std::string::npos) << out;
  }
  std::string imageList = out.substr(images);
  EXPECT_NE(imageList.find("libplinth.so"), std::string::npos) << imageList;
  EXPECT_NE(imageList.find(RealPath(CRASHPROG_PATH)), std::string::npos) << imageList;
}

INSTANTIATE_TEST_SUITE_P(Dumps, CrashHandlerLldb,
                         ::testing::Values(LldbCase{"lib-write", "CrashProgWriteDumpHere", "main", false},
                                           LldbCase{"lib-crash", "CrashProgCrashHere", "main", true},
                                           LldbCase{"write", "CrashProgWriteDumpHere", "main", false},
                                           LldbCase{"crash-thread", "CrashProgCrashHere", "CrashProgWorker",
                                                    true}),
                         [](const ::testing::TestParamInfo<LldbCase>& paramInfo) {
                           std::string n = paramInfo.param.m_pszMode;
                           for (char& ch : n) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// ---------------------------------------------------------------------------
// In process: the factory, arming and the globals validator
// ---------------------------------------------------------------------------

class CrashHandlerModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Arming looks up the dump directory: keep it out of the user's home.
    m_scratch = MakeTempDir();
    ASSERT_FALSE(m_scratch.empty());
    setenv("CRASHHANDLER_DUMP_DIR", (m_scratch + "/dumps").c_str(), 1);
    m_hModule = dlopen(CRASHHANDLER_MODULE_PATH, RTLD_NOW);
    ASSERT_NE(m_hModule, nullptr) << dlerror();
    m_pfnFactory = reinterpret_cast<CreateInterfaceFn>(dlsym(m_hModule, "CreateInterface"));
    ASSERT_NE(m_pfnFactory, nullptr);
    m_pHandler = static_cast<ICrashHandler*>(m_pfnFactory(CRASHHANDLER_INTERFACE_VERSION, nullptr));
    ASSERT_NE(m_pHandler, nullptr);
  }
  void TearDown() override {
    if (m_hModule) dlclose(m_hModule);
    unsetenv("CRASHHANDLER_DUMP_DIR");
    RemoveTree(m_scratch);
  }

  static struct sigaction Current(int sig) {
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa;
  }
  static bool Same(const struct sigaction& a, const struct sigaction& b) {
    return a.sa_handler == b.sa_handler && (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
  }

  std::string m_scratch;
  void* m_hModule = nullptr;
  CreateInterfaceFn m_pfnFactory = nullptr;
  ICrashHandler* m_pHandler = nullptr;
};

TEST_F(CrashHandlerModule, FactoryAnswersBothVersionsAndRefusesOthers) {
  int rc = -1;
  EXPECT_EQ(m_pfnFactory(CRASHHANDLER_INTERFACE_VERSION, &rc), static_cast<void*>(m_pHandler));
  EXPECT_EQ(rc, 0);
  EXPECT_NE(m_pfnFactory(GLOBALS_VALIDATOR_INTERFACE_VERSION, &rc), nullptr);
  EXPECT_EQ(rc, 0);
  for (const char* v : {"crashhandler001", "", "IVALIDATE002"}) {
    rc = 0;
    EXPECT_EQ(m_pfnFactory(v, &rc), nullptr) << v;
    EXPECT_EQ(rc, 1);
  }
  EXPECT_EQ(m_pfnFactory(nullptr, nullptr), nullptr);

  // The settings block is the module's, stable and writable.
  CrashHandlerSettings* s = m_pHandler->GetSettings();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s, m_pHandler->GetSettings());
  s->m_unBuildID = 99;
  EXPECT_EQ(m_pHandler->GetSettings()->m_unBuildID, 99u);
  s->m_unBuildID = 0;
}

TEST_F(CrashHandlerModule, NestedHandlesFromTwoThreadsArmUntilTheLastIsReleased) {
  const int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
  std::vector<struct sigaction> before;
  for (int s : sigs) before.push_back(Current(s));

  uint64_t h1 = m_pHandler->AcquireHandle();
  ASSERT_NE(h1, 0u);
  for (int s : sigs) {
    struct sigaction now = Current(s);
    EXPECT_TRUE((now.sa_flags & SA_SIGINFO) && (now.sa_flags & SA_ONSTACK)) << s;
  }
  stack_t alt;
  ASSERT_EQ(sigaltstack(nullptr, &alt), 0);
  EXPECT_FALSE(alt.ss_flags & SS_DISABLE);  // this thread can take a stack overflow

  uint64_t h2 = 0;
  std::thread([&] { h2 = m_pHandler->AcquireHandle(); }).join();
  ASSERT_NE(h2, 0u);
  EXPECT_NE(h1, h2);
  m_pHandler->ReleaseHandle(h1);
  EXPECT_FALSE(Same(Current(SIGSEGV), before[0]));  // still armed by h2
  m_pHandler->ReleaseHandle(h2);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(Same(Current(sigs[i]), before[i])) << sigs[i];
}

TEST_F(CrashHandlerModule, GlobalsValidatorClaimsTheReservedMemory) {
  auto* pValidator =
      static_cast<IGlobalsValidator*>(m_pfnFactory(GLOBALS_VALIDATOR_INTERFACE_VERSION, nullptr));
  ASSERT_NE(pValidator, nullptr);
  uint64_t h = m_pHandler->AcquireHandle();  // sets the dump memory aside
  CValidator counting(0, true);
  pValidator->Validate(counting);
  EXPECT_GE(counting.GetCountedBytes(), 1024u * 1024u);
  m_pHandler->ReleaseHandle(h);
}

}  // namespace
