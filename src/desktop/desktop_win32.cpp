// Desktop access on Windows.
// Supported: pixels of the whole screen through one screen device context taken at start,
// batched per evaluation pass (one BitBlt of the points' bounding box into a DIB section),
// pixels and the cursor both in physical screen pixels under any display scaling,
// the global key state with "pressed since the previous query", key input through
// SendInput, the release on exit through keybd_event, the minimize and maximize boxes.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "desktop/desktop.h"

namespace {

using SetThreadDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);

struct Win32Desktop {
  HDC screenDC = nullptr;
  SetThreadDpiAwarenessContextFn setThreadDpiAwareness = nullptr;  // Windows 10 1607 on

  // The evaluation pass: its points, and a copy of their bounding box in a DIB section
  // that grows as needed and is kept for the next passes.
  std::vector<ScreenPoint> points;
  bool inPass = false;
  bool stale = false;  // a wait in the pass: the next read copies afresh
  bool copied = false;
  RECT box{};
  HDC memoryDC = nullptr;
  HBITMAP bitmap = nullptr;
  std::uint32_t* bits = nullptr;  // top-down, 32 bits a pixel: 0x00RRGGBB
  int bitmapWidth = 0, bitmapHeight = 0;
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

RECT virtualScreen() {
  const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  return {x, y, x + GetSystemMetrics(SM_CXVIRTUALSCREEN), y + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

bool inside(const RECT& r, int x, int y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

bool ensureBitmap(int width, int height) {
  Win32Desktop& s = state;
  if (s.bitmap != nullptr && width <= s.bitmapWidth && height <= s.bitmapHeight) return true;
  if (s.memoryDC == nullptr) s.memoryDC = CreateCompatibleDC(s.screenDC);
  if (s.memoryDC == nullptr) return false;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = std::max(width, s.bitmapWidth);
  info.bmiHeader.biHeight = -std::max(height, s.bitmapHeight);  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(s.screenDC, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return false;
  SelectObject(s.memoryDC, bitmap);
  if (s.bitmap != nullptr) DeleteObject(s.bitmap);
  s.bitmap = bitmap;
  s.bits = static_cast<std::uint32_t*>(bits);
  s.bitmapWidth = static_cast<int>(info.bmiHeader.biWidth);
  s.bitmapHeight = static_cast<int>(-info.bmiHeader.biHeight);
  return true;
}

// Copies the bounding box of the pass's on-screen points in one BitBlt.
void copyPass() {
  Win32Desktop& s = state;
  s.stale = false;
  s.copied = false;
  PhysicalPixels physical;  // the screen's size and the copy, both in physical pixels
  const RECT screen = virtualScreen();
  RECT box{screen.right, screen.bottom, screen.left, screen.top};
  for (const ScreenPoint& p : s.points) {
    if (!inside(screen, p.x, p.y)) continue;
    box = {std::min<LONG>(box.left, p.x), std::min<LONG>(box.top, p.y),
           std::max<LONG>(box.right, p.x + 1), std::max<LONG>(box.bottom, p.y + 1)};
  }
  if (box.left >= box.right || s.screenDC == nullptr) return;
  const int width = box.right - box.left, height = box.bottom - box.top;
  if (!ensureBitmap(width, height)) return;
  if (!BitBlt(s.memoryDC, 0, 0, width, height, s.screenDC, box.left, box.top, SRCCOPY)) return;
  GdiFlush();
  s.box = box;
  s.copied = true;
}

}  // namespace

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  Win32Desktop& s = state;
  s.points.assign(points, points + count);
  s.inPass = true;
  copyPass();
}

void endPixelPass() {
  state.inPass = false;
}

bool openDesktop() {
  // A pipe on standard output that nobody empties must not block the GUI thread when a
  // diagnostic line is written: writes to it return at once, taking the line or not.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_PIPE) {
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    SetNamedPipeHandleState(out, &mode, nullptr, nullptr);
  }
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
  Win32Desktop& s = state;
  if (s.screenDC == nullptr) return 0xFFFFFFFF;
  if (s.inPass) {
    if (s.stale) copyPass();
    if (s.copied && inside(s.box, x, y)) {
      const std::uint32_t bgr =
          s.bits[static_cast<std::size_t>(y - s.box.top) * static_cast<std::size_t>(s.bitmapWidth) +
                 static_cast<std::size_t>(x - s.box.left)];
      // The DIB holds 0x00RRGGBB; a colour value is 0x00BBGGRR.
      return (bgr >> 16 & 0xFF) | (bgr & 0xFF00) | (bgr & 0xFF) << 16;
    }
  }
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

bool isKeyDown(int code) {
  return GetAsyncKeyState(code) != 0;
}

void forgetKeyPress(int code) {
  // Reading the key clears its "pressed since the previous query" bit.
  GetAsyncKeyState(code);
}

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

void flushKeyReleases() {}  // keybd_event hands each release over at once

void writeDiagnosticLine(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;  // no console, nothing redirected
  const std::string line = text + "\r\n";
  DWORD written = 0;
  // A pipe was switched to non-blocking writes at start-up: a full one drops the line.
  WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void waitMs(int ms) {
  if (ms < 0) return;
  Sleep(static_cast<DWORD>(ms));
  // The screen may have changed meanwhile: the pass's later reads copy afresh.
  if (state.inPass) state.stale = true;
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
