#!/usr/bin/env bash
# An executable in a folder whose path is past MAX_PATH (about 300 units) starts its child
# and removes its target directory: the run ends with the application's own status and
# leaves nothing in the temporary folder. (Under Wine the child can't be started by so
# long a name; the launcher starts it by a form the system accepts.)
#   long_folder.sh SOURCE_DIR PROBE_EXE
set -uo pipefail
source_dir=$1 probe=$2
source "$source_dir/tests/support/canaries.sh"
prefix=${TORVEL_WINEPREFIX:-$source_dir/build/wineprefix}
temp=$(canary_wine_temp)
root=$(mktemp -d "$prefix/drive_c/torvel_long_folder.XXXXXX")
trap 'rm -rf "$root"' EXIT
folder=$root
for c in a b c; do folder=$folder/$(printf "$c%.0s" $(seq 90)); done
mkdir -p "$folder"
cp "$probe" "$folder/probe.exe"

targets() { find "$temp" -maxdepth 1 -name 'onefile_*' 2>/dev/null | sort; }
before=$(targets)
out=$(mktemp)
TORVEL_TEST_PROBE="report;exit=7" run_guarded "$source_dir/scripts/wine-run" "$folder/probe.exe" >"$out" 2>&1
status=$?
fail=0
if [ "$status" -ne 7 ]; then echo "long_folder: status $status, not the application's 7"; fail=1; fi
if grep -q "^Error" "$out"; then echo "long_folder: a report:"; cat "$out"; fail=1; fi
grep -q '^lib C:\\' "$out" || { echo "long_folder: the application did not report"; cat "$out"; fail=1; }
if [ "$(targets)" != "$before" ]; then echo "long_folder: a target directory was left"; fail=1; fi
rm -f "$out"
exit $fail
