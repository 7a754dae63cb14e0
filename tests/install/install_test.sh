#!/usr/bin/env bash
# Installs both halves of the build into a fresh prefix, builds a user's project
# that packs its main library with find_package(Torvel) and torvel_add_onefile,
# and runs the result under Wine.
#   install_test.sh SOURCE_DIR HOST_BUILD WINDOWS_BUILD
set -euo pipefail
source_dir=$1 host_build=$2 windows_build=$3
source "$source_dir/tests/support/canaries.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$host_build" --prefix "$work/prefix" >/dev/null
cmake --install "$windows_build" --prefix "$work/prefix" >/dev/null
for f in bin/torvel-pack lib/torvel/libtorvel_launcher.a lib/torvel/link.rsp lib/cmake/Torvel/TorvelConfig.cmake; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
cmake -S "$source_dir/tests/install/project" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
  -DTorvel_DIR="$work/prefix/lib/cmake/Torvel" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/prefix/bin/torvel-pack" --verify "$work/build/user_app.exe" >/dev/null
set +e
run_guarded "$source_dir/scripts/wine-run" "$work/build/user_app.exe" one two
status=$?
set -e
# 40 + two arguments: the data file was found next to the main library.
[ "$status" -eq 42 ] || { echo "user_app.exe exited with $status, expected 42"; exit 1; }
echo "installed package packs and runs a user's project"
