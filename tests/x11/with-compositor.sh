#!/usr/bin/env bash
# Runs a command with a compositing manager on the X server in DISPLAY:
# with-compositor.sh picom|xcompmgr COMMAND [ARGS...]
# picom paints with its xrender backend (Xvfb has no GL), both draw shadows. No fades: a
# window fading in would show the tests' colour reads half-painted windows (the program's
# reads see fades as the changes they are). PIXELPRESS_COMPOSITOR tells the command which
# one runs.
set -euo pipefail
name=$1
shift
case $name in
  picom) compositor=(picom --backend xrender --shadow) ;;
  xcompmgr) compositor=(xcompmgr -c) ;;
  *) echo "with-compositor.sh: unknown compositor $name" >&2; exit 2 ;;
esac
"${compositor[@]}" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
sleep 1
kill -0 $pid 2>/dev/null || { echo "with-compositor.sh: $name did not start" >&2; exit 1; }
export PIXELPRESS_COMPOSITOR=$name
"$@"
