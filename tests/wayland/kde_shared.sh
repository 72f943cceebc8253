#!/usr/bin/env bash
# Runs a test of the portal desktop inside with-kwin.sh's session, KDE's dialog accepted as
# the test opens the desktop: kde_shared.sh KWIN_INPUT COMMAND [ARGS...]
set -u
input=$1
shift
"$(dirname "$0")/kde_dialog.sh" accept "$input" &
answer=$!
KWIN_INPUT=$input PIXELPRESS_TEST_DESKTOP=portal "$@"
status=$?
wait $answer || { echo "KDE's dialog was not answered" >&2; exit 1; }
exit $status
