#pragma once

// The deadlines of a tick timer, apart from any clock: absolute, on a grid laid from the
// start, so that rounding and scheduling delays do not add up. Every ticking backend (the
// timerfd, the Windows waitable timer, the thread of our own) keeps its deadlines here;
// times are nanoseconds of a monotonic clock.

#include <chrono>
#include <cstdint>

class TickGrid {
 public:
  // After a stall longer than this many periods the deadlines missed are skipped rather
  // than fired in a burst.
  static constexpr std::int64_t kMaxLatePeriods = 4;

  // The first deadline is one period after now.
  void start(std::int64_t nowNs, std::int64_t periodNs) {
    periodNs_ = periodNs > 0 ? periodNs : 1;
    firstNs_ = nowNs + periodNs_;
    nextNs_ = firstNs_;
  }

  // The deadline the timer waits for.
  std::int64_t nextNs() const { return nextNs_; }

  // The awaited deadline fired at now: the next one is a period later, or, when the timer
  // has fallen more than kMaxLatePeriods behind, a period from now.
  void fired(std::int64_t nowNs) {
    nextNs_ += periodNs_;
    if (nowNs - nextNs_ > kMaxLatePeriods * periodNs_) nextNs_ = nowNs + periodNs_;
  }

  // The ticks paused and come back at now: the deadlines passed meanwhile were skipped,
  // not missed; the next is the grid's first after now.
  void resumeAt(std::int64_t nowNs) { nextNs_ = deadlineBefore(nowNs) + periodNs_; }

  // The latest deadline of the grid at or before t (before the first: the start).
  std::int64_t deadlineBefore(std::int64_t t) const {
    if (t < firstNs_) return firstNs_ - periodNs_;
    return firstNs_ + (t - firstNs_) / periodNs_ * periodNs_;
  }
  // How late t is for the grid's latest deadline: how long a tick taken at t waited.
  std::int64_t latenessAt(std::int64_t t) const { return t - deadlineBefore(t); }

 private:
  std::int64_t periodNs_ = 1;
  std::int64_t firstNs_ = 0;
  std::int64_t nextNs_ = 0;
};

// The steady clock's time now as TickGrid counts it (CLOCK_MONOTONIC on Linux, the clock
// the timerfd keeps).
inline std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
