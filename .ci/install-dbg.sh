#!/usr/bin/env bash
# Installs elfutils' libdw, through which printed call stacks get the file and
# line of each frame (the library loads it with dlopen when present). Does
# nothing when libdw.so.1 is already known to the loader.
set -euo pipefail
if /sbin/ldconfig -p 2>/dev/null | grep -q 'libdw\.so\.1 '; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends libdw1
/sbin/ldconfig -p | grep -q 'libdw\.so\.1 '
