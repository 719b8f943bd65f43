#!/usr/bin/env bash
# Installs the small peer libraries the benchmarks compare against, so that
# CI builds their peer rows too: absl::Mutex (bench_spinlock) and moodycamel's
# queue (bench_tslist). spdlog comes with install-spewout.sh; boost.lockfree
# is left to machines that have libboost-dev already (it is large). Does
# nothing when both are present.
set -euo pipefail
have_absl=0
for config in /usr/lib/*/cmake/absl/abslConfig.cmake /usr/lib/cmake/absl/abslConfig.cmake; do
  if [ -f "$config" ]; then have_absl=1; fi
done
if [ "$have_absl" = 1 ] && [ -f /usr/include/concurrentqueue/concurrentqueue.h ]; then exit 0; fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends libabsl-dev libconcurrentqueue-dev
