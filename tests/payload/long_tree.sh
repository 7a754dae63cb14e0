#!/usr/bin/env bash
# The long unpacking test (ctest label "long"; runs only with TORVEL_LONG_TESTS=1):
# make_tree.py writes about 400 MiB in a few thousand files, torvel-pack packs it with
# the probe as main library (at its default level, or TORVEL_LONG_TREE_LEVEL), and
# long_tree_test.exe runs the result under Wine and compares the unpacked tree.
#   long_tree.sh TORVEL_PACK PROBE_DLL TEST_PROGRAM WINE_ENV
set -euo pipefail
if [ "${TORVEL_LONG_TESTS:-}" != 1 ]; then
  echo "skipped: set TORVEL_LONG_TESTS=1 to run the long tests"
  exit 77
fi
pack=$1 probe=$2 program=$3 wine_env=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/torvel_long_tree.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_tree.py" "$work/tree"
level=()
[ -n "${TORVEL_LONG_TREE_LEVEL:-}" ] && level=(--level "$TORVEL_LONG_TREE_LEVEL")
start=$(date +%s)
"$pack" -o "$work/tree.exe" --main "$probe" --add "$work/tree" "${level[@]}"
echo "pack: $(( $(date +%s) - start )) s"
TORVEL_LONG_TREE_EXE="$work/tree.exe" TORVEL_LONG_TREE_SOURCE="$work/tree" "$wine_env" wine "$program"
