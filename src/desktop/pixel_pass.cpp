/*
 * Picks the boxes that fetch a set of screen points at the least estimated cost, and keeps a
 * pass's points and values from one pass to the next. FetchPlan::make drops points off every
 * screen, prices one box, single pixels and several grids, then fills boxes and pointBox for the
 * cheapest. gridCost works in the same pointBox and cells_, so each trial overwrites the one
 * before. The free functions weigh reported changes against a pass, find the topmost area at a
 * point, and reuse the planner to choose the areas to stream.
 */
#include "desktop/pixel_pass.h"

#include <algorithm>

// An empty area has to be replaced, not merged: its default corners 1, 1, 0, 0 would pull the
// result towards the origin. Joined with the single pixel (5, 5) they would give 1, 1 to 5, 5.
void Area::add(const Area& a) {
  if (a.empty()) return;
  if (empty()) {
    *this = a;
    return;
  }
  *this = {std::min(x0, a.x0), std::min(y0, a.y0), std::max(x1, a.x1), std::max(y1, a.y1)};
}

Area Area::clippedTo(const Area& a) const {
  const Area overlap{std::max(x0, a.x0), std::max(y0, a.y0), std::min(x1, a.x1),
                     std::min(y1, a.y1)};
  // Corners are inclusive, so equal ones still leave a pixel. A gap in y alone must also return
  // Area{}, because empty() looks only at x.
  return overlap.x0 > overlap.x1 || overlap.y0 > overlap.y1 ? Area{} : overlap;
}

namespace {

bool onAScreen(const ScreenPoint& p, const std::vector<Area>& screens) {
  return std::any_of(screens.begin(), screens.end(),
                     [&](const Area& screen) { return screen.contains(p); });
}

double boxCost(const Area& box, const ReadCost& cost) {
  return cost.perRequest + cost.perPixel * static_cast<double>(box.pixels());
}

}  // namespace

// Needs pointBox at -1 for points to skip and at any other value for the rest, which lets it run
// again after another grid.
double FetchPlan::gridCost(const std::vector<ScreenPoint>& points, const Area& bounds, int grid,
                           const ReadCost& readCost) {
  // Boxes the points by the cells of a grid x grid split of bounds; pointBox gets cells.
  const int cellWidth = (bounds.width() + grid - 1) / grid;
  // Rounded up so that the last point stays inside the grid: a width of 10 over 4 cells gives 3,
  // and offsets 0 to 9 fall in cells 0 to 3.
  const int cellHeight = (bounds.height() + grid - 1) / grid;
  cells_.assign(static_cast<std::size_t>(grid) * static_cast<std::size_t>(grid), Area{});
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (pointBox[i] < 0) continue;
    const ScreenPoint& p = points[i];
    const int cell = (p.y - bounds.y0) / cellHeight * grid + (p.x - bounds.x0) / cellWidth;
    // The box grows only around the cell's points, so empty margins of the cell are not paid for.
    cells_[static_cast<std::size_t>(cell)].add(Area::of(p.x, p.y, 1, 1));
    pointBox[i] = cell;
  }
  double total = 0;
  for (const Area& a : cells_)
    if (!a.empty()) total += boxCost(a, readCost);
  return total;
}

void FetchPlan::make(const std::vector<ScreenPoint>& points, const std::vector<Area>& screens,
                     const ReadCost& readCost) {
  pointBox.assign(points.size(), -1);
  boxes.clear();
  cost = 0;
  Area bounds;
  std::size_t visible = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!onAScreen(points[i], screens)) continue;
    pointBox[i] = 0;
    bounds.add(Area::of(points[i].x, points[i].y, 1, 1));
    ++visible;
  }
  if (visible == 0) return;

  constexpr int kOneBox = 1, kAlone = 0;
  int best = kOneBox;
  double bestCost = boxCost(bounds, readCost);
  // With 30 a request and 0.002 a pixel, points (0, 0) and (99, 0) cost 60.004 alone but 30.2 as
  // one box of 100 pixels, so the box wins.
  const double alone = static_cast<double>(visible) * (readCost.perRequest + readCost.perPixel);
  if (alone < bestCost) {
    best = kAlone;
    bestCost = alone;
  }
  for (int grid : kGrids) {
    const double c = gridCost(points, bounds, grid, readCost);
    // Strictly less, so on a tie the earlier candidate stays.
    if (c < bestCost) {
      best = grid;
      bestCost = c;
    }
  }

  if (best == kOneBox) {
    boxes.push_back(bounds);
    // The grid trials left cell numbers here; with one box they all become 0.
    for (int& b : pointBox)
      if (b >= 0) b = 0;
  } else if (best == kAlone) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (pointBox[i] < 0) continue;
      pointBox[i] = static_cast<int>(boxes.size());
      boxes.push_back(Area::of(points[i].x, points[i].y, 1, 1));
    }
  } else {
    // Run again because cells_ and pointBox still hold the last grid tried, not necessarily the
    // best.
    gridCost(points, bounds, best, readCost);  // pointBox now holds cell numbers
    // Empty cells get no box, so cell numbers must be translated into positions in boxes.
    cellBox_.assign(cells_.size(), -1);
    for (std::size_t c = 0; c < cells_.size(); ++c) {
      if (cells_[c].empty()) continue;
      cellBox_[c] = static_cast<int>(boxes.size());
      boxes.push_back(cells_[c]);
    }
    for (int& b : pointBox)
      if (b >= 0) b = cellBox_[static_cast<std::size_t>(b)];
  }
  cost = bestCost;
}

bool PixelPass::begin(const ScreenPoint* points, std::size_t count) {
  active_ = true;
  cursor_ = 0;
  stale_ = false;  // a pass starts with a fetch, or with values known to be current
  const bool same = count == points_.size() && std::equal(points, points + count, points_.begin());
  if (same) return true;
  points_.assign(points, points + count);
  values_.assign(count, 0);
  valid_ = false;
  return false;
}

// Starting after the last hit makes in-order lookups one step each, and gives a point listed twice
// its successive positions. A full circle without a match ends the search.
std::size_t PixelPass::find(int x, int y) {
  const std::size_t n = points_.size();
  std::size_t i = cursor_ < n ? cursor_ : 0;
  for (std::size_t k = 0; k < n; ++k, i = i + 1 < n ? i + 1 : 0) {
    if (points_[i].x == x && points_[i].y == y) {
      cursor_ = i + 1;
      return i;
    }
  }
  return kNotInPass;
}

void pointsChangedIn(const Area& changed, const Area& screen,
                     const std::vector<ScreenPoint>& points, std::vector<std::size_t>& found) {
  found.clear();
  if (changed.empty()) return;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (changed.contains(points[i]) && screen.contains(points[i])) found.push_back(i);
}

bool changedAt(const Area& changed, const std::vector<ScreenPoint>& points) {
  if (changed.empty()) return false;
  return std::any_of(points.begin(), points.end(),
                     [&](const ScreenPoint& p) { return changed.contains(p); });
}

bool readAloneIsCheaper(std::size_t changedPoints, const FetchPlan& plan, const ReadCost& cost) {
  // Counts requests only; the single pixels copied are left out of the estimate.
  return static_cast<double>(changedPoints) * cost.perRequest < plan.cost;
}

// The values and check.unread must hold an entry per point; pass.unread may be shorter, and a
// missing entry counts as a read that worked.
std::size_t unreportedChange(const std::vector<ScreenPoint>& points, const PassReading& pass,
                             const PassReading& check, const Area& changed) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (check.values[i] == pass.values[i] || changed.contains(points[i])) continue;
    // A read that failed is no colour, and says nothing of a change.
    if (check.unread[i] || (i < pass.unread.size() && pass.unread[i])) continue;
    return i;
  }
  return PixelPass::kNotInPass;
}

int topmostAt(const std::vector<Area>& bottomToTop, const ScreenPoint& p) {
  // Tests before decrementing, so the unsigned index stops at 0 and an empty list gives -1.
  for (std::size_t i = bottomToTop.size(); i-- > 0;)
    if (bottomToTop[i].contains(p)) return static_cast<int>(i);
  return -1;
}

void groupByTopmost(const std::vector<Area>& bottomToTop, const std::vector<ScreenPoint>& points,
                    std::vector<int>& area) {
  area.resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) area[i] = topmostAt(bottomToTop, points[i]);
}

std::vector<Area> castAreasFor(const std::vector<ScreenPoint>& points,
                               const std::vector<Area>& monitors) {
  std::vector<Area> areas;
  std::vector<ScreenPoint> on;
  std::vector<char> placed(points.size(), 0);  // a point where monitors overlap goes once
  FetchPlan plan;
  for (const Area& monitor : monitors) {
    on.clear();
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (placed[i] != 0 || !monitor.contains(points[i])) continue;
      placed[i] = 1;
      on.push_back(points[i]);
    }
    if (on.empty()) continue;
    // Dearer streams favour fewer boxes. The loop ends because, once a stream costs more than the
    // pixels of the box around all points, that single box beats any split.
    for (double streamCost = kAreaStreamCost;; streamCost *= 2) {
      plan.make(on, {monitor}, {streamCost, 1.0});
      if (plan.boxes.size() <= kMostAreasAMonitor) break;
    }
    for (const Area& box : plan.boxes)
      areas.push_back(Area{box.x0 - kAreaMargin, box.y0 - kAreaMargin, box.x1 + kAreaMargin,
                           box.y1 + kAreaMargin}
                          .clippedTo(monitor));
  }
  return areas;
}

// Points off every monitor are ignored, so without any point on a monitor even an empty list of
// areas covers them.
bool areasCover(const std::vector<Area>& areas, const std::vector<ScreenPoint>& points,
                const std::vector<Area>& monitors) {
  for (const ScreenPoint& p : points) {
    if (!onAScreen(p, monitors)) continue;
    if (std::none_of(areas.begin(), areas.end(), [&p](const Area& a) { return a.contains(p); }))
      return false;
  }
  return true;
}
