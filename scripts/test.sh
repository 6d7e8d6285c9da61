#!/usr/bin/env bash
# Installs what is missing, builds Velonix with warnings as errors and runs
# every test: the normal build and Clang's thread-safety analysis, then the
# ThreadSanitizer and AddressSanitizer builds, and a short run of each fuzzer
# (10 s; scripts/fuzz.sh takes more seconds for a longer hunt).
# Each phase ends with a line "== phase NAME: N s".
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the normal build only
#
# The sanitizer builds make only the test programs they run (no benchmarks):
#   ThreadSanitizer  core, http, proxy, browser: the proxy's pool and the
#                    browser readers are the most concurrent code. No Qt
#                    program: Qt's own locks are not instrumented, so every
#                    queued signal would look like a race. The browser-layer
#                    tests that drive a real Chromium or Firefox run here
#                    only (in the normal build with --quick).
#   AddressSanitizer core, http, proxy, browser, gui, e2e: the end-to-end
#                    tests drive the browser readers inside the program;
#                    of the browser area, the tests without a real browser
#                    (parsers, connections, hostile endpoints). UBSan joins
#                    it on the core and its tests; the fuzzers run under both.
# Chromium, Firefox and Qt are not instrumented; only our layers are.
set -euo pipefail
cd "$(dirname "$0")/.."
start_all=$SECONDS

phase() {  # name command...
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== phase $name"
  "$@" || rc=$?
  echo "== phase $name: $((SECONDS - start)) s"
  return $rc
}

quick=0
[ "${1:-}" = "--quick" ] && quick=1

phase setup bash scripts/setup.sh

jobs=$(nproc)
status=0

# A test that fails is run once more on its own: one that then passes is
# named as flaky at the end, one that fails again fails the run. The names of
# both are repeated after the last phase, where a short log's tail shows them.
flaky=()
failed=()
suite() {  # folder, ctest args...
  local dir=$1 list
  shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") && return 0
  list=$dir/Testing/Temporary/LastTestsFailed.log
  [ -f "$list" ] || return 1
  local first
  mapfile -t first < <(cut -d: -f2- "$list")
  echo "== running the ${#first[@]} failed test(s) of $dir again, one at a time"
  if (cd "$dir" && ctest --output-on-failure --rerun-failed -j 1 "$@"); then
    flaky+=("${first[@]/#/$dir: }")
    return 0
  fi
  mapfile -t -O "${#failed[@]}" failed < <(cut -d: -f2- "$list" | sed "s|^|$dir: |")
  return 1
}

# No debug information (an eighth less compile time than line tables): the
# tests here report by GoogleTest's file and line, and the sanitizer builds,
# which keep line tables (-g1), name the line of a crash or a race. -O1 takes a
# third less time than the release build's -O2 and runs the same code paths;
# the benchmarks' figures come from release builds (BENCHMARKS.md).
phase build bash scripts/build.sh build -DVELONIX_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g0 -DNDEBUG"
phase thread-safety bash scripts/check_thread_safety.sh build || status=1
# The browser-layer tests that drive a real Chromium or Firefox (most of the
# tests' time) run once, under ThreadSanitizer, unless that phase is left out.
real_browsers='^browser\..*(Chromium|Firefox)'
if [ $quick -eq 1 ]; then
  phase tests suite build || status=1
else
  phase tests suite build -E "$real_browsers" || status=1
fi

if [ $quick -eq 0 ]; then
  tsan_areas="core;http;proxy;browser"
  phase tsan-build bash scripts/build.sh build-tsan -DVELONIX_SANITIZE=thread -DVELONIX_BUILD_BENCHMARKS=OFF \
    -DVELONIX_BUILD_GUI=OFF -DVELONIX_TEST_AREAS="$tsan_areas"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    phase tsan-tests suite build-tsan -L "^(${tsan_areas//;/|})\$" || status=1
  asan_areas="core;http;proxy;browser;gui;e2e"
  # Here, of the browser area, the layers' parsers, connections and hostile
  # endpoints; the end-to-end tests drive both layers in the program.

  phase asan-build bash scripts/build.sh build-asan -DVELONIX_SANITIZE=address -DVELONIX_BUILD_BENCHMARKS=OFF \
    -DVELONIX_TEST_AREAS="$asan_areas"
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    phase asan-tests suite build-asan -L "^(${asan_areas//;/|})\$" -E "$real_browsers" || status=1
  phase fuzz bash scripts/fuzz.sh 10 || status=1
fi

echo "== all phases: $((SECONDS - start_all)) s"
for name in "${flaky[@]}"; do echo "flaky (failed, then passed on its own): $name"; done
for name in "${failed[@]}"; do echo "failed twice: $name"; done
if [ $status -eq 0 ]; then echo "all test suites passed"; else echo "some tests failed"; fi
exit $status
