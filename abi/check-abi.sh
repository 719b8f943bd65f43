#!/usr/bin/env bash
# check-abi.sh LIB LIST - fails when LIB's exports differ from the checked-in LIST.
#
# The list is the library's ABI policy: a change to it is deliberate and goes
# in with the change that causes it. Lines starting with '#' are comments.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lib=${1:?usage: check-abi.sh LIB LIST}
list=${2:?usage: check-abi.sh LIB LIST}
if ! command -v nm >/dev/null; then
  echo "SKIP: nm (binutils) not found; cannot compare the exported names"; exit 0
fi
actual=$(mktemp); expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT
"$here/exported-names.sh" "$lib" >"$actual"
grep -v '^#' "$list" | grep -v '^[[:space:]]*$' | LC_ALL=C sort -u >"$expected"
added=$(LC_ALL=C comm -13 "$expected" "$actual")
removed=$(LC_ALL=C comm -23 "$expected" "$actual")
# Every exported name carries the library's one version node.
node=PLINTH_1
unversioned=$(LC_ALL=C nm -D --defined-only "$lib" |
  awk -v n="@@$node" 'NF >= 3 && $2 !~ /^[WVwvuA]$/ && index($3, n) == 0 { print $3 }' |
  grep -Ev '^(_init|_fini|_edata|_end|__bss_start)(@|$)|^__(odr_asan|asan|tsan|ubsan|sanitizer|lsan)' || true)
if [ -n "$unversioned" ]; then
  echo "exported names without the version node $node:"
  echo "$unversioned" | sed 's/^/    /'
  exit 1
fi
if [ -z "$added" ] && [ -z "$removed" ]; then
  echo "ABI: $(wc -l <"$actual") exported names match $list, all at version $node"; exit 0
fi
show() { while read -r n; do
  d=$(echo "$n" | c++filt 2>/dev/null || echo "$n")
  if [ "$d" = "$n" ]; then echo "    $n"; else echo "    $n    ($d)"; fi
done; }
echo "ABI mismatch between $lib and $list"
if [ -n "$added" ]; then
  echo "  exported by the library but not in the list ($(echo "$added" | wc -l)):"
  echo "$added" | show
fi
if [ -n "$removed" ]; then
  echo "  in the list but no longer exported ($(echo "$removed" | wc -l)):"
  echo "$removed" | show
fi
echo "If the change is intended, regenerate the list and commit it with the change:"
echo "    tools/update-abi-list.sh [build-dir]     (default build dir: build)"
exit 1
