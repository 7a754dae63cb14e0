# Canaries for the test scripts that start packed executables themselves (sourced):
# the shell side of tests/support/canaries.h. run_guarded runs a command from a fresh
# current directory full of canaries, with canaries in the Wine prefix's temporary
# folder too, and fails the script when one is missing or changed afterwards.
#   source tests/support/canaries.sh; run_guarded "$source_dir/scripts/wine-run" app.exe

canary_files=(torvel_canary.txt torvel_canary_read_only.txt torvel_canary_folder/inner.txt
  torvel_canary_folder/nested/deeper.txt)

# A canary's content names it as the Windows side does (backslashes), so that both sides
# take the other's canaries as intact.
canary_content() { printf 'canary %s' "${1//\//\\}"; }

# Intact canaries are left as they are: a test program checking the same folder at this
# moment (ctest -j) must never read one half rewritten.
canary_plant() {
  local dir=$1 f
  mkdir -p "$dir/torvel_canary_folder/nested"
  for f in "${canary_files[@]}"; do
    [ -f "$dir/$f" ] && [ ! -L "$dir/$f" ] && [ "$(cat "$dir/$f")" = "$(canary_content "$f")" ] && continue
    [ -e "$dir/$f" ] && chmod u+w "$dir/$f"
    printf '%s\n' "$(canary_content "$f")" >"$dir/$f"
    case $f in *read_only*|*deeper*) chmod a-w "$dir/$f" ;; esac
  done
}

# Prints what is missing or changed; returns 1 when anything is.
canary_check() {
  local dir=$1 f damaged=0
  for f in "${canary_files[@]}"; do
    if [ ! -f "$dir/$f" ] || [ -L "$dir/$f" ]; then
      echo "canary missing: $dir/$f"; damaged=1
    elif [ "$(cat "$dir/$f")" != "$(canary_content "$f")" ]; then
      echo "canary changed: $dir/$f"; damaged=1
    fi
  done
  return $damaged
}

# The Wine prefix's temporary folder (C:\users\<user>\Temp), where the launcher makes
# its target directories.
canary_wine_temp() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  echo "${TORVEL_WINEPREFIX:-$root/build/wineprefix}/drive_c/users/$(id -un)/Temp"
}

run_guarded() {
  local cwd temp status
  cwd=$(mktemp -d "${TMPDIR:-/tmp}/torvel_canary_cwd.XXXXXX")
  temp=$(canary_wine_temp)
  canary_plant "$cwd"
  [ -d "$temp" ] && canary_plant "$temp"
  (cd "$cwd" && "$@")
  status=$?
  local damaged=0
  canary_check "$cwd" || damaged=1
  if [ -d "$temp" ]; then canary_check "$temp" || damaged=1; fi
  if [ $damaged -ne 0 ]; then
    echo "run_guarded: $* damaged canaries"
    exit 1
  fi
  chmod -R u+w "$cwd" && rm -rf "$cwd"
  return $status
}
