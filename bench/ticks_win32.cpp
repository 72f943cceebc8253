// The Windows build's tick rate and jitter, run under Wine by bench/run.sh: the same
// measurement as the Linux rows of bench.cpp, through the Win32 toolkit's timer.
#include <windows.h>

#include <cstdio>

#include "tick_stats.h"
#include "toolkit/toolkit.h"

int main() {
  if (!openToolkit()) return 1;
  createMainWindow("pixelpress bench", 10, 10, 40, 20);
  for (int hz : {15, 50, 250, 1000}) {
    const TickStats stats = measureTicks(hz, hz < 50 ? 6 : 4);
    std::printf(
        "| ticks | Windows build under Wine, requested %d a second (period %d ms) | achieved %.1f "
        "a second; jitter p99 %.0f us, max %.0f us |\n",
        hz, tickPeriodMs(hz), stats.achieved, stats.jitterP99Us, stats.jitterMaxUs);
    std::fflush(stdout);
  }
  return 0;
}
