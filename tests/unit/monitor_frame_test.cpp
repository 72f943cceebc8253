#include "desktop/monitor_frame.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

// A monitor 4 wide and 2 high at (100, 50) on the desktop (W = 4, H = 2), turned each way:
// where its top left corner and its right end of the top row land in the frame, and every
// desktop pixel on a frame pixel of its own inside the frame. The expected frame pixels
// come from the dirty-rectangle mapping of Microsoft's Desktop Duplication sample, which
// puts a frame rectangle (left, top, right, bottom) on the desktop at
//   ROTATE90:  (W - bottom, left, W - top, right)
//   ROTATE180: (W - right, H - bottom, W - left, H - top)
//   ROTATE270: (top, H - right, bottom, H - left)
// so that for a pixel: ROTATE90 shows frame (fx, fy) at desktop (W - 1 - fy, fx): desktop
// (0, 0) is frame (0, 3), desktop (3, 0) frame (0, 0); ROTATE270 shows it at
// (fy, H - 1 - fx): desktop (0, 0) is frame (1, 0), desktop (3, 0) frame (1, 3).
TEST(MonitorFrame, EachTurnMapsTheMonitorOntoItsFrame) {
  struct Case {
    FrameRotation rotation;
    int frameWidth, frameHeight;
    ScreenPoint topLeft, topRight;
  };
  const Case cases[] = {
      {FrameRotation::None, 4, 2, {0, 0}, {3, 0}},
      {FrameRotation::Quarter, 2, 4, {0, 3}, {0, 0}},
      {FrameRotation::Half, 4, 2, {3, 1}, {0, 1}},
      {FrameRotation::ThreeQuarters, 2, 4, {1, 0}, {1, 3}},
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

// A changed rectangle comes in the frame's coordinates. On the monitor above, the frame's
// pixel (0, 0) as a rectangle (0, 0, 1, 1), and the frame's first two rows (0, 0, 2, 2) on
// a turned frame (4 on an unturned one), by the sample's mapping quoted above.
TEST(MonitorFrame, ChangedRectanglesInTheFramesCoordinatesLandWhereTheDesktopShowsThem) {
  struct Case {
    FrameRotation rotation;
    Area pixel, rows;  // on the desktop
  };
  const Case cases[] = {
      {FrameRotation::None, {100, 50, 100, 50}, {100, 50, 103, 51}},
      // (W - 1, 0, W - 0, 1) and (W - 2, 0, W - 0, 2)
      {FrameRotation::Quarter, {103, 50, 103, 50}, {102, 50, 103, 51}},
      // (W - 1, H - 1, W - 0, H - 0); the whole monitor
      {FrameRotation::Half, {103, 51, 103, 51}, {100, 50, 103, 51}},
      // (0, H - 1, 1, H - 0) and (0, H - 2, 2, H - 0)
      {FrameRotation::ThreeQuarters, {100, 51, 100, 51}, {100, 50, 101, 51}},
  };
  for (const Case& c : cases) {
    const MonitorFrame monitor{Area::of(100, 50, 4, 2), c.rotation};
    SCOPED_TRACE(static_cast<int>(c.rotation));
    EXPECT_EQ(monitor.changedOnDesktop(0, 0, 1, 1), c.pixel);
    EXPECT_EQ(monitor.changedOnDesktop(0, 0, monitor.frameWidth(), 2), c.rows);
    // Every frame pixel's rectangle holds the desktop pixel that frame pixel shows.
    for (int y = 50; y < 52; ++y)
      for (int x = 100; x < 104; ++x) {
        const ScreenPoint f = monitor.toFrame(ScreenPoint{x, y});
        EXPECT_EQ(monitor.changedOnDesktop(f.x, f.y, f.x + 1, f.y + 1), (Area{x, y, x, y}));
      }
  }
}

TEST(MonitorFrame, ChangedRectanglesAreMovedOntoTheDesktopAndClipped) {
  const MonitorFrame monitor{Area::of(-1920, 0, 1920, 1080), FrameRotation::None};
  EXPECT_EQ(monitor.changedOnDesktop(0, 0, 10, 20), (Area{-1920, 0, -1911, 19}));
  EXPECT_EQ(monitor.changedOnDesktop(1900, 1070, 1930, 1090), (Area{-20, 1070, -1, 1079}));
  EXPECT_TRUE(monitor.changedOnDesktop(5, 5, 5, 9).empty());
}
