#!/usr/bin/env bash
# The layering check must catch what it is there for: on a copy of the tree
# with a planted violation per rule it fails and names the file, the line and
# the include.
#   tests/build/check_layers_test.sh [SOURCE_ROOT]
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velonix-layers-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

# A copy of the sources the check reads (no build folders, no .git).
(cd "$src" && find . \( -path './build*' -o -path './.git' -o -path './out' \) -prune -o \
  -type f \( -name '*.h' -o -name '*.cpp' \) -print | tar -cf - -T -) | (mkdir "$tmp/tree" && tar -xf - -C "$tmp/tree")

# Which file gets which include; the line it lands on is its last.
plants=(
  "prefetch/html_refs.cpp|<boost/asio.hpp>"
  "platform/browser.h|\"engine/velonix_module.h\""
  "url/url_helpers.h|<QString>"
  "platform/fake/fake_internet.h|\"platform/http/beast_internet.h\""
  "platform/store/cache_store.h|\"harvest/string_list.h\""
  "cache/http_file_name.h|<nlohmann/json.hpp>"
  "url/scheme_adapter.cpp|\"prefetch/html_refs.h\""
  "settings/setting_keys.h|\"cache/cached_register.h\""
  "harvest/link_queue.cpp|\"prefetch/thread_class.h\""
  "engine/tick.cpp|\"gui/velonix_form.h\""
  "engine/tick.cpp|<QTimer>"
  "platform/launch/browser_launcher.cpp|\"engine/velonix_module.h\""
  "include/velonix_core.h|\"gui/velonix_form.h\""
  "platform/net_address.h|\"platform/http/beast_internet.h\""
  "prefetch/thread_class.cpp|<zlib.h>"
  "platform/net_address.cpp|<brotli/decode.h>"
  "gui/setting_tab.cpp|<zstd.h>"
)

# Each plant on a copy of its own, as many at once as there are cores.
check_plant() {  # index, plant
  local file=${2%%|*} include=${2#*|} case=$tmp/case$1
  local name=${include:1:${#include}-2}
  cp -a "$tmp/tree" "$case"
  echo "#include $include" >>"$case/$file"
  local line expected out
  line=$(wc -l <"$case/$file")
  expected="$file:$line includes $name above its floor"
  if out=$(bash "$src/scripts/check_layers.sh" "$case" 2>&1); then
    echo "FAIL: the check passed with $include planted in $file"
  elif ! grep -qF "$expected" <<<"$out"; then
    printf 'FAIL: no "%s" in:\n%s\n' "$expected" "$out"
  else
    echo "caught: $expected"
  fi
  rm -rf "$case"
}
cores=$(nproc)
for i in "${!plants[@]}"; do
  check_plant "$i" "${plants[$i]}" >"$tmp/result$i" &
  while (($(jobs -rp | wc -l) >= cores)); do wait -n; done
done
wait
for i in "${!plants[@]}"; do
  cat "$tmp/result$i"
  if grep -q '^FAIL' "$tmp/result$i"; then failures=$((failures + 1)); fi
done

# The library rows alone catch a library and let a folder include through.
rm -rf "$tmp/case" && cp -a "$tmp/tree" "$tmp/case"
echo '#include "engine/velonix_module.h"' >>"$tmp/case/url/url_helpers.h"
if ! bash "$src/scripts/check_layers.sh" --libraries "$tmp/case" >/dev/null; then
  echo "FAIL: --libraries objected to a folder include"
  failures=$((failures + 1))
fi
echo '#include <openssl/ssl.h>' >>"$tmp/case/url/url_helpers.h"
if bash "$src/scripts/check_layers.sh" --libraries "$tmp/case" >/dev/null; then
  echo "FAIL: --libraries let <openssl/ssl.h> into url/url_helpers.h"
  failures=$((failures + 1))
fi
rm -rf "$tmp/case" && cp -a "$tmp/tree" "$tmp/case"
echo '#include <zstd.h>' >>"$tmp/case/engine/tick.cpp"
if bash "$src/scripts/check_layers.sh" --libraries "$tmp/case" >/dev/null; then
  echo "FAIL: --libraries let <zstd.h> into engine/tick.cpp"
  failures=$((failures + 1))
fi

# The GUI and the test, benchmark and tool folders may include anything.
rm -rf "$tmp/case" && mkdir -p "$tmp/case/gui" "$tmp/case/tests/core" "$tmp/case/bench" "$tmp/case/tools"
printf '#include <QWidget>\n#include <boost/asio.hpp>\n#include "engine/velonix_module.h"\n' >"$tmp/case/gui/main.cpp"
printf '#include <QWidget>\n#include "platform/launch/browser_launcher.h"\n' >"$tmp/case/gui/url_menu_qt.cpp"
printf '#include <boost/asio.hpp>\n#include "gui/velonix_form.h"\n' >"$tmp/case/tests/core/x_test.cpp"
printf '#include <QWidget>\n' >"$tmp/case/bench/x_bench.cpp"
printf '#include <QImage>\n' >"$tmp/case/tools/x.cpp"
if ! out=$(bash "$src/scripts/check_layers.sh" "$tmp/case" 2>&1); then
  echo "FAIL: the check objected to files free to include anything:"
  echo "$out"
  failures=$((failures + 1))
fi

# The zone is the folder alone: a Qt name in a core folder is no way out.
rm -rf "$tmp/case" && mkdir -p "$tmp/case/harvest"
printf '#include <QWidget>\n' >"$tmp/case/harvest/url_menu_qt.cpp"
if bash "$src/scripts/check_layers.sh" "$tmp/case" >/dev/null 2>&1; then
  echo "FAIL: harvest/url_menu_qt.cpp was let include <QWidget>"
  failures=$((failures + 1))
fi

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "layering check: catches every planted violation"
