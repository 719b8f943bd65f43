#!/usr/bin/env bash
# Installs clang and its runtime libraries (libFuzzer and the sanitizers),
# which the fuzzers are built with. Does nothing when clang++ can already
# link a libFuzzer program.
set -euo pipefail
probe() {
  local dir
  dir=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$dir/p.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$dir/p.cpp" -o "$dir/p" >/dev/null 2>&1
  local rc=$?
  rm -rf "$dir"
  return $rc
}
if command -v clang++ >/dev/null 2>&1 && probe; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends clang libclang-rt-dev
probe
