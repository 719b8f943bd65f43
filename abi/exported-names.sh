#!/usr/bin/env bash
# exported-names.sh LIB - prints the names LIB exports, one per line, sorted.
#
# Names are the raw (mangled) symbol names of `nm -D --defined-only`; C names
# read as they are, C++ names decode with c++filt. Mangled names are kept
# because they are exact: two constructor variants, or two overloads, that
# demangle alike stay distinct.
#
# Only strong definitions count. Weak ones (instantiations of standard
# library templates, vtables and type information of classes without an
# out-of-line virtual function, statics of inline functions) are emitted
# wherever a translation unit happens to need them and come and go with
# inlining, so they differ between optimisation levels and sanitizer builds
# without any change to the interface. Also left out: the linker's own
# markers, the symbols sanitizer instrumentation adds, and the version node
# itself; the version suffix (`@@PLINTH_1`) is stripped, check-abi.sh checks
# it separately.
set -euo pipefail
lib=${1:?usage: exported-names.sh path/to/libplinth.so}
LC_ALL=C nm -D --defined-only "$lib" |
  awk 'NF >= 3 && $2 !~ /^[WVwvuA]$/ { sub(/@.*/, "", $3); print $3 }' |
  grep -Ev '^(_init|_fini|_edata|_end|__bss_start)$|^__(odr_asan|asan|tsan|ubsan|sanitizer|lsan)' |
  LC_ALL=C sort -u
