#pragma once

// Where the boxes copied out of a duplicated frame go in the one staging texture they are
// copied into, and whether a frame is the one expected. Platform-free, so that it can be
// tested anywhere; the Windows reader uses it.

#include <algorithm>
#include <vector>

#include "desktop/pixel_pass.h"

// The largest texture Direct3D 11 allows, in either direction (feature level 11).
constexpr int kLargestTexture = 16384;

// The boxes stacked in columns no taller than maxHeight, one column beside the next.
struct StagingLayout {
  std::vector<ScreenPoint> at;  // per box, its top left corner in the texture
  int width = 0, height = 0;    // the texture they need
  bool fits(int maxWidth, int maxHeight) const { return width <= maxWidth && height <= maxHeight; }
};

inline StagingLayout layOutBoxes(const std::vector<Area>& boxes, int maxHeight = kLargestTexture) {
  StagingLayout layout;
  int columnX = 0, columnWidth = 0, y = 0;
  for (const Area& box : boxes) {
    if (y > 0 && y + box.height() > maxHeight) {  // the next column
      columnX += columnWidth;
      columnWidth = 0;
      y = 0;
    }
    layout.at.push_back({columnX, y});
    y += box.height();
    columnWidth = std::max(columnWidth, box.width());
    layout.height = std::max(layout.height, y);
    layout.width = std::max(layout.width, columnX + columnWidth);
  }
  return layout;
}

// True when a frame of this size is the one the reader planned its boxes for, and every
// box lies inside it. A frame of another size (a mode change not yet seen, a desktop whose
// coordinates Windows scales for a program unaware of the monitor's DPI) is not read.
inline bool frameAsExpected(int width, int height, int expectedWidth, int expectedHeight,
                            const std::vector<Area>& boxes) {
  if (width != expectedWidth || height != expectedHeight) return false;
  return std::all_of(boxes.begin(), boxes.end(), [&](const Area& b) {
    return !b.empty() && b.x0 >= 0 && b.y0 >= 0 && b.x1 < width && b.y1 < height;
  });
}
