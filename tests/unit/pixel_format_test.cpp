// How the X11 backend turns the server's pixels into colours and lays boxes out in its
// shared memory, and the decisions it makes about change reports: all without a display.

#include "desktop/pixel_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "desktop/pixel_pass.h"

namespace {

// The bytes of one pixel value as the server stores it.
std::vector<std::uint8_t> stored(unsigned long value, unsigned bytes, bool msbFirst) {
  std::vector<std::uint8_t> out(bytes);
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned shift = 8 * (msbFirst ? bytes - 1 - i : i);
    out[i] = static_cast<std::uint8_t>(value >> shift);
  }
  return out;
}

TEST(PixelFormat, ChannelMasksOfEachDepthGiveRedGreenAndBlue) {
  struct Case {
    const char* visual;
    unsigned long red, green, blue;  // the visual's masks
    unsigned bytes;
    bool msbFirst;
    unsigned long pixel;
    Rgb expected;
  };
  const Case cases[] = {
      // 24 bits in 32, little-endian 0x00RRGGBB: the fast path.
      {"depth 24", 0xFF0000, 0xFF00, 0xFF, 4, false, 0x123456, {0x12, 0x34, 0x56}},
      // The same pixel from a big-endian server goes the general way.
      {"depth 24 big-endian", 0xFF0000, 0xFF00, 0xFF, 4, true, 0x123456, {0x12, 0x34, 0x56}},
      // 5-6-5: full channels scale to 255, half ones to the nearest level.
      {"depth 16 white", 0xF800, 0x07E0, 0x001F, 2, false, 0xFFFF, {255, 255, 255}},
      {"depth 16", 0xF800, 0x07E0, 0x001F, 2, false, (16u << 11) | (32u << 5) | 8u, {132, 130, 66}},
      // 10 bits a channel: 1023 is 255, 512 rounds to 128.
      {"depth 30",
       0x3FF00000,
       0xFFC00,
       0x3FF,
       4,
       false,
       (1023ul << 20) | (512ul << 10) | 0,
       {255, 128, 0}},
      // Blue on top (BGR visuals).
      {"depth 24 BGR", 0xFF, 0xFF00, 0xFF0000, 4, false, 0x563412, {0x12, 0x34, 0x56}},
  };
  for (const Case& c : cases) {
    PixelFormat format;
    format.channels = PixelChannels::of(c.red, c.green, c.blue);
    format.layout.bytesPerPixel = c.bytes;
    format.layout.msbFirst = c.msbFirst;
    format.layout.rgb888 =
        c.bytes == 4 && !c.msbFirst && c.red == 0xFF0000 && c.green == 0xFF00 && c.blue == 0xFF;
    const std::vector<std::uint8_t> bytes = stored(c.pixel, c.bytes, c.msbFirst);
    EXPECT_EQ(splitColour(format.colourAt(bytes.data())), c.expected) << c.visual;
    EXPECT_EQ(splitColour(format.channels.colour(c.pixel)), c.expected) << c.visual;
  }
  EXPECT_EQ(Channel::of(0).level(0xFFFFFFFF), 0u) << "a visual without the channel";
}

TEST(PixelFormat, RowsArePaddedAndBoxesLaidOutOnFourByteBoundaries) {
  PixelLayout sixteen;
  sixteen.bytesPerPixel = 2;
  sixteen.scanlinePad = 32;
  EXPECT_EQ(sixteen.stride(3), 8u);  // 6 bytes padded to 8
  EXPECT_EQ(sixteen.stride(4), 8u);
  PixelLayout packed;
  packed.bytesPerPixel = 3;
  packed.scanlinePad = 8;
  EXPECT_EQ(packed.stride(5), 15u);

  std::vector<std::size_t> offsets;
  const std::vector<Area> boxes = {Area::of(0, 0, 1, 1), Area::of(5, 5, 3, 2),
                                   Area::of(9, 9, 1, 3)};
  EXPECT_EQ(placeBoxes(packed, boxes, offsets), 4u + 20u + 12u);  // 3, 18 and 9 bytes rounded up
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 4, 24}));

  // A point's colour in a box read whole, rows padded: the pixel at (6, 6) of the second.
  PixelFormat format;
  format.layout = packed;
  format.layout.msbFirst = false;
  format.channels = PixelChannels::of(0xFF0000, 0xFF00, 0xFF);
  std::vector<std::uint8_t> box(20, 0);
  const std::size_t at = 1 * packed.stride(3) + 1 * 3;
  box[at] = 0x56;  // blue, little-endian
  box[at + 1] = 0x34;
  box[at + 2] = 0x12;
  EXPECT_EQ(splitColour(format.colourInBox(box.data(), boxes[1], {6, 6})), (Rgb{0x12, 0x34, 0x56}));
}

TEST(PassDecisions, OnlyThePointsInsideTheChangeAndOnTheScreenAreReadAgain) {
  const std::vector<ScreenPoint> points = {{5, 5}, {50, 50}, {6, 9}, {5, 5}, {-1, 6}, {8, 8}};
  const Area screen = Area::of(0, 0, 100, 100);
  std::vector<std::size_t> found;
  pointsChangedIn(Area::of(0, 0, 10, 10), screen, points, found);
  EXPECT_EQ(found, (std::vector<std::size_t>{0, 2, 3, 5}));  // not (-1, 6): off the screen
  pointsChangedIn(Area{}, screen, points, found);
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(changedAt(Area::of(50, 50, 1, 1), points));
  EXPECT_FALSE(changedAt(Area::of(51, 50, 40, 40), points));
  EXPECT_FALSE(changedAt(Area{}, points));
}

TEST(PassDecisions, AFewChangedPointsAreReadAloneAndManyTakeThePlan) {
  FetchPlan plan;
  plan.cost = 10;
  const ReadCost cost{3.0, 0.001};
  EXPECT_TRUE(readAloneIsCheaper(1, plan, cost));
  EXPECT_TRUE(readAloneIsCheaper(3, plan, cost));   // 9 < 10
  EXPECT_FALSE(readAloneIsCheaper(4, plan, cost));  // 12 >= 10: one read of the plan's boxes
}

TEST(PassDecisions, AColourThatChangedWhereNoChangeWasReportedBreaksTheTrust) {
  const std::vector<ScreenPoint> points = {{1, 1}, {2, 2}, {3, 3}};
  const std::vector<Colour> pass = {10, 20, 30};
  const std::vector<char> allRead(3, 0);
  struct Case {
    const char* what;
    std::vector<Colour> check;
    std::vector<char> checkUnread, passUnread;
    Area changed;
    std::size_t expected;
  };
  const Case cases[] = {
      {"nothing changed", {10, 20, 30}, allRead, allRead, Area{}, PixelPass::kNotInPass},
      {"a change where one was reported",
       {10, 21, 30},
       allRead,
       allRead,
       Area::of(2, 2, 1, 1),
       PixelPass::kNotInPass},
      {"a change nobody reported", {10, 20, 31}, allRead, allRead, Area::of(2, 2, 1, 1), 2},
      {"the check's read failed there",
       {10, 20, 31},
       {0, 0, 1},
       allRead,
       Area{},
       PixelPass::kNotInPass},
      {"the pass's read failed there",
       {11, 20, 30},
       allRead,
       {1, 0, 0},
       Area{},
       PixelPass::kNotInPass},
  };
  for (const Case& c : cases)
    EXPECT_EQ(unreportedChange(points, {pass, c.passUnread}, {c.check, c.checkUnread}, c.changed),
              c.expected)
        << c.what;
}

TEST(PassDecisions, EachPointGoesToTheTopmostWindowThatShowsIt) {
  const std::vector<Area> bottomToTop = {Area::of(0, 0, 100, 100), Area::of(10, 10, 20, 20),
                                         Area::of(15, 15, 5, 5)};
  std::vector<int> window;
  groupByTopmost(bottomToTop, {{1, 1}, {12, 12}, {16, 16}, {200, 5}, {29, 29}}, window);
  EXPECT_EQ(window, (std::vector<int>{0, 1, 2, -1, 1}));
}

}  // namespace
