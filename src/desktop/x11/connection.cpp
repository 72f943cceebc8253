// The X11 desktop's connection and the session on Linux: opening it, the event pump that
// hands each event to the keys or the pixels, the pointer, waits, input notifications and
// the window frame hints.
// Not supported: Wayland sessions without XWayland.

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "common/trace.h"
#include "desktop/control_posix.h"
#include "desktop/desktop.h"
#include "desktop/desktops.h"
#include "desktop/x11/x11.h"

namespace {

X11Connection connection;

// A request that fails (a window gone, a pixel read racing a screen resize) must not end
// the program: the operation quietly does nothing, and the read that made it says so by
// its own result.
int ignoreXError(Display*, XErrorEvent*) {
  return 0;
}

// The hot keys and the pass both ask within the same tick; one read of the connection
// within this interval serves both, and what arrives in between is read on the next tick.
constexpr auto kEventReadInterval = std::chrono::microseconds(200);

}  // namespace

X11Connection& x11() {
  return connection;
}

void takeInEvents(bool readSocket) {
  X11Connection& c = connection;
  const auto now = std::chrono::steady_clock::now();
  const bool readRecently = !readSocket && now - c.lastRead < kEventReadInterval;
  if (!readRecently) c.lastRead = now;
  while (XEventsQueued(c.display, readRecently ? QueuedAlready : QueuedAfterFlush) > 0) {
    XEvent event;
    XNextEvent(c.display, &event);
    if (!takeKeyEvent(event)) takePixelEvent(event);
  }
}

namespace x11session {

bool open(bool pixels) {
  X11Connection& c = connection;
  if (c.display != nullptr) return true;
  // A diagnostic line written after the reader of standard output went away (`| head`, a
  // closed terminal) must not end the program with a key held down.
  signal(SIGPIPE, SIG_IGN);
  c.display = XOpenDisplay(nullptr);
  if (c.display == nullptr) return false;
  XSetErrorHandler(ignoreXError);
  c.root = DefaultRootWindow(c.display);
  c.screen = DefaultScreen(c.display);
  c.xcb = XGetXCBConnection(c.display);
  if (pixels) openPixels(false);
  openKeys();
  return true;
}

std::optional<ScreenPoint> cursorPosition() {
  X11Connection& c = connection;
  if (c.display == nullptr) return ScreenPoint{0, 0};
  Window rootReturn = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  XQueryPointer(c.display, c.root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask);
  return ScreenPoint{rootX, rootY};
}

// Without XInput2 the keys are polled and no event tells of a press.
bool inputWatchable() {
  return connection.display != nullptr && keyEventsArrive();
}

void takeInInput() {
  takeInEvents(true);
}

std::uint64_t noCommands() {
  return 0;
}

int changeNotifier(int screenFd) {
  const int fd = ConnectionNumber(connection.display);
  return screenFd < 0 || screenFd == fd ? fd : eitherReadable(fd, screenFd);
}

void waitMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void addWindowButtons(NativeWindow window, int kind) {
  X11Connection& c = connection;
  if (c.display == nullptr || window == nullptr) return;
  // Window managers read the frame's boxes from the Motif hints: flags, functions,
  // decorations, input mode, status.
  enum : unsigned long {
    kHintFunctions = 1,
    kHintDecorations = 2,
    kFuncResize = 2,
    kFuncMove = 4,
    kFuncMinimize = 8,
    kFuncMaximize = 16,
    kFuncClose = 32,
    kDecorBorder = 2,
    kDecorTitle = 8,
    kDecorMenu = 16,
    kDecorMinimize = 32,
    kDecorMaximize = 64,
  };
  constexpr int kMotifHintLongs = 5;
  const bool minimize =
      kind == WindowButtons::kMinimizeAndMaximize || kind == WindowButtons::kMinimize;
  const bool maximize =
      kind == WindowButtons::kMinimizeAndMaximize || kind == WindowButtons::kMaximize;
  unsigned long hints[kMotifHintLongs] = {kHintFunctions | kHintDecorations, kFuncMove | kFuncClose,
                                          kDecorBorder | kDecorTitle | kDecorMenu, 0, 0};
  if (minimize) {
    hints[1] |= kFuncMinimize;
    hints[2] |= kDecorMinimize;
  }
  if (maximize) {
    hints[1] |= kFuncMaximize | kFuncResize;
    hints[2] |= kDecorMaximize;
  }
  const Atom motifHints = XInternAtom(c.display, "_MOTIF_WM_HINTS", False);
  const auto xid = static_cast<Window>(reinterpret_cast<std::uintptr_t>(window));
  XChangeProperty(c.display, xid, motifHints, motifHints, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), kMotifHintLongs);
  XFlush(c.display);
}

}  // namespace x11session

bool openX11Desktop(bool pixels) {
  return x11session::open(pixels);
}

void openX11Pixels(bool explained) {
  if (x11().display != nullptr) openPixels(explained);
}

const SessionRole& x11Session() {
  namespace s = x11session;
  static const SessionRole role = {
      s::isKeyDown,         s::forgetKeyPress, s::cursorPosition,   s::keycodeOfKey,
      s::keyboardNumLockOn, s::unboundKeycode, s::addWindowButtons, s::waitMs,
      s::inputWatchable,    s::takeInInput,    keyEventsTaken,      s::noCommands,
      s::changeNotifier,
  };
  return role;
}
