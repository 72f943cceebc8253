// Ticks on FLTK (Linux): a timerfd on the grid's absolute deadlines, watched by FLTK's own
// wait; a thread of our own where there is no timerfd.

#include <FL/Fl.H>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

#include "common/trace.h"
#include "toolkit/backend.h"
#include "toolkit/tick_grid.h"

namespace {

// Ticks from a timerfd on absolute deadlines, watched by FLTK's own wait on the GUI thread:
// no thread wakes the GUI thread for each tick. Expirations missed while the GUI thread was
// busy (a long pass, a file dialog) merge into one tick, and the next keeps the grid. While
// paused the timerfd stays armed but unwatched, and the wait watches the pause's fd instead;
// while hurried, the hurry's fd beside it.
class TimerFdTicks {
 public:
  void start(int periodMs, std::function<bool()> post) {
    stop();
    if (periodMs <= 0) return;
    post_ = std::move(post);
    hurriedSinceDeadline_ = false;
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ >= 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long periodNs = static_cast<long>(periodMs) * 1000000L;
      grid_.start(nanoseconds(now), periodNs);
      itimerspec schedule{};
      schedule.it_interval.tv_sec = periodNs / 1000000000L;
      schedule.it_interval.tv_nsec = periodNs % 1000000000L;
      schedule.it_value.tv_sec = now.tv_sec + (now.tv_nsec + periodNs) / 1000000000L;
      schedule.it_value.tv_nsec = (now.tv_nsec + periodNs) % 1000000000L;
      if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &schedule, nullptr) == 0) {
        Fl::add_fd(fd_, FL_READ, expired, this);
        return;
      }
      close(fd_);
      fd_ = -1;
    }
    // No timerfd: a thread of our own ticks and wakes the GUI thread.
    fallback_.start(periodMs, [this] {
      if (post_()) wakeToolkit();
    });
  }

  void stop() {
    fallback_.stop();
    endHurry();
    if (fd_ >= 0) {
      Fl::remove_fd(watched());
      close(fd_);
      fd_ = -1;
    }
    pausedOn_ = -1;
    changed_ = nullptr;
    Fl::remove_timeout(recheck, this);
  }

  bool pause(int fd, std::function<PauseEnd()> changed) {
    if (fd_ < 0) return false;  // no timer, or the fallback thread's
    endHurry();
    Fl::remove_fd(watched());
    pausedOn_ = fd;
    changed_ = std::move(changed);
    Fl::add_fd(pausedOn_, FL_READ, activity, this);
    Fl::remove_timeout(recheck, this);
    Fl::add_timeout(kPausedRecheckMs / 1000.0, recheck, this);
    return true;
  }

  // changed() is asked whenever fd turns readable, until the next tick.
  bool hurry(int fd, bool changedAlready, std::function<bool()> changed) {
    if (fd_ < 0 || pausedOn_ >= 0 || hurriedSinceDeadline_) return false;
    endHurry();
    if (changedAlready) {
      hurried();
      return true;
    }
    hurriedBy_ = fd;
    hurryChanged_ = std::move(changed);
    Fl::add_fd(hurriedBy_, FL_READ, hurryActivity, this);
    return true;
  }

  void resume() {
    if (pausedOn_ < 0) return;
    Fl::remove_fd(pausedOn_);
    Fl::remove_timeout(recheck, this);
    pausedOn_ = -1;
    changed_ = nullptr;
    // The deadlines passed while paused were skipped, not missed: the first tick is the
    // next deadline, not one at once for them.
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = read(fd_, &expirations, sizeof expirations);
    Fl::add_fd(fd_, FL_READ, expired, this);
  }

 private:
  int watched() const { return pausedOn_ >= 0 ? pausedOn_ : fd_; }

  static std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  // Something arrived while paused. A change of the screen is acted on at once: a running
  // timer would have seen it at its next deadline, up to a period later, but a paused one has
  // nothing to wait for. Input waits for the next deadline: the hot keys are polled on the
  // grid, and a tick at the first key of a chord would see the chord's first key alone. The
  // ticks after it keep the grid.
  static void activity(int, void* self) {
    auto* ticker = static_cast<TimerFdTicks*>(self);
    const PauseEnd end = ticker->changed_ ? ticker->changed_() : PauseEnd::No;
    if (end == PauseEnd::No) return;
    trace(TraceKind::Woken, end == PauseEnd::Now ? 1 : 0);
    ticker->resume();
    if (end == PauseEnd::Now) ticker->post_();
  }

  // Something arrived between running ticks: a change of the screen brings the next tick now.
  static void hurryActivity(int, void* self) {
    auto* ticker = static_cast<TimerFdTicks*>(self);
    if (ticker->hurryChanged_ && ticker->hurryChanged_()) ticker->hurried();
  }

  void hurried() {
    endHurry();
    hurriedSinceDeadline_ = true;
    trace(TraceKind::Woken, 2);
    post_();
  }

  void endHurry() {
    if (hurriedBy_ >= 0) Fl::remove_fd(hurriedBy_, FL_READ);
    hurriedBy_ = -1;
    hurryChanged_ = nullptr;
  }

  static void recheck(void* self) {
    activity(-1, self);
    if (static_cast<TimerFdTicks*>(self)->pausedOn_ >= 0)
      Fl::repeat_timeout(kPausedRecheckMs / 1000.0, recheck, self);
  }

  static void expired(int fd, void* self) {
    auto* ticker = static_cast<TimerFdTicks*>(self);
    std::uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof expirations) <= 0) return;
    ticker->endHurry();
    ticker->hurriedSinceDeadline_ = false;
    if (traceRing != nullptr) {
      trace(TraceKind::Deadline,
            static_cast<std::int32_t>(ticker->grid_.latenessAt(steadyNowNs()) / 1000),
            static_cast<std::int32_t>(expirations));
    }
    ticker->post_();
  }

  int fd_ = -1;
  TickGrid grid_;      // the deadlines the timerfd keeps, for the trace's lateness
  int pausedOn_ = -1;  // the fd watched instead of the timerfd while paused
  std::function<PauseEnd()> changed_;
  int hurriedBy_ = -1;  // the fd watched beside the timerfd while hurried
  std::function<bool()> hurryChanged_;
  bool hurriedSinceDeadline_ = false;
  std::function<bool()> post_;
  TickThread fallback_;
};

TimerFdTicks ticker;

}  // namespace

void startTicking(int periodMs, std::function<bool()> post) {
  ticker.start(periodMs, std::move(post));
}

void stopTicking() {
  ticker.stop();
}

bool pauseTicking(int fd, std::function<PauseEnd()> changed) {
  return ticker.pause(fd, std::move(changed));
}

void resumeTicking() {
  ticker.resume();
}

bool hurryTicking(int fd, bool changedAlready, std::function<bool()> changed) {
  return ticker.hurry(fd, changedAlready, std::move(changed));
}
