#!/usr/bin/env bash
# Configures and builds one build folder.
#   scripts/build.sh [FOLDER] [extra cmake -D options...]
# FOLDER defaults to build/. Uses Ninja, one job a core, but no more jobs than
# the free memory holds (a Boost.Beast file takes up to 2 GB to compile), or
# VELONIX_JOBS when set. VELONIX_TARGET builds that one target only.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
jobs=${VELONIX_JOBS:-}
if [ -z "$jobs" ]; then
  jobs=$(nproc)
  avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  by_memory=$((avail_kb / (2 * 1024 * 1024)))
  [ "$by_memory" -lt 1 ] && by_memory=1
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$jobs" ${VELONIX_TARGET:+--target "$VELONIX_TARGET"}
