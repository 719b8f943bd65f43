#!/usr/bin/env bash
# Installs Valgrind: its client-request header lets the library tell that it
# runs under Valgrind, and the platform tests run a child under it to check
# that. Does nothing when both the program and the header are present.
set -euo pipefail
if command -v valgrind >/dev/null 2>&1 && [ -f /usr/include/valgrind/valgrind.h ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends valgrind
command -v valgrind >/dev/null 2>&1
