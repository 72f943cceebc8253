#include "desktop/output_frame.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "desktop/pixel_format.h"

namespace {

// A layout point's pixel in a copy of the whole output: at scale 2 the middle of its 2 x 2
// block, at 1.5 the pixel under its middle; the region's corner is the copy's origin.
TEST(OutputFrame, ScaledOutputsReadThePixelUnderThePointsMiddle) {
  struct Case {
    double scale;
    Area region;
    ScreenPoint point, pixel;
  };
  const Case cases[] = {
      {1, {0, 0, 99, 49}, {1010, 20}, {10, 20}},
      {2, {0, 0, 99, 49}, {1010, 20}, {21, 41}},
      {2, {10, 20, 19, 29}, {1010, 20}, {1, 1}},
      {1.5, {0, 0, 99, 49}, {1001, 1}, {2, 2}},  // (1.5 * 1.5) = 2.25
      {1.5, {0, 0, 99, 49}, {1099, 49}, {149, 74}},
  };
  for (const Case& c : cases) {
    OutputFrame frame{Area::of(1000, 0, 100, 50), c.scale, OutputTransform::Normal};
    const Area box = frame.bufferBox(c.region);
    EXPECT_EQ(frame.inCopy(c.region, c.point, box.width(), box.height()), c.pixel)
        << c.scale << " at " << c.point.x << "," << c.point.y;
  }
}

// Whatever the transform, the output's four corners land on the four corners of its buffer
// (turned outputs swap its sides), and a point never lands outside the copy.
TEST(OutputFrame, EveryTransformMapsTheCornersOntoTheBuffersCorners) {
  for (int t = 0; t < 8; ++t) {
    OutputFrame frame{Area::of(0, 0, 40, 30), 1, static_cast<OutputTransform>(t)};
    const Area whole = Area::of(0, 0, 40, 30);
    const Area box = frame.bufferBox(whole);
    const bool quarter = t % 2 == 1;
    EXPECT_EQ(box.width(), quarter ? 30 : 40) << t;
    std::set<std::pair<int, int>> corners;
    for (ScreenPoint p : {ScreenPoint{0, 0}, {39, 0}, {0, 29}, {39, 29}}) {
      const ScreenPoint q = frame.inCopy(whole, p, box.width(), box.height());
      EXPECT_TRUE(q.x == 0 || q.x == box.width() - 1) << t;
      EXPECT_TRUE(q.y == 0 || q.y == box.height() - 1) << t;
      corners.insert({q.x, q.y});
    }
    EXPECT_EQ(corners.size(), 4u) << t;
  }
}

// On a quarter-turned output the region asked for is one that a half turn leaves in place,
// so a compositor that turns regions the other way copies the same pixels.
TEST(OutputFrame, RegionsOnQuarterTurnedOutputsAreCentred) {
  OutputFrame normal{Area::of(0, 0, 100, 50), 1, OutputTransform::Turn180};
  EXPECT_EQ(normal.copyRegion({10, 5, 19, 9}), (Area{10, 5, 19, 9}));
  for (OutputTransform t : {OutputTransform::Turn90, OutputTransform::Turn270,
                            OutputTransform::Flipped90, OutputTransform::Flipped270}) {
    OutputFrame frame{Area::of(0, 0, 100, 50), 1, t};
    EXPECT_EQ(frame.copyRegion({10, 5, 19, 9}), (Area{10, 5, 89, 44}));
    EXPECT_EQ(frame.copyRegion({0, 0, 99, 49}), (Area{0, 0, 99, 49}));
  }
}

// Shared-memory formats as DRM's format list describes them: little-endian words, the
// channels named from the most significant bits down.
TEST(ShmFormats, EachFormatReadsItsChannelsFromTheirPlaces) {
  constexpr auto fourcc = [](const char(&c)[5]) {
    return static_cast<std::uint32_t>(c[0]) | static_cast<std::uint32_t>(c[1]) << 8 |
           static_cast<std::uint32_t>(c[2]) << 16 | static_cast<std::uint32_t>(c[3]) << 24;
  };
  struct Case {
    std::uint32_t format;
    std::vector<std::uint8_t> bytes;  // one pixel as memory holds it
    Rgb expected;
  };
  const Case cases[] = {
      {0, {0x33, 0x22, 0x11, 0xFF}, {0x11, 0x22, 0x33}},  // ARGB8888: B G R A in memory
      {1, {0x33, 0x22, 0x11, 0x00}, {0x11, 0x22, 0x33}},  // XRGB8888
      {fourcc("XB24"), {0x11, 0x22, 0x33, 0x00}, {0x11, 0x22, 0x33}},
      {fourcc("AB24"), {0x11, 0x22, 0x33, 0x80}, {0x11, 0x22, 0x33}},
      {fourcc("RX24"), {0x00, 0x33, 0x22, 0x11}, {0x11, 0x22, 0x33}},
      {fourcc("BX24"), {0x00, 0x11, 0x22, 0x33}, {0x11, 0x22, 0x33}},
      {fourcc("XR30"), {0x00, 0x00, 0xF0, 0x3F}, {255, 0, 0}},   // red 1023
      {fourcc("XB30"), {0x00, 0x02, 0x00, 0x00}, {128, 0, 0}},   // red 512
      {fourcc("AR30"), {0xFF, 0x03, 0x00, 0xC0}, {0, 0, 255}},   // blue 1023
      {fourcc("RG24"), {0x33, 0x22, 0x11}, {0x11, 0x22, 0x33}},  // B G R in memory
      {fourcc("BG24"), {0x11, 0x22, 0x33}, {0x11, 0x22, 0x33}},
      {fourcc("RG16"), {0x00, 0xF8}, {255, 0, 0}},
      {fourcc("RG16"), {0x1F, 0x00}, {0, 0, 255}},
  };
  for (const Case& c : cases) {
    const std::optional<PixelFormat> format = shmPixelFormat(c.format);
    ASSERT_TRUE(format) << std::hex << c.format;
    EXPECT_EQ(format->layout.bytesPerPixel, c.bytes.size()) << std::hex << c.format;
    EXPECT_EQ(splitColour(format->colourAt(c.bytes.data())), c.expected) << std::hex << c.format;
  }
  EXPECT_FALSE(shmPixelFormat(fourcc("YUYV")));
  EXPECT_FALSE(shmPixelFormat(fourcc("NV12")));
}

}  // namespace
