#pragma once

// Where a Wayland output's copied pixels lie in the compositor's layout. A rule's point is
// in layout (logical) coordinates; the output's buffer holds its pixels scaled (2, or 1.5
// with fractional scaling) and in the orientation the output scans them out, before its
// transform (a quarter turn, a flip) is applied for showing. A copy of a region of the
// output holds the buffer's pixels under that region, in the buffer's orientation.

#include <algorithm>
#include <cmath>

#include "desktop/pixel_pass.h"

// wl_output.transform, by its numbers: turns counter-clockwise, and the same after a flip
// around the vertical axis.
enum class OutputTransform {
  Normal = 0,
  Turn90 = 1,
  Turn180 = 2,
  Turn270 = 3,
  Flipped = 4,
  Flipped90 = 5,
  Flipped180 = 6,
  Flipped270 = 7,
};

// The transform that undoes t: a quarter turn one way undoes one the other way; the
// others undo themselves.
constexpr OutputTransform inverse(OutputTransform t) {
  return t == OutputTransform::Turn90    ? OutputTransform::Turn270
         : t == OutputTransform::Turn270 ? OutputTransform::Turn90
                                         : t;
}

struct OutputFrame {
  Area layout;  // the output in layout coordinates
  double scale = 1;
  OutputTransform transform = OutputTransform::Normal;

  // A box (x, y, w, h) in a w x h space seen through transform t: the same pixels in the
  // transformed space.
  static void turn(OutputTransform t, int width, int height, int& x, int& y, int& w, int& h) {
    const int ox = x, oy = y, ow = w, oh = h;
    switch (t) {
      case OutputTransform::Normal: return;
      case OutputTransform::Turn90: x = height - oy - oh, y = ox; break;
      case OutputTransform::Turn180: x = width - ox - ow, y = height - oy - oh; break;
      case OutputTransform::Turn270: x = oy, y = width - ox - ow; break;
      case OutputTransform::Flipped: x = width - ox - ow, y = oy; break;
      case OutputTransform::Flipped90: x = oy, y = ox; break;
      case OutputTransform::Flipped180: x = ox, y = height - oy - oh; break;
      case OutputTransform::Flipped270: x = height - oy - oh, y = width - ox - ow; break;
    }
    if (static_cast<int>(t) % 2 == 1) w = oh, h = ow;
  }

  // The buffer pixels under a region given relative to the output's top left corner.
  Area bufferBox(const Area& region) const {
    int x = region.x0, y = region.y0, w = region.width(), h = region.height();
    turn(inverse(transform), layout.width(), layout.height(), x, y, w, h);
    const int x0 = static_cast<int>(std::floor(x * scale));
    const int y0 = static_cast<int>(std::floor(y * scale));
    return {x0, y0, static_cast<int>(std::ceil((x + w) * scale)) - 1,
            static_cast<int>(std::ceil((y + h) * scale)) - 1};
  }

  // The region (relative to the output) to ask a copy of, for the points of `around`. On a
  // quarter-turned output, compositors turn a region one way or the other (wlroots 0.15
  // turns it against its pixels): a region that its half turn leaves in place is copied
  // the same either way, so it is widened to one, around the output's centre.
  Area copyRegion(const Area& around) const {
    if (static_cast<int>(transform) % 2 == 0) return around;
    const int w = layout.width(), h = layout.height();
    return {std::min(around.x0, w - 1 - around.x1), std::min(around.y0, h - 1 - around.y1),
            std::max(around.x1, w - 1 - around.x0), std::max(around.y1, h - 1 - around.y0)};
  }

  // The pixel of a copy of region (relative to the output; the copy width x height pixels,
  // its rows top down) that shows the layout point p: the one under the middle of p.
  ScreenPoint inCopy(const Area& region, const ScreenPoint& p, int width, int height) const {
    int x = p.x - layout.x0, y = p.y - layout.y0, w = 1, h = 1;
    turn(inverse(transform), layout.width(), layout.height(), x, y, w, h);
    const Area box = bufferBox(region);
    const int px = static_cast<int>(std::floor((x + 0.5) * scale)) - box.x0;
    const int py = static_cast<int>(std::floor((y + 0.5) * scale)) - box.y0;
    return {std::clamp(px, 0, std::max(width - 1, 0)), std::clamp(py, 0, std::max(height - 1, 0))};
  }
};
