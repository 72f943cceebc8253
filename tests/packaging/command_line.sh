#!/usr/bin/env bash
# --help and --version answer without a display; a wrong command line gives the usage on
# standard error and status 2, before any display is looked for:
#   command_line.sh PROGRAM VERSION
set -u
program=$1 version=$2
dir=$(mktemp -d) && trap 'rm -rf "$dir"' EXIT
fail() { echo "$*"; for f in "$dir"/out "$dir"/err; do echo "--- $(basename "$f"):"; cat "$f"; done; exit 1; }

run() {
  env -u DISPLAY -u WAYLAND_DISPLAY "$program" "$@" >"$dir/out" 2>"$dir/err"
  status=$?
}

for option in --help -h; do
  run "$option"
  [ "$status" -eq 0 ] || fail "$option: status $status"
  [ -s "$dir/err" ] && fail "$option: wrote to standard error"
  grep -q '^Usage: pixelpress \[--capture=WAY\] \[--desktop=DESKTOP\] \[--priority=WHICH\] \[RULEFILE\]' "$dir/out" ||
    fail "$option: no usage"
  grep -q 'A+W' "$dir/out" || fail "$option: the hot keys are missing"
done

run --version
[ "$status" -eq 0 ] || fail "--version: status $status"
[ "$(cat "$dir/out")" = "pixelpress $version" ] || fail "--version: wrong line"
[ -s "$dir/err" ] && fail "--version: wrote to standard error"

while IFS='|' read -r problem args; do
  # shellcheck disable=SC2086
  run $args
  [ "$status" -eq 2 ] || fail "$args: status $status, expected 2"
  [ -s "$dir/out" ] && fail "$args: wrote to standard output"
  grep -q "^pixelpress: $problem" "$dir/err" || fail "$args: no line saying '$problem'"
  grep -q '^Usage: pixelpress' "$dir/err" || fail "$args: no usage on standard error"
done <<'CASES'
unknown option '--bogus'|--bogus
unknown option '-x'|-x rules.txt
more than one rule file|a.txt b.txt
unknown desktop 'kde'|--desktop=kde
unknown priority 'realtime'|--priority=realtime
unknown command 'jump'|--send jump
CASES

# Without a display: a clear line and status 1.
while IFS='|' read -r problem args; do
  # shellcheck disable=SC2086
  run $args
  [ "$status" -eq 1 ] || fail "$args: status $status, expected 1"
  grep -q "^pixelpress: $problem" "$dir/err" || fail "$args: no line saying '$problem'"
done <<'CASES'
the Wayland desktop cannot be used: WAYLAND_DISPLAY is not set|--desktop=wayland
the GNOME desktop cannot be used: WAYLAND_DISPLAY is not set|--desktop=gnome
the portal desktop cannot be used: WAYLAND_DISPLAY is not set|--desktop=portal
no display (neither WAYLAND_DISPLAY nor DISPLAY is set)|--send start
CASES

# A rule file, missing or not, is read only once there is a window to show its message in.
run /nonexistent/rules.txt
[ "$status" -eq 1 ] || fail "a rule file without a display: status $status, expected 1"
grep -q 'cannot open the display' "$dir/err" || fail "a rule file without a display: no message"
echo "command line: --help, --version, wrong options and a second file, all without a display"
