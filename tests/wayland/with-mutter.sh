#!/usr/bin/env bash
# Runs a command as a client of a private headless GNOME compositor (mutter) with XWayland,
# PipeWire and WirePlumber beside it on a session bus of their own, as on GNOME's Wayland:
# with-mutter.sh COMMAND [ARGS...]. One virtual monitor, Meta-0, 1280 x 720 (MUTTER_MONITOR
# names another size; MUTTER_FEATURE turns on one of mutter's experimental features).
# PORTAL=1 starts the desktop portals too: the real xdg-desktop-portal with the tests' own
# backend (portal_backend.py, whose consent is scripted) behind it.
# As root, everything runs as the user `nobody`, with a runtime folder of theirs (the
# command's files go there too: PIXELPRESS_TEST_DIR); where `nobody` cannot reach the
# command (a checkout in a folder of root's alone), the command runs as root, told the bus's
# and the compositor's addresses.
# With PORTAL=1 it sees PORTAL_BACKEND_PID and PORTAL_RUNTIME, the folder of the backend's
# consent and dialog files.
# The command sees WAYLAND_DISPLAY, PIPEWIRE_RUNTIME_DIR, DISPLAY and XAUTHORITY (XWayland's),
# DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, MUTTER_PID, PIPEWIRE_PID, and GNOME_POINTER, the tests' own
# mouse (gnome_pointer.py).
set -euo pipefail
source "$(dirname "$0")/private_session.sh"
privateSession "$1"

# The session: the bus's own process runs this, and it runs until told to stop.
cat > "$top/session.sh" <<'SESSION'
#!/usr/bin/env bash
runtime=$1
MONITOR=$2
FEATURES=$3
PORTAL=$4
cd "$runtime"
# Settings in a file of the session's own.
export GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME=$runtime/config
[ -n "$FEATURES" ] && gsettings set org.gnome.mutter experimental-features "['$FEATURES']"
# Windows appear and go at once, as the tests' colours must.
gsettings set org.gnome.desktop.interface enable-animations false
pipewire > pipewire.log 2>&1 &
pipewire=$!
for _ in $(seq 100); do [ -S "$runtime/pipewire-0" ] && break; sleep 0.05; done
wireplumber > wireplumber.log 2>&1 &
wireplumber=$!
mutter --headless --wayland --virtual-monitor "$MONITOR" > mutter.log 2>&1 &
mutter=$!
hasOwner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
display=""
for _ in $(seq 300); do
  if hasOwner org.gnome.Mutter.RemoteDesktop && hasOwner org.gnome.Mutter.ScreenCast; then
    display=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' mutter.log | head -n1)
    [ -n "$display" ] && [ -S "/tmp/.X11-unix/X${display#:}" ] && break
  fi
  sleep 0.05
done
auth=$(ls "$runtime"/.mutter-Xwaylandauth.* 2>/dev/null | head -n1)
backend=""
portal=""
if [ "$PORTAL" = 1 ]; then
  # Started before any client calls the portal: the bus would start one without this
  # environment.
  python3 "$runtime/../portal_backend.py" > portal-backend.log 2>&1 &
  backend=$!
  for _ in $(seq 100); do hasOwner org.freedesktop.impl.portal.desktop.pixelpresstest && break; sleep 0.05; done
  XDG_CURRENT_DESKTOP=pixelpress-test XDG_DESKTOP_PORTAL_DIR="$runtime/../portals" \
    /usr/libexec/xdg-desktop-portal > portal.log 2>&1 &
  portal=$!
  for _ in $(seq 200); do hasOwner org.freedesktop.portal.Desktop && break; sleep 0.05; done
fi
{
  echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
  echo "WAYLAND_DISPLAY=$runtime/wayland-0"
  echo "PIPEWIRE_RUNTIME_DIR=$runtime"
  echo "DISPLAY=$display"
  echo "XAUTHORITY=$auth"
  echo "MUTTER_PID=$mutter"
  echo "PIPEWIRE_PID=$pipewire"
  echo "WIREPLUMBER_PID=$wireplumber"
  if [ -n "$backend" ]; then
    echo "PORTAL_BACKEND_PID=$backend"
    echo "PORTAL_RUNTIME=$runtime"
  fi
} > "$runtime/session.env.tmp"
mv "$runtime/session.env.tmp" "$runtime/session.env"
# Until the command is done.
while [ ! -e "$runtime/done" ] && kill -0 "$mutter" 2>/dev/null; do sleep 0.1; done
kill "$mutter" 2>/dev/null
wait "$mutter" 2>/dev/null
kill "$pipewire" "$wireplumber" $backend $portal 2>/dev/null
wait
SESSION
chmod 755 "$top/session.sh"
if [ "${PORTAL:-0}" = 1 ]; then
  install -m 755 "$(dirname "$0")/portal_backend.py" "$top/portal_backend.py"
  mkdir -m 755 "$top/portals"
  cat > "$top/portals/pixelpresstest.portal" <<'PORTALFILE'
[portal]
DBusName=org.freedesktop.impl.portal.desktop.pixelpresstest
Interfaces=org.freedesktop.impl.portal.ScreenCast;org.freedesktop.impl.portal.RemoteDesktop;
UseIn=pixelpress-test
PORTALFILE
  chmod 644 "$top/portals/pixelpresstest.portal"
fi

"${as[@]}" "${env[@]}" dbus-run-session "${busConfig[@]}" -- "$top/session.sh" "$runtime" "${MUTTER_MONITOR:-1280x720}" "${MUTTER_FEATURE:-}" "${PORTAL:-0}" > "$top/session.log" 2>&1 &
session=$!
cleanup() {
  touch "$runtime/done" 2>/dev/null || true
  wait "$session" 2>/dev/null || true
  removeSession
}
trap cleanup EXIT
awaitSession mutter
runClient ${PIXELPRESS_BIN:+PIXELPRESS_BIN="$PIXELPRESS_BIN"} \
  ${COLOUR_CLIENT:+COLOUR_CLIENT="$COLOUR_CLIENT"} \
  ${PIXELPRESS_TEST_DESKTOP:+PIXELPRESS_TEST_DESKTOP="$PIXELPRESS_TEST_DESKTOP"} \
  ${PIXELPRESS_GNOME_CAST:+PIXELPRESS_GNOME_CAST="$PIXELPRESS_GNOME_CAST"} \
  GNOME_POINTER="$(dirname "$0")/gnome_pointer.py" -- "$@"
if [ $status -ne 0 ]; then
  echo "--- mutter's log (last lines) ---" >&2
  tail -n 30 "$runtime/mutter.log" >&2 || true
fi
exit $status
