// The desktop on Linux: X11, or Wayland where the compositor lets programs copy the screen
// and type, or GNOME's remote desktop and screen cast sessions on GNOME's Wayland (the window
// stays on XWayland always), chosen once at start; and the control socket beside each, whose
// commands count as key events.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/backend.h"
#include "desktop/control_posix.h"
#include "desktop/desktop.h"

namespace {

const DesktopBackend* chosen = nullptr;
std::string problem;

bool waylandSession() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name != nullptr && name[0] != '\0';
}

// The desktop's own name for a message: "the Wayland desktop", "the GNOME desktop".
const char* nameOf(DesktopChoice choice) {
  return choice == DesktopChoice::Gnome ? "the GNOME desktop" : "the Wayland desktop";
}

bool choose(DesktopChoice choice) {
  const bool forcedNative = choice == DesktopChoice::Wayland || choice == DesktopChoice::Gnome;
  const bool wayland = forcedNative || (choice == DesktopChoice::Auto && waylandSession());
  if (forcedNative && !waylandSession()) {
    problem = std::string(nameOf(choice)) + " cannot be used: WAYLAND_DISPLAY is not set";
    return false;
  }
  if (!openX11Desktop(!wayland)) {
    if (wayland)
      problem =
          "no XWayland: the window needs an X server beside the Wayland compositor "
          "(DISPLAY is not set or cannot be opened)";
    return false;
  }
  if (!wayland) {
    chosen = &x11Desktop();
    return true;
  }
  std::string why;
  if (choice != DesktopChoice::Gnome) {
    if (openWaylandDesktop(why)) {
      chosen = &waylandDesktop();
      return true;
    }
    if (choice == DesktopChoice::Wayland) {
      problem = "the Wayland desktop cannot be used: " + why;
      return false;
    }
  }
  // GNOME's compositor offers no wlroots protocol; its session bus interfaces instead.
  std::string gnomeWhy;
  if (openGnomeDesktop(gnomeWhy)) {
    chosen = &gnomeDesktop();
    return true;
  }
  if (choice == DesktopChoice::Gnome) {
    problem = "the GNOME desktop cannot be used: " + gnomeWhy;
    return false;
  }
  std::fprintf(stderr,
               "pixelpress: %s; nor does it offer GNOME's remote desktop (%s); only X11 windows "
               "(XWayland) can be seen and keyed on this desktop\n",
               why.c_str(), gnomeWhy.c_str());
  openX11Pixels(true);
  chosen = &x11Desktop();
  return true;
}

}  // namespace

bool openDesktop(const DesktopOptions& options) {  // one way to read the screen per desktop
  if (chosen != nullptr) return true;
  problem.clear();
  if (!choose(options.desktop)) return false;
  openControlSocket();
  return true;
}

std::string desktopProblem() {
  return problem;
}

Colour readScreenPixel(int x, int y) {
  return chosen != nullptr ? chosen->readScreenPixel(x, y) : kOffScreenColour;
}

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  if (chosen != nullptr) chosen->beginPixelPass(points, count);
}

void endPixelPass() {
  if (chosen != nullptr) chosen->endPixelPass();
}

bool pixelPassReadable() {
  return chosen == nullptr || chosen->pixelPassReadable();
}

std::optional<ScreenPoint> cursorPosition() {
  return chosen != nullptr ? chosen->cursorPosition() : ScreenPoint{0, 0};
}

bool isKeyDown(int code) {
  return chosen != nullptr && chosen->isKeyDown(code);
}

void forgetKeyPress(int code) {
  if (chosen != nullptr) chosen->forgetKeyPress(code);
}

bool sendKeyInput(int code, bool release) {
  return chosen == nullptr || chosen->sendKeyInput(code, release);
}

void releaseKeyOnExit(int code) {
  if (chosen != nullptr) chosen->releaseKeyOnExit(code);
}

void flushKeyReleases() {
  if (chosen != nullptr) chosen->flushKeyReleases();
}

DesktopMark desktopMark() {
  if (chosen == nullptr) return {};
  DesktopMark mark = chosen->desktopMark();
  mark.commands = controlCommandsTaken();
  return mark;
}

int changeNotifier(bool pixels) {
  if (chosen == nullptr) return -1;
  const int fd = chosen->changeNotifier(pixels);
  // Where the backend cannot tell, every tick runs and takes the commands in anyway.
  return fd < 0 ? -1 : eitherReadable(fd, controlSocketFd());
}

int changeNotifierWhileRunning() {
  if (chosen == nullptr) return -1;
  const int fd = chosen->changeNotifierWhileRunning();
  return fd < 0 ? -1 : eitherReadable(fd, controlSocketFd());
}

Change changedSince(const DesktopMark& mark, bool pixels) {
  if (chosen == nullptr) return kScreenChanged;
  takeInControlCommands();
  const Change change = chosen->changedSince(mark, pixels);
  return change == kUnchanged && controlCommandsTaken() != mark.commands ? kInputChanged : change;
}

void waitMs(int ms) {
  if (chosen != nullptr) chosen->waitMs(ms);
}

void addWindowButtons(NativeWindow window, int kind) {
  if (chosen != nullptr) chosen->addWindowButtons(window, kind);
}

std::string desktopSessionEnded() {
  return chosen != nullptr ? chosen->sessionEnded() : std::string();
}
