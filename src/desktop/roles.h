#pragma once

// A desktop is made of roles, which one composition (desktop.cpp) turns into desktop.h's
// operations: the screen (a pass's pixels, its changes, the pointer's place, the session
// ending), the keys (what the rules send) and the session (the user's keys as the hot keys
// read them, the window's frame, waits, input notifications). Each desktop provides the roles
// it has; the platform's chooser picks one of each. On Linux the session is always X11's (the
// window lives there, on XWayland under a Wayland compositor); X11, wlroots Wayland, GNOME and
// the desktop portals each give a screen and keys. Windows gives all three.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/trace.h"
#include "desktop/desktop.h"

struct ScreenRole {
  Colour (*readScreenPixel)(int x, int y);
  void (*beginPixelPass)(const ScreenPoint* points, std::size_t count);
  void (*endPixelPass)();
  bool (*pixelPassReadable)();
  // Why not, in a few words for the user; nullptr where the screen is always readable.
  std::string (*unreadableWhy)();
  // A wait inside the pass (waitMs) ended: the pass's later reads fetch afresh.
  void (*waited)();
  // Where the pointer is, in the coordinates the reads take: false where this screen cannot
  // tell (then the session's pointer is the screen's); at is nullopt where the user declined
  // to point.
  bool (*cursorPosition)(std::optional<ScreenPoint>& at);
  // False where the screen's changes cannot be told at all: every tick then runs.
  bool (*watchable)();
  // A descriptor (on Windows an event handle's value) that turns readable when the screen may
  // have changed at a point of the last pass, watched for from now on where pixels asks for
  // it; -1 where nothing beside the session's input need be waited for.
  int (*changeNotifier)(bool pixels);
  // The same for the time between two running ticks; -1 where watching that briefly would
  // hold up the next pass (every running tick then runs).
  int (*changeNotifierWhileRunning)();
  // Whether the screen changed at a point of the last pass since it was read, and why;
  // kCauseNone when not. Called after the session took in what arrived.
  TraceCause (*changed)();
  // Why the desktop took the screen (and its keys) back for good, once; empty otherwise.
  std::string (*sessionEnded)();
  // Where the screen must take in its news while the thread sleeps (a copy made is asked for
  // again at once), the wait itself; nullptr where the session's plain wait serves.
  void (*waitMs)(int ms);
  // Whether an unreadable screen's picture stopped coming (desktop.h's pixelPassPictureLost);
  // nullptr where it is never so.
  bool (*pictureLost)() = nullptr;
  // Why the desktop itself is gone for good (the compositor ended: nothing can be read or
  // keyed any more), for the user; empty while it holds. nullptr where it cannot go alone.
  std::string (*desktopLost)() = nullptr;
};

struct KeysRole {
  bool (*sendKeyInput)(int code, bool release);
  void (*releaseKeyOnExit)(int code);
  void (*flushKeyReleases)();
  // Key inputs sent so far, which count as output for desktopMark.
  std::uint64_t (*inputsSent)();
};

struct SessionRole {
  bool (*isKeyDown)(int code);
  void (*forgetKeyPress)(int code);
  // Where the pointer is, where the screen cannot tell.
  std::optional<ScreenPoint> (*cursorPosition)();
  // The keycode that stands for a virtual key in the user's keymap (X's: evdev's plus 8, the
  // keymap XWayland shares with its compositor); 0 for none. Keys sent by keycode take it.
  unsigned (*keycodeOfKey)(int vk);
  // Whether NumLock is on, as the user's keyboard has it (true where it has no NumLock).
  bool (*numLockOn)();
  // A keycode (X's) that the user's keymap leaves unbound, which no window can act on; 0 where
  // there is none.
  unsigned (*unboundKeycode)();
  void (*addWindowButtons)(NativeWindow window, int kind);
  // Sleeps ms (0 or more) milliseconds.
  void (*waitMs)(int ms);
  // False where input events cannot be watched for (the key state is polled): every tick
  // then runs.
  bool (*inputWatchable)();
  // Takes in every input event that has arrived.
  void (*takeInInput)();
  // Key and button events taken in so far, and the control commands taken in so far.
  std::uint64_t (*keyEventsTaken)();
  std::uint64_t (*commandsTaken)();
  // A descriptor that turns readable when an input event or a control command arrives or
  // screenFd (-1: none) turns readable.
  int (*changeNotifier)(int screenFd);
  // Why the session says it is locked (its lock screen or screen saver shows: a rule that
  // matched it would type into the password field), asked once a pass; empty while it is not,
  // or where it cannot tell. None: it never tells.
  std::string (*lockedWhy)() = nullptr;
};

struct DesktopRoles {
  const ScreenRole* screen = nullptr;
  const KeysRole* keys = nullptr;
  const SessionRole* session = nullptr;
};

// Whether the program's end was asked for while a desktop waits for the user (see
// setWaitInterrupter).
bool waitInterrupted();

// The platform's chooser: the roles options.desktop asks for, opened; false, with why in
// problem (empty when there is simply no display).
bool chooseDesktop(const DesktopOptions& options, DesktopRoles& roles, std::string& problem);
