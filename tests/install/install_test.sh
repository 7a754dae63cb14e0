#!/usr/bin/env bash
# Installs the host build into a fresh prefix, builds a user's project that packs its main
# library with find_package(Torvel) and torvel_add_onefile, using the installed toolchain
# file and CMAKE_PREFIX_PATH exactly as the README shows, and runs the result under Wine.
# Then changes the project's folders on disk and checks that the build packs again what is
# there: a file deleted from a folder, a file added to and one touched in a DIR=NAME folder.
#   install_test.sh SOURCE_DIR HOST_BUILD
set -euo pipefail
source_dir=$1 host_build=$2
source "$source_dir/tests/support/canaries.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$host_build" --prefix "$prefix" >/dev/null
for f in bin/torvel-pack lib/cmake/Torvel/TorvelConfig.cmake lib/cmake/Torvel/mingw-w64-x86_64.cmake; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
cp -r "$source_dir/tests/install/project" "$work/project"
cmake -S "$work/project" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/Torvel/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >/dev/null
exe=$work/build/user_app.exe
"$prefix/bin/torvel-pack" --verify "$exe" >/dev/null
# CACHE: packed as cached under its CACHE_NAME; the plain one is not.
"$prefix/bin/torvel-pack" --verify "$work/build/user_app_cached.exe" >/dev/null
"$prefix/bin/torvel-pack" --list "$work/build/user_app_cached.exe" | grep -q '^cached: .*\\torvel\\user-app-[0-9a-f]\{32\} ' ||
  { echo "user_app_cached.exe is not cached as user-app"; exit 1; }
! "$prefix/bin/torvel-pack" --list "$exe" | grep -q '^cached:' || { echo "user_app.exe is cached"; exit 1; }
set +e
run_guarded "$source_dir/scripts/wine-run" "$exe" one two
status=$?
set -e
# 40 + two arguments: the data file was found next to the main library.
[ "$status" -eq 42 ] || { echo "user_app.exe exited with $status, expected 42"; exit 1; }

# RUN <file or target>=<name>: record 0 is bin\prog.exe, which finds ..\lib\m.txt.
for prog in user_prog user_prog_target; do
  "$prefix/bin/torvel-pack" --list "$work/build/$prog.exe" | grep -A1 '^ *size  name$' | tail -n1 |
    grep -q '^ \+[0-9]\+  bin\\prog\.exe$' ||
    { echo "$prog.exe: record 0 is not bin\\prog.exe"; "$prefix/bin/torvel-pack" --list "$work/build/$prog.exe"; exit 1; }
done
set +e
run_guarded "$source_dir/scripts/wine-run" "$work/build/user_prog.exe"
status=$?
set -e
[ "$status" -eq 43 ] || { echo "user_prog.exe exited with $status, expected 43 (..\\lib\\m.txt found)"; exit 1; }

listing() { "$prefix/bin/torvel-pack" --list "$exe"; }
expect() {  # expect present|absent NAME SIZE
  local line
  line=$(listing | grep -E "^ +[0-9]+  $(printf '%s' "$2" | sed 's/\\/\\\\/g')\$" || true)
  case $1 in
    present) [ "$line" = "$(printf '%15s  %s' "$3" "$2")" ] || { echo "after $4: '$2' ($3 bytes) is not packed"; listing; exit 1; } ;;
    absent) [ -z "$line" ] || { echo "after $4: '$2' is still packed"; listing; exit 1; } ;;
  esac
}
expect present 'sub\two.txt' 10 "the first build"
expect present 'extra\m.txt' 5 "the first build"

sleep 1  # a new modification time for the folders
rm "$work/project/assets/sub/two.txt"
echo "added" > "$work/project/more/new.txt"
cmake --build "$work/build" >/dev/null
expect absent 'sub\two.txt' - "deleting a file from a folder"
expect present 'extra\new.txt' 6 "adding a file to a DIR=NAME folder"

echo "touched, longer" > "$work/project/more/m.txt"
cmake --build "$work/build" >/dev/null
expect present 'extra\m.txt' 16 "changing a file in a DIR=NAME folder"
echo "installed package packs and runs a user's project, and packs again what is on disk"
