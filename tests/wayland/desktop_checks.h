#pragma once

// What the Wayland and GNOME desktop tests ask of the desktop under test, over a native
// window's colours: a pass's colours, and whether a change is told.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "desktop/desktop.h"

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

}  // namespace wltest
