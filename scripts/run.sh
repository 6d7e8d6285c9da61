#!/usr/bin/env bash
# Installs what is missing, builds Velonix and starts it, with a Chromium wired
# to it (its own profile, DevTools on 9222, the proxy on 8137).
#   scripts/run.sh [velonix options...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
exec build/velonix --launch-browser "$@"
