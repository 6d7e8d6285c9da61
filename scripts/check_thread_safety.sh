#!/usr/bin/env bash
# Clang's thread-safety analysis over the core, the fakes and the platform
# layers: every file of those targets is parsed (syntax only, no code made)
# with -Wthread-safety -Werror, with the include paths and definitions of the
# build's compile_commands.json.
#   scripts/check_thread_safety.sh [BUILD_FOLDER]     (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
db=$build/compile_commands.json
targets="velonix_core velonix_fakes velonix_platform"

command -v clang++ >/dev/null || { echo "clang++ is not installed (scripts/setup.sh installs it)"; exit 1; }
command -v jq >/dev/null || { echo "jq is not installed (scripts/setup.sh installs it)"; exit 1; }
[ -f "$db" ] || { echo "no $db: build first (scripts/build.sh $build)"; exit 1; }

pattern=$(for t in $targets; do printf 'CMakeFiles/%s\\.dir/|' "$t"; done)
pattern=${pattern%|}

# Clang 14 parses C++20 coroutines but does not announce them, so neither
# libstdc++'s <coroutine> nor Asio's awaitable would switch on without this.
coroutines=(-D__cpp_impl_coroutine=201902L -DBOOST_ASIO_HAS_CO_AWAIT=1 -DBOOST_ASIO_HAS_STD_COROUTINE=1)

commands=()
while IFS=$'\t' read -r dir file command; do
  # The command is a shell line that CMake wrote for this build.
  eval "set -- $command"
  [[ $* =~ $pattern ]] || continue
  args=(clang++ -fsyntax-only -Wthread-safety -Werror "${coroutines[@]}")
  while (($#)); do
    case $1 in
      -I | -isystem | -D | -include) args+=("$1" "$2"); shift ;;
      -I* | -D* | -std=*) args+=("$1") ;;
    esac
    shift
  done
  args+=("$file")
  commands+=("cd $(printf %q "$dir") && $(printf '%q ' "${args[@]}")")
done < <(jq -r '.[] | [.directory, .file, .command] | @tsv' "$db")

((${#commands[@]})) || { echo "no sources of $targets in $db"; exit 1; }
if printf '%s\n' "${commands[@]}" | xargs -d '\n' -P "$(nproc)" -I CMD bash -c CMD; then
  echo "thread safety: clean (${#commands[@]} files)"
else
  echo "thread safety: clang found problems above"
  exit 1
fi
