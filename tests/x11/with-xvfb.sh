#!/usr/bin/env bash
# Runs a command against a private Xvfb server: with-xvfb.sh DEPTH COMMAND [ARGS...]
# The server is 1920 x 1080 at DEPTH bits with a black root window, and goes away with the
# command.
set -euo pipefail
depth=$1
shift
fifo=$(mktemp -u)
mkfifo "$fifo"
exec 3<>"$fifo"
rm -f "$fifo"
# XVFB_FBDIR: the server keeps its screen in a file there, for tests that paint behind its
# back.
extra=()
if [ -n "${XVFB_FBDIR:-}" ]; then
  mkdir -p "$XVFB_FBDIR"
  extra=(-fbdir "$XVFB_FBDIR")
fi
Xvfb -displayfd 3 -screen 0 "1920x1080x$depth" -br -nolisten tcp -noreset "${extra[@]}" \
  >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true' EXIT
if ! read -r -t 20 number <&3; then
  echo "Xvfb did not start" >&2
  exit 1
fi
exec 3<&-
export DISPLAY=":$number"
export XVFB_PID=$xvfb
unset WAYLAND_DISPLAY
"$@"
