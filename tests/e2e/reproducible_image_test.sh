#!/usr/bin/env bash
# The launcher image depends only on the sources: the same sources, copied into two folders
# and built there (the launcher image target only), give the same bytes. One folder is in
# the temporary folder, the other in OTHER_DIR (the host build's folder): paths of different
# lengths that sort on either side of the system's libraries (/usr), as the linker's order
# of import tables once depended on.
#   reproducible_image_test.sh SOURCE_DIR MINGW_DEPS OTHER_DIR
set -euo pipefail
source=$1
deps=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/torvel-reproducible-XXXXXX")
mkdir -p "$3"
other=$(mktemp -d "$3/torvel-reproducible-XXXXXX")
trap 'rm -rf "$work" "$other"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
build_in() {
  local tree=$1
  mkdir -p "$tree/src"
  # The tracked files as they are in the working tree.
  git -C "$source" ls-files -z | (cd "$source" && tar --null -T - -cf -) | tar -xf - -C "$tree/src"
  cmake -S "$tree/src" -B "$tree/src/build/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$tree/src/cmake/mingw-w64-x86_64.cmake" -DTORVEL_DEPS="$deps" >"$tree/configure.log" 2>&1 ||
    { cat "$tree/configure.log" >&2; fail "configuring in $tree failed"; }
  cmake --build "$tree/src/build/windows" --target torvel_launcher_image >"$tree/build.log" 2>&1 ||
    { cat "$tree/build.log" >&2; fail "building in $tree failed"; }
}
build_in "$work/a"
build_in "$other/second-folder/with/a/longer/path"
first=$work/a/src/build/lib/torvel/torvel-launcher.exe
second=$other/second-folder/with/a/longer/path/src/build/lib/torvel/torvel-launcher.exe
cmp "$first" "$second" || fail "the two launcher images differ"
# The build prints the image's SHA-256.
digest=$(sha256sum "$first" | cut -d' ' -f1)
grep -q "$digest" "$work/a/build.log" || fail "the build does not print the image's SHA-256 ($digest)"
echo "launcher image: sha256 $digest in both folders"
