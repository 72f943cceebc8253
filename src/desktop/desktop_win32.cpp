// Desktop access on Windows.
// Supported: pixels of the whole screen through one screen device context taken at start,
// the cursor in physical screen pixels (the pixel reads' space, also under display scaling),
// the global key state with "pressed since the previous query", key input through
// SendInput, the release on exit through keybd_event, the minimize and maximize boxes.

#include <windows.h>
// clang-format off
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <cstdio>

#include "desktop/desktop.h"
#include "toolkit/toolkit.h"

namespace {

struct Win32Desktop {
  HDC screenDC = nullptr;
};

Win32Desktop state;

}  // namespace

bool openDesktop() {
  // The diagnostic lines end in CR LF themselves; text mode would double the CR.
  _setmode(_fileno(stdout), _O_BINARY);
  // Kept for the whole run. Without one every pixel reads as 255, 255, 255.
  if (state.screenDC == nullptr) state.screenDC = GetDC(nullptr);
  return true;
}

Colour readScreenPixel(int x, int y) {
  if (state.screenDC == nullptr) return 0xFFFFFFFF;
  return static_cast<Colour>(GetPixel(state.screenDC, x, y));
}

ScreenPoint cursorPosition() {
  // The screen device context works in physical pixels whatever the process's scaling
  // awareness; the physical cursor position is in the same space, so a captured point is
  // the point probed at every display scale.
  POINT p{0, 0};
  if (!GetPhysicalCursorPos(&p)) GetCursorPos(&p);
  return {static_cast<int>(p.x), static_cast<int>(p.y)};
}

bool isKeyDown(int code) { return GetAsyncKeyState(code) != 0; }

void sendKeyInput(int code, bool release) {
  INPUT input;
  ZeroMemory(&input, sizeof input);
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = static_cast<WORD>(code & 0xFF);
  input.ki.wScan = 0;
  input.ki.dwFlags = release ? KEYEVENTF_KEYUP : 0;
  input.ki.time = 0;
  input.ki.dwExtraInfo = 0;
  SendInput(1, &input, sizeof(INPUT));
}

void releaseKeyOnExit(int code) {
  keybd_event(static_cast<BYTE>(code & 0xFF), 0, KEYEVENTF_KEYUP, 0);
}

void waitMs(int ms) {
  if (ms >= 0) Sleep(static_cast<DWORD>(ms));
}

void addWindowButtons(NativeWindow window, int kind) {
  auto handle = static_cast<HWND>(window);
  if (handle == nullptr) return;
  LONG style = GetWindowLongA(handle, GWL_STYLE);
  if (kind == 1) style |= WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  else if (kind == 2) style |= WS_MINIMIZEBOX;
  else if (kind == 3) style |= WS_MAXIMIZEBOX;
  SetWindowLongA(handle, GWL_STYLE, style);
  refreshFrame();
}
