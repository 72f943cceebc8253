/*
 * Keeps the events that wait for the GUI thread, and can call a function periodically from a
 * separate thread. Each EventQueue method works under one mutex, so no other thread can come
 * between a check and the change that rests on it. The timer number ties ticks to their timer:
 * replaceTimer raises it, and postTick turns away a caller still holding an old one. TickThread
 * knows nothing of the queue and only calls the function given to start.
 */
#include "toolkit/event_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "toolkit/tick_grid.h"

bool EventQueue::postAction(ControlId source, Shown shown) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (full()) return false;
  events_.push_back({EventKind::Action, source, std::move(shown)});
  return true;
}

void EventQueue::postClose() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool pending = std::any_of(events_.begin(), events_.end(),
                                   [](const Event& e) { return e.kind == EventKind::Close; });
  // Capacity is not tested here, so a close request can take the queue one past kCapacity.
  if (!pending) events_.push_back({EventKind::Close, kNoControl});
}

bool EventQueue::postTick(std::uint64_t timer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (timer != timer_ || full()) return false;
  const bool pending = std::any_of(events_.begin(), events_.end(),
                                   [](const Event& e) { return e.kind == EventKind::Tick; });
  if (pending) return false;
  events_.push_back({EventKind::Tick, kNoControl});
  return true;
}

std::uint64_t EventQueue::replaceTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.erase(std::remove_if(events_.begin(), events_.end(),
                               [](const Event& e) { return e.kind == EventKind::Tick; }),
                events_.end());
  return ++timer_;
}

std::optional<Event> EventQueue::tryPop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (events_.empty()) return std::nullopt;
  // With a tick, an action and a close queued in that order, the action goes first, then the
  // close, then the tick.
  auto next = std::find_if(events_.begin(), events_.end(),
                           [](const Event& e) { return e.kind != EventKind::Tick; });
  if (next == events_.end()) next = events_.begin();  // only the tick waits
  Event e = *next;
  events_.erase(next);
  return e;
}

bool EventQueue::tickIsNext() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !events_.empty() && std::all_of(events_.begin(), events_.end(),
                                         [](const Event& e) { return e.kind == EventKind::Tick; });
}

bool EventQueue::actionWaits(ControlId source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
    return e.kind == EventKind::Action && e.source == source;
  });
}

std::size_t EventQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

void TickThread::start(int periodMs, std::function<void()> fire) {
  // Assigning to a std::thread that is still joinable would terminate the process, so the old
  // thread is joined first.
  stop();
  if (periodMs <= 0) return;
  stopping_ = false;
  thread_ = std::thread([this, periodMs, fire = std::move(fire)] { run(periodMs, fire); });
}

void TickThread::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that run cannot miss the wake-up between testing the flag and going
    // to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TickThread::run(int periodMs, const std::function<void()>& fire) {
  using Clock = std::chrono::steady_clock;
  TickGrid grid;
  grid.start(steadyNowNs(), std::int64_t{periodMs} * 1000000);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const Clock::time_point deadline{std::chrono::nanoseconds(grid.nextNs())};
    if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) return;
    // mutex_ stays locked during the call, so stop waits for it to finish; fire must not call stop
    // itself, which would deadlock.
    fire();
    grid.fired(steadyNowNs());
  }
}
