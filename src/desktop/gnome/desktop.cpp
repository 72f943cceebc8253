// The GNOME desktop's operations: the passes read the streams' newest frames, the keys go to
// the remote desktop session, and the window, its hot keys and its frame stay on XWayland,
// through the X11 desktop.
// Keys: by their keycode in the keymap XWayland shares with the compositor (evdev codes are
// X keycodes less 8); a key the keymap lacks by its keysym, which the compositor looks up on
// its keyboard; mouse buttons as pointer buttons. A keypad digit must arrive as a digit
// whatever NumLock says, and GNOME's keymap gives the keypad's digits with NumLock alone: with
// NumLock off, it is turned on for as long as a digit is down, and off again after.
// Not supported: the pointer's position before it first moved over a cast monitor (then
// XWayland's is given).

#include <array>
#include <chrono>
#include <thread>

#include "common/trace.h"
#include "desktop/backend.h"
#include "desktop/control_posix.h"
#include "desktop/gnome/gnome.h"
#include "desktop/keysyms.h"

namespace {

constexpr int kVkNumpad0 = 0x60, kVkNumpad9 = 0x69;
constexpr std::uint32_t kEvdevNumLock = 69;
// Mouse buttons: Windows' virtual keys to evdev's buttons (left, right, middle, side, extra).
struct VkButton {
  int vk;
  std::uint32_t button;
};
constexpr VkButton kVkButtons[] = {
    {0x01, 0x110}, {0x02, 0x111}, {0x04, 0x112}, {0x05, 0x113}, {0x06, 0x114}};

// How often the points are compared with the newest frames beside the frames' own reports.
constexpr auto kCheckInterval = std::chrono::seconds(1);
// A cast that could not be made is tried again this much later.
constexpr auto kRecastInterval = std::chrono::seconds(2);
// A new cast's first frames, and the judgement of a cast's end, are waited for this long:
// meanwhile a pass would find the screen unreadable, and say so, for a moment.
constexpr auto kCastSettles = std::chrono::seconds(1);

// Polls until done() or kCastSettles passed.
template <class Done>
void waitUntil(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kCastSettles;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

struct KeyWay {
  GnomeInput kind = GnomeInput::Keycode;
  std::uint32_t code = 0;  // 0: the key cannot be sent
};

struct GnomeDesktop {
  std::array<KeyWay, 256> keyWays{};
  std::array<bool, 256> down{};
  std::array<bool, 256> numLocked{};  // keypad digits for which NumLock was turned on
  int numLockedDigits = 0;
  std::uint64_t sent = 0;
  bool lossTaken = false;

  std::vector<CastMonitor> monitors;
  std::uint64_t castFor = ~std::uint64_t{0};  // the monitor changes the cast was made for
  std::chrono::steady_clock::time_point lastCast;
  bool castFailed = false;
  std::string castProblem;  // why the last cast failed
  PixelPass pass;
  std::vector<Colour> seen;       // the values as the last pass left them
  std::uint64_t changesSeen = 0;  // the frames' reports as the last fetch found them
  std::chrono::steady_clock::time_point lastCheck;
  bool readable = true;
};

GnomeDesktop desktop;

void resolveKeys() {
  GnomeDesktop& d = desktop;
  for (const VkKeysyms& entry : kVkKeysyms) {
    KeyWay& way = d.keyWays[static_cast<std::size_t>(entry.vk)];
    if (const unsigned keycode = x11KeycodeOfKey(entry.vk); keycode >= 8) {
      way = {GnomeInput::Keycode, keycode - 8};
    } else {
      way = {GnomeInput::Keysym, entry.keysyms[0]};
    }
  }
  for (const VkButton& b : kVkButtons)
    d.keyWays[static_cast<std::size_t>(b.vk)] = {GnomeInput::Button, b.button};
}

// The monitors cast afresh when they changed; a cast that failed is tried again now and
// then. The pass's points are watched on the new streams.
void castWhenDue() {
  GnomeDesktop& d = desktop;
  const std::uint64_t changes = gnomeMonitorChanges();
  if ((changes == d.castFor && !d.castFailed) || !gnomeSessionsLost().empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (d.castFailed && now - d.lastCast < kRecastInterval) return;
  d.lastCast = now;
  d.castFor = changes;
  d.castProblem.clear();
  d.castFailed = !castMonitors(d.monitors, d.castProblem);
  if (d.castFailed) d.monitors.clear();
  watchMonitors(d.monitors);
  watchPoints(d.pass.points());
  d.pass.invalidate();
  if (!d.monitors.empty()) waitUntil(streamsImaged);
}

void fetch() {
  GnomeDesktop& d = desktop;
  d.changesSeen = frameChanges();
  d.readable = streamsHealthy() && gnomeSessionsLost().empty();
  std::vector<Colour>& values = d.pass.values();
  values.resize(d.pass.points().size(), kOffScreenColour);
  // A point that cannot be read keeps the value of the fetch before.
  if (!framePixels(d.pass.points(), values)) d.readable = false;
  d.pass.fetched();
}

void forgetHeldKeys() {
  desktop.down.fill(false);
  desktop.numLocked.fill(false);
  desktop.numLockedDigits = 0;
}

void send(std::size_t vk, bool release) {
  GnomeDesktop& d = desktop;
  const KeyWay& way = d.keyWays[vk];
  const bool digit = vk >= kVkNumpad0 && vk <= kVkNumpad9 && way.kind == GnomeInput::Keycode;
  auto toggleNumLock = [] {
    sendGnomeInput(GnomeInput::Keycode, kEvdevNumLock, true);
    sendGnomeInput(GnomeInput::Keycode, kEvdevNumLock, false);
  };
  if (digit && !release && !d.down[vk] && (d.numLockedDigits > 0 || !gnomeNumLockOn())) {
    if (d.numLockedDigits++ == 0) toggleNumLock();
    d.numLocked[vk] = true;
  }
  sendGnomeInput(way.kind, way.code, !release);
  if (release && d.numLocked[vk]) {
    d.numLocked[vk] = false;
    if (--d.numLockedDigits == 0) toggleNumLock();
  }
  d.down[vk] = !release;
  ++d.sent;
}

}  // namespace

namespace gnomedesktop {
namespace {

Colour readScreenPixel(int x, int y) {
  if (const Colour* held = desktop.pass.answer(x, y, fetch)) return *held;
  return framePixel(x, y).value_or(kOffScreenColour);
}

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  GnomeDesktop& d = desktop;
  waitUntil([] { return !gnomeCastEndPending(); });
  castWhenDue();
  if (!d.pass.begin(points, count)) watchPoints(d.pass.points());
  fetch();
}

void endPixelPass() {
  GnomeDesktop& d = desktop;
  d.seen = d.pass.values();
  d.pass.end();
}

bool pixelPassReadable() {
  return desktop.readable;
}

std::optional<ScreenPoint> cursorPosition() {
  if (std::optional<ScreenPoint> at = castPointer()) return at;
  return x11Desktop().cursorPosition();
}

// A key with no way to send it sends nothing, as there is nothing the compositor could
// refuse; nor does the release of a key that is not down on the session's keyboard (the
// compositor would only log it). Once the remote desktop session is gone, every key is
// refused.
bool sendKeyInput(int code, bool release) {
  GnomeDesktop& d = desktop;
  const auto vk = static_cast<std::size_t>(virtualKeyOf(code));
  if (gnomeKeysLost()) return false;
  if (d.keyWays[vk].code == 0 || (release && !d.down[vk])) return true;
  send(vk, release);
  return true;
}

// The compositor releases a closed session's keys itself: only a key still down on a live
// session is released here.
void releaseKeyOnExit(int code) {
  GnomeDesktop& d = desktop;
  const auto vk = static_cast<std::size_t>(virtualKeyOf(code));
  if (d.down[vk] && !gnomeKeysLost()) send(vk, true);
}

void flushKeyReleases() {
  syncGnomeInput();
}

DesktopMark desktopMark() {
  return markOverX11(desktop.sent);
}

int changeNotifier(bool pixels) {
  const int keys = x11Desktop().changeNotifier(false);
  if (keys < 0) return -1;
  return pixels ? eitherReadable(keys, gnomeWakeFd()) : keys;
}

// The screen cast's frames arrive whether the ticks run or pause.
int changeNotifierWhileRunning() {
  return changeNotifier(true);
}

// Every kCheckInterval the pass's points are read from the newest frames again: a report
// missed (a damage region of the compositor's that left a point out) is found this late.
bool checkFindsChange() {
  GnomeDesktop& d = desktop;
  const auto now = std::chrono::steady_clock::now();
  if (now - d.lastCheck < kCheckInterval) return false;
  d.lastCheck = now;
  const std::vector<ScreenPoint>& points = d.pass.points();
  for (std::size_t i = 0; i < points.size() && i < d.seen.size(); ++i)
    if (framePixel(points[i].x, points[i].y) != d.seen[i]) return true;
  return false;
}

Change changedSince(const DesktopMark& mark, bool pixels) {
  GnomeDesktop& d = desktop;
  takeGnomeWakes();
  if (pixels) {
    const bool lost = !gnomeSessionsLost().empty();
    if (lost || !d.pass.valid() || gnomeMonitorChanges() != d.castFor || !streamsHealthy() ||
        frameChanges() != d.changesSeen) {
      trace(TraceKind::Changed, 1, kCauseDamage);
      return kScreenChanged;
    }
    if (checkFindsChange()) {
      trace(TraceKind::Changed, 1, kCauseCheck);
      return kScreenChanged;
    }
  }
  return inputChangedOverX11(mark, desktop.sent);
}

void waitMs(int ms) {
  if (ms >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  desktop.pass.waited();
}

// Once: the run ends, and no key stays down: where only the screen cast ended, the keys are
// released on the remote desktop session; where that ended, the compositor released them.
std::string sessionEnded() {
  GnomeDesktop& d = desktop;
  if (d.lossTaken) return {};
  std::string why = gnomeSessionsLost();
  if (why.empty()) return {};
  d.lossTaken = true;
  if (!gnomeKeysLost()) {
    for (std::size_t vk = 0; vk < d.down.size(); ++vk)
      if (d.down[vk]) send(vk, true);
    syncGnomeInput();
  }
  forgetHeldKeys();
  return why;
}

}  // namespace
}  // namespace gnomedesktop

bool openGnomeDesktop(std::string& problem) {
  if (!openGnomeBus(problem)) {
    closeGnomeBus();
    return false;
  }
  if (!openGnomeStreams(problem)) {
    closeGnomeBus();
    return false;
  }
  resolveKeys();
  castWhenDue();
  if (desktop.monitors.empty()) {
    problem = desktop.castProblem;
    closeGnomeBus();
    return false;
  }
  return true;
}

const DesktopBackend& gnomeDesktop() {
  namespace g = gnomedesktop;
  const DesktopBackend& x11 = x11Desktop();
  static const DesktopBackend backend = {
      g::readScreenPixel,
      g::beginPixelPass,
      g::endPixelPass,
      g::pixelPassReadable,
      g::cursorPosition,
      x11.isKeyDown,
      x11.forgetKeyPress,
      g::sendKeyInput,
      g::releaseKeyOnExit,
      g::flushKeyReleases,
      g::desktopMark,
      g::changeNotifier,
      g::changedSince,
      g::waitMs,
      x11.addWindowButtons,
      g::sessionEnded,
      g::changeNotifierWhileRunning,
  };
  return backend;
}
