// Under a Wayland compositor (headless Weston) with XWayland, where the root window holds
// no image: points are read from the X11 windows that show them, the rest read as white,
// and the program captures a window's colour with A+C. Run by tests/x11/with-weston.sh.
// gtest comes before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
// clang-format off
#include "x11/driver.h"
// clang-format on

#include <cstdlib>

#include "desktop/desktop.h"

namespace {

using xdriver::sleepMs;

bool sameColour(Colour c, int r, int g, int b) {
  const Rgb got = splitColour(c);
  return got.r == r && got.g == g && got.b == b;
}

class XWayland : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(openDesktop()); }
  void SetUp() override { ASSERT_NE(x.display, nullptr); }
  // Gives XWayland and the compositor time to show what was drawn.
  static void settle() { sleepMs(300); }
  xdriver::XDriver x;
};

TEST_F(XWayland, PointsReadFromTheWindowsThatShowThemAndWhiteElsewhere) {
  const Window lower = x.makeWindow(100, 100, 200, 100, 0x112233, false);
  const Window upper = x.makeWindow(200, 120, 100, 50, 0xC80A0A, false);
  settle();
  EXPECT_TRUE(sameColour(readScreenPixel(150, 150), 0x11, 0x22, 0x33));  // a read of its own
  EXPECT_TRUE(sameColour(readScreenPixel(50, 50), 255, 255, 255));       // no X11 window there

  const ScreenPoint points[] = {{150, 150}, {50, 50}, {250, 140}, {299, 199}, {1919, 1079}};
  beginPixelPass(points, 5);
  EXPECT_TRUE(sameColour(readScreenPixel(150, 150), 0x11, 0x22, 0x33));
  EXPECT_TRUE(sameColour(readScreenPixel(50, 50), 255, 255, 255));
  EXPECT_TRUE(sameColour(readScreenPixel(250, 140), 0xC8, 0x0A, 0x0A));  // the upper window
  EXPECT_TRUE(sameColour(readScreenPixel(299, 199), 0x11, 0x22, 0x33));
  EXPECT_TRUE(sameColour(readScreenPixel(1919, 1079), 255, 255, 255));
  endPixelPass();

  // The upper window goes: the point below it shows the lower one again.
  XUnmapWindow(x.display, upper);
  XSync(x.display, False);
  settle();
  beginPixelPass(points, 5);
  EXPECT_TRUE(sameColour(readScreenPixel(150, 150), 0x11, 0x22, 0x33));
  EXPECT_TRUE(sameColour(readScreenPixel(50, 50), 255, 255, 255));
  EXPECT_TRUE(sameColour(readScreenPixel(250, 140), 0x11, 0x22, 0x33));
  endPixelPass();
  XDestroyWindow(x.display, upper);
  XDestroyWindow(x.display, lower);
  XSync(x.display, False);
}

// A window hanging over the screen's edge: the points of it that are on the screen still
// read its colour, the rest read as off the screen.
TEST_F(XWayland, AWindowPartlyOffTheScreenStillShowsItsPoints) {
  const Window w = x.makeWindow(1850, 1000, 200, 200, 0x112233, false);
  settle();
  const ScreenPoint points[] = {{1860, 1010}, {1919, 1079}};
  beginPixelPass(points, 2);
  EXPECT_TRUE(sameColour(readScreenPixel(1860, 1010), 0x11, 0x22, 0x33));
  EXPECT_TRUE(sameColour(readScreenPixel(1919, 1079), 0x11, 0x22, 0x33));
  endPixelPass();
  const ScreenPoint beyond[] = {{1860, 1010}, {1950, 1050}};
  beginPixelPass(beyond, 2);
  EXPECT_TRUE(sameColour(readScreenPixel(1860, 1010), 0x11, 0x22, 0x33));
  EXPECT_TRUE(sameColour(readScreenPixel(1950, 1050), 255, 255, 255));
  endPixelPass();
  XDestroyWindow(x.display, w);
  XSync(x.display, False);
}

TEST_F(XWayland, TheProgramCapturesAWindowsColourWithItsHotKeys) {
  const char* program = std::getenv("PIXELPRESS_BIN");
  ASSERT_NE(program, nullptr) << "PIXELPRESS_BIN names the program";
  const Window probe = x.makeWindow(300, 300, 60, 60, 0x112233, false);
  const pid_t pid = xdriver::spawn({program});
  const Window server = x.waitWindow("SERVER");
  ASSERT_NE(server, 0u) << "no window titled SERVER appeared";
  x.useWindow(server);
  settle();
  XTestFakeMotionEvent(x.display, -1, 330, 330, CurrentTime);
  x.hold({XK_a, XK_c});
  settle();
  // The root cannot be read here: the swatch is read from the program's own window.
  const ControlRow& swatch = layoutRow(colourSwatch);
  XImage* image =
      XGetImage(x.display, server, swatch.centreX(), swatch.centreY(), 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0x112233u) << "A+C did not capture the colour";
  XDestroyImage(image);
  x.closeWindow();
  EXPECT_EQ(xdriver::waitForExit(pid, 3000), 0);
  XDestroyWindow(x.display, probe);
}

}  // namespace
