// sync_testutil.h - helpers shared by the synchronization tests: the spew
// capture they use, an independent CRC-32 of set names, and a janitor that
// removes every semaphore set a test made, also when the test fails.
#ifndef PLINTH_TESTS_SYNC_TESTUTIL_H
#define PLINTH_TESTS_SYNC_TESTUTIL_H

#include <plinth/dbg.h>
#include <plinth/threadtools.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "support/spew_capture.h"

namespace synctest {

// The shared spew capture (tests/support/spew_capture.h) as these tests use
// it: every message but assertions is also printed on standard output.
class AssertCapture : public plinth_test::SpewCapture {
 public:
  AssertCapture() { EchoMessagesTo(stdout); }
};

// Bitwise CRC-32 (IEEE 802.3 / zlib), independent of the library's table.
inline uint32 Crc32(const std::string& text) {
  uint32 crc = 0xFFFFFFFFu;
  for (unsigned char c : text) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The key of a set name as the library must compute it.
inline key_t KeyOf(const std::string& setName, bool bAllAccess) {
  std::string text = setName;
  const char* pszUser = getenv("USER");
  if (!bAllAccess && pszUser && *pszUser) text += pszUser;
  return static_cast<key_t>(Crc32(text));
}

inline int SetOfKey(key_t key) { return semget(key, 1, 0); }

inline bool SetExists(int id) {
  struct semid_ds ds;
  return semctl(id, 0, IPC_STAT, &ds) == 0;
}

inline int SetValue(int id) { return semctl(id, 0, GETVAL); }

// A test-unique caller's name.
inline std::string UniqueName(const char* pszTag) {
  static int s_counter = 0;
  char sz[128];
  snprintf(sz, sizeof(sz), "plinth-synctest-%d-%d-%s", static_cast<int>(getpid()), ++s_counter, pszTag);
  return sz;
}

// Removes, when it goes out of scope, every set whose key it was told about.
// A test process that is killed cannot do that, so the keys are also noted in
// a file named after the process; the first janitor of a later test process
// removes the sets of every such file whose process is gone.
class SetJanitor {
 public:
  SetJanitor() {
    SweepDeadProcesses();
    snprintf(m_szKeyFile, sizeof(m_szKeyFile), "%s/%d", KeyDir(), static_cast<int>(getpid()));
  }
  ~SetJanitor() {
    for (key_t key : m_keys) RemoveKey(key);
    m_keys.clear();
    Save();
  }
  SetJanitor(const SetJanitor&) = delete;
  SetJanitor& operator=(const SetJanitor&) = delete;

  // Watches the set of a set name (both private and all-access keys).
  void Watch(const std::string& setName) {
    m_keys.insert(KeyOf(setName, false));
    m_keys.insert(KeyOf(setName, true));
    Save();
  }
  // Watches both event sets of a caller's name.
  void WatchEvent(const std::string& name) {
    Watch("/e" + name);
    Watch("/e" + name + "m");
  }

 private:
  static const char* KeyDir() { return "/tmp/plinth-synctest-keys"; }

  static void RemoveKey(key_t key) {
    int id = SetOfKey(key);
    if (id != -1) semctl(id, 0, IPC_RMID);
  }

  // Keys of the janitors of this process that are still alive.
  void Save() {
    if (m_keys.empty()) {
      unlink(m_szKeyFile);
      return;
    }
    mkdir(KeyDir(), 0700);
    FILE* pFile = fopen(m_szKeyFile, "w");
    if (!pFile) return;
    for (key_t key : m_keys) fprintf(pFile, "%d\n", static_cast<int>(key));
    fclose(pFile);
  }

  static void SweepDeadProcesses() {
    static bool s_bSwept = false;
    if (s_bSwept) return;
    s_bSwept = true;
    DIR* pDir = opendir(KeyDir());
    if (!pDir) return;
    while (struct dirent* pEntry = readdir(pDir)) {
      const int pid = atoi(pEntry->d_name);
      if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
      std::string path = std::string(KeyDir()) + "/" + pEntry->d_name;
      if (FILE* pFile = fopen(path.c_str(), "r")) {
        int key;
        while (fscanf(pFile, "%d", &key) == 1) RemoveKey(static_cast<key_t>(key));
        fclose(pFile);
      }
      unlink(path.c_str());
    }
    closedir(pDir);
  }

  std::set<key_t> m_keys;
  char m_szKeyFile[128];
};

}  // namespace synctest

#endif  // PLINTH_TESTS_SYNC_TESTUTIL_H
