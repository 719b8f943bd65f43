#!/usr/bin/env bash
# check-initialisers.sh LIB - fails when any source of LIB has a dynamic
# initialiser of its own (a global object with a constructor, or a global
# set from a function call).
#
# The library's start-up order lives in one function, plinth/base/init.cpp's
# PlinthStartUp, which calls each subsystem's hook in a fixed order; a
# per-file initialiser would run at a point chosen by link order instead.
# Such initialisers appear as _GLOBAL__sub_I_<file> functions.
set -euo pipefail
lib=${1:?usage: check-initialisers.sh LIB}
if ! command -v nm >/dev/null; then
  echo "SKIP: nm (binutils) not found"; exit 0
fi
found=$(LC_ALL=C nm "$lib" | awk '$3 ~ /^_GLOBAL__sub_I_/ { print $3 }' | sort -u)
if [ -n "$found" ]; then
  echo "dynamic initialisers outside plinth/base/init.cpp's start-up function:"
  echo "$found" | sed 's/^_GLOBAL__sub_I_/    /'
  echo "Move the object's set-up into the subsystem's PlinthInit_* hook or a function-local static."
  exit 1
fi
echo "no per-file dynamic initialisers"
