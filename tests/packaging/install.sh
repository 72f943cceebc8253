#!/usr/bin/env bash
# What `make install` lays out, checked as the desktop and man would check it:
#   install.sh BUILD_DIR
set -u
build=$1
dest=$(mktemp -d) && trap 'rm -rf "$dest"' EXIT
fail() { echo "install: $*"; exit 1; }

DESTDIR="$dest" cmake --install "$build" --prefix /opt/pp >/dev/null || fail "cmake --install failed"
expected="bin/pixelpress
share/applications/pixelpress.desktop
share/doc/pixelpress/BENCHMARKS.md
share/doc/pixelpress/LICENSE
share/doc/pixelpress/README.md
share/doc/pixelpress/changelog.gz
share/doc/pixelpress/copyright
share/icons/hicolor/128x128/apps/pixelpress.png
share/icons/hicolor/16x16/apps/pixelpress.png
share/icons/hicolor/256x256/apps/pixelpress.png
share/icons/hicolor/32x32/apps/pixelpress.png
share/icons/hicolor/48x48/apps/pixelpress.png
share/man/man1/pixelpress.1.gz"
# The guides and their pictures (docs/) are checked below, through the README's links.
actual=$(cd "$dest/opt/pp" && find . -type f | sed 's|^\./||' | grep -v '^share/doc/pixelpress/docs/' |
  LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "files under PREFIX differ:
$(diff <(echo "$expected") <(echo "$actual"))"
[ -z "$(find "$dest" -type f ! -path "$dest/opt/pp/*")" ] || fail "files outside PREFIX"
root=$dest/opt/pp

[ -x "$root/bin/pixelpress" ] || fail "the program is not executable"
"$root/bin/pixelpress" --version | grep -qx 'pixelpress [0-9.]*' || fail "the installed program's --version"
desktop-file-validate "$root/share/applications/pixelpress.desktop" || fail "desktop entry"
for size in 16 32 48 128 256; do
  file "$root/share/icons/hicolor/${size}x$size/apps/pixelpress.png" |
    grep -q "PNG image data, $size x $size, 8-bit/color RGBA" || fail "icon ${size}x$size"
done
man_page=$root/share/man/man1/pixelpress.1.gz
mandoc -T lint -W warning "$man_page" || fail "the manual page has warnings"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings: $warnings"
for section in SYNOPSIS OPTIONS "HOT KEYS" "RULE FILE" "EXIT STATUS" FILES; do
  zcat "$man_page" | grep -q "^\.SH \"\?$section" || fail "the manual page has no $section"
done
/usr/bin/python3 "$(dirname "$0")/links.py" "$root/share/doc/pixelpress" >/dev/null ||
  fail "a link of the installed README or guides is broken: $(/usr/bin/python3 "$(dirname "$0")/links.py" "$root/share/doc/pixelpress")"
cmp -s "$root/share/doc/pixelpress/LICENSE" "$(dirname "$0")/../../LICENSE" || fail "LICENSE"
echo "install: $(echo "$expected" | wc -l) files under PREFIX; desktop entry, icons and manual page clean"
