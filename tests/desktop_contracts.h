#pragma once

// What every desktop backend must do, written once: the X11 and Win32 tests and the unit
// tests over the fake desktop each run these with a small hook of their own.

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "desktop/desktop.h"

namespace contract {

// A point off the screen (width x height from the origin) reads as 255, 255, 255.
inline void pointsOffTheScreenReadWhite(int width, int height) {
  for (auto [x, y] : {std::pair{-1, 0},
                      {0, -1},
                      {width, 0},
                      {0, height},
                      {width, height},
                      {INT_MIN, INT_MIN},
                      {INT_MAX, 5},
                      {INT_MIN, INT_MAX}}) {
    EXPECT_EQ(readScreenPixel(x, y), kOffScreenColour) << x << ", " << y;
    EXPECT_EQ(splitColour(readScreenPixel(x, y)), (Rgb{255, 255, 255})) << x << ", " << y;
  }
}

// A pass answers each of its points (repeated ones and ones off the screen too) as a read
// of its own would, and a point the pass does not hold still reads.
inline void passReadsEqualSingleReads(const std::vector<ScreenPoint>& points,
                                      const ScreenPoint& outside) {
  std::vector<Colour> single;
  for (const auto& p : points) single.push_back(readScreenPixel(p.x, p.y));
  const Colour outsideAlone = readScreenPixel(outside.x, outside.y);
  beginPixelPass(points.data(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    EXPECT_EQ(readScreenPixel(points[i].x, points[i].y), single[i]) << i;
  EXPECT_EQ(readScreenPixel(outside.x, outside.y), outsideAlone);
  endPixelPass();
}

}  // namespace contract
