#!/usr/bin/env bash
# A packed executable signed with Authenticode (a certificate made here) verifies,
# still lists and verifies with the packer, and still runs: the attached data lives
# inside the image, so a signature appended to the file doesn't disturb it.
#   signing_test.sh SOURCE_DIR TORVEL_PACK PROBE_EXE
set -euo pipefail
source_dir=$1 pack=$2 probe=$3
source "$source_dir/tests/support/canaries.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=torvel signing test" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "torvel test" -h sha256 \
  -in "$probe" -out "$work/signed.exe" >/dev/null
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed.exe" >"$work/verify.txt" 2>&1 ||
  { echo "the signature does not verify"; cat "$work/verify.txt"; exit 1; }
cmp -s "$probe" "$work/signed.exe" && { echo "signing changed nothing"; exit 1; }

"$pack" --list "$probe" >"$work/unsigned.list"
"$pack" --list "$work/signed.exe" >"$work/signed.list"
diff "$work/unsigned.list" "$work/signed.list" || { echo "the listing changed with the signature"; exit 1; }
"$pack" --verify "$work/signed.exe" >/dev/null

set +e
TORVEL_TEST_PROBE='exit=7' run_guarded "$source_dir/scripts/wine-run" "$work/signed.exe"
status=$?
set -e
[ "$status" -eq 7 ] || { echo "the signed executable exited with $status, expected 7"; exit 1; }
echo "signed executable verifies, lists, verifies with the packer and runs"
