#!/usr/bin/env bash
# KDE's desktop under a headless KWin, through the real xdg-desktop-portal and KDE's own
# backend: auto, finding neither the wlroots protocols nor GNOME's interfaces, asks the
# portals; here KDE's dialog cannot show (this session has no Plasma shell and none of its
# QML), which the portal answers as consent not given: the program goes on through XWayland
# with one line naming every desktop tried, and --desktop=portal ends with status 1 and a
# line. Run through with-kwin.sh: kwin_portal.sh PROGRAM
set -u
program=$1
dir=$(mktemp -d) && trap 'rm -rf "$dir"' EXIT
fail() { echo "$*"; echo "--- err:"; cat "$dir/err"; exit 1; }
[ -n "${WAYLAND_DISPLAY:-}" ] || fail "no WAYLAND_DISPLAY"

"$program" > /dev/null 2> "$dir/err" &
pid=$!
for _ in $(seq 200); do
  "$program" --send stop 2> /dev/null && break
  sleep 0.1
done
"$program" --send stop || fail "the program did not come up on XWayland"
kill -TERM $pid
wait $pid
status=$?
[ $status -eq 0 ] || fail "status $status after SIGTERM"
[ "$(wc -l < "$dir/err")" -eq 1 ] || fail "not one line on standard error"
grep -q "nor do the desktop portals serve (the user declined .*); only X11 windows (XWayland) can be seen and keyed on this desktop" \
  "$dir/err" || fail "no line saying that the portals were asked and what can be seen"

"$program" --desktop=portal > /dev/null 2> "$dir/err"
status=$?
[ $status -eq 1 ] || fail "--desktop=portal: status $status, expected 1"
grep -q '^pixelpress: the portal desktop cannot be used: the user declined ' "$dir/err" ||
  fail "--desktop=portal: no clear line"
echo "under KWin: the portals asked, XWayland without consent; --desktop=portal refused"
