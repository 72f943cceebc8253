#pragma once

// Where a monitor's duplicated frame lies on the desktop. The frame comes as the monitor
// scans it out, not turned as the desktop shows it: on a monitor turned a quarter, the
// desktop's columns are the frame's rows. The rectangles that say what changed come in the
// frame's coordinates too. The mapping is the one Microsoft's Desktop Duplication sample
// uses for its dirty rectangles: on a monitor W desktop pixels wide and H high, turned
// DXGI_MODE_ROTATION_ROTATE90, frame pixel (fx, fy) shows desktop pixel (W - 1 - fy, fx);
// ROTATE180 (W - 1 - fx, H - 1 - fy); ROTATE270 (fy, H - 1 - fx).

#include <algorithm>

#include "desktop/pixel_pass.h"

// The monitor's rotation: Quarter is DXGI_MODE_ROTATION_ROTATE90, Half ROTATE180,
// ThreeQuarters ROTATE270.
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
      case FrameRotation::Quarter: return {y, right - x};
      case FrameRotation::Half: return {right - x, bottom - y};
      case FrameRotation::ThreeQuarters: return {bottom - y, x};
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

  // A changed rectangle as the duplication reports it (in the frame's coordinates, right and
  // bottom edges outside it), in desktop coordinates, clipped to the monitor.
  Area changedOnDesktop(int left, int top, int right, int bottom) const {
    const int w = desktop.width(), h = desktop.height();
    int l = left, t = top, r = right, b = bottom;  // on the monitor, unturned
    switch (rotation) {
      case FrameRotation::Quarter: l = w - bottom, t = left, r = w - top, b = right; break;
      case FrameRotation::Half: l = w - right, t = h - bottom, r = w - left, b = h - top; break;
      case FrameRotation::ThreeQuarters: l = top, t = h - right, r = bottom, b = h - left; break;
      case FrameRotation::None: break;
    }
    return Area{desktop.x0 + l, desktop.y0 + t, desktop.x0 + r - 1, desktop.y0 + b - 1}.clippedTo(
        desktop);
  }
};
