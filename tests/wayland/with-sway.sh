#!/usr/bin/env bash
# Runs a command as a client of a private headless sway with XWayland beside it, as on a
# wlroots desktop: with-sway.sh COMMAND [ARGS...]. One output, HEADLESS-1, 1280 x 720.
# sway refuses to run as root: as root, sway and the command run as the user `nobody`, with
# a runtime folder of theirs (the command's files go there too: PIXELPRESS_TEST_DIR). Where
# `nobody` cannot reach the command (a checkout in a folder of root's alone), the command
# runs as root instead, with a runtime folder of its own and sway's socket by its full path.
# The command sees WAYLAND_DISPLAY, DISPLAY (XWayland's), SWAYSOCK and XDG_RUNTIME_DIR.
# With NO_XWAYLAND=1, sway runs without XWayland and the command sees no DISPLAY.
set -euo pipefail
top=$(mktemp -d)
chmod 755 "$top"
runtime=$top/runtime
mkdir -m 700 "$runtime"
as=()
if [ "$(id -u)" -eq 0 ]; then
  chown nobody:nogroup "$runtime"
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  # XWayland, as nobody, puts its socket here.
  mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
fi
# Who runs the command: as sway, unless it cannot reach the command.
client=("${as[@]}")
clientRuntime=$runtime
if [ ${#as[@]} -gt 0 ] && { [ "${CLIENTS_AS_ROOT:-}" = 1 ] ||
     ! "${as[@]}" test -x "$1" -a -r "$1"; }; then
  client=()
  clientRuntime=$top/client
  mkdir -m 700 "$clientRuntime"
fi
xwayland=force
[ "${NO_XWAYLAND:-}" = 1 ] && xwayland=disable
cat > "$top/config" <<CONFIG
output HEADLESS-1 mode 1280x720 position 0 0
xwayland $xwayland
default_border none
default_floating_border none
gaps inner 0
focus_follows_mouse no
no_focus [title="^SERVER$"]
exec echo \${DISPLAY:-none} > $runtime/display
CONFIG
chmod 644 "$top/config"
env=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$runtime" XDG_RUNTIME_DIR="$runtime"
     LANG=C.UTF-8)
"${as[@]}" "${env[@]}" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  sway -c "$top/config" > "$top/sway.log" 2>&1 &
sway=$!
cleanup() {
  kill "$sway" 2>/dev/null || true
  wait "$sway" 2>/dev/null || true
  rm -rf "$top"
}
trap cleanup EXIT
display=""
for _ in $(seq 200); do
  if [ -s "$runtime/display" ] && ls "$runtime"/wayland-* > /dev/null 2>&1; then
    display=$(cat "$runtime/display")
    [ "$display" = none ] && break
    # XWayland is up once its socket is.
    [ -S "/tmp/.X11-unix/X${display#:}" ] && break
  fi
  sleep 0.05
done
if [ -z "$display" ] || ! kill -0 "$sway" 2>/dev/null; then
  echo "sway with XWayland did not start" >&2
  cat "$top/sway.log" >&2 || true
  exit 1
fi
wayland=$(basename "$(ls "$runtime"/wayland-? | head -n1)")
if [ "$clientRuntime" != "$runtime" ]; then
  wayland=$runtime/$wayland
  # XWayland lets in its own user alone.
  [ "$display" = none ] ||
    "${as[@]}" env DISPLAY="$display" xhost +si:localuser:root > /dev/null
fi
sock=$(ls "$runtime"/sway-ipc.*.sock | head -n1)
set +e
[ "$display" = none ] && display=""
clientEnv=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$clientRuntime"
           XDG_RUNTIME_DIR="$clientRuntime" LANG=C.UTF-8)
"${client[@]}" "${clientEnv[@]}" WAYLAND_DISPLAY="$wayland" ${display:+DISPLAY="$display"} SWAYSOCK="$sock" \
  PIXELPRESS_TEST_DIR="$clientRuntime" ${PIXELPRESS_BIN:+PIXELPRESS_BIN="$PIXELPRESS_BIN"} \
  ${COLOUR_CLIENT:+COLOUR_CLIENT="$COLOUR_CLIENT"} "$@"
status=$?
set -e
if [ $status -ne 0 ]; then
  echo "--- sway's log (last lines) ---" >&2
  tail -n 30 "$top/sway.log" >&2 || true
fi
exit $status
