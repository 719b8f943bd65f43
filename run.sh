#!/usr/bin/env bash
# run.sh demo | test - the two set-up commands of the README.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
case "${1:-}" in
  demo)
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j "$jobs"
    if [ -x build/tools/plinth-demo ]; then exec build/tools/plinth-demo "${@:2}"; fi
    echo "demo program not built yet" >&2; exit 1 ;;
  test)
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j "$jobs"
    ctest --test-dir build --output-on-failure -j "$jobs" ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac
