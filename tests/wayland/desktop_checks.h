#pragma once

// What the Wayland and GNOME desktop tests ask of the desktop under test, over a native
// window's colours: a pass's colours, whether a change is told, and the checks both run.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "wayland/client_process.h"

namespace wltest {

constexpr Colour kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000;

// Colours of a pass over the points.
inline std::vector<Colour> pass(const std::vector<ScreenPoint>& points) {
  beginPixelPass(points.data(), points.size());
  std::vector<Colour> colours;
  for (const ScreenPoint& p : points) colours.push_back(readScreenPixel(p.x, p.y));
  endPixelPass();
  return colours;
}

// Whether changedSince(mark, true) turns true within timeoutMs.
inline bool changeSeen(const DesktopMark& mark, int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 5) {
    if (changedSince(mark, true)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A mark after everything that arrived so far was taken in (the X server's keymap
// changes, the first copies or frames).
inline DesktopMark settledMark() {
  for (int i = 0; i < 100; ++i) {
    const DesktopMark mark = desktopMark();
    if (!changedSince(mark, true)) return mark;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the desktop never settled";
  return desktopMark();
}

// The pass's colours once they are these (a frame or a copy comes some time after the
// paint); else what it showed last.
inline ::testing::AssertionResult passShows(const std::vector<ScreenPoint>& points,
                                            const std::vector<Colour>& colours,
                                            int timeoutMs = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pass(points) != colours && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::vector<Colour> seen = pass(points);
  if (seen == colours) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "the pass showed";
  for (Colour c : seen) failure << " " << std::hex << c;
  return failure;
}

// A change at a watched point is told and read; one beside the points (inside the box they
// span) is not told, nor is a still screen.
inline void checkAChangeAtAPointIsToldAndAChangeElsewhereIsNot(ColourClient& client) {
  ASSERT_TRUE(client.paint("fill 000000"));
  const std::vector<ScreenPoint> points = {{10, 10}, {600, 400}};
  ASSERT_TRUE(passShows(points, {0, 0}));
  DesktopMark mark = settledMark();
  EXPECT_FALSE(changeSeen(mark, 300));
  ASSERT_TRUE(client.paint("rect 300 200 10 10 FFFFFF"));
  EXPECT_FALSE(changeSeen(mark, 300));
  ASSERT_TRUE(client.paint("rect 600 400 1 1 00FF00"));
  EXPECT_TRUE(changeSeen(mark, 2000));
  EXPECT_EQ(pass(points), (std::vector<Colour>{0, kGreen}));
  mark = settledMark();
  EXPECT_FALSE(changeSeen(mark, 200));
}

// Thirty changes of one point in a row, each read.
inline void checkEachChangeOfManyInARowIsRead(ColourClient& client) {
  const std::vector<ScreenPoint> points = {{640, 360}};
  const Colour colours[] = {kRed, kGreen, kBlue};
  for (int i = 0; i < 30; ++i) {
    const Colour c = colours[i % 3];
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    ASSERT_TRUE(client.paint(std::string("fill ") + hex));
    ASSERT_TRUE(passShows(points, {c})) << "change " << i;
  }
}

}  // namespace wltest
