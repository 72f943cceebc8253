#!/usr/bin/env bash
# The Windows zip `make windows-dist` builds: pixelpress.exe, LICENSE.txt and README.txt,
# the texts with CR LF line ends:  windows_zip.sh WINDOWS_BUILD_DIR VERSION
set -u
build=$1 version=$2
zip=$(cd "$build" && pwd)/pixelpress-$version-windows-x64.zip
dir=$(mktemp -d) && trap 'rm -rf "$dir"' EXIT
fail() { echo "windows zip: $*"; exit 1; }

[ -f "$zip" ] || fail "no $zip (make windows-dist)"
[ "$(cd "$dir" && cmake -E tar tf "$zip" | LC_ALL=C sort | tr '\n' ' ')" = \
  "LICENSE.txt README.txt pixelpress.exe " ] || fail "wrong contents: $(cmake -E tar tf "$zip")"
(cd "$dir" && cmake -E tar xf "$zip")
cmp -s "$dir/pixelpress.exe" "$build/pixelpress.exe" || fail "the .exe is not the build's"
for text in README.txt LICENSE.txt; do
  [ -s "$dir/$text" ] || fail "$text is empty"
  # Every line ends in CR LF: no LF without its CR, no CR alone.
  lf=$(tr -cd '\n' <"$dir/$text" | wc -c)
  crlf=$(grep -c $'\r$' "$dir/$text")
  [ "$lf" -eq "$crlf" ] && [ "$(tr -cd '\r' <"$dir/$text" | wc -c)" -eq "$lf" ] ||
    fail "$text: $lf line ends, $crlf of them CR LF"
done
tr -d '\r' <"$dir/LICENSE.txt" | cmp -s - "$(dirname "$0")/../../LICENSE" || fail "LICENSE.txt"
head -n 1 "$dir/README.txt" | grep -q "^pixelpress $version for Windows" || fail "README.txt's title"
grep -q 'A+R' "$dir/README.txt" || fail "README.txt lacks the Windows part"
grep -qE '\*\*|```|^## ' "$dir/README.txt" && fail "README.txt keeps Markdown marks"
echo "windows zip: $(basename "$zip"): pixelpress.exe, README.txt, LICENSE.txt (CR LF)"
