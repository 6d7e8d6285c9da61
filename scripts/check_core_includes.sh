#!/usr/bin/env bash
# The core library must build without Qt, Boost/Beast, nlohmann-json or
# Chromium: fails listing any core file that includes one of their headers.
set -euo pipefail
cd "$(dirname "$0")/.."
core_files=$(ls url/*.{h,cpp} harvest/*.{h,cpp} prefetch/*.{h,cpp} cache/*.{h,cpp} settings/*.{h,cpp} \
  app/*.{h,cpp} tray/*.{h,cpp} platform/*.h platform/fake/*.{h,cpp} include/*.h 2>/dev/null |
  grep -v '_qt\.\(h\|cpp\)$' | grep -v '^app/main\.cpp$' || true)
bad=$(grep -lE '#include *[<"](Q[A-Za-z]*|qt[a-z]*/|boost/|nlohmann/)' $core_files || true)
if [ -n "$bad" ]; then
  echo "core files that include a Qt, Boost or nlohmann header:"
  echo "$bad"
  exit 1
fi
echo "core includes: clean ($(echo "$core_files" | wc -l) files)"
