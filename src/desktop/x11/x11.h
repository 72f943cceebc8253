#pragma once

// What the X11 desktop files share: one connection (connection.cpp), which reads the
// server's events and hands each to the keys (keys.cpp) or the pixels (pixels.cpp).

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/trace.h"
#include "desktop/desktop.h"

struct X11Connection {
  Display* display = nullptr;
  xcb_connection_t* xcb = nullptr;
  Window root = 0;
  int screen = 0;
  std::chrono::steady_clock::time_point lastRead;  // of the socket, for new events
};

X11Connection& x11();

// Takes in the events that arrived since the last call and hands them on. Within a short
// interval of the last read of the socket only what Xlib already holds is taken, unless
// readSocket asks for everything that has arrived.
void takeInEvents(bool readSocket = false);

// The keys: opened after the connection; an event of theirs taken in (true) or left.
void openKeys();
bool takeKeyEvent(XEvent& event);
// Key and button events and keymap changes taken in so far; key inputs sent so far.
std::uint64_t keyEventsTaken();
std::uint64_t keyInputsSent();
// When the last key input that a window receives went out: a press, or the release of a key
// the program pressed (an "Up" rule's release of a key that is up reaches nobody).
std::chrono::steady_clock::time_point lastKeyDelivered();
// The keycode that stands for a virtual key in the server's keymap; 0 for none.
unsigned keycodeOfKey(int vk);
// False when the key state is polled (no XInput2): no event then tells of a press.
bool keyEventsArrive();

// The pixels: opened after the connection; an event of theirs taken in (true) or left.
// explained: the user was already told that only X11 windows can be read here.
void openPixels(bool explained);
bool takePixelEvent(const XEvent& event);
// Whether the screen may have changed at a point of the last pass since it was read, and
// why: kCauseNone, kCauseDamage, kCauseCheck, or kCauseEveryTick where it cannot tell.
TraceCause pixelsChanged();
// Whether DAMAGE reports the screen's changes (pixelsChanged can answer other than
// kCauseEveryTick).
bool pixelChangesReported();
// A wait inside the pass: its later reads fetch afresh.
void pixelsWaited();

// The X11 desktop's operations of desktop.h (backend.h gathers them).
namespace x11desktop {
bool open(bool pixels);
Colour readScreenPixel(int x, int y);
void beginPixelPass(const ScreenPoint* points, std::size_t count);
void endPixelPass();
bool pixelPassReadable();
std::optional<ScreenPoint> cursorPosition();
bool isKeyDown(int code);
void forgetKeyPress(int code);
bool sendKeyInput(int code, bool release);
void releaseKeyOnExit(int code);
void flushKeyReleases();
DesktopMark desktopMark();
int changeNotifier(bool pixels);
int changeNotifierWhileRunning();
Change changedSince(const DesktopMark& mark, bool pixels);
void waitMs(int ms);
void addWindowButtons(NativeWindow window, int kind);
}  // namespace x11desktop
