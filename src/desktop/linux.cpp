// The desktop on Linux: the session is X11's (the window lives there, on XWayland under a
// Wayland compositor), with the control socket beside it, whose commands count as input.
// The screen and the keys are X11's, or on a Wayland session those of the first native
// desktop below that serves, in the order auto tries them (the window stays on XWayland).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/control_posix.h"
#include "desktop/desktops.h"
#include "desktop/roles.h"

namespace {

// A desktop that reads and keys a Wayland compositor's own windows.
struct NativeDesktop {
  DesktopChoice choice;
  const char* name;      // for messages: "the Wayland desktop"
  const char* declined;  // why auto passed it over, with %s for its problem
  bool (*open)(DesktopRoles& roles, std::string& problem);
};

constexpr NativeDesktop kNativeDesktops[] = {
    {DesktopChoice::Wayland, "the Wayland desktop", "%s", openWaylandDesktop},
    {DesktopChoice::Gnome, "the GNOME desktop", "nor does it offer GNOME's remote desktop (%s)",
     openGnomeDesktop},
    {DesktopChoice::Portal, "the portal desktop", "nor do the desktop portals serve (%s)",
     openPortalDesktop},
};

bool waylandSession() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name != nullptr && name[0] != '\0';
}

std::string formatted(const char* format, const std::string& text) {
  const int size = std::snprintf(nullptr, 0, format, text.c_str());
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, format, text.c_str());
  return out;
}

// X11's session with the control socket beside it.
int sessionChangeNotifier(int screenFd) {
  return eitherReadable(x11Session().changeNotifier(screenFd), controlSocketFd());
}

void takeInInput() {
  takeInControlCommands();
  x11Session().takeInInput();
}

std::uint64_t commandsTaken() {
  return controlCommandsTaken();
}

const SessionRole& linuxSession() {
  static const SessionRole session = [] {
    SessionRole s = x11Session();
    s.takeInInput = takeInInput;
    s.commandsTaken = commandsTaken;
    s.changeNotifier = sessionChangeNotifier;
    s.lockedWhy = screenSaverLockedWhy;
    return s;
  }();
  return session;
}

bool choose(DesktopChoice choice, DesktopRoles& roles, std::string& problem) {
  const NativeDesktop* insisted = nullptr;
  for (const NativeDesktop& d : kNativeDesktops)
    if (d.choice == choice) insisted = &d;
  const bool wayland = insisted != nullptr || (choice == DesktopChoice::Auto && waylandSession());
  if (insisted != nullptr && !waylandSession()) {
    problem = std::string(insisted->name) + " cannot be used: WAYLAND_DISPLAY is not set";
    return false;
  }
  if (!openX11Desktop(!wayland)) {
    if (wayland)
      problem =
          "no XWayland: the window needs an X server beside the Wayland compositor "
          "(DISPLAY is not set or cannot be opened)";
    return false;
  }
  roles = {&x11Screen(), &x11Keys(), &linuxSession()};
  if (!wayland) return true;
  std::string passedOver;
  for (const NativeDesktop& d : kNativeDesktops) {
    if (insisted != nullptr && insisted != &d) continue;
    std::string why;
    if (d.open(roles, why)) return true;
    if (insisted != nullptr) {
      problem = std::string(d.name) + " cannot be used: " + why;
      return false;
    }
    passedOver += (passedOver.empty() ? "" : "; ") + formatted(d.declined, why);
  }
  std::fprintf(stderr,
               "pixelpress: %s; only X11 windows (XWayland) can be seen and keyed on this "
               "desktop\n",
               passedOver.c_str());
  openX11Pixels(true);
  return true;
}

}  // namespace

bool chooseDesktop(const DesktopOptions& options, DesktopRoles& roles, std::string& problem) {
  if (!choose(options.desktop, roles, problem)) return false;
  // On Wayland the commands are the only way to give the hot keys from other windows: a
  // socket that cannot be had is said at once.
  std::string why;
  if (!openControlSocket(why))
    std::fprintf(stderr, "pixelpress: --send cannot reach this program: %s\n", why.c_str());
  return true;
}
