// Batched pixel reads give every rule what a read of its own would have given.
#include "desktop/pixel_pass.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fakes/fake_desktop.h"
#include "random_rules.h"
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
  randomrules::paintScreen(rng, d, 400, 40);
  RuleList rules = randomrules::makeRules(rng, 12);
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

bool sameArea(const Area& a, const Area& b) {
  return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

// A window hanging over the screen's edge keeps the part on the screen; one beside it none.
TEST(Area, ClippedToTheScreen) {
  const Area screen = Area::of(0, 0, 1920, 1080);
  EXPECT_TRUE(
      sameArea(Area::of(1850, 1000, 200, 200).clippedTo(screen), Area::of(1850, 1000, 70, 80)));
  EXPECT_TRUE(sameArea(Area::of(10, 10, 5, 5).clippedTo(screen), Area::of(10, 10, 5, 5)));
  EXPECT_TRUE(Area::of(100, 1100, 50, 50).clippedTo(screen).empty());  // below, not beside
  EXPECT_TRUE(Area::of(2000, 10, 50, 50).clippedTo(screen).empty());
}

TEST(FetchPlan, PicksTheCheapestBoxesForTheLayout) {
  const std::vector<Area> screen{Area::of(0, 0, 1920, 1080)};
  const std::vector<Area> twoMonitors{Area::of(0, 0, 100, 100), Area::of(200, 0, 100, 100)};
  const ReadCost cost{3.0, 0.00013};  // the X11 backend's
  struct Case {
    const char* layout;
    std::vector<Area> screens;
    std::vector<ScreenPoint> points;
    std::vector<Area> boxes;
    std::vector<int> pointBox;
  };
  const Case cases[] = {
      {"no point", screen, {}, {}, {}},
      {"one point", screen, {{5, 5}}, {{5, 5, 5, 5}}, {0}},
      {"a cluster: one box", screen, {{10, 10}, {12, 11}, {11, 13}}, {{10, 10, 12, 13}}, {0, 0, 0}},
      {"opposite corners: each alone",
       screen,
       {{0, 0}, {1919, 1079}},
       {{0, 0, 0, 0}, {1919, 1079, 1919, 1079}},
       {0, 1}},
      {"two far clusters: a box each",
       screen,
       {{0, 0}, {3, 3}, {1900, 1060}, {1903, 1063}},
       {{0, 0, 3, 3}, {1900, 1060, 1903, 1063}},
       {0, 0, 1, 1}},
      {"off the screen",
       screen,
       {{-1, 5}, {5, 5}, {1920, 0}, {5, 1080}},
       {{5, 5, 5, 5}},
       {-1, 0, -1, -1}},
      {"a gap between monitors",
       twoMonitors,
       {{50, 50}, {150, 50}, {250, 50}},
       {{50, 50, 250, 50}},
       {0, -1, 0}},
      {"nothing on a monitor", twoMonitors, {{150, 50}, {400, 400}}, {}, {-1, -1}},
  };
  FetchPlan plan;
  for (const Case& c : cases) {
    plan.make(c.points, c.screens, cost);
    EXPECT_EQ(plan.pointBox, c.pointBox) << c.layout;
    ASSERT_EQ(plan.boxes.size(), c.boxes.size()) << c.layout;
    double expected = 0;
    for (std::size_t b = 0; b < c.boxes.size(); ++b) {
      EXPECT_TRUE(sameArea(plan.boxes[b], c.boxes[b])) << c.layout << ", box " << b;
      expected += cost.perRequest + cost.perPixel * static_cast<double>(c.boxes[b].pixels());
    }
    EXPECT_NEAR(plan.cost, expected, 1e-9) << c.layout;
  }
}

TEST(FetchPlan, EveryPointOnAScreenIsInItsBoxForAnyLayout) {
  std::mt19937 rng(7);
  const std::vector<Area> screens{Area::of(0, 0, 1920, 1080), Area::of(1920, 200, 1280, 1024)};
  FetchPlan plan;
  for (int round = 0; round < 200; ++round) {
    std::vector<ScreenPoint> points(1 + rng() % 60);
    for (auto& p : points)
      p = {static_cast<int>(rng() % 3400) - 100, static_cast<int>(rng() % 1400) - 100};
    plan.make(points, screens, {3.0, 0.00013});
    for (std::size_t i = 0; i < points.size(); ++i) {
      const bool onScreen = screens[0].contains(points[i]) || screens[1].contains(points[i]);
      ASSERT_EQ(plan.pointBox[i] >= 0, onScreen) << "round " << round;
      if (onScreen) {
        ASSERT_TRUE(plan.boxes[static_cast<std::size_t>(plan.pointBox[i])].contains(points[i]));
      }
    }
  }
}

// GNOME's area casts: few streams (each costs the compositor a copy a frame), each area kept
// within its monitor, with a margin round the points.
TEST(CastAreas, FewAreasWithinTheirMonitorsAroundThePoints) {
  const std::vector<Area> one{Area::of(0, 0, 1920, 1080)};
  const std::vector<Area> two{Area::of(0, 0, 1920, 1080), Area::of(1920, 0, 1280, 1024)};
  const int m = kAreaMargin;
  struct Case {
    const char* layout;
    std::vector<Area> monitors;
    std::vector<ScreenPoint> points;
    std::vector<Area> areas;
  };
  const Case cases[] = {
      {"no point", one, {}, {}},
      {"one point", one, {{500, 400}}, {{500 - m, 400 - m, 500 + m, 400 + m}}},
      {"a corner: the margin stops at the monitor's edge",
       one,
       {{0, 1079}},
       {{0, 1079 - m, m, 1079}}},
      {"a cluster: one area",
       one,
       {{100, 100}, {300, 200}, {200, 150}},
       {{100 - m, 100 - m, 300 + m, 200 + m}}},
      // Two streams cost less than the monitor's copy between them.
      {"opposite corners: an area each",
       one,
       {{10, 10}, {1900, 1070}},
       {{0, 0, 10 + m, 10 + m}, {1900 - m, 1070 - m, 1900 + m, 1079}}},
      {"a point on each monitor: an area on each, none across the edge",
       two,
       {{1910, 500}, {1930, 500}},
       {{1910 - m, 500 - m, 1919, 500 + m}, {1920, 500 - m, 1930 + m, 500 + m}}},
      {"off every monitor: no area", two, {{-5, 5}, {3300, 5}}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Area> areas = castAreasFor(c.points, c.monitors);
    ASSERT_EQ(areas.size(), c.areas.size()) << c.layout;
    for (std::size_t i = 0; i < areas.size(); ++i)
      EXPECT_TRUE(sameArea(areas[i], c.areas[i])) << c.layout << ", area " << i;
    EXPECT_TRUE(areasCover(areas, c.points, c.monitors)) << c.layout;
  }
  // However many points, a handful of streams.
  std::mt19937 rng(11);
  std::vector<ScreenPoint> points(100);
  for (auto& p : points) p = {static_cast<int>(rng() % 3200), static_cast<int>(rng() % 1080)};
  const std::vector<Area> areas = castAreasFor(points, two);
  EXPECT_LE(areas.size(), 2 * kMostAreasAMonitor);
  EXPECT_TRUE(areasCover(areas, points, two));
  // A point moved out of the areas is found; one moved off every monitor needs none.
  const std::vector<Area> small = castAreasFor({{500, 400}}, one);
  EXPECT_FALSE(areasCover(small, {{500, 400 + m + 1}}, one));
  EXPECT_TRUE(areasCover(small, {{500, 400}, {-1, 0}}, one));
}

TEST(PixelPassBook, LooksUpInOrderKeepsValuesForTheSamePointsAndGoesStaleOnlyInAPass) {
  PixelPass pass;
  const ScreenPoint points[] = {{1, 1}, {2, 2}, {1, 1}};
  EXPECT_FALSE(pass.begin(points, 3));  // new points
  pass.values() = {10, 20, 30};
  pass.fetched();
  EXPECT_EQ(pass.find(1, 1), 0u);
  EXPECT_EQ(pass.find(2, 2), 1u);
  EXPECT_EQ(pass.find(1, 1), 2u);  // the repeated point, found after the cursor
  EXPECT_EQ(pass.find(7, 7), PixelPass::kNotInPass);
  pass.waited();
  EXPECT_TRUE(pass.stale());
  pass.end();

  EXPECT_TRUE(pass.begin(points, 3));  // the same points keep their values
  EXPECT_TRUE(pass.valid());
  EXPECT_FALSE(pass.stale());
  EXPECT_EQ(pass.values()[1], 20u);
  pass.end();
  pass.waited();  // outside a pass a wait changes nothing
  EXPECT_FALSE(pass.stale());

  EXPECT_FALSE(pass.begin(points, 2));
  EXPECT_FALSE(pass.valid());
}

}  // namespace
