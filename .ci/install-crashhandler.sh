#!/usr/bin/env bash
# Installs LLDB, which the crash handler tests use to open the minidumps the
# module writes. Does nothing when lldb is already on the PATH.
set -euo pipefail
if command -v lldb >/dev/null 2>&1; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends lldb
command -v lldb >/dev/null 2>&1
