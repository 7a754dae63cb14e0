#!/usr/bin/env bash
# Packed executables signed with Authenticode (a certificate made here) verify, still list
# and verify with the packer, and still run: the attached data lives inside the image, so a
# signature appended to the file doesn't disturb it. Checked for the probe as the build packs
# it and for the probe packed with its own icon, version information and the console
# subsystem. Before signing, the packer's PE checksum is the one osslsigncode calculates.
#   signing_test.sh SOURCE_DIR TORVEL_PACK PROBE_EXE PROBE_DLL
set -euo pipefail
source_dir=$1 pack=$2 probe=$3 probe_dll=$4
source "$source_dir/tests/support/canaries.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=torvel signing test" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

python3 "$source_dir/examples/hello/make_icon.py" "$work/app.ico"
"$pack" --quiet -o "$work/identity.exe" --main "$probe_dll" --console --icon "$work/app.ico" \
  --version-info "ProductName=Probe with an identity" --version-info FileVersion=2.0.0.1

# osslsigncode's report on an unsigned file: 2.5 (Debian 12) always prints "Current PE
# checksum" and "Calculated PE checksum"; 2.9 prints one "PE checksum" line when they agree and
# both (with a warning) when they don't. Both are read as the two numbers.
pe_checksum_matches() {  # pe_checksum_matches REPORT
  local current calculated
  current=$(sed -n 's/^\(Current \)\{0,1\}PE checksum *: *\([0-9A-Fa-f]\{8\}\).*/\2/p' "$1")
  calculated=$(sed -n 's/^Calculated PE checksum *: *\([0-9A-Fa-f]\{8\}\).*/\1/p' "$1")
  [ -n "$current" ] && [ "$current" = "${calculated:-$current}" ]
}

check() {  # check NAME EXE
  local name=$1 exe=$2
  osslsigncode verify -in "$exe" >"$work/unsigned.txt" 2>&1 || true
  pe_checksum_matches "$work/unsigned.txt" ||
    { echo "$name: the PE checksum is not the calculated one"; cat "$work/unsigned.txt"; exit 1; }
  rm -f "$work/signed.exe"
  osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "torvel test" -h sha256 \
    -in "$exe" -out "$work/signed.exe" >/dev/null
  osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed.exe" >"$work/verify.txt" 2>&1 ||
    { echo "$name: the signature does not verify"; cat "$work/verify.txt"; exit 1; }
  cmp -s "$exe" "$work/signed.exe" && { echo "$name: signing changed nothing"; exit 1; }

  "$pack" --list "$exe" >"$work/unsigned.list"
  "$pack" --list "$work/signed.exe" >"$work/signed.list"
  diff "$work/unsigned.list" "$work/signed.list" || { echo "$name: the listing changed with the signature"; exit 1; }
  "$pack" --verify "$work/signed.exe" >/dev/null

  set +e
  TORVEL_TEST_PROBE='exit=7' run_guarded "$source_dir/scripts/wine-run" "$work/signed.exe"
  local status=$?
  set -e
  [ "$status" -eq 7 ] || { echo "$name: the signed executable exited with $status, expected 7"; exit 1; }
}
check probe.exe "$probe"
check identity.exe "$work/identity.exe"
echo "signed executables verify, list, verify with the packer and run"
