// The Windows desktop, every role: the screen (pixels.cpp, watched through duplication), the
// keys (keys.cpp) and the session (raw input's key events, waits, the window frame's boxes).
// The diagnostic lines are in diagnostics.cpp.
// Not supported: control commands (the hot keys work in every window here).

// windows.h before the headers that build on it.
#include <windows.h>
// clang-format off
#include <mmsystem.h>
// clang-format on

#include <cstdint>

#include "desktop/desktop.h"
#include "desktop/desktops.h"
#include "desktop/win32/calls.h"
#include "desktop/win32/win32.h"

Win32DesktopCalls& win32DesktopCalls() {
  static Win32DesktopCalls calls;
  return calls;
}

// The hot keys work whichever window has the focus: nothing here takes commands.
bool takeControlCommand(ControlCommand&) {
  return false;
}

void setControlCommandsRunning(bool) {}

bool sendControlCommand(ControlCommand, std::string& problem) {
  problem =
      "--send is for desktops without global hot keys (Wayland); on Windows the hot "
      "keys work in every window";
  return false;
}

namespace win32roles {

// Only duplication tells when the screen changes: where GDI reads, every tick runs.
bool screenWatchable() {
  return pixelsWatchable();
}

int changeNotifier(bool pixels) {
  HANDLE changed = watchPixels(pixels);
  return changed != nullptr ? static_cast<int>(reinterpret_cast<std::intptr_t>(changed)) : -1;
}

// Duplication's watch is made for pauses: a read ends it, waiting for its wait for a frame.
int changeNotifierWhileRunning() {
  return -1;
}

TraceCause changed() {
  return pixelsChangedWhileWatched() ? kCauseDamage : kCauseNone;
}

std::string noSessionEnd() {
  return {};
}

// A key event arrives as raw input, a message that wakes the GUI thread: only the screen's
// event need be waited for.
int sessionChangeNotifier(int screenFd) {
  return screenFd;
}

void takeInInput() {}

std::uint64_t noCommands() {
  return 0;
}

// Windows' own keycodes are virtual keys: nothing is sent by another keymap's code.
unsigned noKeycode(int) {
  return 0;
}

unsigned noUnboundKeycode() {
  return 0;
}

bool numLockOn() {
  return (GetKeyState(VK_NUMLOCK) & 1) != 0;
}

void waitMs(int ms) {
  // Sleep counts in the system timer's steps, 15.6 ms unless someone asked for finer:
  // a tap's 25 ms would last 31. Finer steps only for the wait.
  timeBeginPeriod(1);
  Sleep(static_cast<DWORD>(ms));
  timeEndPeriod(1);
}

void addWindowButtons(NativeWindow window, int kind) {
  auto handle = static_cast<HWND>(window);
  if (handle == nullptr) return;
  LONG style = GetWindowLongA(handle, GWL_STYLE);
  if (kind == WindowButtons::kMinimizeAndMaximize)
    style |= WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  else if (kind == WindowButtons::kMinimize)
    style |= WS_MINIMIZEBOX;
  else if (kind == WindowButtons::kMaximize)
    style |= WS_MAXIMIZEBOX;
  SetWindowLongA(handle, GWL_STYLE, style);
}

const ScreenRole& screen() {
  namespace s = win32screen;
  static const ScreenRole role = {
      s::readScreenPixel,
      s::beginPixelPass,
      s::endPixelPass,
      s::pixelPassReadable,
      s::unreadableWhy,
      pixelsWaited,
      nullptr,  // the session's pointer, in the same physical pixels
      screenWatchable,
      changeNotifier,
      changeNotifierWhileRunning,
      changed,
      noSessionEnd,
      nullptr,  // a plain wait
  };
  return role;
}

const KeysRole& keys() {
  namespace k = win32keys;
  static const KeysRole role = {k::sendKeyInput, k::releaseKeyOnExit, k::flushKeyReleases,
                                keyInputsSent};
  return role;
}

const SessionRole& session() {
  static const SessionRole role = {
      win32keys::isKeyDown,
      win32keys::forgetKeyPress,
      win32screen::cursorPosition,
      noKeycode,
      numLockOn,
      noUnboundKeycode,
      addWindowButtons,
      waitMs,
      keyEventsCounted,
      takeInInput,
      keyEventsTaken,
      noCommands,
      sessionChangeNotifier,
  };
  return role;
}

}  // namespace win32roles

DesktopRoles openWin32Desktop(ScreenCapture capture) {
  openPixels(capture);
  registerRawKeys();
  namespace r = win32roles;
  return {&r::screen(), &r::keys(), &r::session()};
}

// One desktop here, whatever options.desktop says.
bool chooseDesktop(const DesktopOptions& options, DesktopRoles& roles, std::string&) {
  roles = openWin32Desktop(options.capture);
  return true;
}
