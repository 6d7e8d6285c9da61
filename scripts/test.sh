#!/usr/bin/env bash
# Installs what is missing, builds Velonix with warnings as errors and runs
# every test: the normal build and Clang's thread-safety analysis, then the
# ThreadSanitizer and AddressSanitizer builds, and a short run of each fuzzer.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the normal build only
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc)
status=0

run_suite() {  # folder, ctest args...
  local dir=$1
  shift
  echo "== tests in $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") || status=1
}

bash scripts/build.sh build -DVELONIX_WERROR=ON
bash scripts/check_thread_safety.sh build || status=1
run_suite build

if [ $quick -eq 0 ]; then
  bash scripts/build.sh build-tsan -DVELONIX_SANITIZE=thread -DVELONIX_BUILD_BENCHMARKS=OFF
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_suite build-tsan -L 'core|http'
  bash scripts/build.sh build-asan -DVELONIX_SANITIZE=address -DVELONIX_BUILD_BENCHMARKS=OFF
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" run_suite build-asan -L 'core|http|proxy|gui'
  echo "== fuzzing, 20 s a harness"
  bash scripts/fuzz.sh 20 || status=1
fi

if [ $status -eq 0 ]; then echo "all test suites passed"; else echo "some tests failed"; fi
exit $status
