// The GNOME desktop's screen and keys: the passes read the streams' newest frames, the keys go
// to the remote desktop session; the window, its hot keys and its frame stay on XWayland, in
// the X11 session.
// Keys: by their keycode in the session's keymap, which XWayland shares with the compositor
// (evdev codes are X keycodes less 8); a key the keymap lacks by its keysym, which the compositor
// looks up on its keyboard; mouse buttons as pointer buttons. A keypad digit must arrive as a digit
// whatever NumLock says, and GNOME's keymap gives the keypad's digits with NumLock alone: with
// NumLock off, it is turned on for as long as a digit is down, and off again after.
// Not supported: the pointer's position before it first moved over a cast monitor (then
// XWayland's is given).

#include <array>
#include <chrono>
#include <thread>

#include "common/trace.h"
#include "desktop/desktops.h"
#include "desktop/gnome/gnome.h"
#include "desktop/keysyms.h"

namespace {

constexpr std::uint32_t kEvdevNumLock = 69;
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
  ScreenCheck check;              // the points compared with the newest frames beside their reports
  bool readable = true;
};

GnomeDesktop desktop;

void resolveKeys(const SessionRole& session) {
  GnomeDesktop& d = desktop;
  for (const VkKeysyms& entry : kVkKeysyms) {
    KeyWay& way = d.keyWays[static_cast<std::size_t>(entry.vk)];
    if (const unsigned keycode = session.keycodeOfKey(entry.vk); keycode >= 8) {
      way = {GnomeInput::Keycode, keycode - 8};
    } else {
      way = {GnomeInput::Keysym, entry.keysyms[0]};
    }
  }
  for (const VkButton& b : kVkButtons)
    d.keyWays[static_cast<std::size_t>(b.vk)] = {GnomeInput::Button, b.evdevButton};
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
  std::vector<StreamSource> sources;
  for (const CastMonitor& m : d.monitors) sources.push_back(m.source());
  readStreams(sources);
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
  const bool digit = isKeypadDigit(static_cast<int>(vk)) && way.kind == GnomeInput::Keycode;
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

namespace gnomeroles {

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

void waited() {
  desktop.pass.waited();
}

// XWayland's pointer (the session's) before it first moved over a cast monitor.
bool cursorPosition(std::optional<ScreenPoint>& at) {
  at = streamPointer();
  return at.has_value();
}

bool watchable() {
  return true;
}

int changeNotifier(bool pixels) {
  return pixels ? gnomeWakeFd() : -1;
}

// The screen cast's frames arrive whether the ticks run or pause.
int changeNotifierWhileRunning() {
  return gnomeWakeFd();
}

// Once a second the pass's points are read from the newest frames again: a report missed (a
// damage region of the compositor's that left a point out) is found this late.
bool checkFindsChange() {
  GnomeDesktop& d = desktop;
  if (!d.check.start(std::chrono::steady_clock::now())) return false;
  const std::vector<ScreenPoint>& points = d.pass.points();
  for (std::size_t i = 0; i < points.size() && i < d.seen.size(); ++i)
    if (framePixel(points[i].x, points[i].y) != d.seen[i]) return true;
  return false;
}

TraceCause changed() {
  GnomeDesktop& d = desktop;
  takeGnomeWakes();
  const bool lost = !gnomeSessionsLost().empty();
  if (lost || !d.pass.valid() || gnomeMonitorChanges() != d.castFor || !streamsHealthy() ||
      frameChanges() != d.changesSeen)
    return kCauseDamage;
  return checkFindsChange() ? kCauseCheck : kCauseNone;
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

std::uint64_t inputsSent() {
  return desktop.sent;
}

const ScreenRole& screen() {
  static const ScreenRole role = {
      readScreenPixel, beginPixelPass, endPixelPass,   pixelPassReadable,          waited,
      cursorPosition,  watchable,      changeNotifier, changeNotifierWhileRunning, changed,
      sessionEnded,
      nullptr,  // a plain wait: the frames arrive on PipeWire's thread
  };
  return role;
}

const KeysRole& keys() {
  static const KeysRole role = {sendKeyInput, releaseKeyOnExit, flushKeyReleases, inputsSent};
  return role;
}

}  // namespace gnomeroles

bool openGnomeDesktop(DesktopRoles& roles, std::string& problem) {
  if (!openGnomeBus(problem)) {
    closeGnomeBus();
    return false;
  }
  if (!openStreams(-1, {wakeGnome, gnomeCastEnded}, problem)) {
    closeGnomeBus();
    return false;
  }
  resolveKeys(*roles.session);
  castWhenDue();
  if (desktop.monitors.empty()) {
    problem = desktop.castProblem;
    closeGnomeBus();
    return false;
  }
  roles.screen = &gnomeroles::screen();
  roles.keys = &gnomeroles::keys();
  return true;
}
