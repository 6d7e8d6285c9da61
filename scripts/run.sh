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
# A folder of its own, so that a test build in build/ is left as it is.
# Configuring copies the help pages beside the program.
VELONIX_TARGET=velonix bash scripts/build.sh build-run -DCMAKE_BUILD_TYPE=Release -DVELONIX_BUILD_TESTS=OFF \
  -DVELONIX_BUILD_BENCHMARKS=OFF
exec build-run/velonix --launch-browser "$@"
