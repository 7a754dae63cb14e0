#!/usr/bin/env bash
# A parent whose memory can't be read by its child (under Wine: a parent being
# traced) is still recognised, so the child runs the application instead of taking
# the parent role and starting yet another child, without end.
#   traced_parent.sh SOURCE_DIR PROBE_EXE
set -uo pipefail
source_dir=$1 probe=$2
source "$source_dir/tests/support/canaries.sh"
out=$(mktemp)
# Wine shows its processes by their Windows path (Z:\...\probe.exe). A launcher that
# starts itself without end keeps starting new ones while older ones are killed.
pattern="^[A-Z]:.*\\$(basename "$probe")"
stop_launchers() {
  for _ in $(seq 50); do
    pkill -KILL -f "$pattern" 2>/dev/null || break
    sleep 0.2
  done
}
trap 'rm -f "$out"; stop_launchers' EXIT
TORVEL_TEST_PROBE=report run_guarded timeout -s KILL 120 strace -f -qq -o /dev/null \
  "$source_dir/scripts/wine-env" wine "$probe" traced >"$out" 2>&1
status=$?
runs=$(grep -c '^argc ' "$out")
if [ "$status" -ne 0 ] || [ "$runs" -ne 1 ]; then
  echo "traced launcher: exit $status, run_code ran $runs times (expected once)"
  head -20 "$out"
  exit 1
fi
grep -q "^arg 1 $(printf traced | od -An -tx1 | tr -d ' \n' | sed 's/\(..\)/00\1/g')$" "$out" ||
  { echo "the argument did not arrive"; cat "$out"; exit 1; }
echo "traced launcher ran its application once"
