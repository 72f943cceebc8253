#pragma once

// What every toolkit backend must do, written once: the FLTK and Win32 tests and the unit
// tests over the fake toolkit each run these with a small hook of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "toolkit/toolkit.h"

namespace contract {

// How a backend's test drives the close contract: asks for the close through the window as
// a user does, and lets time pass after each tick (a fake fires its next tick there).
struct CloseHooks {
  std::function<void()> requestClose;
  std::function<void()> afterSlowTick = [] {};
};

// With every tick taking longer than its period, so that a tick always waits, a close
// request is still handed out: at once on a quiet machine (a few milliseconds), within a
// second on a loaded one; a close starved behind the ticks never comes at all.
inline void aCloseRequestIsAnsweredWhileTicksRunLate(const CloseHooks& hooks) {
  using Clock = std::chrono::steady_clock;
  const auto slowTick = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    hooks.afterSlowTick();
  };
  startTickTimer(1000);
  hooks.afterSlowTick();
  for (const auto until = Clock::now() + std::chrono::milliseconds(100); Clock::now() < until;)
    if (waitEvent().kind == EventKind::Tick) slowTick();
  const auto sent = Clock::now();
  hooks.requestClose();
  bool closed = false;
  while (!closed && Clock::now() - sent < std::chrono::seconds(2)) {
    const Event e = waitEvent();
    if (e.kind == EventKind::Tick) slowTick();
    closed = e.kind == EventKind::Close;
  }
  const auto took = Clock::now() - sent;
  stopTickTimer();
  EXPECT_TRUE(closed);
  EXPECT_LT(took, std::chrono::seconds(1));
}

// How a backend's test drives the pause contract: a notifier of its kind (a file descriptor,
// an event handle), made signalled from another thread, taken in by the question.
struct PauseHooks {
  std::function<int()> open;
  std::function<void(int)> signal;
  std::function<void(int)> takeIn;
  std::function<void(int)> close;
};

// The user's side of the pause and hurry contracts: from another thread, the notifier
// signalled with nothing changed, then 60 ms later with `changed` set.
struct SignalledTwice {
  SignalledTwice(const PauseHooks& hooks, int news)
      : user([&hooks, news, this] {
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          hooks.signal(news);  // nothing that matters
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          changed = true;
          hooks.signal(news);
        }) {}
  ~SignalledTwice() { join(); }
  void join() {
    if (user.joinable()) user.join();
  }
  std::atomic<bool> changed{false};
  std::thread user;
};

// Paused ticks stay away, however long, until the notifier is signalled and the question
// says something changed; a no leaves them paused. Resuming by hand, or a new timer, ends a
// pause at once. A pause that ends on the grid brings its tick at the timer's next deadline.
inline void pausedTicksComeBackOnlyWhenTheirQuestionSaysSo(const PauseHooks& hooks) {
  startTickTimer(1000);
  ASSERT_EQ(waitEvent().kind, EventKind::Tick);
  const int news = hooks.open();
  SignalledTwice user(hooks, news);
  int asked = 0;
  ASSERT_TRUE(pauseTicks(news, [&] {
    ++asked;
    hooks.takeIn(news);
    return user.changed.load() ? PauseEnd::Now : PauseEnd::No;
  }));
  const Event next = waitEvent();
  const bool changedBeforeTick = user.changed.load();
  user.join();
  EXPECT_EQ(next.kind, EventKind::Tick);
  EXPECT_TRUE(changedBeforeTick) << "a tick came while paused";
  EXPECT_GE(asked, 2);
  EXPECT_EQ(waitEvent().kind, EventKind::Tick);  // and they keep coming

  ASSERT_TRUE(pauseTicks(news, [] { return PauseEnd::No; }));
  resumeTicks();
  EXPECT_EQ(waitEvent().kind, EventKind::Tick);
  ASSERT_TRUE(pauseTicks(news, [] { return PauseEnd::No; }));
  startTickTimer(15);
  EXPECT_EQ(waitEvent().kind, EventKind::Tick);

  // One tick a second: the deadline after a tick is far more than half a second after it
  // was handed out, however late that was; a tick at once would come 50 ms after the tick.
  startTickTimer(1);
  ASSERT_EQ(waitEvent().kind, EventKind::Tick);
  const auto ticked = std::chrono::steady_clock::now();
  std::atomic<bool> keyed{false};
  ASSERT_TRUE(pauseTicks(news, [&] {
    hooks.takeIn(news);
    return keyed.load() ? PauseEnd::OnGrid : PauseEnd::No;
  }));
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    keyed = true;
    hooks.signal(news);
  });
  EXPECT_EQ(waitEvent().kind, EventKind::Tick);
  typist.join();
  EXPECT_GE(std::chrono::steady_clock::now() - ticked, std::chrono::milliseconds(500))
      << "the tick came at once, not at the next deadline";
  stopTickTimer();
  hooks.close(news);
}

// Running ticks brought forward: a tick comes at once when the notifier is signalled and the
// question says the screen changed, not for a no; one tick a period at most comes so, and
// the deadlines stay.
inline void hurriedTicksComeAtOnceOnlyWhenTheirQuestionSaysSo(const PauseHooks& hooks) {
  startTickTimer(1);  // one tick a second: a tick within half a second came early
  ASSERT_EQ(waitEvent().kind, EventKind::Tick);
  const auto ticked = std::chrono::steady_clock::now();
  const int news = hooks.open();
  SignalledTwice user(hooks, news);
  int asked = 0;
  ASSERT_TRUE(hurryTicks(news, false, [&] {
    ++asked;
    hooks.takeIn(news);
    return user.changed.load();
  }));
  EXPECT_EQ(waitEvent().kind, EventKind::Tick);
  const auto early = std::chrono::steady_clock::now() - ticked;
  user.join();
  EXPECT_GE(early, std::chrono::milliseconds(100)) << "the tick came before the change";
  EXPECT_LT(early, std::chrono::milliseconds(500)) << "the tick waited for its deadline";
  EXPECT_GE(asked, 2);  // at each signal

  EXPECT_FALSE(hurryTicks(news, true, [] { return true; })) << "a second early tick in a period";
  EXPECT_EQ(waitEvent().kind, EventKind::Tick);  // the deadline's, on the grid
  EXPECT_GE(std::chrono::steady_clock::now() - ticked, std::chrono::milliseconds(900));
  EXPECT_TRUE(hurryTicks(news, true, [] { return true; }));  // changed already: a tick now
  EXPECT_EQ(waitEvent().kind, EventKind::Tick);
  EXPECT_LT(std::chrono::steady_clock::now() - ticked, std::chrono::milliseconds(1500));
  stopTickTimer();
  hooks.close(news);
}

}  // namespace contract
