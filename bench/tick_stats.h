#pragma once

// Statistics the benchmarks share on every platform: durations, percentiles, and the tick
// timer's achieved rate and jitter as the event loop hands its ticks out.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "toolkit/toolkit.h"

inline double microseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct TickStats {
  double achieved = 0;                      // ticks a second
  double jitterP99Us = 0, jitterMaxUs = 0;  // how far the gaps between ticks miss the period
};

// Runs the tick timer at hz for the given seconds, every tick taken through waitEvent as the
// program takes them (a main window must be shown for the loop to block).
inline TickStats measureTicks(int hz, double seconds) {
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> ticks;
  ticks.reserve(static_cast<std::size_t>(hz * seconds) + 16);
  startTickTimer(hz);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end)
    if (waitEvent().kind == EventKind::Tick) ticks.push_back(Clock::now());
  stopTickTimer();
  const double period = tickPeriodMs(hz) * 1000.0;
  std::vector<double> deviation;
  for (std::size_t i = 1; i < ticks.size(); ++i)
    deviation.push_back(std::abs(microseconds(ticks[i] - ticks[i - 1]) - period));
  TickStats stats;
  if (ticks.size() >= 2)
    stats.achieved = (static_cast<double>(ticks.size()) - 1) /
                     (microseconds(ticks.back() - ticks.front()) / 1e6);
  stats.jitterP99Us = percentile(deviation, 0.99);
  stats.jitterMaxUs = percentile(deviation, 1.0);
  return stats;
}
