// The Windows build's tick rate and jitter, run under Wine by bench/run.sh: the same
// measurement as the Linux rows of bench.cpp, through the Win32 toolkit's timer.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "toolkit/toolkit.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
  if (!openToolkit()) return 1;
  createMainWindow("pixelpress bench", 10, 10, 40, 20);
  for (int hz : {15, 50, 250, 1000}) {
    const double seconds = hz < 50 ? 6 : 4;
    std::vector<Clock::time_point> ticks;
    startTickTimer(hz);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end)
      if (waitEvent().kind == EventKind::Tick) ticks.push_back(Clock::now());
    stopTickTimer();
    const double period = tickPeriodMs(hz) * 1000.0;
    std::vector<double> deviation;
    for (std::size_t i = 1; i < ticks.size(); ++i)
      deviation.push_back(std::abs(microseconds(ticks[i] - ticks[i - 1]) - period));
    const double achieved = ticks.size() < 2
                                ? 0
                                : (static_cast<double>(ticks.size()) - 1) /
                                      (microseconds(ticks.back() - ticks.front()) / 1e6);
    std::printf(
        "| ticks | Windows build under Wine, requested %d a second (period %d ms) | achieved %.1f "
        "a second; jitter p99 %.0f us, max %.0f us |\n",
        hz, tickPeriodMs(hz), achieved, percentile(deviation, 0.99), percentile(deviation, 1.0));
    std::fflush(stdout);
  }
  return 0;
}
