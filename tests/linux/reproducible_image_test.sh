#!/usr/bin/env bash
# The Linux launcher image depends only on the sources: the tracked sources, copied into two
# folders of different lengths and built there (the Linux launcher target only), give the same
# bytes, and the same as this build's image.
#   reproducible_image_test.sh SOURCE_DIR DEPS_DIR OTHER_DIR THIS_IMAGE
set -euo pipefail
source=$1 deps=$2 this_image=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/torvel-linux-reproducible-XXXXXX")
mkdir -p "$3"
other=$(mktemp -d "$3/torvel-linux-reproducible-XXXXXX")
trap 'rm -rf "$work" "$other"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
build_in() {
  local tree=$1
  mkdir -p "$tree/src/build"
  git -C "$source" ls-files -z | (cd "$source" && tar --null -T - -cf -) | tar -xf - -C "$tree/src"
  ln -s "$deps" "$tree/src/build/deps"
  cmake -S "$tree/src" -B "$tree/src/build/host" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$tree/configure.log" 2>&1 ||
    { cat "$tree/configure.log" >&2; fail "configuring in $tree failed"; }
  cmake --build "$tree/src/build/host" --target torvel_linux_launcher >"$tree/build.log" 2>&1 ||
    { cat "$tree/build.log" >&2; fail "building in $tree failed"; }
}
build_in "$work/a"
build_in "$other/second-folder/with/a/longer/path"
first=$work/a/src/build/lib/torvel/torvel-launcher-linux
second=$other/second-folder/with/a/longer/path/src/build/lib/torvel/torvel-launcher-linux
cmp "$first" "$second" || fail "the two Linux launcher images differ"
cmp "$first" "$this_image" || fail "the Linux launcher image built elsewhere differs from this build's"
echo "Linux launcher image: sha256 $(sha256sum "$first" | cut -d' ' -f1) in both folders and here"
