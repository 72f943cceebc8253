#pragma once

// The pixel reads of one evaluation pass, the same on every backend and the test fake:
// which points the pass reads and their values as last fetched (PixelPass), and the boxes
// that fetch them cheapest (FetchPlan). A backend only turns a plan into its own reads.

#include <chrono>
#include <cstddef>
#include <vector>

#include "desktop/desktop.h"

// A screen area, as inclusive corners; empty while x0 > x1.
struct Area {
  int x0 = 1, y0 = 1, x1 = 0, y1 = 0;

  static Area of(int x, int y, int width, int height) {
    return {x, y, x + width - 1, y + height - 1};
  }
  bool empty() const { return x0 > x1; }
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
  std::size_t pixels() const {
    return empty() ? 0 : static_cast<std::size_t>(width()) * static_cast<std::size_t>(height());
  }
  bool contains(const ScreenPoint& p) const {
    return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1;
  }
  bool operator==(const Area& a) const {
    return x0 == a.x0 && y0 == a.y0 && x1 == a.x1 && y1 == a.y1;
  }
  bool operator!=(const Area& a) const { return !(*this == a); }
  // Grows to cover the area too.
  void add(const Area& a);
  // The part inside a, or an empty area.
  Area clippedTo(const Area& a) const;
};

// What reading costs a backend, in any one unit: each request, and each pixel it copies.
struct ReadCost {
  double perRequest;
  double perPixel;
};

// The boxes a fetch reads and the box that answers each point.
class FetchPlan {
 public:
  // The grids tried beside one box around all points and every point alone.
  static constexpr int kGrids[] = {2, 4, 8, 16, 32};

  // Plans the cheapest fetch of the points that lie on a screen (a monitor): every point
  // alone, one box around all, or the points of each cell of a grid boxed together.
  void make(const std::vector<ScreenPoint>& points, const std::vector<Area>& screens,
            const ReadCost& cost);

  std::vector<Area> boxes;
  std::vector<int> pointBox;  // per point, its box; -1 off every screen
  double cost = 0;            // what reading the boxes costs, by the ReadCost given

 private:
  double gridCost(const std::vector<ScreenPoint>& points, const Area& bounds, int grid,
                  const ReadCost& readCost);

  // Reused from plan to plan.
  std::vector<Area> cells_;
  std::vector<int> cellBox_;
};

// The bookkeeping of a pass: its points in order, their values as last fetched, where the
// last lookup left off, and whether a wait has made the values stale.
class PixelPass {
 public:
  static constexpr std::size_t kNotInPass = static_cast<std::size_t>(-1);

  // Starts a pass over these points; false when they differ from the last pass's, which
  // also drops the values (a plan for the old points no longer fits).
  bool begin(const ScreenPoint* points, std::size_t count);
  void end() { active_ = false; }
  bool active() const { return active_; }

  const std::vector<ScreenPoint>& points() const { return points_; }
  // One value per point; a fetch writes them, then calls fetched.
  std::vector<Colour>& values() { return values_; }
  void fetched() {
    valid_ = true;
    stale_ = false;
  }
  bool valid() const { return valid_; }
  // The values no longer stand for the screen (it changed size): the next pass reads anew.
  void invalidate() { valid_ = false; }

  // A wait inside the pass: the screen may have changed, the next read fetches afresh.
  void waited() {
    if (active_) stale_ = true;
  }
  bool stale() const { return stale_; }

  // The position of the point (x, y), looked for from where the last lookup left off, as a
  // pass reads its points in order; kNotInPass when the pass has no such point.
  std::size_t find(int x, int y);

  // How readScreenPixel answers from the pass: the value held for (x, y), fetched afresh
  // (fetchAfresh()) first when a wait made the values stale; nullptr outside a pass or for
  // a point the pass does not read, which the backend then reads alone.
  template <class FetchAfresh>
  const Colour* answer(int x, int y, FetchAfresh&& fetchAfresh) {
    if (!active_ || points_.empty()) return nullptr;
    if (stale_) fetchAfresh();
    const std::size_t i = find(x, y);
    return i == kNotInPass ? nullptr : &values_[i];
  }

 private:
  std::vector<ScreenPoint> points_;
  std::vector<Colour> values_;
  std::size_t cursor_ = 0;
  bool active_ = false;
  bool valid_ = false;
  bool stale_ = false;
};

// How often a screen whose changes are reported is made sure of beside the reports: a change
// they missed, or an output that stopped showing anything, is found this late, once.
constexpr auto kScreenCheckInterval = std::chrono::seconds(1);

// The clock of that check.
class ScreenCheck {
 public:
  using Clock = std::chrono::steady_clock;
  bool due(Clock::time_point now) const { return now - last_ >= kScreenCheckInterval; }
  void made(Clock::time_point now) { last_ = now; }
  // True, and the check counted as made, when it is due.
  bool start(Clock::time_point now) {
    if (!due(now)) return false;
    made(now);
    return true;
  }

 private:
  Clock::time_point last_;
};

// The decisions a backend with change reports (DAMAGE) makes about a pass, kept here so that
// they are the same everywhere and tested without a display.

// The positions of the points inside `changed` that lie on `screen`, in order.
void pointsChangedIn(const Area& changed, const Area& screen,
                     const std::vector<ScreenPoint>& points, std::vector<std::size_t>& found);
// Whether any of the points lies inside `changed`.
bool changedAt(const Area& changed, const std::vector<ScreenPoint>& points);
// Whether reading this many changed points one pixel each costs less than the plan's read.
bool readAloneIsCheaper(std::size_t changedPoints, const FetchPlan& plan, const ReadCost& cost);

// One read of a pass's points: a value per point, and per point whether its read failed.
struct PassReading {
  const std::vector<Colour>& values;
  const std::vector<char>& unread;
};
// The check behind trusting change reports: the first point whose colour on a second read
// differs from the pass's though no change was reported there (both reads having worked);
// kNotInPass when the reports hold.
std::size_t unreportedChange(const std::vector<ScreenPoint>& points, const PassReading& pass,
                             const PassReading& check, const Area& changed);

// Where the screen is read window by window: the topmost of the areas (listed bottom to top)
// that contains p, as a position in the list, or -1.
int topmostAt(const std::vector<Area>& bottomToTop, const ScreenPoint& p);
// Per point, topmostAt.
void groupByTopmost(const std::vector<Area>& bottomToTop, const std::vector<ScreenPoint>& points,
                    std::vector<int>& area);

// Where the screen comes as streams of areas the desktop copies for us (GNOME's area casts):
// the areas a pass's points are read from. Per monitor (listed as in the layout), the
// planner's boxes around the points on it, a stream counted as costly as kAreaStreamCost
// pixels (each stream costs the compositor a paint of its area at every frame, and its main
// thread the time that delays keys: in one set of runs on headless mutter, 10 small areas
// against one that covers them all gave keys 9 ms sooner and it 50 % more frames a second;
// bench/run.sh gnome), each box grown by kAreaMargin on every side within its monitor, so that a
// point moved a little stays inside. A point on no monitor gets no area.
constexpr double kAreaStreamCost = 256.0 * 256.0;
constexpr int kAreaMargin = 16;
// At most this many areas a monitor: where the plan wants more, streams are counted dearer.
constexpr std::size_t kMostAreasAMonitor = 8;
std::vector<Area> castAreasFor(const std::vector<ScreenPoint>& points,
                               const std::vector<Area>& monitors);
// Whether every point that lies on a monitor lies inside one of the areas.
bool areasCover(const std::vector<Area>& areas, const std::vector<ScreenPoint>& points,
                const std::vector<Area>& monitors);
