// The GNOME desktop backend against a real headless mutter, with PipeWire, and a native
// window of our own (run through with-mutter.sh); with PIXELPRESS_TEST_DESKTOP=portal, the
// portal desktop against the same, through the desktop portals (with-mutter.sh's PORTAL=1). Colours
// are judged by what the window painted, keys by what the window received, the pointer by where the
// tests' own input put it. On KDE (kde_shared.sh) only the keys' and the pointer's tests run:
// KWin's headless output sends no frames.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "desktop_contracts.h"
#include "wayland/client_process.h"
#include "wayland/desktop_checks.h"

namespace {

using wltest::ColourClient;

using wltest::changeSeen;
using wltest::kBlue;
using wltest::kGreen;
using wltest::kRed;
using wltest::pass;
using wltest::passShows;
using wltest::settledMark;
using wltest::testPointer;

// Whether the desktop under test is the portal one.
bool throughPortal() {
  const char* desktop = std::getenv("PIXELPRESS_TEST_DESKTOP");
  return desktop != nullptr && std::string(desktop) == "portal";
}

class GnomeDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DesktopOptions options;
    options.desktop = throughPortal() ? DesktopChoice::Portal : DesktopChoice::Gnome;
    ASSERT_TRUE(openDesktop(options)) << desktopProblem();
  }
  void SetUp() override {
    client = std::make_unique<ColourClient>();
    ASSERT_TRUE(client->ready()) << "the native test window did not show";
    ASSERT_GE(client->waitForPrefix("focus in", 5000), 0) << "the test window has no focus";
    // Each test starts from a window that the cast shows whole.
    ASSERT_TRUE(paintUntilShown({"fill 000000"}, {{640, 360}, {10, 10}}, {0, 0}));
  }
  void TearDown() override { client.reset(); }
  // Paints, and paints again until the cast shows it: a window that has just appeared, or
  // has just been scaled, is now and then cast without the last frame of its change (mutter
  // 43), until it changes again.
  ::testing::AssertionResult paintUntilShown(const std::vector<std::string>& commands,
                                             const std::vector<ScreenPoint>& points,
                                             const std::vector<Colour>& colours) {
    ::testing::AssertionResult shown = ::testing::AssertionFailure();
    for (int round = 0; round < 10 && !shown; ++round) {
      for (const std::string& command : commands)
        if (!client->paint(command)) return ::testing::AssertionFailure() << command;
      shown = passShows(points, colours, 700);
    }
    return shown;
  }
  std::string linesSince(std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < client->lines().size(); ++i) text += "\n" + client->lines()[i];
    return text;
  }
  std::unique_ptr<ColourClient> client;
};

TEST_F(GnomeDesktop, TheNativeWindowsColoursAreReadAloneAndInPasses) {
  ASSERT_TRUE(client->paint("fill 0000FF"));
  ASSERT_TRUE(client->paint("rect 100 50 20 10 FF0000"));
  ASSERT_TRUE(passShows({{110, 55}, {99, 55}, {119, 59}, {1279, 719}}, {kRed, kBlue, kRed, kBlue}));
  EXPECT_EQ(readScreenPixel(110, 55), kRed);
  EXPECT_EQ(readScreenPixel(99, 55), kBlue);
  contract::passReadsEqualSingleReads({{110, 55}, {5, 5}, {110, 55}, {-1, 3}}, {120, 55});
  contract::pointsOffTheScreenReadWhite(1280, 720);
  EXPECT_TRUE(pixelPassReadable());
}

TEST_F(GnomeDesktop, AChangeAtAPointIsToldAndReadAndAChangeElsewhereIsNot) {
  wltest::checkAChangeAtAPointIsToldAndAChangeElsewhereIsNot(*client);
}

TEST_F(GnomeDesktop, EachChangeOfManyInARowIsRead) {
  wltest::checkEachChangeOfManyInARowIsRead(*client);
}

// The pointer's place comes with the cast (KWin sends it in frames of their own, with no image).
TEST_F(GnomeDesktop, ThePointersPositionComesWithTheCast) {
  for (const ScreenPoint& at : {ScreenPoint{321, 123}, ScreenPoint{1000, 600}}) {
    ASSERT_EQ(testPointer("move " + std::to_string(at.x) + " " + std::to_string(at.y)), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (cursorPosition() != at && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(cursorPosition(), at);
  }
}

// The pointer is not drawn into the frames: the colour under it is the window's.
TEST_F(GnomeDesktop, ThePointerIsNotDrawnIntoTheFrames) {
  ASSERT_EQ(testPointer("move 1000 600"), 0);
  ASSERT_TRUE(client->paint("fill 00FF00"));
  EXPECT_TRUE(passShows({{1000, 600}}, {kGreen}));
}

// The sizes of the video streams GNOME casts just now, as PipeWire's own list has them,
// sorted ("38x36 1280x720").
std::string castSizes() {
  const std::string command =
      "pw-dump 2>/dev/null | /usr/bin/python3 -c '\n"
      "import json, sys\n"
      "sizes = []\n"
      "for o in json.load(sys.stdin):\n"
      "    info = o.get(\"info\") or {}\n"
      "    if o.get(\"type\") != \"PipeWire:Interface:Node\": continue\n"
      "    if (info.get(\"props\") or {}).get(\"media.class\") != \"Stream/Output/Video\": "
      "continue\n"
      "    for f in (info.get(\"params\") or {}).get(\"Format\") or []:\n"
      "        sizes.append((f[\"size\"][\"width\"], f[\"size\"][\"height\"]))\n"
      "print(\" \".join(\"%dx%d\" % s for s in sorted(sizes)))\n"
      "' > \"$PIXELPRESS_TEST_DIR/sizes\"";
  if (wltest::run(command) != 0) return "pw-dump failed";
  std::ifstream in(std::string(std::getenv("PIXELPRESS_TEST_DIR")) + "/sizes");
  std::string sizes;
  std::getline(in, sizes);
  return sizes;
}

// GNOME copies into frames only what it casts (a whole monitor at every frame slows the whole
// desktop while anything moves): a pass's points are cast as areas round them; a point read
// outside them, or the pointer, brings the monitor's cast back, and the next pass its areas.
TEST_F(GnomeDesktop, PassesCastOnlyAreasRoundTheirPointsAndAReadElsewhereTheMonitor) {
  if (throughPortal()) GTEST_SKIP() << "the portals cast whole monitors";
  ASSERT_TRUE(client->paint("fill 0000FF"));
  ASSERT_TRUE(client->paint("rect 100 50 20 10 FF0000"));
  ASSERT_TRUE(passShows({{110, 55}, {115, 58}}, {kRed, kRed}));
  EXPECT_EQ(castSizes(), "38x36");
  ASSERT_TRUE(client->paint("rect 1000 600 10 10 00FF00"));
  // The cast's frame comes a little after the window's.
  const auto shown = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (readScreenPixel(1005, 605) != kGreen && std::chrono::steady_clock::now() < shown)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readScreenPixel(1005, 605), kGreen);
  EXPECT_EQ(castSizes(), "1280x720");
  // A point far from the other: an area each.
  ASSERT_TRUE(passShows({{110, 55}, {1005, 605}}, {kRed, kGreen}));
  EXPECT_EQ(castSizes(), "33x33 33x33");
  ASSERT_EQ(testPointer("move 700 300"), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (cursorPosition() != ScreenPoint{700, 300} && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cursorPosition(), (ScreenPoint{700, 300}));
  EXPECT_EQ(castSizes(), "1280x720");
  // Changes at the points are told while the areas are cast.
  ASSERT_TRUE(passShows({{110, 55}, {1005, 605}}, {kRed, kGreen}));
  const DesktopMark mark = settledMark();
  ASSERT_TRUE(client->paint("rect 1000 600 10 10 FFFFFF"));
  EXPECT_TRUE(changeSeen(mark, 2000));
  EXPECT_EQ(pass({{110, 55}, {1005, 605}}), (std::vector<Colour>{kRed, 0xFFFFFFu}));
}

TEST_F(GnomeDesktop, KeysReachTheFocusedNativeWindowAsTheLayoutNamesThem) {
  struct Case {
    int vk;
    const char* name;
  };
  // A letter, a digit, Enter, a keypad digit (a digit whatever NumLock says), F5, and a key
  // XWayland's keymap lacks (its keycode is past X11's 255), sent by its keysym, which the
  // compositor finds on its own keyboard.
  const Case cases[] = {{0x41, "a"},    {0x37, "7"},  {0x0D, "Return"},
                        {0x63, "KP_3"}, {0x74, "F5"}, {0xFB, "XF86ZoomIn"}};
  for (const Case& c : cases) {
    const std::size_t from = client->lines().size();
    EXPECT_TRUE(sendKeyInput(c.vk, false));
    EXPECT_GE(client->waitKey(c.name, true, 2000, from), 0) << c.name;
    EXPECT_TRUE(sendKeyInput(c.vk, true));
    EXPECT_GE(client->waitKey(c.name, false, 2000, from), 0) << c.name << linesSince(from);
  }
}

TEST_F(GnomeDesktop, AHeldKeyIsReleasedOnExitAndAKeyNotHeldIsNotSent) {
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

// Run alone, on a 2560 x 1440 monitor with GNOME's layout in logical pixels (as with
// fractional scaling turned on): GNOME scales it by 2 while the program watches.
TEST_F(GnomeDesktop, AMonitorScaledWhileRunningIsCastAfreshAndReadAtItsLayoutPoints) {
  ASSERT_TRUE(client->paint("fill 0000FF"));
  ASSERT_TRUE(client->paint("rect 100 50 20 10 FF0000"));
  ASSERT_TRUE(passShows({{110, 55}, {99, 55}, {2559, 1439}, {2560, 0}},
                        {kRed, kBlue, kBlue, kOffScreenColour}));
  const DesktopMark mark = settledMark();
  const std::string config =
      "gdbus call --session --dest org.gnome.Mutter.DisplayConfig --object-path "
      "/org/gnome/Mutter/DisplayConfig --method org.gnome.Mutter.DisplayConfig.";
  // The configuration's serial, then the same monitor at scale 2, for this session only.
  ASSERT_EQ(wltest::run(config + "GetCurrentState | sed 's/^(uint32 \\([0-9]*\\),.*/\\1/' > " +
                        "\"$PIXELPRESS_TEST_DIR/serial\""),
            0);
  ASSERT_EQ(
      wltest::run(config + "ApplyMonitorsConfig \"$(cat \"$PIXELPRESS_TEST_DIR/serial\")\" 1 " +
                  "\"[(0, 0, 2.0, uint32 0, true, [('Meta-0', '2560x1440@60.000', " +
                  "@a{sv} {})])]\" '@a{sv} {}' > /dev/null"),
      0);
  EXPECT_TRUE(changeSeen(mark, 3000)) << "the monitors' change did not wake the ticks";
  // The layout is 1280 x 720 now, each of its pixels shown as 2 x 2 (GNOME blends the
  // window's edges as it scales it: the points keep a pixel away).
  EXPECT_TRUE(paintUntilShown({"fill 0000FF", "rect 100 50 20 10 FF0000"},
                              {{110, 55}, {97, 55}, {118, 58}, {121, 59}, {1279, 719}, {1280, 0}},
                              {kRed, kBlue, kRed, kBlue, kBlue, kOffScreenColour}));
  EXPECT_TRUE(pixelPassReadable());
  // The pointer, in layout pixels too (the tests' remote desktop moves it in the stream's
  // pixels, the monitor's physical ones).
  ASSERT_EQ(testPointer("move 642 246"), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (cursorPosition() != ScreenPoint{321, 123} && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::optional<ScreenPoint> at = cursorPosition();
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->x, 321);
  EXPECT_EQ(at->y, 123);
}

// Last: it stops PipeWire, and the screen cast with it.
TEST_F(GnomeDesktop, AScreenCastThatEndsEndsTheRunOnceAndNothingIsReadFromIt) {
  const std::vector<ScreenPoint> points = {{640, 360}};
  ASSERT_TRUE(client->paint("fill 00FF00"));
  ASSERT_TRUE(passShows(points, {kGreen}));
  const std::size_t from = client->lines().size();
  ASSERT_TRUE(sendKeyInput(0x48, false));
  ASSERT_GE(client->waitKey("h", true, 2000, from), 0);
  const DesktopMark mark = settledMark();
  const char* pipewire = std::getenv("PIPEWIRE_PID");
  ASSERT_NE(pipewire, nullptr);
  ASSERT_EQ(kill(std::atoi(pipewire), SIGKILL), 0);
  EXPECT_TRUE(changeSeen(mark, 5000)) << "the end of the stream did not wake the ticks";
  std::string why;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((why = desktopSessionEnded()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(why, std::string(throughPortal() ? "the desktop" : "GNOME") +
                     " ended the screen cast that the rules read");
  EXPECT_EQ(desktopSessionEnded(), "") << "said twice";
  // The key held on the remote desktop session, which lives on, is released, once.
  EXPECT_GE(client->waitKey("h", false, 2000, from), 0);
  pass(points);
  EXPECT_FALSE(pixelPassReadable());
  const std::size_t after = client->lines().size();
  releaseKeyOnExit(0x48);
  flushKeyReleases();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(client->waitKey("h", false, 100, after), 0) << "released twice";
}

}  // namespace
