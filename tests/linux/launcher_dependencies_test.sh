#!/usr/bin/env bash
# The Linux launcher image needs nothing of the system but the C library (libc.so.6, with
# libdl.so.2 and libpthread.so.0, where dlopen and pthread_create lived before glibc 2.34), and
# no symbol version newer than the oldest C library it is meant for: glibc 2.17 (2012; every
# glibc distribution of the last ten years has it or later). Built on a newer glibc, it binds
# to the old versions on purpose (linux/oldest_c_library.h, linux/start.S).
#   launcher_dependencies_test.sh <torvel-launcher-linux>
set -euo pipefail
image=$1
oldest_supported=2.17
status=0
needed=$(objdump -p "$image" | awk '$1 == "NEEDED" { print $2 }')
for library in $needed; do
  case $library in
    libc.so.6 | libdl.so.2 | libpthread.so.0 | ld-linux-x86-64.so.2) ;;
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
