#!/usr/bin/env bash
# update-abi-list.sh [BUILD_DIR] - rebuilds libplinth.so in BUILD_DIR (default:
# build, configured if needed) and rewrites abi/libplinth.symbols from its exports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S "$root" -B "$build" "${gen[@]}" >/dev/null
fi
cmake --build "$build" --target plinth
# The build's own library first: tests leave installed copies deeper in the tree.
lib=$build/lib/libplinth.so
[ -f "$lib" ] || lib=$(find "$build" -name 'libplinth.so' -print -quit)
[ -n "$lib" ] || { echo "libplinth.so not found under $build" >&2; exit 1; }
out=$root/abi/libplinth.symbols
{
  echo "# Names exported by libplinth.so (mangled, as nm -D prints them; see"
  echo "# abi/exported-names.sh). Checked by the abi_exports test. Regenerate with"
  echo "# tools/update-abi-list.sh after a deliberate change of the exports."
  "$root/abi/exported-names.sh" "$lib"
} >"$out"
echo "wrote $out ($(grep -vc '^#' "$out") names)"
