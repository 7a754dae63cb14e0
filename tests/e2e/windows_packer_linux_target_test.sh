#!/usr/bin/env bash
# torvel-pack.exe under Wine writes byte for byte the Linux executable that the Linux
# torvel-pack writes from the same tree (a main library and a script with execute bits, data
# files without: the Windows packer takes the marks from the content), for --main and --run; the
# Windows packer's output runs natively with the marks as modes; --list prints the same.
#   windows_packer_linux_target_test.sh SOURCE_DIR TORVEL_PACK TORVEL_PACK_EXE
set -euo pipefail
source_dir=$1 pack=$2 pack_exe=$3
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
wine_run=$source_dir/scripts/wine-run
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }  # the prefix maps Z: to /
fail() { echo "FAIL: $*"; exit 1; }

probe=$source_dir/tests/linux/fixtures/probe.c
mkdir -p "$work/tree/bin" "$work/tree/data/nested"
gcc -shared -fPIC -O2 -o "$work/tree/libprobe.so" "$probe"
gcc -O2 -o "$work/tree/bin/probe" "$source_dir/tests/linux/fixtures/probe_main.c" "$probe"
printf '#!/bin/sh\necho tool\n' >"$work/tree/bin/tool.sh"
chmod 755 "$work/tree/bin/tool.sh"
printf 'notes\n' >"$work/tree/data/notes.txt"
printf 'ELF in name only\n' >"$work/tree/data/nested/ELF.txt"
chmod 644 "$work/tree/data/notes.txt" "$work/tree/data/nested/ELF.txt"

for mode in main run; do
  record0=$work/tree/libprobe.so
  [ "$mode" = run ] && record0=$work/tree/bin/probe
  "$pack" --quiet -o "$work/$mode-linux" "--$mode" "$record0" --add "$work/tree"
  "$wine_run" "$pack_exe" --quiet -o "$(winpath "$work/$mode-windows")" "--$mode" "$(winpath "$record0")" \
    --add "$(winpath "$work/tree")" || fail "torvel-pack.exe failed for --$mode"
  cmp "$work/$mode-linux" "$work/$mode-windows" || fail "the Windows packer wrote other bytes for --$mode"
  "$pack" --list "$work/$mode-linux" >"$work/$mode-linux.txt"
  "$wine_run" "$pack_exe" --list "$(winpath "$work/$mode-windows")" | tr -d '\r' >"$work/$mode-windows.txt"
  diff "$work/$mode-linux.txt" "$work/$mode-windows.txt" || fail "--list prints differently for --$mode"
  grep -q '  x  bin\\tool.sh$' "$work/$mode-linux.txt" || fail "tool.sh is not marked: $(cat "$work/$mode-linux.txt")"
  grep -q '  -  data\\notes.txt$' "$work/$mode-linux.txt" || fail "notes.txt is marked"
  # The Windows packer's executable runs here, the marks as modes, and removes its folder.
  mkdir -p "$work/tmp-$mode"
  chmod +x "$work/$mode-windows"
  out=$(cd "$work" && TMPDIR=$work/tmp-$mode "$work/$mode-windows" report) || fail "the executable failed"
  grep -q '^mode bin/tool.sh 700$' <<<"$out" || fail "tool.sh is not 0700: $out"
  grep -q '^mode data/notes.txt 600$' <<<"$out" || fail "notes.txt is not 0600: $out"
  [ -z "$(ls -A "$work/tmp-$mode")" ] || fail "the run left $(ls -A "$work/tmp-$mode")"
done
echo "the Windows packer writes the Linux packer's Linux executables"
