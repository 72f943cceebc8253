// The Windows desktop: opening it, watching for change, waits, and the window frame's boxes.
// The pixels are in pixels.cpp, the keys in keys.cpp, the diagnostic lines in
// diagnostics.cpp.

// windows.h before the headers that build on it.
#include <windows.h>
// clang-format off
#include <mmsystem.h>
// clang-format on

#include <cstdint>

#include "desktop/desktop.h"
#include "desktop/diagnostics.h"
#include "desktop/win32/calls.h"
#include "desktop/win32/win32.h"

Win32DesktopCalls& win32DesktopCalls() {
  static Win32DesktopCalls calls;
  return calls;
}

bool openDesktop(const DesktopOptions& options) {  // one desktop here: options.desktop
  openPixels(options.capture);
  registerRawKeys();
  return true;
}

std::string desktopProblem() {
  return {};
}

// The hot keys work whichever window has the focus: nothing here takes commands.
bool takeControlCommand(ControlCommand&) {
  return false;
}

bool sendControlCommand(ControlCommand, std::string& problem) {
  problem =
      "--send is for desktops without global hot keys (Wayland); on Windows the hot "
      "keys work in every window";
  return false;
}

DesktopMark desktopMark() {
  return {keyEventsTaken(), keyInputsSent() + diagnosticLinesWritten()};
}

// Only duplication tells when the screen changes: where GDI reads, every tick runs. A key
// event arrives as raw input, a message that wakes the GUI thread.
int changeNotifier(bool pixels) {
  if (!pixelsWatchable() || !keyEventsCounted()) return -1;
  HANDLE changed = watchPixels(pixels);
  return changed != nullptr ? static_cast<int>(reinterpret_cast<std::intptr_t>(changed)) : -1;
}

// Duplication's watch is made for pauses: a read ends it, waiting for its wait for a frame.
int changeNotifierWhileRunning() {
  return -1;
}

Change changedSince(const DesktopMark& mark, bool pixels) {
  if (!pixelsWatchable() || !keyEventsCounted()) return kScreenChanged;
  if (pixels && pixelsChangedWhileWatched()) return kScreenChanged;
  const DesktopMark now = desktopMark();
  return now.keyEvents != mark.keyEvents || now.sent != mark.sent ? kInputChanged : kUnchanged;
}

void waitMs(int ms) {
  if (ms < 0) return;
  // Sleep counts in the system timer's steps, 15.6 ms unless someone asked for finer:
  // a tap's 25 ms would last 31. Finer steps only for the wait.
  timeBeginPeriod(1);
  Sleep(static_cast<DWORD>(ms));
  timeEndPeriod(1);
  // The screen may have changed meanwhile: the pass's later reads copy afresh.
  pixelsWaited();
}

std::string desktopSessionEnded() {
  return {};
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
