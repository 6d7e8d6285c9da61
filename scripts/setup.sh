#!/usr/bin/env bash
# Installs what Velonix needs to build, run and test on Debian 12 (bookworm).
# Idempotent: when everything is there it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libboost-dev nlohmann-json3-dev
  libssl-dev ca-certificates libnss3-tools
  zlib1g-dev libbrotli-dev libzstd-dev
  libgtest-dev libgmock-dev
  clang-format clang libclang-rt-14-dev jq
  chromium firefox-esr squid
  iproute2
  python3.11-doc  # the pages of the bytes-on-the-wire benchmark
  xvfb xauth
  desktop-file-utils groff-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  # Debian starts a system squid on install; the tests run their own.
  if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now squid >/dev/null 2>&1 || true; fi
else
  echo "setup: all packages present"
fi
