#!/usr/bin/env bash
# Runs the benchmarks on a private Xvfb (1920 x 1080 x 24) and prints one table.
# Usage: bench/run.sh [part]   (part: passes, ticks, program, modes, scale, loaded,
#                                alternatives or wayland, gnome or portal; default all)
#        bench/run.sh soak [MINUTES] [x11|sway|gnome]   (the soak alone, 20 minutes on X11
#                                unless told)
#        bench/run.sh chooser [DIALOGS] [SECONDS]   (the file chooser's connection between
#                                dialogs on a busy desktop; 3 dialogs, 60 seconds unless told)
#        bench/run.sh sched   (latency by mode under the scheduler's record: what the
#                                processors ran while each reaction over 1 ms was on its way)
# The tick rows of the Windows build (build-win, from `make windows`) run under Wine.
# The tables also go to build/bench/PART-DATE.md and their charts (SVG) to build/bench/charts/
# (BENCH_CHARTS=DIR to put them elsewhere).
set -euo pipefail
cd "$(dirname "$0")/.."
part=${1:-}
if [ "$part" = soak ]; then
  minutes=${2:-20}
  desktop=${3:-x11}
  echo "pixelpress soak on $desktop, $(date -u +%Y-%m-%d), $minutes minutes, $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo
  echo "Command: bench/run.sh soak $minutes $desktop (make soak MINUTES=$minutes DESKTOP=$desktop)"
  echo
  case "$desktop" in
    x11) exec tests/x11/with-xvfb.sh 24 build/pixelpress_soak "$PWD/build/pixelpress" "$minutes" ;;
    # The same three phases against the native test window on the headless compositor.
    sway) exec env COLOUR_CLIENT="$PWD/build/colour_client" tests/wayland/with-sway.sh \
      build/pixelpress_wayland_bench "$PWD/build/pixelpress" "$PWD/bench" soak "$minutes" ;;
    gnome) exec env COLOUR_CLIENT="$PWD/build/colour_client" tests/wayland/with-mutter.sh \
      build/pixelpress_wayland_bench "$PWD/build/pixelpress" "$PWD/bench" soak "$minutes" ;;
    *) echo "usage: $0 soak [MINUTES] [x11|sway|gnome]" >&2; exit 2 ;;
  esac
fi
if [ "$part" = chooser ]; then
  echo "The file chooser's connection between dialogs, $(date -u +%Y-%m-%d)"
  echo
  echo "Command: bench/run.sh chooser ${2:-3} ${3:-60}"
  echo
  exec tests/x11/with-xvfb.sh 24 build/pixelpress_chooser_bench "$PWD/build/pixelpress" \
    "${2:-3}" "${3:-60}"
fi
if [ "$part" = sched ]; then
  # perf's times on CLOCK_MONOTONIC, the clock of the bench's samples and the program's trace.
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  PIXELPRESS_BENCH_SAMPLES=$out/samples perf sched record -k CLOCK_MONOTONIC -a -o "$out/sched.data" \
    -- "$0" modes 2>"$out/perf.log"
  perf script -i "$out/sched.data" -F comm,tid,cpu,time,event,trace --ns >"$out/script" 2>/dev/null
  echo
  echo '## What the processors ran meanwhile (perf sched record -k CLOCK_MONOTONIC -a)'
  echo
  python3 bench/sched_beside_samples.py "$out/samples" "$out/script"
  exit 0
fi
machine="$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
day=$(date -u +%Y-%m-%d)
tables() {
  echo "pixelpress benchmarks, $day, $machine"
  echo
  if [ "$part" != wayland ] && [ "$part" != gnome ] && [ "$part" != portal ]; then
    tests/x11/with-xvfb.sh 24 build/pixelpress_bench "$PWD/build/pixelpress" "$PWD/bench" "$part"
  fi
  # The native Wayland rows, on a private headless sway (as `nobody` when run as root).
  if [ -z "$part" ] || [ "$part" = wayland ]; then
    echo
    COLOUR_CLIENT=$PWD/build/colour_client tests/wayland/with-sway.sh \
      build/pixelpress_wayland_bench "$PWD/build/pixelpress" "$PWD/bench"
  fi
  # The same on GNOME's compositor, a private headless mutter with PipeWire.
  if [ -z "$part" ] || [ "$part" = gnome ]; then
    echo
    COLOUR_CLIENT=$PWD/build/colour_client tests/wayland/with-mutter.sh \
      build/pixelpress_wayland_bench "$PWD/build/pixelpress" "$PWD/bench"
  fi
  # The same again through the desktop portals (the real xdg-desktop-portal, the tests' own
  # backend behind it), beside GNOME's own.
  if [ -z "$part" ] || [ "$part" = portal ]; then
    echo
    COLOUR_CLIENT=$PWD/build/colour_client PORTAL=1 PIXELPRESS_TEST_DESKTOP=portal \
      tests/wayland/with-mutter.sh build/pixelpress_wayland_bench "$PWD/build/pixelpress" "$PWD/bench"
  fi
  windows=build-win/pixelpress_bench_ticks.exe
  if { [ -z "$part" ] || [ "$part" = ticks ]; } && [ -x "$windows" ] && command -v wine >/dev/null; then
    prefix=$PWD/build/wineprefix-bench
    [ -d "$prefix" ] || tests/x11/with-xvfb.sh 24 tests/windows/with-wine.sh "$prefix" --init
    tests/x11/with-xvfb.sh 24 tests/windows/with-wine.sh "$prefix" "$windows"
  fi
}
mkdir -p build/bench
results=build/bench/${part:-all}-$(date -u +%Y%m%d-%H%M).md
tables | tee "$results"
command="bench/run.sh${part:+ $part}"
[ -z "$part" ] && command="make bench"
echo
/usr/bin/python3 bench/charts.py "${BENCH_CHARTS:-build/bench/charts}" \
  "$day, $command, $machine, Debian 12" "$results"
