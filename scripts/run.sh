#!/usr/bin/env bash
# Installs what is missing, builds Velonix and starts it, with a browser wired
# to it: Chromium, or Firefox where Chromium is not installed (its own
# profile, the proxy on 8137, https interception on for that browser only).
#   scripts/run.sh [velonix options...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
exec build/velonix --launch-browser "$@"
