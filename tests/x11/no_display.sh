#!/usr/bin/env bash
# Without an X display the program says so in one line on standard error and exits non-zero.
set -u
program=$1
for display in "" ":424242"; do
  err=$(env -u WAYLAND_DISPLAY DISPLAY="$display" "$program" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -eq 0 ] || [ "$status" -ge 128 ]; then
    echo "DISPLAY='$display': exit status $status, expected a plain failure"; exit 1
  fi
  if [ "$(printf '%s\n' "$err" | wc -l)" -ne 1 ] || ! grep -q 'cannot open the display' <<<"$err"; then
    echo "DISPLAY='$display': unexpected message: $err"; exit 1
  fi
done
echo "no display: one clear line and exit status 1"
