#!/usr/bin/env bash
# A Wayland desktop without screen copy or a virtual keyboard (Weston, as GNOME and KDE):
# the program runs on X11 through XWayland and says once, on standard error, that only X11
# windows can be seen and keyed there; --desktop=wayland refuses with a clear line and
# status 1. Run through with-weston.sh with WAYLAND_DISPLAY kept: without_protocols.sh PROGRAM
set -u
program=$1
dir=$(mktemp -d) && trap 'rm -rf "$dir"' EXIT
fail() { echo "$*"; echo "--- err:"; cat "$dir/err"; exit 1; }
[ -n "${WAYLAND_DISPLAY:-}" ] || fail "no WAYLAND_DISPLAY"

"$program" > /dev/null 2> "$dir/err" &
pid=$!
# Up once it answers a command.
for _ in $(seq 100); do
  "$program" --send stop 2> /dev/null && break
  sleep 0.1
done
"$program" --send stop || fail "the program did not come up on XWayland"
kill -TERM $pid
wait $pid
status=$?
[ $status -eq 0 ] || fail "status $status after SIGTERM"
[ "$(wc -l < "$dir/err")" -eq 1 ] || fail "not one line on standard error"
grep -q 'lacks what reading and keying its windows needs: screen copy.*only X11 windows (XWayland) can be seen and keyed' \
  "$dir/err" || fail "no line saying what can be seen"
grep -q "nor does it offer GNOME's remote desktop (.*); nor do the desktop portals serve (.*)" \
  "$dir/err" || fail "the line does not name every desktop tried"

"$program" --desktop=wayland > /dev/null 2> "$dir/err"
status=$?
[ $status -eq 1 ] || fail "--desktop=wayland: status $status, expected 1"
grep -q '^pixelpress: the Wayland desktop cannot be used: the Wayland compositor lacks what reading and keying its windows needs: screen copy' \
  "$dir/err" || fail "--desktop=wayland: no clear line"
"$program" --desktop=gnome > /dev/null 2> "$dir/err"
status=$?
[ $status -eq 1 ] || fail "--desktop=gnome: status $status, expected 1"
grep -q '^pixelpress: the GNOME desktop cannot be used: ' "$dir/err" ||
  fail "--desktop=gnome: no clear line"
echo "without the protocols: XWayland and one line; --desktop=wayland and gnome refused"
