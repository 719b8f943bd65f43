#!/usr/bin/env bash
# layering-forbidden.sh SOURCE_ROOT WORK_DIR - copies the sources, adds one
# include that breaks each rule of tools/check-layering.sh, and checks that
# the check fails and names every file and rule broken.
set -uo pipefail
src=$1 work=$2
rm -rf "$work" && mkdir -p "$work/tools" || exit 1
cp -r "$src/plinth" "$src/public" "$work/" || exit 1
[ -d "$src/crashhandler" ] && cp -r "$src/crashhandler" "$work/"
cp "$src/tools/check-layering.sh" "$work/tools/" || exit 1

# The clean copy passes.
if ! out=$(bash "$work/tools/check-layering.sh" "$work"); then
  echo "the unchanged copy fails the check:"; echo "$out"; exit 1
fi

add() { printf '#include "%s"\n' "$2" >>"$work/$1"; }
add plinth/threadtools/threadtools.cpp "plinth/kprof.h"                # layer: kprof is above threadtools
add plinth/kprof/kprof.cpp "spewout/spewout_private.h"                 # private: another folder's
add plinth/validator/validator.cpp "base.h"                            # folder: no folder named
add public/plinth/dbg.h "base/base.h"                                  # public: a library header
[ -d "$work/crashhandler" ] && add crashhandler/crashhandler.cpp "memalloc/memalloc_private.h"  # module

out=$(bash "$work/tools/check-layering.sh" "$work")
rc=$?
echo "$out"
[ "$rc" -eq 1 ] || { echo "FAIL: the check exited with $rc, not 1"; exit 1; }
expect() {
  grep -qE "^$1:[0-9]+: #include \"$2\": $3: " <<<"$out" || { echo "FAIL: no '$3' report for $1 including $2"; exit 1; }
}
expect plinth/threadtools/threadtools.cpp "plinth/kprof.h" layer
expect plinth/kprof/kprof.cpp "spewout/spewout_private.h" private
expect plinth/validator/validator.cpp "base.h" folder
expect public/plinth/dbg.h "base/base.h" public
[ -d "$work/crashhandler" ] && expect crashhandler/crashhandler.cpp "memalloc/memalloc_private.h" module

# A listed upward include passes: remove the list and the listed ones fail.
sed -i '/<!-- upward-includes:begin -->/,/<!-- upward-includes:end -->/{/^- /d}' "$work/plinth/README.md"
out=$(bash "$work/tools/check-layering.sh" "$work")
expect plinth/platform/platform_memory.cpp "plinth/memalloc.h" layer
rm -rf "$work"
echo "PASS"
