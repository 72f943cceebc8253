// The portal desktop's screen and keys: the passes read the screen cast's newest frames
// through the shared stream reader, the keys go to the remote desktop session.
// Keys: by their keycode in the session's keymap, which XWayland shares with the compositor
// (the portal takes evdev codes, X keycodes less 8); a key the keymap lacks by its keysym,
// which the compositor finds on its keyboard; mouse buttons as pointer buttons. A keypad
// digit must arrive as a digit whatever NumLock says, and a keymap gives the keypad's digits
// with NumLock alone (a keysym sent for one arrives as the other level's key, with Shift):
// with NumLock off, as the session's keyboard tells it, NumLock is turned on for as long as a
// digit is down, and off again after.
// Supported: every monitor the user shares, where they lie in the layout, the pointer as the
// streams' cursor metadata tells it.
// Not supported: monitors added after the start (the portal's streams are fixed at the
// consent); the pointer's position before it first moved over a shared monitor (then
// XWayland's is given).

#include <array>
#include <chrono>
#include <thread>

#include "desktop/desktops.h"
#include "desktop/keysyms.h"
#include "desktop/portal/portal.h"

namespace {

constexpr std::uint32_t kEvdevNumLock = 69;

struct KeyWay {
  PortalInput kind = PortalInput::Keycode;
  std::uint32_t code = 0;  // 0: the key cannot be sent
};

struct PortalDesktop {
  std::array<KeyWay, 256> keyWays{};
  std::array<bool, 256> down{};
  std::array<bool, 256> numLocked{};  // keypad digits for which NumLock was turned on
  int numLockedDigits = 0;
  const SessionRole* session = nullptr;  // whose keyboard tells NumLock's state
  std::uint64_t sent = 0;
  bool lossTaken = false;

  PixelPass pass;
  std::vector<Colour> seen;       // the values as the last pass left them
  std::uint64_t changesSeen = 0;  // the frames' reports as the last fetch found them
  ScreenCheck check;              // the points compared with the newest frames
  bool readable = true;
};

PortalDesktop desktop;

void resolveKeys(const SessionRole& session) {
  PortalDesktop& d = desktop;
  for (const VkKeysyms& entry : kVkKeysyms) {
    KeyWay& way = d.keyWays[static_cast<std::size_t>(entry.vk)];
    if (const unsigned keycode = session.keycodeOfKey(entry.vk); keycode >= 8)
      way = {PortalInput::Keycode, keycode - 8};
    else
      way = {PortalInput::KeySym, entry.keysyms[0]};
  }
  for (const VkButton& b : kVkButtons)
    d.keyWays[static_cast<std::size_t>(b.vk)] = {PortalInput::Button, b.evdevButton};
}

void fetch() {
  PortalDesktop& d = desktop;
  d.changesSeen = frameChanges();
  d.readable = streamsHealthy() && portalSessionsLost().empty();
  std::vector<Colour>& values = d.pass.values();
  values.resize(d.pass.points().size(), kOffScreenColour);
  // A point that cannot be read keeps the value of the fetch before.
  if (!framePixels(d.pass.points(), values)) d.readable = false;
  d.pass.fetched();
}

void send(std::size_t vk, bool release) {
  PortalDesktop& d = desktop;
  const KeyWay& way = d.keyWays[vk];
  const bool digit = isKeypadDigit(static_cast<int>(vk)) && way.kind == PortalInput::Keycode;
  auto toggleNumLock = [] {
    sendPortalInput(PortalInput::Keycode, kEvdevNumLock, true);
    sendPortalInput(PortalInput::Keycode, kEvdevNumLock, false);
  };
  if (digit && !release && !d.down[vk] && (d.numLockedDigits > 0 || !d.session->numLockOn())) {
    if (d.numLockedDigits++ == 0) toggleNumLock();
    d.numLocked[vk] = true;
  }
  sendPortalInput(way.kind, way.code, !release);
  if (release && d.numLocked[vk]) {
    d.numLocked[vk] = false;
    if (--d.numLockedDigits == 0) toggleNumLock();
  }
  d.down[vk] = !release;
  ++d.sent;
}

// A compositor may make the session's keyboard with its first key event, and drop that event
// (GNOME's does, and a lone release does not make it; until then its seat may have no
// keyboard at all): one harmless key (Shift) goes first. The portal hands each event on
// alone, and a busy compositor was seen to take a release sent right after the first press
// before the press: each half gets a moment to come into use.
void warmUpKeys() {
  constexpr std::uint32_t kEvdevLeftShift = 42;
  for (const bool press : {true, false}) {
    sendPortalInput(PortalInput::Keycode, kEvdevLeftShift, press);
    syncPortalInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

namespace portalroles {

Colour readScreenPixel(int x, int y) {
  if (const Colour* held = desktop.pass.answer(x, y, fetch)) return *held;
  return framePixel(x, y).value_or(kOffScreenColour);
}

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  PortalDesktop& d = desktop;
  if (!d.pass.begin(points, count)) watchPoints(d.pass.points());
  fetch();
}

void endPixelPass() {
  PortalDesktop& d = desktop;
  d.seen = d.pass.values();
  d.pass.end();
}

bool pixelPassReadable() {
  return desktop.readable;
}

void waited() {
  desktop.pass.waited();
}

bool cursorPosition(std::optional<ScreenPoint>& at) {
  at = streamPointer();
  return at.has_value();
}

bool watchable() {
  return true;
}

int changeNotifier(bool pixels) {
  return pixels ? portalWakeFd() : -1;
}

// The frames arrive whether the ticks run or pause.
int changeNotifierWhileRunning() {
  return portalWakeFd();
}

// Once a second the pass's points are read from the newest frames again: a report missed (a
// damage region that left a point out) is found this late.
bool checkFindsChange() {
  PortalDesktop& d = desktop;
  if (!d.check.start(std::chrono::steady_clock::now())) return false;
  const std::vector<ScreenPoint>& points = d.pass.points();
  for (std::size_t i = 0; i < points.size() && i < d.seen.size(); ++i)
    if (framePixel(points[i].x, points[i].y) != d.seen[i]) return true;
  return false;
}

TraceCause changed() {
  PortalDesktop& d = desktop;
  takePortalWakes();
  if (!portalSessionsLost().empty() || !d.pass.valid() || !streamsHealthy() ||
      frameChanges() != d.changesSeen)
    return kCauseDamage;
  return checkFindsChange() ? kCauseCheck : kCauseNone;
}

// Once: the run ends, and no key stays down: where only the screen cast ended, the keys are
// released on the remote desktop session; where that ended, the desktop released them.
std::string sessionEnded() {
  PortalDesktop& d = desktop;
  if (d.lossTaken) return {};
  std::string why = portalSessionsLost();
  if (why.empty()) return {};
  d.lossTaken = true;
  if (!portalKeysLost()) {
    for (std::size_t vk = 0; vk < d.down.size(); ++vk)
      if (d.down[vk]) send(vk, true);
    syncPortalInput();
  }
  d.down.fill(false);
  d.numLocked.fill(false);
  d.numLockedDigits = 0;
  return why;
}

// A key with no way to send it sends nothing, as there is nothing the desktop could refuse;
// nor does the release of a key that is not down. Once the remote desktop session is gone,
// every key is refused.
bool sendKeyInput(int code, bool release) {
  PortalDesktop& d = desktop;
  const auto vk = static_cast<std::size_t>(virtualKeyOf(code));
  if (portalKeysLost()) return false;
  if (d.keyWays[vk].code == 0 || (release && !d.down[vk])) return true;
  send(vk, release);
  return true;
}

void releaseKeyOnExit(int code) {
  PortalDesktop& d = desktop;
  const auto vk = static_cast<std::size_t>(virtualKeyOf(code));
  if (d.down[vk] && !portalKeysLost()) send(vk, true);
}

void flushKeyReleases() {
  syncPortalInput();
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

}  // namespace portalroles

bool openPortalDesktop(DesktopRoles& roles, std::string& problem) {
  std::vector<StreamSource> streams;
  int pipewireFd = -1;
  if (!openPortal(streams, pipewireFd, problem)) {
    closePortal();
    return false;
  }
  if (!openStreams(pipewireFd, {wakePortal, portalStreamsEnded}, problem)) {
    closePortal();
    return false;
  }
  desktop.session = roles.session;
  resolveKeys(*roles.session);
  warmUpKeys();
  readStreams(streams);
  watchPoints({});
  // The first frames, so that the first pass finds the screen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!streamsImaged() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  roles.screen = &portalroles::screen();
  roles.keys = &portalroles::keys();
  return true;
}
