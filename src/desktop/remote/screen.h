#pragma once

// The screen of a desktop whose monitors come as PipeWire streams (GNOME's screen cast, the
// desktop portals'): the passes read the streams' newest frames through the shared reader,
// a frame that changes a pass's point is a change, and once a second the points are read
// again from the newest frames (a damage region that left a point out is found this late).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/trace.h"
#include "desktop/desktop.h"
#include "desktop/pixel_pass.h"

class StreamScreen {
 public:
  // sessionsHold: whether the desktop's sessions still hold (false: the pass is unreadable).
  explicit StreamScreen(bool (*sessionsHold)()) : sessionsHold_(sessionsHold) {}

  Colour read(int x, int y);
  void begin(const ScreenPoint* points, std::size_t count);
  void end();
  bool readable() const { return readable_; }
  // Why the last fetch could not read every point, for the user.
  static std::string unreadableWhy();
  // Whether the streams stopped sending frames (desktop.h's pixelPassPictureLost).
  static bool pictureLost();
  // Why the desktop is gone for good (desktop.h's desktopLost): the compositor's end, looked
  // for once the streams stopped or stalled, which it brings first.
  static std::string desktopLost();
  void waited() { pass_.waited(); }
  // The pointer, as the streams' cursor metadata last said; false before any did.
  static bool pointer(std::optional<ScreenPoint>& at);
  // Whether the screen changed at a point of the last pass since it was read, and why;
  // elsewhere: the desktop knows of a change of its own (its sessions, its monitors).
  TraceCause changed(bool elsewhere);
  // The streams were replaced: the pass's points are watched on the new ones, and read anew.
  void streamsReplaced();

 private:
  void fetch();

  bool (*sessionsHold_)();
  PixelPass pass_;
  std::vector<Colour> seen_;       // the values as the last pass left them
  std::uint64_t changesSeen_ = 0;  // the frames' reports as the last fetch found them
  ScreenCheck check_;
  bool readable_ = true;
};
