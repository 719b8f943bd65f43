#!/usr/bin/env bash
# readme_recipes.sh SOURCE_DIR WORK_DIR - runs the install and link recipes of
# the README word for word: each indented block that follows a line
# "<!-- recipe: NAME -->". The only change is a scratch directory in place of
# /opt/plinth and build-release, so nothing outside WORK_DIR is touched.
set -euo pipefail
src=${1:?usage: readme_recipes.sh SOURCE_DIR WORK_DIR}
work=${2:?usage: readme_recipes.sh SOURCE_DIR WORK_DIR}
readme=$src/README.md
rm -rf "$work"
mkdir -p "$work/host"

# The block after the marker, without its four-space indent; it ends at the
# first line that is neither indented nor empty.
recipe() {
  local text
  text=$(awk -v m="<!-- recipe: $1 -->" '
    $0 == m { on = 1; next }
    on && /^    / { started = 1; print substr($0, 5); next }
    on && started && /^$/ { print ""; next }
    on && started { exit }
    on && !/^$/ { exit }
  ' "$readme")
  if [ -z "$text" ]; then echo "README.md has no recipe '$1'" >&2; exit 1; fi
  printf '%s\n' "$text" | sed -e "s|/opt/plinth|$work/prefix|g" -e "s|build-release|$work/build-release|g"
}

# A serial make would make the test slow; the words of the recipe stay as
# they are.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

echo "--- install"
(cd "$src" && bash -euo pipefail -c "$(recipe install)") >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "the install recipe failed"; exit 1; }
for f in include/plinth/dbg.h lib/libplinth.so.1 lib/crashhandler.so share/doc/plinth/LICENSE \
         share/doc/plinth/README.md; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# Tests and benchmarks stay out of the install build (no GoogleTest needed).
[ ! -e "$work/build-release/tests" ] || { echo "the install build built the tests"; exit 1; }

recipe host.cpp >"$work/host/host.cpp"
recipe CMakeLists.txt >"$work/host/CMakeLists.txt"

echo "--- cmake"
out=$(cd "$work/host" && bash -euo pipefail -c "$(recipe cmake)" 2>&1) ||
  { echo "$out"; echo "the CMake recipe failed"; exit 1; }
printf '%s\n' "$out" | grep -qx 'hello 1' || { echo "$out"; echo "the CMake host did not print 'hello 1'"; exit 1; }

echo "--- pkg-config"
if ! command -v pkg-config >/dev/null 2>&1; then
  if [ -n "${CI:-}" ]; then echo "pkg-config not found"; exit 1; fi
  echo "SKIP: pkg-config not found; the pkg-config recipe was not tried"; exit 0
fi
rm -f "$work/host/myhost"
out=$(cd "$work/host" && env -u LD_LIBRARY_PATH bash -euo pipefail -c "$(recipe pkg-config)" 2>&1) ||
  { echo "$out"; echo "the pkg-config recipe failed"; exit 1; }
printf '%s\n' "$out" | grep -qx 'hello 1' || { echo "$out"; echo "the pkg-config host did not print 'hello 1'"; exit 1; }
echo "README recipes: ok"
