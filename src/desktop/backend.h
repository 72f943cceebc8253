#pragma once

// The operations of one desktop backend, for a build that chooses its backend at start
// (Linux: X11, or Wayland with XWayland beside it for the window). The functions of
// desktop.h call the chosen backend's.

#include <cstddef>
#include <string>

#include "desktop/desktop.h"

struct DesktopBackend {
  Colour (*readScreenPixel)(int x, int y);
  void (*beginPixelPass)(const ScreenPoint* points, std::size_t count);
  void (*endPixelPass)();
  bool (*pixelPassReadable)();
  std::optional<ScreenPoint> (*cursorPosition)();
  bool (*isKeyDown)(int code);
  void (*forgetKeyPress)(int code);
  bool (*sendKeyInput)(int code, bool release);
  void (*releaseKeyOnExit)(int code);
  void (*flushKeyReleases)();
  DesktopMark (*desktopMark)();
  int (*changeNotifier)(bool pixels);
  Change (*changedSince)(const DesktopMark& mark, bool pixels);
  void (*waitMs)(int ms);
  void (*addWindowButtons)(NativeWindow window, int kind);
  std::string (*sessionEnded)();
  int (*changeNotifierWhileRunning)();
};

// The X11 desktop (x11/): opens the connection to DISPLAY, and the screen's pixels unless
// told not to (the Wayland desktop reads them); false without a display.
bool openX11Desktop(bool pixels = true);
// The pixels after all; explained: the user was told that only X11 windows can be seen.
void openX11Pixels(bool explained);
const DesktopBackend& x11Desktop();

// The Wayland desktop (wayland/), over the X11 one already open (the window lives on
// XWayland, and its key state is what the hot keys read): false, with why in problem, when
// WAYLAND_DISPLAY names no compositor or the compositor lacks screen copy or the virtual
// keyboard.
bool openWaylandDesktop(std::string& problem);
const DesktopBackend& waylandDesktop();

// The GNOME desktop (gnome/), over the X11 one already open, as the Wayland one: false, with
// why in problem, where GNOME's remote desktop and screen cast interfaces do not answer.
bool openGnomeDesktop(std::string& problem);
const DesktopBackend& gnomeDesktop();
// For the desktops that key their own way while their key events come through XWayland (the
// X11 desktop's): their mark, the inputs they sent counted with X11's; and what changed in
// the input since a mark (kInputChanged or kUnchanged).
DesktopMark markOverX11(std::uint64_t ownInputsSent);
Change inputChangedOverX11(const DesktopMark& mark, std::uint64_t ownInputsSent);
// The X11 desktop's keycode for a virtual key, which XWayland shares with the compositor.
unsigned x11KeycodeOfKey(int vk);
// For desktops that never take their sessions back.
std::string noSessionEnd();
