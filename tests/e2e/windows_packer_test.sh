#!/usr/bin/env bash
# torvel-pack.exe under Wine writes byte for byte the executable that the Linux torvel-pack
# writes from the same inputs (nested folders, Unicode names, a file over 4 MiB), at two
# thread counts, cached and with a splash picture; the executable runs; --list and --verify print the same in both; paths
# with a drive letter, backslashes and the \\?\ prefix work; refusals read the same.
#   windows_packer_test.sh SOURCE_DIR TORVEL_PACK TORVEL_PACK_EXE PROBE_DLL
set -euo pipefail
source_dir=$1 pack=$2 pack_exe=$3 probe=$4
source "$source_dir/tests/support/canaries.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wine_run=$source_dir/scripts/wine-run
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }  # the prefix maps Z: to /
fail() { echo "FAIL: $*"; exit 1; }

python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(12)
files = {
    "readme.txt": b"hello\n",
    "données/über/naïve résumé.txt": "Grüße, ünïcödé\n".encode(),
    "日本語/テスト/データ.bin": bytes(rng.randrange(256) for _ in range(3000)),
    "deep/a/b/c/d/e/f.txt": b"deep\n" * 100,
    "big/large.bin": bytes(rng.randrange(256) for _ in range(1 << 16)) * 72 + b"tail",  # 4.5 MiB
    "emoji 😀/smile.txt": b":)\n",
}
for name, data in files.items():
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
PY
[ "$(stat -c %s "$work/tree/big/large.bin")" -gt $((4 << 20)) ] || fail "the large file is not over 4 MiB"

"$pack" --quiet -o "$work/linux.exe" --main "$probe" --add "$work/tree" --add "$work/tree/readme.txt=docs/Read me.txt"
"$wine_run" "$pack_exe" --quiet --threads 1 -o "$(winpath "$work/windows.exe")" --main "$(winpath "$probe")" \
  --add "$(winpath "$work/tree")" --add "$(winpath "$work/tree/readme.txt")=docs/Read me.txt" ||
  fail "torvel-pack.exe failed"
cmp "$work/linux.exe" "$work/windows.exe" || fail "the Windows packer wrote other bytes than the Linux packer"
# Forward slashes after a drive letter, the \\?\ form, and all threads.
"$wine_run" "$pack_exe" --quiet -o "\\\\?\\$(winpath "$work/long.exe")" --main "Z:$probe" \
  --add "\\\\?\\$(winpath "$work/tree")" --add "Z:$work/tree/readme.txt=docs/Read me.txt" ||
  fail "torvel-pack.exe failed with \\\\?\\ and forward-slash paths"
cmp "$work/linux.exe" "$work/long.exe" || fail "other bytes with \\\\?\\ and forward-slash paths"
# A cached executable: the same name from the output's file name, the same content id.
mkdir -p "$work/cached-linux" "$work/cached-windows"
"$pack" --quiet -o "$work/cached-linux/App 2.exe" --main "$probe" --add "$work/tree" --cache
"$wine_run" "$pack_exe" --quiet -o "$(winpath "$work/cached-windows/App 2.exe")" --main "$(winpath "$probe")" \
  --add "$(winpath "$work/tree")" --cache || fail "torvel-pack.exe --cache failed"
cmp "$work/cached-linux/App 2.exe" "$work/cached-windows/App 2.exe" || fail "other bytes with --cache"
"$wine_run" "$pack_exe" --list "$(winpath "$work/cached-windows/App 2.exe")" | grep -q '^cached: .*\\App_2-[0-9a-f]\{32\} ' ||
  fail "torvel-pack.exe --list does not show the cache folder"
# Progress with a splash picture: the same flags and progress resource.
python3 "$source_dir/tests/tools/make_progress_inputs.py" png "$work/splash.png"
"$pack" --quiet -o "$work/progress-linux.exe" --main "$probe" --add "$work/tree" --splash "$work/splash.png"
"$wine_run" "$pack_exe" --quiet -o "$(winpath "$work/progress-windows.exe")" --main "$(winpath "$probe")" \
  --add "$(winpath "$work/tree")" --splash "$(winpath "$work/splash.png")" || fail "torvel-pack.exe --splash failed"
cmp "$work/progress-linux.exe" "$work/progress-windows.exe" || fail "other bytes with --splash"

for job in --list --verify; do
  "$pack" "$job" "$work/linux.exe" >"$work/linux$job.txt"
  "$wine_run" "$pack_exe" "$job" "$(winpath "$work/windows.exe")" | tr -d '\r' >"$work/windows$job.txt"
  diff "$work/linux$job.txt" "$work/windows$job.txt" || fail "$job prints differently"
done
grep -q "データ.bin" "$work/windows--list.txt" || fail "--list lost a Unicode name"
grep -q "^OK: 8 records" "$work/windows--verify.txt" || fail "--verify did not pass: $(cat "$work/windows--verify.txt")"

set +e
TORVEL_TEST_PROBE='exit=7' run_guarded "$wine_run" "$work/windows.exe"
status=$?
set -e
[ "$status" -eq 7 ] || fail "the executable the Windows packer wrote exited with $status, expected 7"

# The same refusals, with the same message after the input's own path.
refusal_tail() { sed -n 's/^torvel-pack: error: //p' | sed "s/^refused '[^']*'//; s/^refused output '[^']*'//"; }
set +e
"$pack" -o "$work/x.exe" --main "$probe" --add "$work/tree/readme.txt=../up.txt" 2>&1 | refusal_tail >"$work/linux-refusal.txt"
"$wine_run" "$pack_exe" -o "$(winpath "$work/x.exe")" --main "$(winpath "$probe")" \
  --add "$(winpath "$work/tree/readme.txt")=../up.txt" | tr -d '\r' | refusal_tail >"$work/windows-refusal.txt"
set -e
[ -s "$work/linux-refusal.txt" ] || fail "the Linux packer did not refuse '../up.txt'"
diff "$work/linux-refusal.txt" "$work/windows-refusal.txt" || fail "the refusals read differently"
set +e
"$wine_run" "$pack_exe" -o "$(winpath "$work/nodir/x.exe")" --main "$(winpath "$probe")" >"$work/nodir.txt"
status=$?
set -e
[ "$status" -eq 1 ] && grep -q "does not exist; create it first" "$work/nodir.txt" ||
  fail "a missing output folder: status $status, $(cat "$work/nodir.txt")"
[ ! -e "$work/x.exe" ] || fail "a refused packing wrote its output"
# An output that is an input is refused by file identity, another file of the same size is
# written over as usual, and a device name is refused.
cp "$probe" "$work/main-copy.dll"
cp "$probe" "$work/other.exe"
set +e
"$wine_run" "$pack_exe" -o "$(winpath "$work/main-copy.dll")" --main "$(winpath "$work/main-copy.dll")" >"$work/same.txt"
same_status=$?
"$wine_run" "$pack_exe" -o "$(winpath "$work/con.exe")" --main "$(winpath "$work/main-copy.dll")" >"$work/device.txt"
device_status=$?
set -e
[ "$same_status" -eq 1 ] && grep -q "it is the input" "$work/same.txt" ||
  fail "an output that is the main library: status $same_status, $(cat "$work/same.txt")"
cmp -s "$probe" "$work/main-copy.dll" || fail "the main library was written over"
[ "$device_status" -eq 1 ] && grep -q "'con.exe' is a device name on Windows" "$work/device.txt" ||
  fail "con.exe as output: status $device_status, $(cat "$work/device.txt")"
"$wine_run" "$pack_exe" -o "$(winpath "$work/other.exe")" --main "$(winpath "$work/main-copy.dll")" --quiet ||
  fail "an output that is another file of the main library's size was refused"
cmp -s "$probe" "$work/other.exe" && fail "other.exe was not written"
echo "the Windows packer writes the same executable as the Linux packer, and reads it the same"
