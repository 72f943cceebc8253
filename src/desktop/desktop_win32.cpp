// Desktop access on Windows.
// Supported: pixels of the whole screen through one screen device context taken at start,
// pixels and the cursor both in physical screen pixels under any display scaling,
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

using SetThreadDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);

struct Win32Desktop {
  HDC screenDC = nullptr;
  SetThreadDpiAwarenessContextFn setThreadDpiAwareness = nullptr;  // Windows 10 1607 on
};

Win32Desktop state;

// The program itself declares no scaling awareness, so Windows scales its window. Screen
// reads are another matter: a captured cursor point must be the pixel later probed, so the
// screen device context and the cursor are used with the thread switched to per-monitor
// awareness, where both are physical pixels, and switched back right after.
class PhysicalPixels {
 public:
  PhysicalPixels() {
    if (state.setThreadDpiAwareness == nullptr) return;
    previous_ = state.setThreadDpiAwareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    if (previous_ == nullptr)
      previous_ = state.setThreadDpiAwareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  }
  ~PhysicalPixels() {
    if (previous_ != nullptr) state.setThreadDpiAwareness(previous_);
  }
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;

 private:
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

}  // namespace

bool openDesktop() {
  // The diagnostic lines end in CR LF themselves; text mode would double the CR.
  _setmode(_fileno(stdout), _O_BINARY);
  if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
    state.setThreadDpiAwareness = reinterpret_cast<SetThreadDpiAwarenessContextFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
  }
  // Kept for the whole run. Without one every pixel reads as 255, 255, 255.
  if (state.screenDC == nullptr) {
    PhysicalPixels physical;
    state.screenDC = GetDC(nullptr);
  }
  return true;
}

Colour readScreenPixel(int x, int y) {
  if (state.screenDC == nullptr) return 0xFFFFFFFF;
  PhysicalPixels physical;
  return static_cast<Colour>(GetPixel(state.screenDC, x, y));
}

ScreenPoint cursorPosition() {
  POINT p{0, 0};
  if (state.setThreadDpiAwareness != nullptr) {
    PhysicalPixels physical;
    GetCursorPos(&p);
  } else if (!GetPhysicalCursorPos(&p)) {  // before Windows 10: physical where it can
    GetCursorPos(&p);
  }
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
