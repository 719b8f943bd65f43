#!/usr/bin/env bash
# Installs Chromium, which the demo tests use to render plinth-demo's SVG
# flame graph headless to a PNG, and the flame-graph tests to run the SVG's
# zoom and search script. Does nothing when chromium is already on the PATH.
set -euo pipefail
if command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends chromium
command -v chromium >/dev/null 2>&1
