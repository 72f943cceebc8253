#!/usr/bin/env bash
# Runs a command as an X11 client of XWayland under a private headless Weston, as on a
# Wayland desktop: with-weston.sh COMMAND [ARGS...]. The output is 1920 x 1080. With
# KEEP_WAYLAND=1 the command also sees Weston's WAYLAND_DISPLAY, as on the desktop itself.
set -euo pipefail
runtime=$(mktemp -d)
chmod 700 "$runtime"
log="$runtime/weston.log"
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --xwayland --socket=wayland-pixelpress \
  --width=1920 --height=1080 --idle-time=0 --log="$log" >/dev/null 2>&1 &
weston=$!
trap 'kill $weston 2>/dev/null || true; wait $weston 2>/dev/null || true; rm -rf "$runtime"' EXIT
display=""
for _ in $(seq 100); do
  display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$log" 2>/dev/null | head -n1 || true)
  [ -n "$display" ] && break
  sleep 0.05
done
if [ -z "$display" ]; then
  echo "Weston with XWayland did not start" >&2
  cat "$log" >&2 || true
  exit 1
fi
export DISPLAY=$display
export XDG_RUNTIME_DIR=$runtime
if [ "${KEEP_WAYLAND:-}" = 1 ]; then
  export WAYLAND_DISPLAY=wayland-pixelpress
else
  unset WAYLAND_DISPLAY
fi
"$@"
