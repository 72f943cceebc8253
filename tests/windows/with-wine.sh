#!/usr/bin/env bash
# Runs a Windows program under Wine: with-wine.sh PREFIX PROGRAM.exe [ARGS...]
# with-wine.sh PREFIX --init makes the Wine prefix afresh. Every Wine process of the prefix
# ends with the program, so the next run starts clean on its own display.
set -uo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ "$1" = "--init" ]; then
  wineserver -k 2>/dev/null
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  status=$?
  wineserver -w
  exit $status
fi
wine "$@"
status=$?
wineserver -k 2>/dev/null
exit $status
