#pragma once

// A deterministic desktop for tests: a scripted screen whose pixels can change over
// virtual time, scripted key states, recorded key events and a virtual clock that waitMs
// advances. Everything is reset by fakeDesktop().reset().

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/pixel_pass.h"
#include "desktop/priority.h"

struct FakeKeyEvent {
  std::int64_t timeMs;
  int code;
  bool release;
  bool onExit;  // sent by releaseKeyOnExit
  bool operator==(const FakeKeyEvent& o) const {
    return timeMs == o.timeMs && code == o.code && release == o.release && onExit == o.onExit;
  }
};

struct FakeDesktop {
  std::int64_t nowMs = 0;
  int screenWidth = 1920;
  int screenHeight = 1080;
  Colour background = 0;
  ScreenPoint cursor{0, 0};
  std::set<int> keysHeld;    // down until released by the test
  std::set<int> keysTapped;  // pressed and released since the last query of that key
  std::vector<FakeKeyEvent> keys;
  int unflushedReleases = 0;  // releaseKeyOnExit calls since the last flushKeyReleases
  int releaseFlushes = 0;
  // Each diagnostic line with the number of key events sent before it.
  std::vector<std::pair<std::size_t, std::string>> lines;
  std::vector<int> keyQueries;           // every isKeyDown code, in order
  std::vector<ControlCommand> commands;  // arrived, not yet taken
  bool controlRunning = false;           // as setControlCommandsRunning last said
  std::vector<std::pair<NativeWindow, int>> windowButtons;
  // What desktopSessionEnded says next, once.
  std::string sessionEnd;
  int pixelReads = 0;    // reads that went to the screen one pixel at a time
  int passFetches = 0;   // batched fetches of a pass's pixels
  bool batching = true;  // false: beginPixelPass is ignored and every read is its own
  PixelPass pass;        // the same bookkeeping the real backends use
  bool screenAvailable = true;
  // From lockedFromMs until lockedUntilMs the screen cannot be read (a locked screen): a
  // fetch keeps the values it had and the pass is not readable. keysRefused: every key
  // input is refused (and not recorded).
  std::int64_t lockedFromMs = INT64_MAX, lockedUntilMs = INT64_MAX;
  bool keysRefused = false;
  std::function<void()> whileWaiting;  // runs in every waitMs (a desktop switch mid-tap)
  bool passReadable = true;
  std::string unreadableWhy = "a locked screen or a system prompt is shown";
  bool pictureLost = false;  // an unreadable screen is one whose picture stopped coming
  std::string lost;          // why the desktop is gone for good (desktopLost), or empty
  bool locked() const { return nowMs >= lockedFromMs && nowMs < lockedUntilMs; }
  // Watching for change: off, the desktop cannot tell and every tick runs (as on Windows).
  // On, a key counts as an event when the held or tapped keys differ from those at the last
  // desktopMark, and a pixel as changed when it differs from what the last pass read.
  bool watchable = false;
  std::set<int> keysHeldAtMark, keysTappedAtMark;

  // The run's thread priority: what raiseRunPriority grants, whether it is held now, how often
  // it was asked for and given back; takenBack: the system takes it back by itself (once).
  // cpuMs: the thread's processor time, on the same virtual clock as nowMs.
  PriorityGrant grant{PriorityGrant::Kind::RealTime, "real-time priority 10 (the fake's)"};
  bool priorityHeld = false;
  int priorityRaises = 0, priorityLowerings = 0;
  bool priorityTakenBack = false;
  std::int64_t cpuMs = 0;

  // From virtual time fromMs on, the pixel (x, y) shows colour.
  void setPixel(int x, int y, Colour colour, std::int64_t fromMs);
  void setPixel(int x, int y, Colour colour) { setPixel(x, y, colour, nowMs); }
  Colour pixelAt(int x, int y) const;
  void reset() { *this = FakeDesktop{}; }

  // (x, y) -> changes in time order: from each time on, the colour shows.
  std::map<std::pair<int, int>, std::vector<std::pair<std::int64_t, Colour>>> pixels;
};

FakeDesktop& fakeDesktop();

constexpr Colour rgbColour(int r, int g, int b) {
  return static_cast<Colour>(r) | static_cast<Colour>(g) << 8 | static_cast<Colour>(b) << 16;
}
