#!/usr/bin/env bash
# Installs gdb, which the crash capture tests use to open the core files
# plinth-minidump --core writes. Does nothing when gdb is already on the PATH.
set -euo pipefail
if command -v gdb >/dev/null 2>&1; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends gdb
command -v gdb >/dev/null 2>&1
