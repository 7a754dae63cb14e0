#!/usr/bin/env bash
# Runs the progress test program (progress_test.exe) on a real display: an X server of its own
# (Xvfb, from Debian's xvfb package; scripts/setup installs it) and Wine's X11 driver, so that
# the program's screenshot holds what a user would see.
#   progress_test.sh SOURCE_DIR TEST_EXE
# The project's Wine prefix sets the graphics driver to "null" (no display, quiet and quick)
# for every other test. Wine's desktop process loads the driver once per Wine session, for
# every program of that prefix, so one test can't change it alone. This test runs in a prefix
# of its own: a copy of the project's prefix made of hard links (quick, no space), except the
# files Wine writes (the registry, its update stamp, the user's folders, win.ini), which are
# real copies, so nothing it changes reaches the shared prefix. Its Wine server is its own and
# is ended here, by its prefix. Without Xvfb the program runs in the project's prefix, and the
# screenshot's checks are left out (the window is still found through the system).
set -uo pipefail
source_dir=$1 test_exe=$2
shared_prefix=${TORVEL_WINEPREFIX:-$source_dir/build/wineprefix}
if ! command -v Xvfb >/dev/null; then
  echo "progress_test: no Xvfb; running without a display (no screenshot)"
  exec "$source_dir/scripts/wine-run" "$test_exe"
fi

work=$(mktemp -d)
xvfb=""
cleanup() {
  TORVEL_WINEPREFIX=$work/prefix "$source_dir/scripts/wine-env" wineserver -k 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cp -al "$shared_prefix" "$work/prefix"
for f in "$work"/prefix/*.reg "$work/prefix/.update-timestamp"; do
  [ -e "$f" ] && cp --remove-destination "$shared_prefix/${f#"$work/prefix/"}" "$f"
done
rm -rf "$work/prefix/drive_c/users" && cp -a "$shared_prefix/drive_c/users" "$work/prefix/drive_c/users"
for f in "$work"/prefix/drive_c/windows/*.ini; do
  [ -e "$f" ] && cp --remove-destination "$shared_prefix/drive_c/windows/$(basename "$f")" "$f"
done
sed -i 's/^"Graphics"="null"/"Graphics"="x11"/' "$work/prefix/user.reg"

# The display number the server chose, through a file descriptor (no number guessed).
exec 7>"$work/display"
Xvfb -displayfd 7 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 7>&-
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "progress_test: Xvfb did not start"; cat "$work/xvfb.log"; exit 1
fi

DISPLAY=:$(head -n1 "$work/display") TORVEL_WINEPREFIX=$work/prefix TORVEL_TEST_REAL_DISPLAY=1 \
  "$source_dir/scripts/wine-run" "$test_exe"
