#!/usr/bin/env bash
# Installs spdlog's development package: the spew output benchmark compares
# the file output with spdlog's basic file sink. Does nothing when spdlog's
# CMake package is already present.
set -euo pipefail
for config in /usr/lib/*/cmake/spdlog/spdlogConfig.cmake /usr/lib/cmake/spdlog/spdlogConfig.cmake; do
  if [ -f "$config" ]; then exit 0; fi
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends libspdlog-dev
