#!/usr/bin/env bash
# mounts.sh <wine-env> <robustness_faults_test.exe>: runs the file-system fault tests
# with a 4 MiB tmpfs (a disk that fills up while unpacking) and a read-only tmpfs as
# temporary folders. Mounting needs root; without it the test is skipped (status 77).
set -u
wine_env=$1
program=$2
dir=$(mktemp -d /tmp/torvel_mounts.XXXXXX)
mkdir -p "$dir/full" "$dir/readonly"
cleanup() {
  umount "$dir/full" 2>/dev/null
  umount "$dir/readonly" 2>/dev/null
  rmdir "$dir/full" "$dir/readonly" "$dir"
}
trap cleanup EXIT
if ! mount -t tmpfs -o size=4m tmpfs "$dir/full" 2>/dev/null ||
   ! mount -t tmpfs -o ro,size=1m tmpfs "$dir/readonly" 2>/dev/null; then
  echo "mounts.sh: can't mount tmpfs (needs root); skipped"
  exit 77
fi
mkdir "$dir/full/temp"
windows_path() { local p=${1//\//\\}; echo "Z:$p"; }
TORVEL_FULL_DISK_TEMP=$(windows_path "$dir/full/temp") \
TORVEL_READONLY_TEMP=$(windows_path "$dir/readonly") \
  "$wine_env" wine "$program" --gtest_filter='FileSystemFaults.*'
