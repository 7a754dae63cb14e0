#!/usr/bin/env bash
# A parent whose memory can't be read by its child (under Wine: a parent being
# traced) is still recognised, so the child runs the application instead of taking
# the parent role and starting yet another child, without end.
#   traced_parent.sh SOURCE_DIR PROBE_EXE
# A launcher that starts itself without end keeps starting new ones. Every process
# this test starts runs under the strace it starts, which follows each new process,
# so the test ends exactly those: the processes whose tracer is that strace and
# that run the probe, by their ids. The Wine server (shared with other runs) stays.
set -uo pipefail
source_dir=$1 probe=$2
source "$source_dir/tests/support/canaries.sh"
deadline=${TORVEL_TRACED_DEADLINE:-120}  # seconds
out=$(mktemp)
tracer=""

# The ids of the probe processes that our strace traces (one scan of /proc, quick
# enough to keep up with a launcher that starts itself again and again).
traced_probes() {
  local status pid
  for status in $(grep -lsx "TracerPid:[[:space:]]*$tracer" /proc/[0-9]*/status); do
    pid=${status#/proc/}
    pid=${pid%/status}
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$(basename "$probe")" && echo "$pid"
  done
}

# Ends the traced probes until strace has no process left to follow (it then exits);
# strace itself only if it is still there after that.
stop_launchers() {
  [ -n "$tracer" ] || return 0
  local pids
  for _ in $(seq 50); do
    kill -0 "$tracer" 2>/dev/null || return 0
    pids=$(traced_probes)
    # shellcheck disable=SC2086  # one id a word
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    sleep 0.1
  done
  kill -KILL "$tracer" 2>/dev/null
}

# The probe under strace, in run_guarded's subshell; status 124 when it still runs
# at the deadline (its launchers are then ended).
traced_run() {
  trap stop_launchers EXIT
  TORVEL_TEST_PROBE=report strace -f -qq -o /dev/null \
    "$source_dir/scripts/wine-env" wine "$probe" traced >"$out" 2>&1 &
  tracer=$!
  for _ in $(seq $((deadline * 5))); do
    kill -0 "$tracer" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$tracer" 2>/dev/null; then
    stop_launchers
    wait "$tracer" 2>/dev/null
    return 124
  fi
  wait "$tracer"
}

trap 'rm -f "$out"' EXIT
run_guarded traced_run
status=$?
if [ "$status" -eq 124 ]; then
  echo "traced launcher: still running after ${deadline} s (a launcher that starts itself again?)"
  head -20 "$out"
  exit 1
fi
runs=$(grep -c '^argc ' "$out")
if [ "$status" -ne 0 ] || [ "$runs" -ne 1 ]; then
  echo "traced launcher: exit $status, run_code ran $runs times (expected once)"
  head -20 "$out"
  exit 1
fi
grep -q "^arg 1 $(printf traced | od -An -tx1 | tr -d ' \n' | sed 's/\(..\)/00\1/g')$" "$out" ||
  { echo "the argument did not arrive"; cat "$out"; exit 1; }
echo "traced launcher ran its application once"
