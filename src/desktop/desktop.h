#pragma once

// The program's only ways to touch the desktop beyond its own window. desktop.cpp defines
// these on every platform, composed of the roles (roles.h) the platform's chooser opened;
// tests link a scripted fake instead.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/native_window.h"

// A colour in the Windows layout: red in bits 0-7, green in 8-15, blue in 16-23.
using Colour = std::uint32_t;

// What a point off the screen (or one that cannot be read) reads as: 255, 255, 255.
constexpr Colour kOffScreenColour = 0xFFFFFFFF;

struct Rgb {
  int r, g, b;
};
constexpr bool operator==(const Rgb& a, const Rgb& b) {
  return a.r == b.r && a.g == b.g && a.b == b.b;
}

struct ScreenPoint {
  int x, y;
};
constexpr bool operator==(const ScreenPoint& a, const ScreenPoint& b) {
  return a.x == b.x && a.y == b.y;
}
constexpr bool operator!=(const ScreenPoint& a, const ScreenPoint& b) {
  return !(a == b);
}

// How the screen is read where there is a choice (Windows; X11 has one way). Auto: through
// Desktop Duplication once it agrees with GDI, through GDI where it cannot be had or
// disagrees; Gdi: through GDI only; Duplication: through duplication wherever it can be
// had, unchecked.
enum class ScreenCapture { Auto, Gdi, Duplication };

// Which desktop Linux reads and keys (Windows has one); the window and the hot keys stay on
// X11 (XWayland under a Wayland compositor) whichever it is. Auto: on a Wayland session the
// first of Wayland, Gnome and Portal that serves, X11 otherwise (and on a Wayland session where
// none serves, through XWayland, which shows only X11 windows). Wayland: the compositor's screen
// copy and virtual keyboard (the wlroots desktops). Gnome: GNOME's remote desktop and screen cast
// sessions on the session bus. Portal: the freedesktop portals' screen cast and remote desktop (KDE
// Plasma; any desktop to a sandboxed install), with the user's consent.
enum class DesktopChoice { Auto, X11, Wayland, Gnome, Portal };

struct DesktopOptions {
  ScreenCapture capture = ScreenCapture::Auto;
  DesktopChoice desktop = DesktopChoice::Auto;
  // While the rules run, the thread that runs them asks for a raised priority (priority.h);
  // false keeps it at normal.
  bool raisePriority = true;
};

// Connects to the screen once at start-up (the screen device context, the X display, the
// Wayland compositor). False when there is no screen to read (desktopProblem says why);
// every other operation then quietly does nothing and pixels read 255, 255, 255.
bool openDesktop(const DesktopOptions& options = {});
// Why the last openDesktop failed, one line; empty when there is simply no display.
std::string desktopProblem();

// What another process may ask of the running program (pixelpress --send), each what a
// hot key does: Point as A+D, PixelColour as A+C, Start as A+R, Stop as A+W.
enum class ControlCommand { Point, PixelColour, Start, Stop };
// The next command that arrived, if any; a command arriving counts as a key event for
// desktopMark and wakes changeNotifier.
bool takeControlCommand(ControlCommand& command);
// Hands the command to the program running on this display; false, with why in problem,
// when none runs, it did not answer, or it did not carry the command out.
bool sendControlCommand(ControlCommand command, std::string& problem);
// Whether the rules run: then Point and PixelColour, as their hot keys, are not carried out,
// and a program that sent them is told so.
void setControlCommandsRunning(bool running);

// Colour of the composed screen at screen coordinates; a point off the screen gives
// kOffScreenColour.
Colour readScreenPixel(int x, int y);

// Batched reads for one evaluation pass. beginPixelPass takes the points the pass is about
// to read, in order, and fetches their pixels in one go, or keeps the last snapshot where
// the screen has not changed since. Until endPixelPass, readScreenPixel answers those points
// from the snapshot; a wait (waitMs) makes it stale, and the next read fetches afresh. A
// rule sees what one read of its own would have shown, less the time between reads.
void beginPixelPass(const ScreenPoint* points, std::size_t count);
void endPixelPass();
// False while the pass's latest fetch could not read the screen at one of its points (on
// Windows the lock screen, a UAC prompt or Ctrl+Alt+Del shows a desktop of its own, which
// this program cannot read). Such a point keeps the value of the fetch before; nothing may
// be decided on it. A pass made stale by a wait fetches afresh first.
bool pixelPassReadable();
// Why the pass could not read the screen, in a few words for the user ("a locked screen or a
// system prompt is shown"); empty while it can.
std::string pixelPassUnreadableWhy();
// Whether the pass's unreadable screen is one whose picture stopped coming (a screen cast's
// streams that send no frames), as against one hidden for a while (a lock screen, a system
// prompt): no key may stay held on a picture that is gone, while a hidden screen's rules keep
// their states.
bool pixelPassPictureLost();
// Why the desktop the rules read and key is gone for good (a Wayland compositor ended), for
// the user: the program ends; empty while it holds.
std::string desktopLost();

// A 32-bit pixel 0x??RRGGBB, as screen memory mostly holds it (X11's 24-bit visuals,
// Windows DIB sections, duplicated frames), as a colour value 0x00BBGGRR.
constexpr Colour colourOfRgbPixel(std::uint32_t pixel) {
  return (pixel >> 16 & 0xFF) | (pixel & 0xFF00) | (pixel & 0xFF) << 16;
}

constexpr Rgb splitColour(Colour colour) {
  return {static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
          static_cast<int>((colour >> 16) & 0xFF)};
}

// The pointer in the same coordinates readScreenPixel takes, so a captured point is the
// point later probed; nullopt when it cannot be told (on Wayland, where the user is asked
// to point and declined with Escape).
std::optional<ScreenPoint> cursorPosition();

// True when the key (a Windows virtual-key code) is down now or was pressed since the
// previous query of that key or forgetKeyPress of it, wherever the keyboard focus is.
bool isKeyDown(int code);

// Drops any press of the key made since its previous query: the next isKeyDown(code) counts
// only a key that is down then or was pressed after this call.
void forgetKeyPress(int code);

// The virtual key a rule's key code stands for: its low byte. Callers may pass codes with
// flags in the bits above; every key operation takes only this part.
constexpr int virtualKeyOf(int code) {
  return code & 0xFF;
}

// Injects one press or release of virtualKeyOf(code) into the focused window's input stream;
// false when the system refused it (on Windows, while input belongs to another desktop).
bool sendKeyInput(int code, bool release);

// A key-up of virtualKeyOf(code), sent when the program ends. The releases may wait in a buffer
// until flushKeyReleases.
void releaseKeyOnExit(int code);
// Hands every release sent so far to the system; after it the process may end.
void flushKeyReleases();

// Writes one diagnostic line and CR LF to standard output. It never blocks and never ends
// the program: when nobody reads the output (a full pipe, a closed one) the line is dropped.
void writeDiagnosticLine(const std::string& text);
// Writes one line about the program's state to standard error, for the user, while the
// rules run. It never blocks the caller (on Windows a console with a selection would hold
// the write, and with it the ticks); it does not count as output for desktopMark.
void writeErrorLine(const std::string& text);

// Watching for change, so that a tick which cannot change anything need not run: a pass
// whose rules all settled gives the same outcome again until the screen changes at one of
// its points, and the hot keys answer the same until a key goes down or up.
struct DesktopMark {
  std::uint64_t keyEvents = 0;  // key and button events taken in so far
  std::uint64_t sent = 0;       // key inputs and diagnostic lines sent so far
  std::uint64_t commands = 0;   // control commands taken in so far
};
DesktopMark desktopMark();
// A file descriptor (on Windows an event handle's value) that turns readable when something
// may have changed (a key or button event; with pixels, a change on the screen at a point of
// the last pixel pass, which Windows starts watching for here); -1 where changes cannot be
// watched: every tick then runs. On Windows a key event arrives as a message instead.
int changeNotifier(bool pixels);
// The same with pixels, for the time between two running ticks: a change of the screen there
// brings the next tick forward. -1 where watching that briefly would hold up the next pass
// (Windows: duplication's watch ends only with its wait for a frame).
int changeNotifierWhileRunning();
// What changed since a mark. The input (a key or button event, a control command, a key input
// or a line sent) is what the hot keys poll, tick by tick; the screen (with pixels: a change
// at a point of the last pixel pass) is what the rules act on. A desktop that cannot tell
// answers kScreenChanged. Unchanged is 0, so that the answer reads as "anything changed".
enum Change : int { kUnchanged = 0, kInputChanged = 1, kScreenChanged = 2 };
// Takes in what arrived and answers what changed, the screen before the input. With pixels it
// may now and then read the pass's points again, to make sure the screen's change reports can
// be trusted.
Change changedSince(const DesktopMark& mark, bool pixels);

// Why the desktop took back, for good, what the rules need (GNOME's remote desktop or screen
// cast session closed, by its "stop sharing" button say; its bus gone): said once, and the
// run ends with it as its line; empty otherwise, and always on the other desktops.
std::string desktopSessionEnded();

// The calling thread sleeps for ms milliseconds; a negative time makes no call.
void waitMs(int ms);

// Asked again and again while the desktop waits for the user (the pointer overlay's click):
// true ends the wait at once, as if the user declined. The program gives its end requests
// (a termination signal), so that no wait holds up its end.
void setWaitInterrupter(bool (*interrupted)());

// The kinds of addWindowButtons.
namespace WindowButtons {
constexpr int kMinimizeAndMaximize = 1;
constexpr int kMinimize = 2;
constexpr int kMaximize = 3;
}  // namespace WindowButtons

// Gives a window frame boxes by kind (WindowButtons; any other kind adds nothing). The
// caller has the toolkit refresh the frame after it (refreshFrame).
void addWindowButtons(NativeWindow window, int kind);
