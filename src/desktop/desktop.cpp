// desktop.h's operations, composed of the roles the platform's chooser opened: the screen's
// pixels and changes, the keys' inputs, the session's key state, waits and notifications.
// Until a desktop is open (or where none could be) every operation quietly does nothing and
// pixels read 255, 255, 255.

#include "desktop/desktop.h"

#include <string>

#include "common/trace.h"
#include "desktop/diagnostics.h"
#include "desktop/roles.h"

namespace {

struct Composed {
  DesktopRoles roles;
  bool open = false;
  std::string problem;
  bool (*interrupted)() = nullptr;
};

Composed composed;

const ScreenRole& screen() {
  return *composed.roles.screen;
}
const KeysRole& keys() {
  return *composed.roles.keys;
}
const SessionRole& session() {
  return *composed.roles.session;
}

bool watchable() {
  return screen().watchable() && session().inputWatchable();
}

TraceCause whatChanged(const DesktopMark& mark, bool pixels) {
  if (!watchable()) return kCauseEveryTick;
  // Everything that arrived, so that the notifier turns readable again only for news.
  session().takeInInput();
  if (pixels) {
    const TraceCause cause = screen().changed();
    if (cause != kCauseNone) return cause;
  }
  const DesktopMark now = desktopMark();
  return now.keyEvents != mark.keyEvents || now.sent != mark.sent || now.commands != mark.commands
             ? kCauseKeyEvent
             : kCauseNone;
}

}  // namespace

bool openDesktop(const DesktopOptions& options) {
  Composed& c = composed;
  if (c.open) return true;
  c.problem.clear();
  DesktopRoles roles;
  if (!chooseDesktop(options, roles, c.problem)) return false;
  c.roles = roles;
  c.open = true;
  return true;
}

std::string desktopProblem() {
  return composed.problem;
}

Colour readScreenPixel(int x, int y) {
  return composed.open ? screen().readScreenPixel(x, y) : kOffScreenColour;
}

// What the session said of its lock at the pass's start: a locked session's passes are not
// readable, whatever its screen shows.
std::string lockedAtPass;

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  if (!composed.open) return;
  lockedAtPass = session().lockedWhy != nullptr ? session().lockedWhy() : std::string();
  screen().beginPixelPass(points, count);
}

void endPixelPass() {
  if (composed.open) screen().endPixelPass();
}

bool pixelPassReadable() {
  return !composed.open || (lockedAtPass.empty() && screen().pixelPassReadable());
}

std::string pixelPassUnreadableWhy() {
  if (pixelPassReadable()) return {};
  if (!lockedAtPass.empty()) return lockedAtPass;
  return screen().unreadableWhy != nullptr ? screen().unreadableWhy() : "it does not answer";
}

bool pixelPassPictureLost() {
  return !pixelPassReadable() && lockedAtPass.empty() && screen().pictureLost != nullptr &&
         screen().pictureLost();
}

std::string desktopLost() {
  return composed.open && screen().desktopLost != nullptr ? screen().desktopLost() : std::string();
}

std::optional<ScreenPoint> cursorPosition() {
  if (!composed.open) return ScreenPoint{0, 0};
  std::optional<ScreenPoint> at;
  if (screen().cursorPosition != nullptr && screen().cursorPosition(at)) return at;
  return session().cursorPosition();
}

bool isKeyDown(int code) {
  return composed.open && session().isKeyDown(code);
}

void forgetKeyPress(int code) {
  if (composed.open) session().forgetKeyPress(code);
}

bool sendKeyInput(int code, bool release) {
  return !composed.open || keys().sendKeyInput(code, release);
}

void releaseKeyOnExit(int code) {
  if (composed.open) keys().releaseKeyOnExit(code);
}

void flushKeyReleases() {
  if (composed.open) keys().flushKeyReleases();
}

DesktopMark desktopMark() {
  if (!composed.open) return {};
  return {session().keyEventsTaken(), keys().inputsSent() + diagnosticLinesWritten(),
          session().commandsTaken()};
}

int changeNotifier(bool pixels) {
  if (!composed.open || !watchable()) return -1;
  return session().changeNotifier(screen().changeNotifier(pixels));
}

int changeNotifierWhileRunning() {
  if (!composed.open || !watchable()) return -1;
  const int fd = screen().changeNotifierWhileRunning();
  return fd < 0 ? -1 : session().changeNotifier(fd);
}

Change changedSince(const DesktopMark& mark, bool pixels) {
  if (!composed.open) return kScreenChanged;
  const TraceCause cause = whatChanged(mark, pixels);
  trace(TraceKind::Changed, cause != kCauseNone ? 1 : 0, cause);
  return cause == kCauseNone       ? kUnchanged
         : cause == kCauseKeyEvent ? kInputChanged
                                   : kScreenChanged;
}

std::string desktopSessionEnded() {
  return composed.open ? screen().sessionEnded() : std::string();
}

void waitMs(int ms) {
  if (!composed.open || ms < 0) return;
  if (screen().waitMs != nullptr)
    screen().waitMs(ms);
  else
    session().waitMs(ms);
  screen().waited();
}

void addWindowButtons(NativeWindow window, int kind) {
  if (composed.open) session().addWindowButtons(window, kind);
}

void setWaitInterrupter(bool (*interrupted)()) {
  composed.interrupted = interrupted;
}

bool waitInterrupted() {
  return composed.interrupted != nullptr && composed.interrupted();
}
