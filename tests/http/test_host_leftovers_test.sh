#!/usr/bin/env bash
# The PublicHost tests against what other runs leave behind, and what they
# leave themselves.
#   stale   dead runs' namespaces (named for a dead pid; one on 198.51.100.1/24
#           as older builds made them, its inside up and answering nothing)
#           and a live holder of the first test subnet are planted; the suite
#           passes, the dead runs' namespaces and links are removed, the live
#           one's is not, and the suite leaves nothing of its own.
#   killed  the suite, repeating, is killed (SIGKILL, SIGTERM, SIGABRT, SIGINT)
#           while it holds a test namespace; each time the next run passes,
#           and in the end nothing of any run is left.
# It runs in a network namespace of its own, so that what it plants cannot
# send another run's traffic astray.
#   test_host_leftovers_test.sh stale|killed HTTP_TESTS_PROGRAM
set -euo pipefail
mode=$1
program=$2
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v unshare >/dev/null; then
  echo "needs root, ip and unshare"
  exit 77
fi
if [ -z "${VELONIX_LEFTOVERS_INNER:-}" ]; then
  VELONIX_LEFTOVERS_INNER=1 exec unshare --net bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/velonix-leftovers-XXXXXX)
pids=()     # test runs started here, dead or alive
planted=()  # /run/netns names planted here
holders=()  # processes that keep planted namespaces alive
cleanup() {
  local p ns name
  for p in "${pids[@]}" "${holders[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for ns in /run/netns/velonix-test-"$p"-*; do
      if [ -e "$ns" ]; then ip netns del "$(basename "$ns")" || true; fi
    done
  done
  for name in "${planted[@]}"; do
    if [ -e "/run/netns/$name" ]; then ip netns del "$name" || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

# One run of the suite; it must pass and skip nothing.
run_suite() {  # what
  local log=$work/run.log
  "$program" --gtest_filter='PublicHost.*' >"$log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  if ! wait "$pid"; then
    cat "$log"
    fail "the PublicHost suite failed $1"
  fi
  grep -q '\[  SKIPPED \]' "$log" && { cat "$log"; fail "the PublicHost suite skipped $1"; }
  grep -q '\[  PASSED  \] [1-9]' "$log" || { cat "$log"; fail "the PublicHost suite ran nothing $1"; }
  echo "PublicHost suite passed $1"
}

# What the runs started here left: namespaces named for them, and any veth in
# this namespace but those of the planted namespaces kept alive. The kernel
# may take a moment to tear down the namespace of a killed run.
leftovers() {
  local p
  for p in "${pids[@]}"; do ls /run/netns 2>/dev/null | grep -E "^velonix-test-$p-" || true; done
  ip -o link show type veth | awk -F': ' '{print $2}' | sed 's/@.*//' | grep -vE '^(vxlive0|vxdead0)$' || true
}
expect_nothing_left() {
  local left
  for _ in $(seq 1 100); do
    left=$(leftovers)
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  fail "left behind: $left"
}

# A pid nothing runs as, nor will while the test runs: at or past pid_max
# (a free pid below it could be handed to a holder planted next).
dead_pid() {
  local p=$(($(cat /proc/sys/kernel/pid_max) + RANDOM))
  while [ -e "/run/netns/velonix-test-$p-0" ]; do p=$((p + 1)); done
  echo "$p"
}

# The host links of this namespace with a test address, up.
test_links() {
  ip -o -4 addr show up | awk '$4 ~ /^198\.51\.100\./ {print $2}' | sort -u
}
# Whether a run holds a finished test host: a link with a test address that
# was not there before it started.
holds_namespace() {  # links before
  [ -n "$(comm -13 <(echo "$1") <(test_links))" ]
}

case $mode in
  stale)
    dead=$(dead_pid)
    # Planted under the lock that runs sweep under, so that none sweeps it
    # half made.
    exec 8>/tmp/velonix-test-subnets.lock
    flock -w 60 8
    # A dead run's namespace on the address older builds used, kept alive by
    # a process still in it (a child of the run that outlived it), so its
    # route stays whoever sweeps the name.
    kept=velonix-test-$dead-0
    planted+=("$kept")
    ip netns add "$kept"
    ip netns exec "$kept" sleep 600 8>&- &
    holders+=($!)
    ip link add vxdead0 type veth peer name vxpeer netns "$kept"
    ip addr add 198.51.100.1/24 dev vxdead0
    ip link set vxdead0 up
    ip netns exec "$kept" ip addr add 198.51.100.2/24 dev vxpeer
    ip netns exec "$kept" ip link set vxpeer up
    # Another, nothing in it, with a link named as this build names them.
    gone=velonix-test-$dead-1
    planted+=("$gone")
    ip netns add "$gone"
    ip link add "vxh$dead-1" type veth peer name vxpeer netns "$gone"
    ip addr add 198.51.100.9/30 dev "vxh$dead-1"
    ip link set "vxh$dead-1" up
    # A live run (of any build) on the first subnet: it must be left alone,
    # and its subnet avoided.
    unshare --net sleep 600 8>&- &
    holders+=($!)
    live=/proc/${holders[-1]}/ns/net
    for _ in $(seq 1 50); do [ "$(readlink "$live")" != "$(readlink /proc/self/ns/net)" ] && break; sleep 0.1; done
    ip link add vxlive0 type veth peer name vxpeer netns "$live"
    ip addr add 198.51.100.5/30 dev vxlive0
    ip link set vxlive0 up
    nsenter --net="$live" ip addr add 198.51.100.6/30 dev vxpeer
    nsenter --net="$live" ip link set vxpeer up
    exec 8>&-

    run_suite "beside dead runs' namespaces and a live one's subnet"
    for name in "$kept" "$gone"; do [ ! -e "/run/netns/$name" ] || fail "the dead run's namespace $name is still there"; done
    ! ip link show "vxh$dead-1" >/dev/null 2>&1 || fail "the dead run's link vxh$dead-1 is still there"
    ip link show vxlive0 >/dev/null 2>&1 || fail "the live run's link was removed"
    expect_nothing_left
    ;;
  killed)
    for signal in KILL TERM ABRT INT; do
      log=$work/killed.log
      before=$(test_links)
      # A shell's background job ignores SIGINT unless told otherwise.
      env --default-signal=INT "$program" --gtest_filter='PublicHost.*' --gtest_repeat=-1 >"$log" 2>&1 &
      pid=$!
      pids+=("$pid")
      # Stopped while it is looked at, so that it still holds the test host
      # when the signal comes.
      held=0
      for _ in $(seq 1 1000); do
        kill -STOP "$pid" 2>/dev/null || break
        if holds_namespace "$before"; then
          held=1
          break
        fi
        kill -CONT "$pid"
        sleep 0.01
      done
      [ $held = 1 ] || { cat "$log"; fail "run $pid never held a test namespace"; }
      kill -"$signal" "$pid"
      # SIGKILL needs no waking, and the shell may have reaped the run already.
      kill -CONT "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -0 "$pid" 2>/dev/null && fail "run $pid outlived SIG$signal by 10 s"
      wait "$pid" && fail "run $pid did not die of SIG$signal"
      echo "run $pid killed by SIG$signal while it held a test namespace"
      run_suite "after SIG$signal"
    done
    expect_nothing_left
    ;;
  *)
    echo "usage: $0 stale|killed HTTP_TESTS_PROGRAM" >&2
    exit 2
    ;;
esac
echo "nothing left behind"
