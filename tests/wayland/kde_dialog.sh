#!/usr/bin/env bash
# Answers KDE's screen sharing dialog as a user would, inside with-kwin.sh's session:
# kde_dialog.sh accept|decline KWIN_INPUT [SECONDS]. Waits for the dialog (KWin's own
# scripting lists the windows into its log), then, through the tests' own input (KWIN_INPUT,
# the kwin_input client): accept picks the existing output (the second item; the first makes
# a new virtual one) and clicks "Share", keeping "Allow restoring on future sessions"
# ticked; decline clicks "Cancel". Status 1 when no dialog came.
set -u
answer=$1
input=$2
seconds=${3:-20}
log=${KWIN_LOG:-$XDG_RUNTIME_DIR/kwin.log}  # with-kwin.sh names it
script=$(mktemp --suffix=.js) && trap 'rm -f "$script"' EXIT
cat > "$script" <<'JS'
var clients = workspace.clientList();
for (var i = 0; i < clients.length; ++i) {
  var c = clients[i], g = c.frameGeometry;
  if (c.resourceClass == "org.freedesktop.impl.portal.desktop.kde")
    print("pixelpress-dialog " + g.x + " " + g.y + " " + g.width + " " + g.height);
}
JS
chmod 644 "$script"
kwin() { gdbus call --session --dest org.kde.KWin "$@" 2>/dev/null; }
# Only a dialog listed from now on: an earlier one is in the log too.
from=$(($(wc -l < "$log") + 1))
found=""
for round in $(seq $((seconds * 4))); do
  id=$(kwin --object-path /Scripting --method org.kde.kwin.Scripting.loadScript "$script" \
    "pixelpress-$round" | tr -dc '0-9')
  kwin --object-path "/$id" --method org.kde.kwin.Script.run > /dev/null
  sleep 0.25
  kwin --object-path /Scripting --method org.kde.kwin.Scripting.unloadScript "pixelpress-$round" \
    > /dev/null
  found=$(tail -n +"$from" "$log" | grep -o 'pixelpress-dialog [0-9 ]*' | tail -n 1)
  [ -n "$found" ] && break
done
[ -n "$found" ] || { echo "kde_dialog.sh: no dialog within $seconds s" >&2; exit 1; }
read -r _ x y width height <<< "$found"
sleep 0.5  # the dialog's items are laid out a moment after it maps
bottom=$((y + height - 25))
if [ "$answer" = accept ]; then
  "$input" click $((x + 372)) $((y + 247)) wait 300 click $((x + width - 138)) $bottom
else
  "$input" click $((x + width - 50)) $bottom
fi
