// The screen of a desktop whose monitors come as PipeWire streams (screen.h).

#include "desktop/remote/screen.h"

#include <chrono>

#include "desktop/pipewire/streams.h"
#include "desktop/remote/compositor.h"

namespace {

// A stream whose first frame is this late is taken for one that will send none.
constexpr std::chrono::seconds kFirstFrameDue(2);

}  // namespace

void StreamScreen::fetch() {
  changesSeen_ = frameChanges();
  readable_ = streamsHealthy() && sessionsHold_();
  std::vector<Colour>& values = pass_.values();
  values.resize(pass_.points().size(), kOffScreenColour);
  // A point that cannot be read keeps the value of the fetch before.
  if (!framePixels(pass_.points(), values)) readable_ = false;
  pass_.fetched();
}

Colour StreamScreen::read(int x, int y) {
  if (const Colour* held = pass_.answer(x, y, [this] { fetch(); })) return *held;
  return framePixel(x, y).value_or(kOffScreenColour);
}

void StreamScreen::begin(const ScreenPoint* points, std::size_t count) {
  if (!pass_.begin(points, count)) watchPoints(pass_.points());
  fetch();
}

void StreamScreen::end() {
  seen_ = pass_.values();
  pass_.end();
}

bool StreamScreen::pointer(std::optional<ScreenPoint>& at) {
  at = streamPointer();
  return at.has_value();
}

TraceCause StreamScreen::changed(bool elsewhere) {
  if (elsewhere || !pass_.valid() || !streamsHealthy() || frameChanges() != changesSeen_ ||
      streamsStalled(kFirstFrameDue))
    return kCauseDamage;
  if (!check_.start(std::chrono::steady_clock::now())) return kCauseNone;
  const std::vector<ScreenPoint>& points = pass_.points();
  for (std::size_t i = 0; i < points.size() && i < seen_.size(); ++i)
    if (framePixel(points[i].x, points[i].y) != seen_[i]) return kCauseCheck;
  return kCauseNone;
}

std::string StreamScreen::unreadableWhy() {
  if (streamsStalled(kFirstFrameDue))
    return "the screen cast sends no frames: its streams were stopped or never linked, as when "
           "PipeWire's session manager (WirePlumber) is gone";
  if (!streamsHealthy()) return "a stream of the screen cast stopped";
  return "the screen cast has sent no frame of a monitor yet";
}

bool StreamScreen::pictureLost() {
  return streamsStalled(kFirstFrameDue);
}

std::string StreamScreen::desktopLost() {
  return streamsHealthy() && !streamsStalled(kFirstFrameDue) ? std::string() : compositorGone();
}

void StreamScreen::streamsReplaced() {
  watchPoints(pass_.points());
  pass_.invalidate();
}
