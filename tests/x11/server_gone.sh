#!/usr/bin/env bash
# Run under with-xvfb.sh: when the X server itself goes away the program says so in one
# line on standard error and ends with status 1.
set -u
program=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
"$program" >/dev/null 2>"$err" &
pid=$!
sleep 1.5
kill "$XVFB_PID"
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
  kill -9 "$pid"; echo "the program outlived its X server"; exit 1
fi
wait "$pid"
status=$?
if [ "$status" -ne 1 ]; then echo "exit status $status, expected 1"; cat "$err"; exit 1; fi
if [ "$(wc -l <"$err")" -ne 1 ] || ! grep -q 'X server' "$err"; then
  echo "unexpected message:"; cat "$err"; exit 1
fi
echo "X server gone: one line and exit status 1"
