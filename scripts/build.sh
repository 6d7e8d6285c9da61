#!/usr/bin/env bash
# Configures and builds one build folder.
#   scripts/build.sh [FOLDER] [extra cmake -D options...]
# FOLDER defaults to build/. Uses Ninja and every core.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
