#!/usr/bin/env bash
# run.sh demo [args] | test - the two set-up commands of the README.
#   demo  builds the library and runs the demo host program (the example host
#         while the demo program is not part of the tree)
#   test  builds everything and runs the whole test suite
# Needs only g++, cmake, GoogleTest and Google Benchmark; uses Ninja when it
# is installed. The build goes to ./build (BUILD_DIR overrides; a relative
# BUILD_DIR is taken from the checkout). JOBS sets the number of parallel
# build and test jobs (default: the processors this process may use).
# The demo runs in the directory run.sh was started from, so relative paths
# given to it (-flamegraph prof.svg) land there.
set -euo pipefail
user_dir=$(pwd)
cd "$(dirname "$0")"
root=$(pwd)
build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
case "$jobs" in
  '' | *[!0-9]* | 0) echo "run.sh: JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac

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
      if [ -f "$build/$prog" ] && [ -x "$build/$prog" ]; then
        case "$build" in /*) exe="$build/$prog" ;; *) exe="$root/$build/$prog" ;; esac
        cd "$user_dir" && exec "$exe" "${@:2}"
      fi
    done
    echo "no demo program was built" >&2; exit 1 ;;
  test)
    configure
    cmake --build "$build" -j "$jobs"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" ;;
  *) echo "usage: $0 demo [args] | test" >&2; exit 2 ;;
esac
