// The Wayland desktop backend against a real headless sway, with a native window of our own
// (run through with-sway.sh). Colours are judged by what the window painted, keys by what
// the window received.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "desktop_contracts.h"
#include "wayland/client_process.h"
#include "wayland/desktop_checks.h"

namespace {

using wltest::ColourClient;

using wltest::kBlue;
using wltest::kGreen;
using wltest::kRed;
using wltest::pass;

void sway(const std::string& command) {
  ASSERT_EQ(wltest::run("swaymsg -q -- " + command), 0) << command;
}

class WaylandDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DesktopOptions options;
    options.desktop = DesktopChoice::Wayland;
    ASSERT_TRUE(openDesktop(options)) << desktopProblem();
  }
  void SetUp() override {
    client = std::make_unique<ColourClient>();
    ASSERT_TRUE(client->ready()) << "the native test window did not show";
    // sway draws the pointer into the screen here (no cursor plane): keep it off the points.
    sway("seat - cursor set 640 700");
  }
  void TearDown() override {
    client.reset();
    sway("output HEADLESS-1 scale 1 transform normal");
  }
  std::unique_ptr<ColourClient> client;
};

TEST_F(WaylandDesktop, TheNativeWindowsColoursAreReadAloneAndInPasses) {
  ASSERT_TRUE(client->paint("fill 0000FF"));
  ASSERT_TRUE(client->paint("rect 100 50 20 10 FF0000"));
  EXPECT_EQ(readScreenPixel(110, 55), kRed);
  EXPECT_EQ(readScreenPixel(99, 55), kBlue);
  EXPECT_EQ(pass({{110, 55}, {99, 55}, {119, 59}, {1279, 719}}),
            (std::vector<Colour>{kRed, kBlue, kRed, kBlue}));
  contract::passReadsEqualSingleReads({{110, 55}, {5, 5}, {110, 55}, {-1, 3}}, {120, 55});
  contract::pointsOffTheScreenReadWhite(1280, 720);
  EXPECT_TRUE(pixelPassReadable());
}

TEST_F(WaylandDesktop, AChangeAtAPointIsToldAndReadAndAChangeElsewhereIsNot) {
  wltest::checkAChangeAtAPointIsToldAndAChangeElsewhereIsNot(*client);
}

TEST_F(WaylandDesktop, EachChangeOfManyInARowIsRead) {
  wltest::checkEachChangeOfManyInARowIsRead(*client);
}

// What the output shows at a layout point, whatever its scale and turn: the window fills
// the output, so its painted corner is the layout's top left corner.
TEST_F(WaylandDesktop, ScaledAndTurnedOutputsReadThePixelShownAtTheLayoutPoint) {
  struct Case {
    const char* output;
    int width, height;  // the layout size it gives
  };
  const Case cases[] = {{"scale 2", 640, 360},        {"scale 1.5", 853, 480},
                        {"transform 90", 720, 1280},  {"transform 180", 1280, 720},
                        {"transform 270", 720, 1280}, {"transform flipped-90", 720, 1280}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    sway(std::string("output HEADLESS-1 scale 1 transform normal"));
    sway(std::string("output HEADLESS-1 ") + c.output);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (client->size() != std::pair{c.width, c.height} &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(client->size(), (std::pair{c.width, c.height}));
    sway("seat - cursor set " + std::to_string(c.width / 2) + " " + std::to_string(c.height / 2));
    ASSERT_TRUE(client->paint("fill 0000FF"));
    ASSERT_TRUE(client->paint("rect 0 0 40 20 FF0000"));
    ASSERT_TRUE(client->paint("rect 0 " + std::to_string(c.height - 20) + " 40 20 00FF00"));
    const int w = c.width, h = c.height;
    EXPECT_EQ(pass({{2, 2}, {38, 18}, {41, 2}, {2, h - 2}, {w - 2, h - 2}, {w, 0}}),
              (std::vector<Colour>{kRed, kRed, kBlue, kGreen, kBlue, kOffScreenColour}));
    EXPECT_EQ(readScreenPixel(37, 17), kRed);
    EXPECT_EQ(readScreenPixel(37, h - 3), kGreen);
  }
}

// An output added, and then moved. (sway 1.7's headless outputs can be neither turned off
// nor unplugged, so an output going away is not shown here.)
TEST_F(WaylandDesktop, OutputsAddedAndMovedWhileRunningAreFollowed) {
  ASSERT_TRUE(client->paint("fill FF0000"));
  const std::vector<ScreenPoint> points = {{10, 10}, {1290, 10}, {1290, 110}};
  // Once the layout has settled (the passes right after a change are unreadable: the outputs
  // may be changed in several steps).
  auto passShows = [&points](const std::vector<Colour>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((pass(points) != expected || !pixelPassReadable()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pass(points);
  };
  EXPECT_EQ(pass(points), (std::vector<Colour>{kRed, kOffScreenColour, kOffScreenColour}));
  sway("create_output");
  sway("output HEADLESS-2 mode 640x480 position 1280 0 bg '#00FF00' solid_color");
  EXPECT_EQ(passShows({kRed, kGreen, kGreen}), (std::vector<Colour>{kRed, kGreen, kGreen}));
  sway("output HEADLESS-2 position 1280 100");
  EXPECT_EQ(passShows({kRed, kOffScreenColour, kGreen}),
            (std::vector<Colour>{kRed, kOffScreenColour, kGreen}));
  EXPECT_TRUE(pixelPassReadable());
}

// No Wayland program may ask where the pointer is: an overlay takes it as the pointer shows
// there, and is gone before the colour under it is copied.
TEST_F(WaylandDesktop, ThePointerIsFoundThroughAnOverlayAndTheColourUnderItRead) {
  ASSERT_TRUE(client->paint("fill 0000FF"));
  ASSERT_TRUE(client->paint("rect 417 233 1 1 00FF00"));
  for (ScreenPoint at : {ScreenPoint{417, 233}, ScreenPoint{5, 700}}) {
    sway("seat - cursor set " + std::to_string(at.x) + " " + std::to_string(at.y));
    const std::optional<ScreenPoint> p = cursorPosition();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, at);
  }
  sway("seat - cursor set 417 233");
  const std::optional<ScreenPoint> p = cursorPosition();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(readScreenPixel(p->x, p->y), kGreen);
}

TEST_F(WaylandDesktop, KeysReachTheFocusedNativeWindowAsTheLayoutNamesThem) {
  struct Case {
    int vk;
    const char* name;
  };
  // A letter, a digit, Enter, a keypad digit (a digit whatever NumLock says), F5, and keys
  // the layout lacks (added to the virtual keyboard's keymap).
  const Case cases[] = {{0x41, "a"},  {0x37, "7"},   {0x0D, "Return"},    {0x63, "KP_3"},
                        {0x74, "F5"}, {0x82, "F19"}, {0xFB, "XF86ZoomIn"}};
  for (const Case& c : cases) {
    const std::size_t from = client->lines().size();
    EXPECT_TRUE(sendKeyInput(c.vk, false));
    EXPECT_GE(client->waitKey(c.name, true, 2000, from), 0) << c.name;
    EXPECT_TRUE(sendKeyInput(c.vk, true));
    EXPECT_GE(client->waitKey(c.name, false, 2000, from), 0) << c.name;
  }
}

TEST_F(WaylandDesktop, AHeldKeyIsReleasedOnExitAndAKeyNotHeldIsNotSent) {
  std::size_t from = client->lines().size();
  ASSERT_TRUE(sendKeyInput(0x42, false));
  ASSERT_GE(client->waitKey("b", true, 2000, from), 0);
  releaseKeyOnExit(0x42);
  releaseKeyOnExit(0x43);
  flushKeyReleases();
  EXPECT_GE(client->waitKey("b", false, 2000, from), 0);
  from = client->lines().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(client->waitKey("c", false, 100, from), 0);
}

}  // namespace
