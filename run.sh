#!/usr/bin/env bash
# run.sh demo [args] | test - the two set-up commands of the README.
#   demo  builds the library and runs the demo host program (the example host
#         while the demo program is not part of the tree)
#   test  builds everything and runs the whole test suite
# Needs only g++, cmake, GoogleTest and Google Benchmark; uses Ninja when it
# is installed. The build goes to ./build (BUILD_DIR overrides).
set -euo pipefail
cd "$(dirname "$0")"
build=${BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)

configure() {
  local gen=()
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
  cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

case "${1:-}" in
  demo)
    configure
    cmake --build "$build" -j "$jobs"
    for prog in tools/plinth-demo tools/plinth-demo/plinth-demo tools/plinth-example; do
      if [ -f "$build/$prog" ] && [ -x "$build/$prog" ]; then exec "$build/$prog" "${@:2}"; fi
    done
    echo "no demo program was built" >&2; exit 1 ;;
  test)
    configure
    cmake --build "$build" -j "$jobs"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" ;;
  *) echo "usage: $0 demo [args] | test" >&2; exit 2 ;;
esac
