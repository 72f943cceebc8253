#include "desktop/staging_layout.h"

#include <gtest/gtest.h>

// Boxes stack in columns within the largest texture's height: a box that would reach past
// it starts the next column, beside the widest box of the one before. No two boxes overlap.
TEST(StagingLayout, BoxesStackInColumnsNoTallerThanTheLimit) {
  const std::vector<Area> boxes{Area::of(0, 0, 10, 6), Area::of(50, 50, 3, 4), Area::of(0, 0, 7, 5),
                                Area::of(9, 9, 1, 1)};
  const StagingLayout layout = layOutBoxes(boxes, 10);
  ASSERT_EQ(layout.at.size(), 4u);
  EXPECT_EQ(layout.at[0], (ScreenPoint{0, 0}));
  EXPECT_EQ(layout.at[1], (ScreenPoint{0, 6}));
  EXPECT_EQ(layout.at[2], (ScreenPoint{10, 0}));  // 6 + 4 + 5 rows would pass 10
  EXPECT_EQ(layout.at[3], (ScreenPoint{10, 5}));
  EXPECT_EQ(layout.width, 17);
  EXPECT_EQ(layout.height, 10);
  EXPECT_TRUE(layout.fits(17, 10));
  EXPECT_FALSE(layout.fits(16, 10));

  // 3000 spread points, each a box of 16 rows on a large monitor: 48000 rows stacked in one
  // column would pass the 16384 Direct3D allows.
  const std::vector<Area> many(3000, Area::of(0, 0, 16, 16));
  const StagingLayout wide = layOutBoxes(many);
  EXPECT_LE(wide.height, kLargestTexture);
  EXPECT_EQ(wide.width, 16 * 3);
  EXPECT_TRUE(wide.fits(kLargestTexture, kLargestTexture));
}

// A frame is read only when it has the size the boxes were planned for, and they lie in it:
// a desktop scaled for a program unaware of the monitor's DPI plans on 1536 x 864 while the
// frame is 1920 x 1080.
TEST(StagingLayout, AFrameOfAnotherSizeThanPlannedIsNotRead) {
  const std::vector<Area> boxes{Area::of(1530, 860, 4, 4)};
  EXPECT_TRUE(frameAsExpected(1920, 1080, 1920, 1080, boxes));
  EXPECT_FALSE(frameAsExpected(1920, 1080, 1536, 864, boxes));
  EXPECT_FALSE(frameAsExpected(1536, 864, 1920, 1080, boxes));
  EXPECT_FALSE(frameAsExpected(1536, 864, 1536, 864, {Area::of(1535, 860, 2, 2)}));
  EXPECT_FALSE(frameAsExpected(1536, 864, 1536, 864, {Area::of(-1, 0, 2, 2)}));
}
