#!/usr/bin/env bash
# Runs the benchmarks on a private Xvfb (1920 x 1080 x 24) and prints one table.
# Usage: bench/run.sh [part]   (part: passes, ticks, program or alternatives; default all)
set -euo pipefail
cd "$(dirname "$0")/.."
echo "pixelpress benchmarks, $(date -u +%Y-%m-%d), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
tests/x11/with-xvfb.sh 24 build/pixelpress_bench "$PWD/build/pixelpress" "$PWD/bench" "${1:-}"
