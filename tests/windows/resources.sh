#!/usr/bin/env bash
# The released pixelpress.exe carries its icon, its manifest and its version, and no debug
# sections: resources.sh PIXELPRESS.exe
set -u
exe=$1
objdump=x86_64-w64-mingw32-objdump
fail() { echo "$exe: $*"; exit 1; }
# The type level of the resource directory: its entries stand three spaces in.
types=$("$objdump" -p "$exe" | sed -n '/The .rsrc Resource Directory section/,$p' |
  grep -E '^[0-9a-f]+   Entry: ID' | grep -o 'ID: 0x0000[0-9a-f]*')
for id in 03 0e 10 18; do  # ICON, GROUP_ICON, VERSION, MANIFEST
  grep -q "0x0000$id" <<<"$types" || fail "no resource of type 0x$id"
done
"$objdump" -h "$exe" | grep -q '\.debug' && fail "debug sections left in"
for text in asInvoker Microsoft.Windows.Common-Controls 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a \
  PerMonitorV2; do
  grep -aq "$text" "$exe" || fail "the manifest lacks $text"
done
LC_ALL=C grep -aqP 'P\x00r\x00o\x00d\x00u\x00c\x00t\x00N\x00a\x00m\x00e\x00(\x00\x00)+p\x00i\x00x\x00e\x00l' "$exe" ||
  fail "no product name in the version resource"
echo "resources: icon, manifest, version; no debug sections"
