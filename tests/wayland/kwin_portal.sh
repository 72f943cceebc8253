#!/usr/bin/env bash
# KDE's desktop under a headless KWin, through the real xdg-desktop-portal and KDE's own
# backend, whose dialog is answered as a user would (kde_dialog.sh): auto, finding neither
# the wlroots protocols nor GNOME's interfaces, asks the portals; the user declining, the
# program goes on through XWayland with one line naming every desktop tried, and
# --desktop=portal ends with status 1 and a line; the user sharing the screen (with
# "Allow restoring" ticked), the program runs on the portal, and the next start shows no
# dialog (the restore token kept). Run through with-kwin.sh: kwin_portal.sh PROGRAM KWIN_INPUT
set -u
program=$1
input=$2
dialog="$(dirname "$0")/kde_dialog.sh"
# A dialog answerer left waiting by a failure ends with the script.
dir=$(mktemp -d) && trap 'kill $(jobs -p) 2> /dev/null; rm -rf "$dir"' EXIT
fail() { echo "$*"; echo "--- err:"; cat "$dir/err"; exit 1; }
[ -n "${WAYLAND_DISPLAY:-}" ] || fail "no WAYLAND_DISPLAY"
# Waits until the program answers on its socket; false after 20 s.
answers() {
  for _ in $(seq 200); do
    "$program" --send stop 2> /dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Ends the program started last with SIGTERM; fails unless it ends with status 0.
endProgram() {
  kill -TERM $pid
  wait $pid
  status=$?
  [ $status -eq 0 ] || fail "$1: status $status after SIGTERM"
}

"$dialog" decline "$input" || fail "no dialog to decline"  &
answer=$!
"$program" > /dev/null 2> "$dir/err" &
pid=$!
wait $answer || fail "auto: the dialog was not answered"
answers || fail "the program did not come up on XWayland"
endProgram auto
[ "$(wc -l < "$dir/err")" -eq 1 ] || fail "not one line on standard error"
grep -q "nor do the desktop portals serve (the user declined .*); only X11 windows (XWayland) can be seen and keyed on this desktop" \
  "$dir/err" || fail "no line saying that the portals were asked and what can be seen"

"$dialog" decline "$input" &
answer=$!
"$program" --desktop=portal > /dev/null 2> "$dir/err"
status=$?
wait $answer || fail "--desktop=portal: the dialog was not answered"
[ $status -eq 1 ] || fail "--desktop=portal: status $status, expected 1"
grep -q '^pixelpress: the portal desktop cannot be used: the user declined ' "$dir/err" ||
  fail "--desktop=portal: no clear line"

"$dialog" accept "$input" &
answer=$!
"$program" --desktop=portal > /dev/null 2> "$dir/err" &
pid=$!
wait $answer || fail "shared: the dialog was not answered"
answers || fail "shared: the program did not come up on the portal"
endProgram shared
[ ! -s "$dir/err" ] || fail "shared: a line on standard error"

# The token kept: no dialog, nobody to answer one.
"$program" --desktop=portal > /dev/null 2> "$dir/err" &
pid=$!
answers || fail "the next start asked again (or did not come up)"
endProgram "next start"
[ ! -s "$dir/err" ] || fail "next start: a line on standard error"
echo "under KWin: the portals asked; declined, XWayland, and --desktop=portal refused; shared, the portal, and no dialog the next time"
