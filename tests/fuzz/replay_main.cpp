// Replays fuzz inputs without libFuzzer: every file named on the command
// line, or found directly inside a directory named there, is read whole and
// passed once to LLVMFuzzerTestOneInput. The unit suite uses this to run each
// fuzzer's seeds and past crash inputs with the ordinary compiler, so the
// oracle of every fuzzer is checked on every build.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* pArgc, char*** pArgv);

namespace {

bool ReadWhole(const std::string& path, std::vector<uint8_t>* pOut) {
  FILE* pFile = fopen(path.c_str(), "rb");
  if (!pFile) return false;
  uint8_t buf[4096];
  size_t n;
  pOut->clear();
  while ((n = fread(buf, 1, sizeof(buf), pFile)) > 0) pOut->insert(pOut->end(), buf, buf + n);
  bool ok = !ferror(pFile);
  fclose(pFile);
  return ok;
}

void Collect(const std::string& path, std::vector<std::string>* pFiles) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "replay: cannot stat %s\n", path.c_str());
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    pFiles->push_back(path);
    return;
  }
  DIR* pDir = opendir(path.c_str());
  if (!pDir) return;
  std::vector<std::string> names;
  while (dirent* pEnt = readdir(pDir)) {
    if (pEnt->d_name[0] == '.') continue;
    names.push_back(path + "/" + pEnt->d_name);
  }
  closedir(pDir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) pFiles->push_back(name);
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) Collect(argv[i], &files);
  if (files.empty()) {
    fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  std::vector<uint8_t> data;
  for (const std::string& file : files) {
    if (!ReadWhole(file, &data)) {
      fprintf(stderr, "replay: cannot read %s\n", file.c_str());
      return 1;
    }
    // A copy of exactly the input's size, so reads past its end are caught
    // by the memory checkers as they would be under libFuzzer.
    std::vector<uint8_t> exact(data);
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  }
  printf("replayed %zu inputs\n", files.size());
  return 0;
}
