#pragma once

// Every desktop's roles (roles.h), as the platform's chooser opens them. Each desktop lives in
// a folder of its own; none borrows another's functions.

#include <string>

#include "desktop/desktop.h"
#include "desktop/roles.h"

// x11/: the session on Linux, and a screen and keys of its own. Opens the connection to
// DISPLAY, and the screen's pixels unless told not to (a Wayland desktop reads them); false
// without a display.
bool openX11Desktop(bool pixels);
// The pixels after all; explained: the user was told that only X11 windows can be seen.
void openX11Pixels(bool explained);
const ScreenRole& x11Screen();
const KeysRole& x11Keys();
const SessionRole& x11Session();

// The session bus's screen savers (GNOME's, and the freedesktop one KDE's lock screen
// answers for): why the session is locked, or empty (also where neither answers).
std::string screenSaverLockedWhy();

// wayland/: the wlroots compositors' screen copy and virtual keyboard. Sets the roles'
// screen and keys; false, with why in problem, when WAYLAND_DISPLAY names no compositor or
// the compositor lacks screen copy or the virtual keyboard.
bool openWaylandDesktop(DesktopRoles& roles, std::string& problem);

// gnome/: GNOME's remote desktop and screen cast sessions, as the Wayland one: false, with
// why in problem, where their interfaces do not answer.
bool openGnomeDesktop(DesktopRoles& roles, std::string& problem);

// portal/: the freedesktop portals' screen cast and remote desktop, as the Wayland one: false,
// with why in problem, where the portals lack them or the user declines.
bool openPortalDesktop(DesktopRoles& roles, std::string& problem);

// win32/: the Windows desktop, every role.
DesktopRoles openWin32Desktop(ScreenCapture capture);
