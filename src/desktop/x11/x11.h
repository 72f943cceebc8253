#pragma once

// What the X11 desktop files share: one connection (connection.cpp, with the session's
// role), which reads the server's events and hands each to the keys (keys.cpp, with the keys'
// role) or the pixels (pixels.cpp, with the screen's role).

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

// The session's key state, as the hot keys read it (keys.cpp).
namespace x11session {
bool isKeyDown(int code);
void forgetKeyPress(int code);
unsigned keycodeOfKey(int vk);
bool keyboardNumLockOn();
unsigned unboundKeycode();
}  // namespace x11session
