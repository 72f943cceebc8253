#include "toolkit/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fakes/fake_toolkit.h"

namespace {

std::vector<Event> drain(EventQueue& q) {
  std::vector<Event> out;
  while (auto e = q.tryPop()) out.push_back(*e);
  return out;
}

const Event kTick{EventKind::Tick, kNoControl};
Event action(ControlId c) {
  return {EventKind::Action, c};
}

TEST(EventQueue, TicksMergeIntoTheOnePendingTickWhichWaitsBehindEveryOtherEvent) {
  EventQueue q;
  const auto timer = q.replaceTimer();
  q.postTick(timer);
  q.postAction(3);
  q.postTick(timer);
  q.postTick(timer);
  EXPECT_FALSE(q.tickIsNext());
  EXPECT_EQ(q.tryPop(), action(3));
  EXPECT_TRUE(q.tickIsNext());
  EXPECT_EQ(drain(q), (std::vector<Event>{kTick}));
  EXPECT_FALSE(q.tickIsNext());
  q.postTick(timer);  // once taken, the next tick queues again
  EXPECT_EQ(drain(q), (std::vector<Event>{kTick}));
}

TEST(EventQueue, TicksOfAReplacedTimerAreNeverHandedOut) {
  EventQueue q;
  const auto old = q.replaceTimer();
  q.postTick(old);
  q.postAction(1);
  const auto current = q.replaceTimer();
  q.postTick(old);  // fired by the old timer's thread after the replacement
  EXPECT_EQ(drain(q), (std::vector<Event>{action(1)}));
  q.postTick(current);
  EXPECT_EQ(drain(q), (std::vector<Event>{kTick}));
}

// Clicks made while a dialog is open all run afterwards, in the order they were made, each
// with what its control showed then.
TEST(EventQueue, EveryActionIsKeptInOrderWithWhatItsControlShowed) {
  EventQueue q;
  const Shown nine{Shown::What::Text, "9"}, ninetyNine{Shown::What::Text, "99"};
  q.postAction(30);
  q.postAction(31, nine);
  q.postAction(30);
  q.postAction(31, ninetyNine);
  EXPECT_EQ(drain(q), (std::vector<Event>{action(30),
                                          {EventKind::Action, 31, nine},
                                          action(30),
                                          {EventKind::Action, 31, ninetyNine}}));
}

TEST(EventQueue, DropsEventsWhenFullButNeverACloseRequest) {
  EventQueue q;
  for (std::size_t i = 0; i < EventQueue::kCapacity + 10; ++i)
    q.postAction(static_cast<ControlId>(100 + i));
  q.postAction(4);
  q.postTick(q.replaceTimer());
  EXPECT_EQ(q.size(), EventQueue::kCapacity);
  q.postClose();
  q.postClose();
  const auto events = drain(q);
  ASSERT_EQ(events.size(), EventQueue::kCapacity + 1);
  EXPECT_EQ(events.back().kind, EventKind::Close);
}

// The shared event loop over the scripted toolkit. A tick is the least urgent event: when
// passes run longer than the period a tick always waits, and taking it before the events
// the toolkit still holds would leave clicks and the close box unanswered.
TEST(EventLoop, AWaitingTickGoesAfterTheEventsTheToolkitStillHolds) {
  resetFakeToolkit();
  FakeToolkit& t = fakeToolkit();
  startTickTimer(1000);
  t.fireTick();
  t.nativeEvents = [&] {
    t.queue.postAction(3);
    t.queue.postClose();
  };
  EXPECT_EQ(waitEvent(), action(3));
  EXPECT_EQ(waitEvent(), (Event{EventKind::Close, kNoControl}));
  EXPECT_EQ(waitEvent(), kTick);
  // A tick of a stopped timer is never handed out; with nothing left the session is over.
  t.fireTick();
  t.queue.postTick(0);
  stopTickTimer();
  EXPECT_EQ(waitEvent(), (Event{EventKind::Close, kNoControl}));
  resetFakeToolkit();
}

TEST(TickThread, FiresOnItsOwnThreadAndNeverAfterStop) {
  std::atomic<int> fired{0};
  TickThread timer;
  timer.start(1, [&] { ++fired; });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fired < 5 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  timer.stop();
  const int atStop = fired;
  EXPECT_GE(atStop, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fired, atStop);

  timer.start(0, [&] { ++fired; });  // no period, no timer
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fired, atStop);
}

TEST(TickThread, RatesOutsideOneToAThousandGiveNoPeriod) {
  EXPECT_EQ(tickPeriodMs(15), 66);
  EXPECT_EQ(tickPeriodMs(50), 20);
  EXPECT_EQ(tickPeriodMs(1000), 1);
  EXPECT_EQ(tickPeriodMs(1), 1000);
  EXPECT_EQ(tickPeriodMs(0), 0);
  EXPECT_EQ(tickPeriodMs(-1), 0);
  EXPECT_EQ(tickPeriodMs(1001), 0);
}

}  // namespace
