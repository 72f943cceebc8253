// The portal desktop's screen and keys: the passes read the screen cast's newest frames (a
// screen of streams, remote/screen.h), the keys go to the remote desktop session
// (remote/keys.h; NumLock as the X11 session's keyboard tells it, as the portal does not).
// Supported: every monitor the user shares, where they lie in the layout, the pointer as the
// streams' cursor metadata tells it.
// Not supported: monitors added after the start (the portal's streams are fixed at the
// consent); the pointer's position before it first moved over a shared monitor (then
// XWayland's is given).

#include <chrono>
#include <thread>

#include "desktop/desktops.h"
#include "desktop/portal/portal.h"
#include "desktop/remote/compositor.h"
#include "desktop/remote/screen.h"

namespace {

bool sessionsHold() {
  return portalSessionsLost().empty();
}

struct PortalDesktop {
  RemoteKeys keys;
  RemoteSession session{sendPortalInput, syncPortalInput,
                        nullptr};  // NumLock: the X11 session's keyboard
  StreamScreen screen{sessionsHold};
};

PortalDesktop desktop;

}  // namespace

namespace portalroles {

Colour readScreenPixel(int x, int y) {
  return desktop.screen.read(x, y);
}

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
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
  return pixels ? portalWakeFd() : -1;
}

// The frames arrive whether the ticks run or pause.
int changeNotifierWhileRunning() {
  return portalWakeFd();
}

TraceCause changed() {
  takePortalWakes();
  return desktop.screen.changed(!portalSessionsLost().empty());
}

// Once: the run ends, and no key stays down (remote/keys.h).
std::string sessionEnded() {
  PortalDesktop& d = desktop;
  return d.keys.ended() ? std::string()
                        : d.keys.sessionsEnded(d.session, portalSessionsLost(), portalKeysLost());
}

bool sendKeyInput(int code, bool release) {
  return desktop.keys.sendInput(desktop.session, code, release, portalKeysLost());
}

void releaseKeyOnExit(int code) {
  desktop.keys.releaseOnExit(desktop.session, code, portalKeysLost());
}

void flushKeyReleases() {
  syncPortalInput();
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
  desktop.session.numLockOn = roles.session->numLockOn;
  watchCompositor();
  desktop.keys.resolve(*roles.session);
  warmUpKeyboard(desktop.session, roles.session->unboundKeycode());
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
