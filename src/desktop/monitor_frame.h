#pragma once

// Where a monitor's duplicated frame lies on the desktop. The frame comes as the monitor
// scans it out, not turned as the desktop shows it: on a monitor turned a quarter, the
// desktop's columns are the frame's rows. The rectangles that say what changed come in the
// desktop's orientation, relative to the monitor's top left corner.

#include <algorithm>

#include "desktop/pixel_pass.h"

// How far the desktop is turned, clockwise, against the frame.
enum class FrameRotation { None, Quarter, Half, ThreeQuarters };

struct MonitorFrame {
  Area desktop;  // the monitor, in desktop coordinates
  FrameRotation rotation = FrameRotation::None;

  bool turnedQuarter() const {
    return rotation == FrameRotation::Quarter || rotation == FrameRotation::ThreeQuarters;
  }
  int frameWidth() const { return turnedQuarter() ? desktop.height() : desktop.width(); }
  int frameHeight() const { return turnedQuarter() ? desktop.width() : desktop.height(); }

  // The frame's pixel that shows the desktop point p (a point of this monitor).
  ScreenPoint toFrame(const ScreenPoint& p) const {
    const int x = p.x - desktop.x0, y = p.y - desktop.y0;
    const int right = desktop.width() - 1, bottom = desktop.height() - 1;
    switch (rotation) {
      case FrameRotation::Quarter: return {bottom - y, x};
      case FrameRotation::Half: return {right - x, bottom - y};
      case FrameRotation::ThreeQuarters: return {y, right - x};
      case FrameRotation::None: break;
    }
    return {x, y};
  }

  // The frame's box that shows the desktop area a (inside this monitor).
  Area toFrame(const Area& a) const {
    const ScreenPoint first = toFrame(ScreenPoint{a.x0, a.y0});
    const ScreenPoint last = toFrame(ScreenPoint{a.x1, a.y1});
    return {std::min(first.x, last.x), std::min(first.y, last.y), std::max(first.x, last.x),
            std::max(first.y, last.y)};
  }

  // A changed rectangle as the duplication reports it (relative to the monitor, right and
  // bottom edges outside it), in desktop coordinates, clipped to the monitor.
  Area changedOnDesktop(int left, int top, int right, int bottom) const {
    return Area{desktop.x0 + left, desktop.y0 + top, desktop.x0 + right - 1,
                desktop.y0 + bottom - 1}
        .clippedTo(desktop);
  }
};
