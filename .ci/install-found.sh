#!/usr/bin/env bash
# Installs pkg-config, which the packaging test uses to build a consumer from
# the installed plinth.pc. Does nothing when it is already on the PATH.
set -euo pipefail
if command -v pkg-config >/dev/null 2>&1; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends pkg-config
command -v pkg-config >/dev/null 2>&1
