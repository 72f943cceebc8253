#pragma once

// What every toolkit backend must do, written once: the FLTK and Win32 tests and the unit
// tests over the fake toolkit each run these with a small hook of their own.

#include <gtest/gtest.h>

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
// request is still handed out within a tenth of a second.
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
  EXPECT_LT(took, std::chrono::milliseconds(100));
}

}  // namespace contract
