#!/usr/bin/env bash
# The Linux launcher image needs nothing of the system but the C library (libc.so.6, and the
# dynamic loader it names), and no symbol version of it newer than the oldest C library it is
# meant for: glibc 2.34 while it is built on Debian 12 (__libc_start_main, dlopen, dlsym and
# pthread_create carry 2.34 there; an older floor needs older symbol versions at link time).
#   launcher_dependencies_test.sh <torvel-launcher-linux>
set -euo pipefail
image=$1
oldest_supported=2.34
status=0
needed=$(objdump -p "$image" | awk '$1 == "NEEDED" { print $2 }')
for library in $needed; do
  case $library in
    libc.so.6 | ld-linux-x86-64.so.2) ;;
    *) echo "the launcher needs $library"; status=1 ;;
  esac
done
newest=$(objdump -T "$image" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
echo "the launcher needs glibc $newest or later; libraries: $(echo $needed)"
if [ "$(printf '%s\n%s\n' "$newest" "$oldest_supported" | sort -V | tail -n 1)" != "$oldest_supported" ]; then
  echo "glibc $newest is newer than $oldest_supported:"
  objdump -T "$image" | grep "GLIBC_$newest"
  status=1
fi
# Statically linked pieces stay static: no C++ library, no compiler runtime library.
if objdump -T "$image" | grep -qE 'GLIBCXX|CXXABI|GCC_[0-9]'; then
  echo "the launcher needs the C++ library or the compiler's runtime:"
  objdump -T "$image" | grep -E 'GLIBCXX|CXXABI|GCC_[0-9]'
  status=1
fi
exit $status
