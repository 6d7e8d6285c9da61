#!/usr/bin/env bash
# Installs what is missing, builds the program (only the velonix target and
# the help pages beside it: no tests, fuzzers or benchmarks, in build-run/
# without debug information) and starts it,
# with a browser wired to it: Chromium, or Firefox where Chromium is not
# installed (its own profile, the proxy on 8137, https interception on for
# that browser only).
#   scripts/run.sh [velonix options...]
# VELONIX_JOBS sets the number of compile jobs, as for scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${VELONIX_JOBS:-}
if [ -z "$jobs" ]; then
  # One job a core, but no more than the free memory holds (a Boost.Beast
  # file takes up to 2 GB to compile).
  jobs=$(nproc)
  avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  by_memory=$((avail_kb / (2 * 1024 * 1024)))
  [ "$by_memory" -lt 1 ] && by_memory=1
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
# A folder of its own, so that a test build in build/ is left as it is.
# Configuring copies the help pages beside the program.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELONIX_BUILD_TESTS=OFF \
  -DVELONIX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-run -j "$jobs" --target velonix
exec build-run/velonix --launch-browser "$@"
