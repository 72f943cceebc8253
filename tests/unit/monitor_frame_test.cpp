#include "desktop/monitor_frame.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

// A monitor 4 wide and 2 high at (100, 50) on the desktop, turned each way: where its top
// left corner and its right end of the top row land in the frame, and every desktop pixel on
// a frame pixel of its own inside the frame.
TEST(MonitorFrame, EachTurnMapsTheMonitorOntoItsFrame) {
  struct Case {
    FrameRotation rotation;
    int frameWidth, frameHeight;
    ScreenPoint topLeft, topRight;
  };
  const Case cases[] = {
      {FrameRotation::None, 4, 2, {0, 0}, {3, 0}},
      {FrameRotation::Quarter, 2, 4, {1, 0}, {1, 3}},
      {FrameRotation::Half, 4, 2, {3, 1}, {0, 1}},
      {FrameRotation::ThreeQuarters, 2, 4, {0, 3}, {0, 0}},
  };
  for (const Case& c : cases) {
    const MonitorFrame monitor{Area::of(100, 50, 4, 2), c.rotation};
    SCOPED_TRACE(static_cast<int>(c.rotation));
    EXPECT_EQ(monitor.frameWidth(), c.frameWidth);
    EXPECT_EQ(monitor.frameHeight(), c.frameHeight);
    EXPECT_EQ(monitor.toFrame(ScreenPoint{100, 50}), c.topLeft);
    EXPECT_EQ(monitor.toFrame(ScreenPoint{103, 50}), c.topRight);
    std::set<std::pair<int, int>> seen;
    for (int y = 50; y < 52; ++y)
      for (int x = 100; x < 104; ++x) {
        const ScreenPoint f = monitor.toFrame(ScreenPoint{x, y});
        EXPECT_TRUE(f.x >= 0 && f.y >= 0 && f.x < c.frameWidth && f.y < c.frameHeight);
        seen.insert({f.x, f.y});
      }
    EXPECT_EQ(seen.size(), 8u);
    // A box maps onto the frame box that holds the frame pixels of its points.
    const Area box = monitor.toFrame(Area{101, 50, 102, 51});
    EXPECT_EQ(box.pixels(), 4u);
    EXPECT_TRUE(box.contains(monitor.toFrame(ScreenPoint{101, 50})));
    EXPECT_TRUE(box.contains(monitor.toFrame(ScreenPoint{102, 51})));
  }
}

TEST(MonitorFrame, ChangedRectanglesAreMovedOntoTheDesktopAndClipped) {
  const MonitorFrame monitor{Area::of(-1920, 0, 1920, 1080), FrameRotation::None};
  EXPECT_EQ(monitor.changedOnDesktop(0, 0, 10, 20), (Area{-1920, 0, -1911, 19}));
  EXPECT_EQ(monitor.changedOnDesktop(1900, 1070, 1930, 1090), (Area{-20, 1070, -1, 1079}));
  EXPECT_TRUE(monitor.changedOnDesktop(5, 5, 5, 9).empty());
}
