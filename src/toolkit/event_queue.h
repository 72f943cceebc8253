#pragma once

// The program's own event queue and tick timer, the same on every platform: the backends
// only feed the queue and wake the waiting GUI thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "toolkit/toolkit.h"

// Thread-safe. A tick waits behind every other event. At most one tick is pending (later ones merge
// into it), a tick of a replaced timer is never handed out, every action is kept in the order of
// use, and at most kCapacity events wait (more are dropped; a close request never is).
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 256;

  // True when the action was queued, false when dropped.
  bool postAction(ControlId source, Shown shown = {});
  void postClose();
  // True when the tick was queued, false when it merged into a pending one or was stale.
  bool postTick(std::uint64_t timer);
  // Invalidates the current timer's ticks, the pending one included; returns the number
  // the next timer posts its ticks under.
  std::uint64_t replaceTimer();
  // The oldest event other than a tick, or the tick when nothing else waits.
  std::optional<Event> tryPop();
  // True when the next tryPop would hand out the tick.
  bool tickIsNext() const;
  // True when an action of this control waits.
  bool actionWaits(ControlId source) const;
  std::size_t size() const;

 private:
  bool full() const { return events_.size() >= kCapacity; }

  mutable std::mutex mutex_;
  std::deque<Event> events_;
  std::uint64_t timer_ = 0;
};

// Calls fire every periodMs milliseconds on a thread of its own, on the deadlines of a
// TickGrid: where a backend has no timer of the system's to wait on with its events.
class TickThread {
 public:
  TickThread() = default;
  TickThread(const TickThread&) = delete;
  TickThread& operator=(const TickThread&) = delete;
  ~TickThread() { stop(); }

  void start(int periodMs, std::function<void()> fire);
  // Returns once the thread has ended: no call of fire is running or follows.
  void stop();

 private:
  void run(int periodMs, const std::function<void()>& fire);

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};
