#pragma once

// A random rule list over a few shared points of a screen that changes at random times: the
// ground for tests that run the same rules two ways and compare what they did.

#include <memory>
#include <random>

#include "fakes/fake_desktop.h"
#include "rules/keystring.h"

namespace randomrules {

// Two neighbours, one inside, the bottom-right corner and a point off the screen.
inline constexpr ScreenPoint kSpots[] = {{5, 5}, {6, 5}, {100, 200}, {1919, 1079}, {-3, 7}};

// Each spot changes colour every 1 to maxGapMs milliseconds until untilMs.
inline void paintScreen(std::mt19937& rng, FakeDesktop& d, int untilMs, int maxGapMs) {
  const Colour palette[] = {rgbColour(0, 0, 0), rgbColour(200, 10, 10), rgbColour(17, 34, 51)};
  for (const auto& p : kSpots)
    for (int t = 0; t < untilMs; t += 1 + static_cast<int>(rng() % static_cast<unsigned>(maxGapMs)))
      d.setPixel(p.x, p.y, palette[rng() % 3], t);
}

// 1 to maxRules rules on random spots, each with a random mode and a red test that some of
// the palette passes; their keys are the digits from 1 up, none of them a hot key.
inline RuleList makeRules(std::mt19937& rng, int maxRules) {
  RuleList rules;
  const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxRules));
  for (int i = 0; i < n; ++i) {
    auto k = std::make_unique<KeyString>();
    const ScreenPoint p = kSpots[rng() % 5];
    k->x = p.x;
    k->y = p.y;
    k->VKkey = 49 + i;
    k->mode = static_cast<int>(rng() % 3);
    k->R = (rng() % 2) ? 200 : 17;
    k->Rcheck = 1;
    k->Rcheckmode = static_cast<int>(rng() % 4);
    k->rgbChecksum = 1;
    rules.append(std::move(k));
  }
  return rules;
}

}  // namespace randomrules
