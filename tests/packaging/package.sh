#!/usr/bin/env bash
# The Debian package `make package` builds, checked without installing it:
#   package.sh BUILD_DIR VERSION
set -u
build=$1 version=$2
out=$(mktemp -d) && trap 'rm -rf "$out"' EXIT
fail() { echo "package: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack failed"; }
deb=$out/pixelpress_${version}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$out")"

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $NF}')
for line in "-rwxr-xr-x root/root ./usr/bin/pixelpress" \
            "-rw-r--r-- root/root ./usr/share/applications/pixelpress.desktop" \
            "-rw-r--r-- root/root ./usr/share/man/man1/pixelpress.1.gz" \
            "-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/pixelpress.png" \
            "-rw-r--r-- root/root ./usr/share/doc/pixelpress/copyright" \
            "-rw-r--r-- root/root ./usr/share/doc/pixelpress/LICENSE" \
            "-rw-r--r-- root/root ./usr/share/doc/pixelpress/BENCHMARKS.md" \
            "-rw-r--r-- root/root ./usr/share/doc/pixelpress/docs/windows.md"; do
  grep -qxF -- "$line" <<<"$contents" || fail "the package lacks: $line"
done
# Beside the guides and their pictures (docs/, which `make install`'s test follows link by link).
[ "$(grep -vc '/doc/pixelpress/docs/' <<<"$contents")" -eq 13 ] || fail "13 files expected:
$contents"

# The dependencies come from the binary's libraries, not from a list typed by hand.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libfltk1.3 libx11-6 libxtst6 libxi6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version"

dpkg-deb -x "$deb" "$out/root"
[ "$("$out/root/usr/bin/pixelpress" --version)" = "pixelpress $version" ] ||
  fail "the packaged program's --version"
file "$out/root/usr/bin/pixelpress" | grep -q ', stripped' || fail "the packaged program is not stripped"

# lintian refuses to run as root without this; its errors fail the test, the rest is shown.
lintian_out=$(lintian --allow-root --fail-on error "$deb" 2>&1) ||
  fail "lintian reports errors:
$lintian_out"
echo "package: $(basename "$deb"), Depends: $depends"
[ -z "$lintian_out" ] || echo "lintian: $lintian_out"
