#!/usr/bin/env bash
# Runs a command as a client of a private headless KDE compositor (kwin_wayland, virtual
# output 1280 x 720) with XWayland, PipeWire and WirePlumber, and the desktop portals (the
# real xdg-desktop-portal with KDE's backend) on a session bus of their own, as on KDE
# Plasma's Wayland: with-kwin.sh COMMAND [ARGS...].
# KWin runs from a plain copy of its binary: the packaged one carries a file capability that
# this kind of machine refuses to run with. As root, everything runs as the user `nobody`,
# with a runtime folder of theirs; where `nobody` cannot reach the command, the command runs
# as root, told the bus's and the compositor's addresses.
# The command sees WAYLAND_DISPLAY, DISPLAY and XAUTHORITY (XWayland's),
# DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and PIXELPRESS_TEST_DIR, KWIN_LOG (KWin's output, where
# the tests' KWin scripts print), and COLOUR_CLIENT where it is set.
set -euo pipefail
kwin=$(command -v kwin_wayland) || { echo "kwin_wayland is not installed" >&2; exit 1; }
portalKde=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
source "$(dirname "$0")/private_session.sh"
privateSession "$1"
install -m 755 "$kwin" "$top/kwin_wayland"

# KWin's own application: the session beside it, until told to stop.
cat > "$top/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
# KWin starts each of its arguments as an application: what this needs comes in the
# environment.
runtime=$SESSION_RUNTIME
portalKde=$PORTAL_KDE
cd "$runtime"
pipewire > pipewire.log 2>&1 &
for _ in $(seq 100); do [ -S "$runtime/pipewire-0" ] && break; sleep 0.05; done
wireplumber > wireplumber.log 2>&1 &
hasOwner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
# Started before any client calls the portal: the bus would start one without this
# environment. Its dialog drawn by the CPU: drawn through OpenGL here, it crashed as the
# screen was shared.
export XDG_CURRENT_DESKTOP=KDE
QT_QUICK_BACKEND=software "$portalKde" > portal-kde.log 2>&1 &
for _ in $(seq 200); do hasOwner org.freedesktop.impl.portal.desktop.kde && break; sleep 0.05; done
/usr/libexec/xdg-desktop-portal > portal.log 2>&1 &
for _ in $(seq 200); do hasOwner org.freedesktop.portal.Desktop && break; sleep 0.05; done
{
  echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
  echo "WAYLAND_DISPLAY=$runtime/$WAYLAND_DISPLAY"
  echo "DISPLAY=$DISPLAY"
  echo "XAUTHORITY=${XAUTHORITY:-}"
} > "$runtime/session.env.tmp"
mv "$runtime/session.env.tmp" "$runtime/session.env"
# Until the command is done (or the session's folder is gone), then the session's own
# processes end, and the harness is told.
while [ ! -e "$runtime/done" ] && [ -d "$runtime" ]; do sleep 0.1; done
kill $(jobs -p) 2>/dev/null
wait
touch "$runtime/ended" 2>/dev/null
INSIDE
cat > "$top/session.sh" <<'SESSION'
#!/usr/bin/env bash
top=$1
cd "$top/runtime"
# Software rendering, no lock screen, no global shortcuts; any client may use the
# compositor's privileged interfaces (the tests' own input), here only.
export KWIN_COMPOSE=O2 KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 QT_QPA_PLATFORM=wayland
export SESSION_RUNTIME=$top/runtime PORTAL_KDE=$2
exec "$top/kwin_wayland" --virtual --width 1280 --height 720 --socket wayland-kwin --xwayland \
  --no-lockscreen --no-global-shortcuts "$top/inside.sh" > kwin.log 2>&1
SESSION
chmod 755 "$top/inside.sh" "$top/session.sh"

"${as[@]}" "${env[@]}" dbus-run-session "${busConfig[@]}" -- "$top/session.sh" "$top" "$portalKde" > "$top/session.log" 2>&1 &
session=$!
cleanup() {
  touch "$runtime/done" 2>/dev/null || true
  # PipeWire, WirePlumber and the portals end before KWin and the folder go.
  for _ in $(seq 100); do
    [ -e "$runtime/ended" ] || [ ! -e "$runtime/session.env" ] && break
    sleep 0.05
  done
  pkill -f "$top/kwin_wayland" 2>/dev/null || true
  wait "$session" 2>/dev/null || true
  removeSession
}
trap cleanup EXIT
awaitSession kwin_wayland
runClient ${COLOUR_CLIENT:+COLOUR_CLIENT="$COLOUR_CLIENT"} KWIN_LOG="$runtime/kwin.log" -- "$@"
if [ $status -ne 0 ]; then
  echo "--- the portal's and KWin's logs (last lines) ---" >&2
  tail -n 15 "$runtime/portal-kde.log" "$runtime/kwin.log" >&2 || true
fi
exit $status
