#!/usr/bin/env bash
# torvel-pack runs on any x86-64 Linux with kernel 3.2 or later: a static executable, or at
# most the C library (libc, libm, the dynamic loader) left dynamic, with no symbol newer
# than glibc 2.17.
#   dependencies_test.sh TORVEL_PACK
set -euo pipefail
pack=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
needed=$(objdump -p "$pack" | awk '$1 == "NEEDED" { print $2 }')
for library in $needed; do
  case $library in
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2) ;;
    *) fail "torvel-pack needs $library (objdump -p):"$'\n'"$needed" ;;
  esac
done
newest=$(objdump -T "$pack" 2>/dev/null | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1 || true)
if [ -n "$newest" ] && [ "$(printf '%s\n' "$newest" GLIBC_2.17 | sort -V | tail -1)" != GLIBC_2.17 ]; then
  fail "torvel-pack needs $newest or newer (objdump -T)"
fi
# ldd fails on a static executable; it then says so.
shown=$(ldd "$pack" 2>&1 || true)
if [ -z "$needed" ]; then
  grep -qE 'not a dynamic executable|statically linked' <<<"$shown" || fail "ldd sees libraries: $shown"
fi
"$pack" --version >/dev/null || fail "torvel-pack does not run"
echo "torvel-pack needs: ${needed:-nothing (static)}; newest glibc symbol: ${newest:-none}"
