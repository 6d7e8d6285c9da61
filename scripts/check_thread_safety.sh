#!/usr/bin/env bash
# Clang's thread-safety analysis over the core, the fakes, the platform
# layers, the Qt window, the tests, their support libraries and the benchmarks:
# every file of those targets (picked by target in the build's
# compile_commands.json, wherever its sources live) is parsed, syntax only,
# with -Wthread-safety -Werror and the build's include paths and definitions.
#   scripts/check_thread_safety.sh [BUILD_FOLDER]     (default build/)
# VELONIX_JOBS files are parsed at once (default: one a core).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
db=$build/compile_commands.json
targets="velonix_core velonix_fakes velonix_platform velonix_gui velonix velonix_test_support velonix_test_watchdog"
# The test programs, one an area: velonix_core_tests, velonix_http_tests, ...
tests='velonix_[a-z0-9]+_tests'
# Each benchmark is a target of its own, named after its file.
bench='[a-z0-9_]+_bench'

command -v clang++ >/dev/null || { echo "clang++ is not installed (scripts/setup.sh installs it)"; exit 1; }
command -v jq >/dev/null || { echo "jq is not installed (scripts/setup.sh installs it)"; exit 1; }
[ -f "$db" ] || { echo "no $db: build first (scripts/build.sh $build)"; exit 1; }

pattern="CMakeFiles/(${targets// /|}|$bench|$tests)\\.dir/"

# Clang 14 parses C++20 coroutines but does not announce them, so neither
# libstdc++'s <coroutine> nor Asio's awaitable would switch on without this.
coroutines=(-D__cpp_impl_coroutine=201902L -DBOOST_ASIO_HAS_CO_AWAIT=1 -DBOOST_ASIO_HAS_STD_COROUTINE=1)

# A file that includes none of the annotated headers (the platform's Mutex,
# the annotation macros, the engine lock) has nothing for the analysis to
# check: the build's own dependency record says which do, so only those are
# parsed. Without that record every file is.
declare -A annotated=()
if [ -f "$build/.ninja_deps" ] && command -v ninja >/dev/null; then
  while read -r source; do annotated[$source]=1; done < <(ninja -C "$build" -t deps | awk '
    /^[^ ].*: #deps/ { source = ""; first = 1; next }
    first { source = $1; first = 0; next }
    /platform\/(mutex|thread_annotations|critical_section)\.h$/ && source != "" { print source; source = "" }')
fi
skipped=0

# The library headers most files of a target parse (Asio, Beast, JSON,
# GoogleTest, Qt: up to four fifths of a file's time here) are parsed once for
# a target of several files, with its flags, into a precompiled header of
# clang's own; clang reads only what a file uses of it. The files still
# include what they use.
pch_dir=$build/thread-safety-pch
rm -rf "$pch_dir"
mkdir -p "$pch_dir"
pch_dir=$(cd "$pch_dir" && pwd)
layer_headers=(utility boost/asio.hpp boost/asio/ssl.hpp boost/beast/core.hpp boost/beast/http.hpp
               boost/beast/ssl.hpp boost/beast/websocket.hpp nlohmann/json.hpp)
test_headers=(gmock/gmock.h gtest/gtest.h)
pch_headers() {  # target, its flags: the headers of its precompiled header
  local target=$1 headers=()
  [[ $target =~ ^$tests$|^velonix_test_ ]] && headers+=("${test_headers[@]}")
  # The core and what only it builds on know none of the libraries.
  [[ $target =~ ^velonix_(core|fakes|core_tests|test_watchdog)$ ]] || headers+=("${layer_headers[@]}")
  [[ $2 == *QtWidgets* ]] && headers+=(QtWidgets/QtWidgets)
  ((${#headers[@]} == 0)) || printf '%s\n' "${headers[@]}"
}

# Each file: its target, its folder, clang's flags for it (quoted), the file.
targets_of=() dirs=() flag_lines=() files=()
declare -A count=()
while IFS=$'\t' read -r dir file command; do
  # The command is a shell line that CMake wrote for this build.
  eval "set -- $command"
  [[ $* =~ $pattern ]] || continue
  target=${BASH_REMATCH[1]}
  if ((${#annotated[@]})) && [ -z "${annotated[$file]:-}" ]; then
    skipped=$((skipped + 1))
    continue
  fi
  flags=(-Wthread-safety -Werror "${coroutines[@]}")
  while (($#)); do
    case $1 in
      # GCC's precompiled header, which clang cannot read.
      -include) [[ $2 == */cmake_pch.hxx ]] || flags+=("$1" "$2"); shift ;;
      -I | -isystem | -D) flags+=("$1" "$2"); shift ;;
      # Qt refuses to be compiled without position-independent code.
      -I* | -D* | -std=* | -fPIC) flags+=("$1") ;;
    esac
    shift
  done
  targets_of+=("$target") dirs+=("$dir") files+=("$file")
  flag_lines+=("$(printf '%q ' "${flags[@]}")")
  count[$target]=$((${count[$target]:-0} + 1))
# Tab-separated but not @tsv, which would double the command's backslashes.
done < <(jq -r '.[] | "\(.directory)\t\(.file)\t\(.command)"' "$db")

declare -A pch_of=()
pch_commands=()
commands=()
for i in "${!files[@]}"; do
  target=${targets_of[$i]} dir=$(printf %q "${dirs[$i]}") flags=${flag_lines[$i]}
  if [ -z "${pch_of[$target]+set}" ]; then
    pch_of[$target]=
    mapfile -t headers < <(pch_headers "$target" "$flags")
    if ((${count[$target]} > 2 && ${#headers[@]})); then
      pch_of[$target]=$pch_dir/$target.pch
      printf '#include <%s>\n' "${headers[@]}" >"$pch_dir/$target.h"
      pch_commands+=("cd $dir && clang++ -x c++-header $flags $(printf %q "$pch_dir/$target.h") -o ${pch_of[$target]}")
    fi
  fi
  pch=${pch_of[$target]:+-include-pch $(printf %q "${pch_of[$target]}")}
  commands+=("cd $dir && clang++ -fsyntax-only $flags $pch $(printf %q "${files[$i]}")")
done

((${#commands[@]})) || { echo "no sources of $targets in $db"; exit 1; }
jobs=${VELONIX_JOBS:-$(nproc)}
if ((${#pch_commands[@]})) &&
  ! printf '%s\n' "${pch_commands[@]}" | xargs -d '\n' -P "$jobs" -I CMD bash -c CMD; then
  echo "thread safety: the precompiled headers could not be made"
  exit 1
fi
if printf '%s\n' "${commands[@]}" | xargs -d '\n' -P "$jobs" -I CMD bash -c CMD; then
  echo "thread safety: clean (${#commands[@]} files; $skipped more include no annotated header)"
else
  echo "thread safety: clang found problems above"
  exit 1
fi
