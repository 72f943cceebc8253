// The GNOME desktop's screen and keys: the passes read the streams' newest frames (a screen of
// streams, remote/screen.h), the keys go to the remote desktop session (remote/keys.h, NumLock
// as the session tells it); the window, its hot keys and its frame stay on XWayland, in the X11
// session. The monitors are cast afresh when they change.
// Not supported: the pointer's position before it first moved over a cast monitor (then
// XWayland's is given).

#include <chrono>
#include <optional>
#include <thread>

#include "common/trace.h"
#include "desktop/desktops.h"
#include "desktop/gnome/gnome.h"
#include "desktop/remote/compositor.h"
#include "desktop/remote/screen.h"

namespace {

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

bool sessionsHold() {
  return gnomeSessionsLost().empty();
}

constexpr RemoteSession kSession = {sendGnomeInput, syncGnomeInput, gnomeNumLockOn};

struct GnomeDesktop {
  RemoteKeys keys;

  std::vector<CastMonitor> monitors;
  std::uint64_t castFor = ~std::uint64_t{0};  // the monitor changes the cast was made for
  std::chrono::steady_clock::time_point lastCast;
  bool castFailed = false;
  std::string castProblem;  // why the last cast failed
  // Since when the streams have sent no frames though they should (stalled), if they have not.
  std::optional<std::chrono::steady_clock::time_point> stalledSince;
  StreamScreen screen{sessionsHold};
};

GnomeDesktop desktop;

// The monitors cast afresh when they changed; a cast that failed is tried again now and
// then, and so is one whose streams stalled (their links gone with PipeWire's session
// manager: new streams are linked once it is back). The pass's points are watched on the new
// streams.
void castWhenDue() {
  GnomeDesktop& d = desktop;
  const std::uint64_t changes = gnomeMonitorChanges();
  const auto now = std::chrono::steady_clock::now();
  const bool stalled = !d.monitors.empty() && streamsStalled(kRecastInterval);
  if (!stalled)
    d.stalledSince.reset();
  else if (!d.stalledSince)
    d.stalledSince = now;
  const bool recastStalled =
      stalled && now - *d.stalledSince >= kRecastInterval && now - d.lastCast >= kRecastInterval;
  if ((changes == d.castFor && !d.castFailed && !recastStalled) || !gnomeSessionsLost().empty())
    return;
  if (d.castFailed && now - d.lastCast < kRecastInterval) return;
  d.lastCast = now;
  d.castFor = changes;
  d.castProblem.clear();
  d.castFailed = !castMonitors(d.monitors, d.castProblem);
  if (d.castFailed) d.monitors.clear();
  std::vector<StreamSource> sources;
  for (const CastMonitor& m : d.monitors) sources.push_back(m.source());
  readStreams(sources);
  d.screen.streamsReplaced();
  // A stalled cast's new streams are not waited for: they may stall too, and the ticks and hot
  // keys must not wait meanwhile.
  if (!d.monitors.empty() && !recastStalled) waitUntil(streamsImaged);
}

}  // namespace

namespace gnomeroles {

Colour readScreenPixel(int x, int y) {
  return desktop.screen.read(x, y);
}

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  waitUntil([] { return !gnomeCastEndPending(); });
  castWhenDue();
  desktop.screen.begin(points, count);
}

void endPixelPass() {
  desktop.screen.end();
}

bool pixelPassReadable() {
  return desktop.screen.readable();
}

void waited() {
  desktop.screen.waited();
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

TraceCause changed() {
  takeGnomeWakes();
  return desktop.screen.changed(!gnomeSessionsLost().empty() ||
                                gnomeMonitorChanges() != desktop.castFor);
}

// Once: the run ends, and no key stays down (remote/keys.h).
std::string sessionEnded() {
  RemoteKeys& keys = desktop.keys;
  return keys.ended() ? std::string()
                      : keys.sessionsEnded(kSession, gnomeSessionsLost(), gnomeKeysLost());
}

bool sendKeyInput(int code, bool release) {
  return desktop.keys.sendInput(kSession, code, release, gnomeKeysLost());
}

void releaseKeyOnExit(int code) {
  desktop.keys.releaseOnExit(kSession, code, gnomeKeysLost());
}

void flushKeyReleases() {
  syncGnomeInput();
}

std::uint64_t inputsSent() {
  return desktop.keys.sent();
}

const ScreenRole& screen() {
  static const ScreenRole role = {
      readScreenPixel,
      beginPixelPass,
      endPixelPass,
      pixelPassReadable,
      StreamScreen::unreadableWhy,  // the streams'
      waited,
      StreamScreen::pointer,  // the streams' cursor metadata
      watchable,
      changeNotifier,
      changeNotifierWhileRunning,
      changed,
      sessionEnded,
      nullptr,  // a plain wait: the frames arrive on PipeWire's thread
      StreamScreen::pictureLost,
      StreamScreen::desktopLost,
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
  watchCompositor();
  desktop.keys.resolve(*roles.session);
  warmUpKeyboard(kSession, roles.session->unboundKeycode());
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
