# What with-mutter.sh and with-kwin.sh share, sourced by both: a private headless compositor's
# session on a session bus of its own, run as the user `nobody` when run as root (with a
# runtime folder of theirs), and the command run as its client. Where `nobody` cannot reach
# the command (a checkout in a folder of root's alone), the command runs as root, let onto
# nobody's bus and told its address.

# Sets top (a folder of the session's own), runtime (its runtime folder), as (how to run as
# the session's user), asRoot (the command runs as root), env (the session's environment) and
# busConfig (dbus-run-session's options). $1: the command.
privateSession() {
  top=$(mktemp -d)
  chmod 755 "$top"
  runtime=$top/runtime
  mkdir -m 700 "$runtime"
  as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody:nogroup "$runtime"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
  fi
  asRoot=0
  if [ ${#as[@]} -gt 0 ] && ! "${as[@]}" test -x "$1" -a -r "$1"; then
    asRoot=1
  fi
  env=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$runtime" XDG_RUNTIME_DIR="$runtime"
       LANG=C.UTF-8)
  busConfig=()
  if [ $asRoot = 1 ]; then
    cat > "$top/bus.conf" <<'BUS'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default">
    <allow user="root"/>
  </policy>
</busconfig>
BUS
    chmod 644 "$top/bus.conf"
    busConfig=(--config-file="$top/bus.conf")
  fi
}

# Waits for the session to write session.env (its process is $session), and reads it into
# sessionEnv; where it never comes, or names no X display, says that $1 did not start and ends.
awaitSession() {
  for _ in $(seq 400); do
    [ -e "$runtime/session.env" ] && break
    kill -0 "$session" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -e "$runtime/session.env" ] || ! grep -q '^DISPLAY=:' "$runtime/session.env"; then
    echo "$1 with XWayland did not start" >&2
    cat "$top/session.log" "$runtime"/*.log >&2 2>/dev/null || true
    exit 1
  fi
  mapfile -t sessionEnv < "$runtime/session.env"
}

# Removes the session's folder. A FUSE file system mounted in it (the document portal's, in
# the runtime folder's doc/, which the portals start) is unmounted first: rm cannot remove it.
removeSession() {
  local mount
  while read -r mount; do
    fusermount3 -uz "$mount" 2> /dev/null || umount -l "$mount" 2> /dev/null || true
  done < <(awk -v top="$top/" 'index($2, top) == 1 { print $2 }' /proc/self/mounts)
  rm -rf "$top"
}

# Runs the command as the session's client, with the session's environment and the words
# before -- (VAR=VALUE) added; its exit status in status.
runClient() {
  local extra=()
  while [ "$1" != -- ]; do
    extra+=("$1")
    shift
  done
  shift
  local client=("${as[@]}")
  local clientRuntime=$runtime
  if [ $asRoot = 1 ]; then
    client=()
    clientRuntime=$top/client
    mkdir -m 700 "$clientRuntime"
  fi
  set +e
  "${client[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$clientRuntime" \
    XDG_RUNTIME_DIR="$clientRuntime" LANG=C.UTF-8 "${sessionEnv[@]}" \
    PIXELPRESS_TEST_DIR="$clientRuntime" "${extra[@]}" "$@"
  status=$?
  set -e
}
