#!/usr/bin/env bash
# Reads the executable image of a built launcher back: header fields with binutils'
# objdump, the manifest and the icon group with icoutils' wrestool.
#   check_image.sh APP.exe launcher.manifest
set -uo pipefail
exe=$1
manifest=$2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

headers=$(x86_64-w64-mingw32-objdump -p "$exe") || { echo "FAIL: objdump cannot read $exe"; exit 1; }
field() { awk -v name="$1" '$1 == name { print $2; exit }' <<<"$headers"; }

[ "$(field Magic)" = "020b" ] || fail "not a PE32+ image: Magic $(field Magic)"
grep -q "file format pei-x86-64" <<<"$headers" || fail "not an x86-64 image"
[ "$(field Subsystem)" = "00000002" ] || fail "subsystem $(field Subsystem), want 2 (Windows GUI)"
[ "$(field MajorSubsystemVersion)" = "6" ] || fail "MajorSubsystemVersion $(field MajorSubsystemVersion), want 6"
[ "$(field MinorSubsystemVersion)" = "0" ] || fail "MinorSubsystemVersion $(field MinorSubsystemVersion), want 0"
dll_characteristics=$((16#$(field DllCharacteristics)))
for flag in HIGH_ENTROPY_VA:0x0020 DYNAMIC_BASE:0x0040 NX_COMPAT:0x0100 TERMINAL_SERVER_AWARE:0x8000; do
  (( dll_characteristics & ${flag#*:} )) || fail "DllCharacteristics lacks ${flag%%:*}"
done
# Address-space randomisation needs the relocations to stay in the image.
characteristics=$((16#$(field Characteristics | sed 's/^0x//')))
(( characteristics & 0x0001 )) && fail "relocations stripped (IMAGE_FILE_RELOCS_STRIPPED)"
grep -Eq "^Entry 5 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Base Relocation Directory" <<<"$headers" ||
  fail "no base relocation directory"

# Resources: the manifest (type 24) and the icon group (type 14), both id 1 and
# language neutral; six icon images (type 3); no version resource (type 16).
resources=$(wrestool -l "$exe")
grep -q -- "--type=24 --name=1 --language=0 " <<<"$resources" || fail "no manifest resource 1, language 0"
grep -q -- "--type=14 --name=1 --language=0 " <<<"$resources" || fail "no icon group 1, language 0"
[ "$(grep -c -- "--type=24 " <<<"$resources")" = 1 ] || fail "not exactly one manifest"
[ "$(grep -c -- "--type=14 " <<<"$resources")" = 1 ] || fail "not exactly one icon group"
grep -q -- "--type=16 " <<<"$resources" && fail "a version resource is present"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wrestool -x --raw -t 24 -n 1 "$exe" >"$work/manifest.xml"
cmp -s "$work/manifest.xml" "$manifest" || fail "manifest differs from $manifest"
# The manifest's content, in case the file above ever changes with it.
python3 - "$work/manifest.xml" <<'EOF' || fail "manifest content"
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
v1 = "{urn:schemas-microsoft-com:asm.v1}"
v3 = "{urn:schemas-microsoft-com:asm.v3}"
compat = "{urn:schemas-microsoft-com:compatibility.v1}"
problems = []
identity = root.find(v1 + "assemblyIdentity")
if identity is None or identity.get("type") != "win32" or identity.get("version") != "1.0.0.0" or not identity.get("name"):
    problems.append("assemblyIdentity")
ids = [e.get("Id") for e in root.iter(compat + "supportedOS")]
if ids != ["{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]:
    problems.append("supportedOS " + repr(ids))
aware = list(root.iter("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware"))
if len(aware) != 1 or aware[0].text != "true":
    problems.append("longPathAware")
deps = [e for e in root.iter(v1 + "assemblyIdentity") if e.get("name") == "Microsoft.Windows.Common-Controls"]
want = {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
        "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"}
if len(deps) != 1 or dict(deps[0].attrib) != want:
    problems.append("Common-Controls dependency")
levels = list(root.iter(v3 + "requestedExecutionLevel"))
if len(levels) != 1 or dict(levels[0].attrib) != {"level": "asInvoker", "uiAccess": "false"}:
    problems.append("requestedExecutionLevel")
if problems:
    print("manifest: " + ", ".join(problems))
    sys.exit(1)
EOF

# The icon group directory and its six images, ids 1 to 6: 16 to 256 pixels, 32 bits,
# PNG-compressed RGBA; 256 is written as 0 in the directory.
wrestool -x --raw -t 14 -n 1 "$exe" >"$work/group.bin"
for id in 1 2 3 4 5 6; do wrestool -x --raw -t 3 -n "$id" "$exe" >"$work/icon$id.bin"; done
python3 - "$work" <<'EOF' || fail "icon group"
import os
import struct
import sys
work = sys.argv[1]
group = open(os.path.join(work, "group.bin"), "rb").read()
problems = []
reserved, kind, count = struct.unpack_from("<HHH", group, 0)
if (reserved, kind, count) != (0, 1, 6) or len(group) != 6 + 14 * count:
    problems.append(f"group header {reserved} {kind} {count}, {len(group)} bytes")
sizes = (16, 32, 48, 64, 128, 256)
for i in range(min(count, 6)):
    width, height, colours, _, planes, bits, length, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
    size = sizes[i]
    entry = size % 256
    if (width, height, colours, planes, bits, icon_id) != (entry, entry, 0, 1, 32, i + 1):
        problems.append(f"entry {i}: {width}x{height} colours {colours} planes {planes} bits {bits} id {icon_id}")
    image = open(os.path.join(work, f"icon{i + 1}.bin"), "rb").read()
    if len(image) != length:
        problems.append(f"image {i + 1}: {len(image)} bytes, directory says {length}")
    if image[:8] != b"\x89PNG\r\n\x1a\n" or image[12:16] != b"IHDR":
        problems.append(f"image {i + 1}: not PNG")
        continue
    w, h, depth, colour_type = struct.unpack_from(">IIBB", image, 16)
    if (w, h, depth, colour_type) != (size, size, 8, 6):
        problems.append(f"image {i + 1}: {w}x{h} depth {depth} colour type {colour_type}, want {size} RGBA 8")
if problems:
    print("icons: " + "; ".join(problems))
    sys.exit(1)
EOF
# icotool reads the group back as an ordinary .ico file.
wrestool -x -t 14 -n 1 "$exe" >"$work/launcher.ico"
listed=$(icotool -l "$work/launcher.ico" 2>&1)
[ "$(grep -c -- "--bit-depth=32" <<<"$listed")" = 6 ] || fail "icotool lists: $listed"
for size in 16 32 48 64 128 256; do
  grep -q -- "--width=$size --height=$size " <<<"$listed" || fail "icotool finds no ${size}x$size image"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed for $exe"
  exit 1
fi
echo "image checks passed for $exe"
