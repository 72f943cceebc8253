#!/usr/bin/env bash
# A wlroots desktop without XWayland (run through with-sway.sh with NO_XWAYLAND=1): the
# window has nowhere to open, so the program ends at once with a line saying why and status
# 1, whatever the desktop asked for. without_xwayland.sh PROGRAM
set -u
program=$1
[ -z "${DISPLAY:-}" ] || { echo "DISPLAY is set: XWayland runs"; exit 1; }
for args in "" "--desktop=wayland"; do
  # shellcheck disable=SC2086
  err=$(timeout 10 "$program" $args 2>&1 >/dev/null)
  status=$?
  [ $status -eq 1 ] || { echo "'$args': status $status, expected 1: $err"; exit 1; }
  echo "$err" | grep -q '^pixelpress: no XWayland: the window needs an X server' ||
    { echo "'$args': no line saying XWayland is missing: $err"; exit 1; }
done
echo "without XWayland: a clear line and status 1"
