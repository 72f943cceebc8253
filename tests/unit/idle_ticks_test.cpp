// Ticks that cannot change anything are skipped: the program does exactly what it would
// have done with every tick run, at the same ticks.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "random_rules.h"
#include "window_fixture.h"

namespace {

using HotKey::kA, HotKey::kD, HotKey::kR, HotKey::kW;
constexpr int kX = 88;  // no hot key

using IdleTicks = ProgramTest;

struct Outcome {
  std::vector<FakeKeyEvent> keys;
  std::vector<std::pair<std::size_t, std::string>> lines;
  std::vector<int> states;
  std::vector<std::int64_t> runningChanges;  // times the run started or stopped
  int skipped = 0;
};

// A random rule list over a few points of a screen that changes at random times, and the
// keys going down and up at random times (the run started, stopped, started again, a key
// that is no hot key); a timer deadline every millisecond for 400 ms, then a few with
// nothing changing, in which a pass put off while a key was on its way (2 ms at most) has
// stepped its rising edges on.
Outcome session(unsigned seed, bool watchable) {
  resetFakeToolkit();
  fakeDesktop().reset();
  keyStrings.replace(RuleList{});
  running = 0;
  EXPECT_TRUE(startUp());
  FakeDesktop& d = fakeDesktop();
  FakeToolkit& t = fakeToolkit();
  d.watchable = watchable;
  t.control(timerField).text = "1000";

  std::mt19937 rng(seed);
  randomrules::paintScreen(rng, d, 400, 60);
  RuleList rules = randomrules::makeRules(rng, 8);
  keyStrings.replace(std::move(rules));

  const std::set<int> chords[] = {{}, {kX}, {kA}, {kA, kW}, {kA, kR}, {kA, kX}};
  std::vector<std::pair<std::int64_t, std::set<int>>> keyTimes = {{0, {kA, kR}}, {3, {}}};
  for (std::int64_t at = 3 + rng() % 80; at < 400; at += 1 + rng() % 80)
    keyTimes.push_back({at, chords[rng() % 6]});

  Outcome out;
  int wasRunning = running;
  std::size_t nextKeys = 0;
  while (d.nowMs < 403) {
    while (nextKeys < keyTimes.size() && keyTimes[nextKeys].first <= d.nowMs)
      d.keysHeld = keyTimes[nextKeys++].second;
    t.fireTick();
    while (std::optional<Event> e = t.queue.tryPop()) dispatchEvent(*e);
    if (running != wasRunning) out.runningChanges.push_back(d.nowMs);
    wasRunning = running;
    d.nowMs += 1;
  }
  out.keys = d.keys;
  out.lines = d.lines;
  keyStrings.visit([&](const KeyString& k) { out.states.push_back(k.keystatus); });
  out.skipped = t.skippedTicks;
  return out;
}

TEST(IdleTicksSession, SkippingGivesTheSameKeysAtTheSameTicksAsRunningEveryTick) {
  int skipped = 0;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    const Outcome every = session(seed, false);
    const Outcome skipping = session(seed, true);
    ASSERT_EQ(every.skipped, 0);
    ASSERT_EQ(skipping.keys, every.keys) << "seed " << seed;
    ASSERT_EQ(skipping.lines, every.lines) << "seed " << seed;
    ASSERT_EQ(skipping.states, every.states) << "seed " << seed;
    ASSERT_EQ(skipping.runningChanges, every.runningChanges) << "seed " << seed;
    skipped += skipping.skipped;
  }
  EXPECT_GT(skipped, 150 * 100);  // most deadlines of a mostly still screen
  keyStrings.replace(RuleList{});
}

TEST_F(IdleTicks, StillScreenSkipsUntilAPointChangesAKeyMovesOrTheUserActs) {
  desk().watchable = true;
  tk().control(timerField).text = "1000";
  clickAndPump(newButton);  // holds on the black screen at (0, 0): taps once
  tickWith({kA, kR});
  ASSERT_EQ(running, 1);
  auto tick = [&] {
    tk().fireTick();
    pump();
  };
  tick();  // taps
  tick();  // tapped earlier: the state moved on
  tick();  // settled
  const int fetches = desk().passFetches;
  const std::size_t keys = desk().keys.size();
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(tk().skippedTicks, 5);
  EXPECT_EQ(desk().passFetches, fetches);

  desk().setPixel(900, 900, rgbColour(1, 2, 3));  // no rule looks there
  tick();
  EXPECT_EQ(tk().skippedTicks, 6);
  desk().setPixel(0, 0, rgbColour(1, 2, 3));  // the rule's point: the condition ends
  tick();
  EXPECT_EQ(tk().skippedTicks, 6);
  EXPECT_EQ(tk().lastPauseEnd, PauseEnd::Now);
  EXPECT_EQ(desk().passFetches, fetches + 1);
  desk().setPixel(0, 0, rgbColour(0, 0, 0));  // and holds again: a tap at the next tick
  tick();
  tick();
  EXPECT_EQ(desk().keys.size(), keys + 2);

  tick();  // settled again
  tick();
  const int skipped = tk().skippedTicks;
  EXPECT_GT(skipped, 6);
  desk().keysHeld = {kX};  // any key event brings the ticks back, on their grid
  tick();
  EXPECT_EQ(tk().skippedTicks, skipped);
  EXPECT_EQ(tk().lastPauseEnd, PauseEnd::OnGrid);
  desk().keysHeld.clear();
  tick();  // the key went up: an event too
  tick();
  tick();
  EXPECT_EQ(tk().skippedTicks, skipped + 2);
  clickAndPump(newButton);  // a second rule: the next tick evaluates it
  tick();
  EXPECT_EQ(tk().skippedTicks, skipped + 2);
}

TEST_F(IdleTicks, RulesThatActOnEveryPassKeepTheTicksRunning) {
  desk().watchable = true;
  tk().control(timerField).text = "1000";
  clickAndPump(newButton);
  tk().control(modeCombo).selected = 2;  // "Up": a release on every pass the condition holds
  clickAndPump(modButton);
  tickWith({kA, kR});
  const std::size_t keys = desk().keys.size();
  for (int i = 0; i < 10; ++i) tickWith({});
  EXPECT_EQ(tk().skippedTicks, 0);
  EXPECT_EQ(desk().keys.size(), keys + 10);
}

// After a "Down" rule's press the next pass, on a still screen, would only step its state on
// (pressed, then still held): while the key is on its way (2 ms) that pass waits, and the
// ticks still poll the hot keys and act at once on a change at a rule's point.
TEST_F(IdleTicks, APassWaitsWhileAHeldKeyIsOnItsWayAndNothingChanges) {
  desk().watchable = true;
  clickAndPump(newButton);               // holds on the black screen at (0, 0)
  tk().control(modeCombo).selected = 1;  // "Down"
  clickAndPump(modButton);
  const struct {
    const char* rate;
    int waiting;  // ticks whose pass waits after the press
  } cases[] = {{"1000", 2}, {"500", 1}, {"100", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    tk().control(timerField).text = c.rate;
    desk().setPixel(0, 0, rgbColour(9, 9, 9));
    tickWith({kA, kR});
    tickWith({});  // the key the last case left down goes up
    ASSERT_EQ(running, 1);
    desk().setPixel(0, 0, rgbColour(0, 0, 0));
    tickWith({});
    ASSERT_EQ(keyStrings[0].keystatus, KeyState::kPressed);
    const std::size_t keys = desk().keys.size();
    for (int i = 0; i < c.waiting; ++i) {
      tickWith({});
      EXPECT_EQ(keyStrings[0].keystatus, KeyState::kPressed);
    }
    tickWith({});
    EXPECT_EQ(keyStrings[0].keystatus, KeyState::kStillHeld);
    EXPECT_EQ(desk().keys.size(), keys);

    // The release waits for nothing, and neither does the press after it: the screen
    // changed at the rule's point.
    desk().setPixel(0, 0, rgbColour(9, 9, 9));
    tickWith({});
    ASSERT_EQ(desk().keys.size(), keys + 1);
    desk().setPixel(0, 0, rgbColour(0, 0, 0));
    tickWith({});
    ASSERT_EQ(desk().keys.size(), keys + 2);
    EXPECT_FALSE(desk().keys.back().release);
    // A+W stops the run while a pass waits.
    tickWith({kA, kW});
    EXPECT_EQ(running, 0);
    desk().setPixel(0, 0, rgbColour(9, 9, 9));
    tickWith({});  // stopped: the key stays down, as a stop leaves it
  }
}

// An "Up" rule releasing its key on every pass keeps the ticks running; a "Down" rule beside
// it must not wait a period for its change.
TEST_F(IdleTicks, AChangeAtARulesPointBetweenRunningTicksBringsATickAtOnce) {
  desk().watchable = true;
  tk().control(timerField).text = "1000";
  RuleList rules;
  for (int mode : {2, 1}) {
    auto k = std::make_unique<KeyString>();
    k->x = mode == 2 ? 0 : 30;
    k->y = 0;
    k->VKkey = mode == 2 ? 70 : 71;
    k->mode = mode;
    k->Rcheck = 1;
    k->Rcheckmode = 0;  // red 0: holds on the black screen; "Down" waits for red 0 at (30, 0)
    k->rgbChecksum = 1;
    rules.push(std::move(k));
  }
  desk().setPixel(30, 0, rgbColour(9, 9, 9));
  keyStrings.replace(std::move(rules));
  tickWith({kA, kR});
  tickWith({});
  ASSERT_EQ(running, 1);
  auto downs = [&] {
    int n = 0;
    for (const FakeKeyEvent& e : desk().keys) n += e.code == 71 && !e.release;
    return n;
  };

  desk().setPixel(900, 900, rgbColour(1, 2, 3));  // no rule looks there
  desk().keysHeld = {kX};                         // a key waits for the grid
  tk().betweenTicks();
  pump();
  EXPECT_EQ(tk().hurriedTicks, 0);
  desk().keysHeld.clear();

  desk().setPixel(30, 0, rgbColour(0, 9, 9));
  tk().betweenTicks();
  pump();
  EXPECT_EQ(tk().hurriedTicks, 1);
  EXPECT_EQ(downs(), 1) << "the press waited for the deadline";

  // After a pass that moved a state (the press, and the next pass's step to held) the next
  // tick keeps its deadline: the key's own events are on their way back.
  desk().setPixel(30, 0, rgbColour(0, 5, 5));  // the condition still holds
  tickWith({});
  tk().betweenTicks();
  EXPECT_EQ(tk().hurriedTicks, 1);
  tickWith({});  // nothing moved: the next tick may come early again
  desk().setPixel(30, 0, rgbColour(0, 6, 6));
  tk().betweenTicks();
  pump();
  EXPECT_EQ(tk().hurriedTicks, 2);
  // One early tick a period: a second change before the deadline waits for it.
  desk().setPixel(30, 0, rgbColour(9, 9, 9));
  tk().betweenTicks();
  pump();
  EXPECT_EQ(tk().hurriedTicks, 2);
  tickWith({});  // the deadline: the release
  EXPECT_EQ(desk().keys.back().code, 71);
  EXPECT_TRUE(desk().keys.back().release);

  // Stopped, nothing comes early.
  tickWith({kA, kW});
  ASSERT_EQ(running, 0);
  desk().setPixel(30, 0, rgbColour(0, 9, 9));
  tk().betweenTicks();
  EXPECT_EQ(tk().hurriedTicks, 2);
}

TEST_F(IdleTicks, StoppedTicksSkipWhileAIsUpAndNothingIsSkippedWhereChangeCannotBeSeen) {
  desk().watchable = true;
  desk().cursor = {7, 8};
  tickWith({});
  tickWith({});
  EXPECT_EQ(tk().skippedTicks, 1);
  tickWith({kA, kD});  // A+D: the tick runs and captures
  EXPECT_EQ(getText(xField), "7");
  EXPECT_EQ(tk().skippedTicks, 1);

  desk().watchable = false;  // as on Windows: every tick runs
  for (int i = 0; i < 5; ++i) tickWith({});
  EXPECT_EQ(tk().skippedTicks, 1);
}

}  // namespace
