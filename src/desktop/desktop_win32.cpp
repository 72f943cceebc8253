// The Windows desktop: opening it, watching for change, waits, and the window frame's boxes.
// The pixels are in pixels_win32.cpp, the keys in keys_win32.cpp, the diagnostic lines in
// diagnostics_win32.cpp.

// windows.h before the headers that build on it.
#include <windows.h>
// clang-format off
#include <mmsystem.h>
// clang-format on

#include "desktop/desktop.h"
#include "desktop/desktop_win32.h"
#include "desktop/desktop_win32_calls.h"

Win32DesktopCalls& win32DesktopCalls() {
  static Win32DesktopCalls calls;
  return calls;
}

bool openDesktop(ScreenCapture capture) {
  openPixels(capture);
  registerRawKeys();
  return true;
}

// GDI tells nobody when the screen changes: every tick reads it.
DesktopMark desktopMark() {
  return {};
}

int changeNotifier() {
  return -1;
}

bool changedSince(const DesktopMark&, bool) {
  return true;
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
