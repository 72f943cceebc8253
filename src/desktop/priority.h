#pragma once

// The priority of the thread that waits for the ticks and runs the passes (the GUI thread).
// Beside a program that keeps every processor busy (a game), a thread at normal priority
// waits its turn after a change: milliseconds at the tail. While the rules run, the thread
// asks for more, as far as the system grants it safely (Linux: a real-time class, set by the
// program where it may, else through RealtimeKit, else a nice level through RealtimeKit;
// Windows: the multimedia class scheduler's "Games" task), and gives it back when the run
// stops, or when it takes more of a processor than a tool beside a game should.
// priority_linux.cpp and win32/priority.cpp define the calls; tests link a scripted fake.

#include <cstdint>
#include <string>
#include <utility>

// What the thread got.
struct PriorityGrant {
  // Normal: nothing above what it had. Higher: a larger share of the processors (a nice level,
  // the "Games" task). RealTime: ahead of every thread of a normal class.
  enum class Kind { Normal, Higher, RealTime };
  Kind kind = Kind::Normal;
  // For the line that says it: "real-time priority 10 (SCHED_FIFO, set by the program)",
  // "normal priority (no RealtimeKit on the system bus)".
  std::string what;

  static PriorityGrant of(Kind kind, std::string what) {
    PriorityGrant grant;
    grant.kind = kind;
    grant.what = std::move(what);
    return grant;
  }
};

// Raises the calling thread as far as the system grants it safely; what it got. A thread
// it starts, and a process, never inherits what it got.
PriorityGrant raiseRunPriority();
// Back to normal; nothing when it was not raised.
void lowerRunPriority();
// True once after the system took the raised priority back by itself (Linux: the thread ran
// at real-time priority too long without a pause, and the limit's signal put it back to
// normal); the caller then says so.
bool runPriorityTakenBack();

// The calling thread's processor time and the steady clock, in microseconds.
struct ThreadTimes {
  std::int64_t wallUs = 0;
  std::int64_t cpuUs = 0;
};
ThreadTimes runThreadTimes();

// A raised thread's use of a processor, stretch by stretch: one that used more than half of a
// stretch of kWindowUs took what the game beside it needs (a rule list too long for its
// rate, passes longer than half their period) and must give the priority back.
class OverrunWatch {
 public:
  static constexpr std::int64_t kWindowUs = 500000;

  void start(const ThreadTimes& now) { from_ = now; }
  // True when the stretch that ended by now was used more than half; a new stretch begins
  // whenever one has ended.
  bool overran(const ThreadTimes& now) {
    const std::int64_t wall = now.wallUs - from_.wallUs;
    if (wall < kWindowUs) return false;
    const bool over = 2 * (now.cpuUs - from_.cpuUs) > wall;
    from_ = now;
    return over;
  }

 private:
  ThreadTimes from_;
};
