// Command-line option matching and value lookup against a plain model.
//
// Input: lines separated by '\n'. The first line is the option name asked
// for; every further line is one argument (the first of them stands for the
// program name). A line holding the single byte 0x01 is a null entry. Besides
// the name itself the fuzzer also asks for the name with "=" appended, the
// name with its last character dropped, and prefixes of the arguments, so
// that matches are common.
//
// The model, written from the matching rules: a name matches an argument
// (index 1 on, null entries skipped) when the argument begins with it and
// either the name ends in "=", the argument is exactly the name, or the
// argument's character after the name is "=". The value is the rest after the
// name (name ending in "="), the next argument (argument equal to the name;
// null when it is the last one), or the rest after the "=". An argument that
// merely begins with the name is passed over. Answers are compared as
// pointers, since the value must point into the vector itself.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "plinth/dbg.h"
#include "plinth/platform.h"
#include "fuzz_files.h"

namespace {

const size_t kMaxInput = 4096;
const size_t kMaxArgs = 64;

struct ModelAnswer {
  bool bExists;
  const char* pszValue;
};

bool StartsWith(const char* pszArg, const char* pszName, size_t cchName) {
  for (size_t i = 0; i < cchName; ++i)
    if (pszArg[i] != pszName[i]) return false;  // also stops at the argument's end
  return true;
}

ModelAnswer Model(int argc, char** argv, const char* pszName) {
  ModelAnswer answer = {false, nullptr};
  if (!pszName || !*pszName) return answer;
  const size_t cch = strlen(pszName);
  const bool bNameEndsInEquals = pszName[cch - 1] == '=';
  bool bValueFound = false;
  for (int i = 1; i < argc; ++i) {
    const char* pszArg = argv[i];
    if (!pszArg || !StartsWith(pszArg, pszName, cch)) continue;
    const char chAfter = pszArg[cch];
    const bool bMatches = bNameEndsInEquals || chAfter == '\0' || chAfter == '=';
    if (bMatches) answer.bExists = true;
    if (!bValueFound && bMatches) {
      bValueFound = true;
      if (bNameEndsInEquals)
        answer.pszValue = pszArg + cch;
      else if (chAfter == '\0')
        answer.pszValue = i + 1 < argc ? argv[i + 1] : nullptr;
      else
        answer.pszValue = pszArg + cch + 1;
    }
    if (answer.bExists && bValueFound) break;
  }
  return answer;
}

void Describe(int argc, char** argv, const char* pszName) {
  fprintf(stderr, "name: \"%s\"\nargv (%d):\n", pszName ? pszName : "(null)", argc);
  for (int i = 0; i < argc; ++i)
    fprintf(stderr, "  [%d] %s%s%s\n", i, argv[i] ? "\"" : "", argv[i] ? argv[i] : "(null)",
            argv[i] ? "\"" : "");
}

void Check(int argc, char** argv, const char* pszName) {
  const ModelAnswer want = Model(argc, argv, pszName);
  const bool bExists = Plat_CommandLineParamExists(pszName);
  const char* pszValue = Plat_CommandLineParamValue(pszName);
  if (bExists == want.bExists && pszValue == want.pszValue) return;
  Describe(argc, argv, pszName);
  fprintf(stderr, "exists: got %d, model %d\n", bExists, want.bExists);
  fprintf(stderr, "value: got %p \"%s\", model %p \"%s\"\n", static_cast<const void*>(pszValue),
          pszValue ? pszValue : "(null)", static_cast<const void*>(want.pszValue),
          want.pszValue ? want.pszValue : "(null)");
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_files::InstallQuietOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  if (cbData > kMaxInput) cbData = kMaxInput;
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < cbData; ++i) {
    if (pData[i] == '\n') {
      if (lines.size() > kMaxArgs) break;
      lines.emplace_back();
    } else {
      lines.back().push_back(static_cast<char>(pData[i]));
    }
  }
  const std::string name = lines[0];
  std::vector<char*> argv;
  for (size_t i = 1; i < lines.size(); ++i) argv.push_back(lines[i] == "\x01" ? nullptr : &lines[i][0]);
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  int savedArgc = 0;
  char** savedArgv = Plat_GetProcessArgv(&savedArgc);
  Plat_InternalOverrideArgv(argc, argv.data());
  int seenArgc = -1;
  if (Plat_GetProcessArgv(&seenArgc) != argv.data() || seenArgc != argc) {
    fprintf(stderr, "Plat_GetProcessArgv does not return the vector just installed\n");
    abort();
  }

  // Names asked for: the name as given (a null pointer for an empty first
  // line too, once), variants of it, and prefixes of the arguments whose
  // length comes from the name's first byte.
  std::vector<std::string> names;
  names.push_back(name);
  names.push_back(name + "=");
  if (!name.empty()) names.push_back(name.substr(0, name.size() - 1));
  const size_t cchPrefix = name.empty() ? 1 : static_cast<unsigned char>(name[0]) % 8 + 1;
  for (size_t i = 1; i < argv.size() && i < 9; ++i)
    if (argv[i]) names.push_back(std::string(argv[i]).substr(0, cchPrefix));
  for (const std::string& n : names) Check(argc, argv.data(), n.c_str());
  if (name.empty()) Check(argc, argv.data(), nullptr);

  Plat_InternalOverrideArgv(savedArgc, savedArgv);
  return 0;
}
