#!/bin/sh
# Runs own_path_links_test.exe with one copy of paths_driver.exe reached three ways:
# its real folder, a Unix symbolic link to that folder (seen through Wine's Z:), and
# a drive letter of the Wine prefix mapped to the same folder. The links exist only
# while the test runs. Called through scripts/wine-env, so WINEPREFIX is set.
#   links.sh <own_path_links_test.exe> <paths_driver.exe>
set -eu
test_program=$1
driver=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/torvel_links.XXXXXX")
drive=""
cleanup() {
    if [ -n "$drive" ]; then rm -f "$WINEPREFIX/dosdevices/$drive:"; fi
    rm -rf "$root"
}
trap cleanup EXIT
mkdir "$root/real folder"
cp "$driver" "$root/real folder/paths_driver.exe"
ln -s "$root/real folder" "$root/link"
windows_root="Z:$(printf '%s' "$root" | tr / '\\')"

# First through the real folder and the symbolic link alone, then with a drive letter:
# Wine names a file by the drive whose folder holds it most closely, so the mapped
# letter changes what every way of reaching the file resolves to.
TORVEL_TEST_LINK_ROOT=$windows_root wine "$test_program" --gtest_filter='OwnPathLinks.SymbolicLink*'

for letter in t u v w x y; do
    if ln -s "$root/real folder" "$WINEPREFIX/dosdevices/$letter:" 2>/dev/null; then
        drive=$letter
        break
    fi
done
[ -n "$drive" ] || { echo "links.sh: no free drive letter in $WINEPREFIX/dosdevices" >&2; exit 1; }
TORVEL_TEST_LINK_ROOT=$windows_root TORVEL_TEST_DRIVE=$drive \
    wine "$test_program" --gtest_filter='OwnPathLinks.DriveLetter*'
