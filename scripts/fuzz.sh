#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ in build-fuzz/ (clang, address and
# undefined-behaviour sanitizers) and runs each for SECONDS (default 20) from
# its seeds in fuzz/corpus/<harness>/. Fails when any harness finds a crash,
# a broken invariant, a hang or a leak; the input that did it is kept in
# build-fuzz/crashes/<harness>/. New inputs go to build-fuzz/corpus/, never
# into the tree. For a longer hunt give a bigger number.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DVELONIX_FUZZ=ON -DVELONIX_BUILD_GUI=OFF \
  -DVELONIX_BUILD_TESTS=OFF -DVELONIX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target velonix_fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One harness a core at a time; each writes its log, read once all are done.
run_one() {  # name
  local name=$1 program=$dir/fuzz/$1
  mkdir -p "$dir/corpus/$name" "$dir/crashes/$name"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$dir/crashes/$name/")
  [ -f "fuzz/$name.dict" ] && args+=(-dict="fuzz/$name.dict")
  local rc=0
  "$program" "${args[@]}" "$dir/corpus/$name" "fuzz/corpus/$name/" >"$dir/crashes/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$dir/crashes/$name.rc"
}
failed=()
summary=()
names=()
cores=$(nproc)
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  [ -x "$dir/fuzz/$name" ] || { echo "no harness for fuzz/corpus/$name" >&2; failed+=("$name"); continue; }
  names+=("$name")
  rm -f "$dir/crashes/$name.rc"
  echo "== $name ($seconds s)"
  run_one "$name" &
  while (($(jobs -rp | wc -l) >= cores)); do wait -n || true; done
done
wait
for name in "${names[@]}"; do
  log=$dir/crashes/$name.log
  if [ "$(cat "$dir/crashes/$name.rc" 2>/dev/null)" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    summary+=("$name: ${runs:-?} executions")
  else
    grep -E "ERROR|invariant broken|runtime error|Test unit written" "$log" | head -5 >&2 || true
    echo "$name FAILED: see $log and $dir/crashes/$name/" >&2
    failed+=("$name")
  fi
done
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: no problems found"
