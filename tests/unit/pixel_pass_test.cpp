// Batched pixel reads give every rule what a read of its own would have given.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fakes/fake_desktop.h"
#include "rules/keystring.h"
#include "window/runcontrol.h"

namespace {

struct Outcome {
  std::vector<FakeKeyEvent> keys;
  std::vector<int> states;
};

// A random rule list over a few shared points, a screen that changes every few
// milliseconds, and passes one millisecond apart; taps inside a pass move time on.
Outcome run(unsigned seed, bool batching, int* fetches = nullptr) {
  std::mt19937 rng(seed);
  fakeDesktop().reset();
  FakeDesktop& d = fakeDesktop();
  d.batching = batching;
  const ScreenPoint spots[] = {{5, 5}, {6, 5}, {100, 200}, {1919, 1079}, {-3, 7}};
  const Colour palette[] = {rgbColour(0, 0, 0), rgbColour(200, 10, 10), rgbColour(17, 34, 51)};
  for (const auto& p : spots)
    for (int t = 0; t < 400; t += 1 + static_cast<int>(rng() % 40))
      d.setPixel(p.x, p.y, palette[rng() % 3], t);

  RuleList rules;
  const int n = 1 + static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    auto k = std::make_unique<KeyString>();
    const ScreenPoint p = spots[rng() % 5];
    k->x = p.x;
    k->y = p.y;
    k->VKkey = 65 + i;
    k->mode = static_cast<int>(rng() % 3);
    k->R = (rng() % 2) ? 200 : 17;
    k->Rcheck = 1;
    k->Rcheckmode = static_cast<int>(rng() % 4);
    k->rgbChecksum = 1;
    rules.append(std::move(k));
  }
  keyStrings.replace(std::move(rules));
  while (d.nowMs < 400) {
    evaluateRules();
    d.nowMs += 1;
  }
  Outcome out{d.keys, {}};
  keyStrings.visit([&](const KeyString& k) { out.states.push_back(k.keystatus); });
  if (fetches != nullptr) *fetches = d.passFetches;
  keyStrings.replace(RuleList{});
  return out;
}

TEST(PixelPass, RulesSeeWhatTheirOwnReadsWouldShowAcrossTaps) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    const Outcome single = run(seed, false);
    int fetches = 0;
    const Outcome batched = run(seed, true, &fetches);
    ASSERT_EQ(batched.keys, single.keys) << "seed " << seed;
    ASSERT_EQ(batched.states, single.states) << "seed " << seed;
    EXPECT_GT(fetches, 0);
  }
}

TEST(PixelPass, OneFetchPerPassAndAFreshOneAfterEachTap) {
  fakeDesktop().reset();
  FakeDesktop& d = fakeDesktop();
  RuleList rules;
  for (int i = 0; i < 4; ++i) {
    auto k = std::make_unique<KeyString>();  // no test enabled: always holds
    k->x = i;
    k->mode = i == 1 ? 0 : 2;  // the second rule taps once
    rules.append(std::move(k));
  }
  keyStrings.replace(std::move(rules));
  d.setPixel(2, 0, rgbColour(9, 9, 9), 10);  // changes during the tap's wait
  evaluateRules();
  EXPECT_EQ(d.passFetches, 2);  // the pass's own, then one after the tap
  EXPECT_EQ(d.pixelReads, 0);
  evaluateRules();  // no tap this time
  EXPECT_EQ(d.passFetches, 3);
  keyStrings.replace(RuleList{});
}

}  // namespace
