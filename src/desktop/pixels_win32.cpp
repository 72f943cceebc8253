// The Windows desktop's pixels: the whole screen through one screen device context taken at
// start, batched per evaluation pass (the boxes FetchPlan picks over the monitors, copied
// with BitBlt into one DIB section), pixels and the cursor both in physical screen pixels
// under any display scaling.

// windows.h before the headers that build on it.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/desktop_win32.h"
#include "desktop/desktop_win32_calls.h"
#include "desktop/pixel_pass.h"

namespace {

using SetThreadDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);

struct Win32Desktop {
  HDC screenDC = nullptr;
  SetThreadDpiAwarenessContextFn setThreadDpiAwareness = nullptr;  // Windows 10 1607 on

  // The evaluation pass: its points and values, the plan of boxes that copies them, and
  // the DIB section the boxes are copied into, one below the other; it grows as needed and
  // is kept for the next passes.
  PixelPass pass;
  FetchPlan plan;
  std::vector<Area> monitors;
  bool planned = false;               // the plan fits the pass's points and the monitors
  std::vector<Area> monitorsNow;      // as enumerated for this fetch
  std::vector<int> boxRow;            // per box, its first row in the DIB section
  int planWidth = 0, planHeight = 0;  // the DIB section the plan's boxes need
  std::vector<char> boxCopied;
  HDC memoryDC = nullptr;
  HBITMAP bitmap = nullptr;
  std::uint32_t* bits = nullptr;  // top-down, 32 bits a pixel: 0x00RRGGBB
  int bitmapWidth = 0, bitmapHeight = 0;
  bool passReadable = true;  // the last fetch read every point it had to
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

// What a copy costs, roughly, in microseconds: each BitBlt from the screen about 30 us
// (the desktop's composed image is read back), each thousand pixels about 2 us.
constexpr ReadCost kReadCost{30.0, 0.002};

BOOL CALLBACK addMonitor(HMONITOR, HDC, LPRECT rect, LPARAM list) {
  reinterpret_cast<std::vector<Area>*>(list)->push_back(
      {static_cast<int>(rect->left), static_cast<int>(rect->top), static_cast<int>(rect->right) - 1,
       static_cast<int>(rect->bottom) - 1});
  return TRUE;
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

// Plans the pass over the monitors (in physical pixels) again when its points or the
// monitors changed; the boxes lie one below the other in the DIB section.
void planPass() {
  Win32Desktop& s = state;
  s.monitorsNow.clear();
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&s.monitorsNow));
  if (s.planned && s.monitorsNow == s.monitors) return;
  s.monitors.swap(s.monitorsNow);
  s.plan.make(s.pass.points(), s.monitors, kReadCost);
  s.boxRow.clear();
  s.planWidth = s.planHeight = 0;
  for (const Area& box : s.plan.boxes) {
    s.boxRow.push_back(s.planHeight);
    s.planWidth = std::max(s.planWidth, box.width());
    s.planHeight += box.height();
  }
  s.planned = true;
}

// Copies the plan's boxes from the screen and reads the pass's points out of them; a point
// whose box could not be copied is read alone.
void fetchPass() {
  Win32Desktop& s = state;
  PhysicalPixels physical;  // the monitors and the copies, all in physical pixels
  planPass();
  const bool haveBitmap =
      s.screenDC != nullptr && !s.plan.boxes.empty() && ensureBitmap(s.planWidth, s.planHeight);
  std::vector<char>& copied = s.boxCopied;
  copied.assign(s.plan.boxes.size(), 0);
  for (std::size_t b = 0; haveBitmap && b < s.plan.boxes.size(); ++b) {
    const Area& box = s.plan.boxes[b];
    copied[b] = win32DesktopCalls().bitBlt(s.memoryDC, 0, s.boxRow[b], box.width(), box.height(),
                                           s.screenDC, box.x0, box.y0, SRCCOPY) != 0;
  }
  if (haveBitmap) GdiFlush();
  const std::vector<ScreenPoint>& points = s.pass.points();
  s.passReadable = true;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int b = s.plan.pointBox[i];
    const ScreenPoint& p = points[i];
    Colour colour = kOffScreenColour;
    if (b >= 0 && copied[static_cast<std::size_t>(b)]) {
      const Area& box = s.plan.boxes[static_cast<std::size_t>(b)];
      const std::size_t row =
          static_cast<std::size_t>(s.boxRow[static_cast<std::size_t>(b)] + p.y - box.y0);
      const std::uint32_t bgr = s.bits[row * static_cast<std::size_t>(s.bitmapWidth) +
                                       static_cast<std::size_t>(p.x - box.x0)];
      // The DIB holds 0x00RRGGBB; a colour value is 0x00BBGGRR.
      colour = (bgr >> 16 & 0xFF) | (bgr & 0xFF00) | (bgr & 0xFF) << 16;
    } else if (b >= 0 && s.screenDC != nullptr) {
      // Where the copy failed, GetPixel answers CLR_INVALID for the same reason (the lock
      // screen, a UAC prompt): the point keeps its value and the pass is not readable.
      const COLORREF single = win32DesktopCalls().getPixel(s.screenDC, p.x, p.y);
      if (single == CLR_INVALID) {
        s.passReadable = false;
        continue;
      }
      colour = static_cast<Colour>(single);
    }
    s.pass.values()[i] = colour;
  }
  s.pass.fetched();
}

}  // namespace

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  if (!state.pass.begin(points, count)) state.planned = false;
  fetchPass();
}

void endPixelPass() {
  state.pass.end();
}

bool pixelPassReadable() {
  if (state.pass.active() && state.pass.stale()) fetchPass();
  return state.passReadable;
}

void openPixels() {
  if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
    state.setThreadDpiAwareness = reinterpret_cast<SetThreadDpiAwarenessContextFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
  }
  // Kept for the whole run. Without one every pixel reads as 255, 255, 255.
  if (state.screenDC == nullptr) {
    PhysicalPixels physical;
    state.screenDC = GetDC(nullptr);
  }
}

void pixelsWaited() {
  state.pass.waited();
}

Colour readScreenPixel(int x, int y) {
  Win32Desktop& s = state;
  if (s.screenDC == nullptr) return kOffScreenColour;
  if (const Colour* held = s.pass.answer(x, y, fetchPass)) return *held;
  PhysicalPixels physical;
  return static_cast<Colour>(win32DesktopCalls().getPixel(state.screenDC, x, y));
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
