// The Windows desktop's pixels: through Desktop Duplication where it is in use
// (duplication.cpp), otherwise the whole screen through one screen device context
// taken at start, batched per evaluation pass (the boxes FetchPlan picks over the monitors,
// copied with BitBlt into one DIB section); pixels and the cursor both in physical screen
// pixels under any display scaling.

// windows.h before the headers that build on it.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/pixel_pass.h"
#include "desktop/win32/calls.h"
#include "desktop/win32/duplication.h"
#include "desktop/win32/win32.h"

namespace {

using SetThreadDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);

struct Win32Desktop {
  HDC screenDC = nullptr;
  SetThreadDpiAwarenessContextFn setThreadDpiAwareness = nullptr;  // Windows 10 1607 on

  // The evaluation pass: its points and values as last fetched.
  PixelPass pass;
  std::unique_ptr<DuplicationCapture> capture;  // none when told to read through GDI
  HANDLE watchEvent = nullptr;                  // signalled by the capture's watch
  // Looked at every kDisplaysCheckMs, not at every pass: whether the screen is the one the
  // user sees, and the displays (the virtual screen and the monitor count).
  std::uint64_t displaysCheckedAtMs = 0;
  bool screenSeen = true;
  std::array<int, 5> displays{};
  // Windows' own news of a change of the displays (WM_DISPLAYCHANGE, to a hidden window of
  // ours) or of a desktop switch (a WinEvent): a change that keeps the geometry (colour
  // depth, refresh rate, HDR) shows only there.
  HWND displayNewsWindow = nullptr;
  HWINEVENTHOOK desktopSwitchHook = nullptr;
  bool displayNews = false;
  std::vector<Colour> read;  // a fetch's values, and
  std::vector<char> unread;  // per point whether its read failed

  // Reads through GDI: the points last read, the plan of boxes that copies them, and the
  // DIB section the boxes are copied into, one below the other; it grows as needed and is
  // kept for the next reads.
  std::vector<ScreenPoint> gdiPoints;
  FetchPlan plan;
  std::vector<Area> monitors;
  bool planned = false;               // the plan fits gdiPoints and the monitors
  bool gdiPointsArePass = false;      // gdiPoints are the pass's, unchanged since planned
  std::vector<Area> monitorsNow;      // as enumerated for this fetch
  std::vector<int> boxRow;            // per box, its first row in the DIB section
  int planWidth = 0, planHeight = 0;  // the DIB section the plan's boxes need
  std::vector<char> boxCopied;
  HDC memoryDC = nullptr;
  HBITMAP bitmap = nullptr;
  std::uint32_t* bits = nullptr;  // top-down, 32 bits a pixel: 0x00RRGGBB
  int bitmapWidth = 0, bitmapHeight = 0;
  bool passReadable = true;   // the last fetch read every point it had to
  bool screenLocked = false;  // and if not, whether it was the screen nobody sees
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

// Plans the read over the monitors (in physical pixels) again when the points or the
// monitors changed; the boxes lie one below the other in the DIB section.
void planGdi(const std::vector<ScreenPoint>& points, bool passPoints) {
  Win32Desktop& s = state;
  s.monitorsNow.clear();
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&s.monitorsNow));
  const bool samePoints = passPoints && s.gdiPointsArePass;  // no need to compare them all
  s.gdiPointsArePass = passPoints;
  if (s.planned && s.monitorsNow == s.monitors && (samePoints || points == s.gdiPoints)) return;
  s.monitors.swap(s.monitorsNow);
  s.gdiPoints = points;
  s.plan.make(points, s.monitors, kReadCost);
  s.boxRow.clear();
  s.planWidth = s.planHeight = 0;
  for (const Area& box : s.plan.boxes) {
    s.boxRow.push_back(s.planHeight);
    s.planWidth = std::max(s.planWidth, box.width());
    s.planHeight += box.height();
  }
  s.planned = true;
}

// Reads the points through GDI: the plan's boxes copied from the screen, a point whose box
// could not be copied read alone; unread where that failed too. Points off every monitor
// read as kOffScreenColour. passPoints: these are the pass's points, the same as at its
// last read unless the pass began with others. layered: with the layered windows
// (CAPTUREBLT), for duplication's agreement check alone: at the passes' rates it makes the
// mouse cursor flicker.
void gdiRead(const std::vector<ScreenPoint>& points, std::vector<Colour>& values,
             std::vector<char>& unread, bool passPoints, bool layered) {
  Win32Desktop& s = state;
  // The screen's device context, asked for again where there is none: without it nothing
  // can be read, and the points are unread (never white).
  if (s.screenDC == nullptr) s.screenDC = win32DesktopCalls().getDC(nullptr);
  planGdi(points, passPoints);
  values.assign(points.size(), kOffScreenColour);
  unread.assign(points.size(), 0);
  const bool haveBitmap =
      s.screenDC != nullptr && !s.plan.boxes.empty() && ensureBitmap(s.planWidth, s.planHeight);
  std::vector<char>& copied = s.boxCopied;
  copied.assign(s.plan.boxes.size(), 0);
  for (std::size_t b = 0; haveBitmap && b < s.plan.boxes.size(); ++b) {
    const Area& box = s.plan.boxes[b];
    copied[b] = win32DesktopCalls().bitBlt(s.memoryDC, 0, s.boxRow[b], box.width(), box.height(),
                                           s.screenDC, box.x0, box.y0,
                                           layered ? SRCCOPY | CAPTUREBLT : SRCCOPY) != 0;
  }
  if (haveBitmap) GdiFlush();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int b = s.plan.pointBox[i];
    const ScreenPoint& p = points[i];
    if (b >= 0 && copied[static_cast<std::size_t>(b)]) {
      const Area& box = s.plan.boxes[static_cast<std::size_t>(b)];
      const std::size_t row =
          static_cast<std::size_t>(s.boxRow[static_cast<std::size_t>(b)] + p.y - box.y0);
      const std::uint32_t bgr = s.bits[row * static_cast<std::size_t>(s.bitmapWidth) +
                                       static_cast<std::size_t>(p.x - box.x0)];
      values[i] = colourOfRgbPixel(bgr);
    } else if (b >= 0) {
      // Where the copy failed, GetPixel answers CLR_INVALID for the same reason (the lock
      // screen, a UAC prompt).
      const COLORREF single =
          s.screenDC != nullptr ? win32DesktopCalls().getPixel(s.screenDC, p.x, p.y) : CLR_INVALID;
      if (single == CLR_INVALID)
        unread[i] = 1;
      else
        values[i] = static_cast<Colour>(single);
    }
  }
}

// Whether the screen is the one the user sees (a screen nobody sees reads black through
// every interface), asked at most every kDisplaysCheckMs, and at once after news of a change
// of the displays or a desktop switch; a change of the displays (the news, or a geometry
// that changed) may bring back a duplication refused so far: it is asked for at once, as
// IDXGIOutput1::DuplicateOutput's documentation advises after DXGI_ERROR_UNSUPPORTED.
constexpr std::uint64_t kDisplaysCheckMs = 250;
bool screenSeenNow(Win32Desktop& s) {
  const std::uint64_t now = GetTickCount64();
  const bool news = s.displayNews;
  s.displayNews = false;
  if (!news && s.displaysCheckedAtMs != 0 && now - s.displaysCheckedAtMs < kDisplaysCheckMs)
    return s.screenSeen;
  s.displaysCheckedAtMs = now;
  s.screenSeen = win32DesktopCalls().screenSeen();
  const std::array<int, 5> displays{
      GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
      GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN),
      GetSystemMetrics(SM_CMONITORS)};
  if ((news || displays != s.displays) && s.capture != nullptr) s.capture->displayChanged();
  s.displays = displays;
  return s.screenSeen;
}

LRESULT CALLBACK displayNewsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DISPLAYCHANGE) state.displayNews = true;
  return DefWindowProcW(window, message, wParam, lParam);
}

void CALLBACK onDesktopSwitch(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
  state.displayNews = true;
}

// Both come to the GUI thread while it takes its messages. The window is a hidden top-level
// one: a message-only window gets no broadcast.
void listenForDisplayNews() {
  Win32Desktop& s = state;
  if (s.displayNewsWindow == nullptr) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = displayNewsProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PixelpressDisplayNews";
    RegisterClassW(&wc);
    s.displayNewsWindow = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, 0, 0,
                                          0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  }
  if (s.desktopSwitchHook == nullptr)
    s.desktopSwitchHook = SetWinEventHook(EVENT_SYSTEM_DESKTOPSWITCH, EVENT_SYSTEM_DESKTOPSWITCH,
                                          nullptr, onDesktopSwitch, 0, 0, WINEVENT_OUTOFCONTEXT);
}

// Reads the pass's points, through duplication where it is in use; a point that could not
// be read keeps its value and the pass is not readable.
void fetchPass() {
  Win32Desktop& s = state;
  PhysicalPixels physical;  // the monitors and the copies, all in physical pixels
  const std::vector<ScreenPoint>& points = s.pass.points();
  if (!screenSeenNow(s)) {
    // A locked workstation, a disconnected session: black everywhere, nothing to act on.
    s.passReadable = false;
    s.screenLocked = true;
    s.pass.fetched();
    return;
  }
  if (s.capture != nullptr && !s.capture->off()) {
    s.capture->read(points, GetTickCount64(), s.read, s.unread);
  } else {
    gdiRead(points, s.read, s.unread, true, false);
  }
  s.passReadable = true;
  s.screenLocked = false;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (s.unread[i])
      s.passReadable = false;
    else
      s.pass.values()[i] = s.read[i];
  }
  s.pass.fetched();
}

// Whether the desktop shows as usual: no fullscreen program, no presentation. Where the
// shell cannot tell, it does.
bool desktopIsNormal() {
  using QueryState = HRESULT(WINAPI*)(int*);
  static const auto query = reinterpret_cast<QueryState>(reinterpret_cast<void*>(
      GetProcAddress(LoadLibraryW(L"shell32.dll"), "SHQueryUserNotificationState")));
  constexpr int kBusy = 2, kFullscreen = 3, kPresentation = 4;  // QUERY_USER_NOTIFICATION_STATE
  int shown = 0;
  if (query == nullptr || FAILED(query(&shown))) return true;
  return shown != kBusy && shown != kFullscreen && shown != kPresentation;
}

void sayOnStandardError(const std::string& line) {
  writeErrorLine(line);
}

// The monitor's dots per inch over the system's, where the pointer is: a pointer on a monitor
// of another scale is shown scaled. 1 where either cannot be told (before Windows 10).
double pointerScaleAt(ScreenPoint at) {
  using DpiForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  using DpiForSystem = UINT(WINAPI*)();
  static const auto forMonitor = reinterpret_cast<DpiForMonitor>(reinterpret_cast<void*>(
      GetProcAddress(LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32),
                     "GetDpiForMonitor")));
  static const auto forSystem = reinterpret_cast<DpiForSystem>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")));
  if (forMonitor == nullptr || forSystem == nullptr) return 1.0;
  const UINT system = forSystem();
  UINT x = 0, y = 0;
  constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI
  const HMONITOR monitor = MonitorFromPoint(POINT{at.x, at.y}, MONITOR_DEFAULTTONEAREST);
  if (system == 0 || FAILED(forMonitor(monitor, kEffectiveDpi, &x, &y)) || x == 0) return 1.0;
  return static_cast<double>(x) / system;
}

// Where the pointer's image lies now, in physical pixels: its shown image's size and hot spot
// (GetCursorInfo and GetIconInfo), scaled to its monitor; a standard pointer's reach where the
// image cannot be had; nothing where no pointer is shown.
std::optional<Area> pointerImageNow() {
  const std::optional<ScreenPoint> at = win32screen::cursorPosition();
  if (!at) return std::nullopt;
  CURSORINFO cursor{};
  cursor.cbSize = sizeof cursor;
  if (!GetCursorInfo(&cursor) || cursor.hCursor == nullptr) return pointerReachAround(*at);
  if ((cursor.flags & CURSOR_SHOWING) == 0) return std::nullopt;
  ICONINFO icon{};
  if (!GetIconInfo(cursor.hCursor, &icon)) return pointerReachAround(*at);
  // GetIconInfo hands over copies of the bitmaps, the caller's to delete.
  BITMAP image{};
  const bool colour = icon.hbmColor != nullptr;
  const bool sized =
      GetObjectW(colour ? icon.hbmColor : icon.hbmMask, sizeof image, &image) == sizeof image;
  if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
  if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
  if (!sized || image.bmWidth <= 0 || image.bmHeight <= 0) return pointerReachAround(*at);
  return pointerImage(*at, static_cast<int>(icon.xHotspot), static_cast<int>(icon.yHotspot),
                      image.bmWidth, image.bmHeight, colour, pointerScaleAt(*at));
}

}  // namespace

namespace win32screen {

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  if (!state.pass.begin(points, count)) state.gdiPointsArePass = false;
  fetchPass();
}

void endPixelPass() {
  state.pass.end();
}

bool pixelPassReadable() {
  if (state.pass.active() && state.pass.stale()) fetchPass();
  return state.passReadable;
}

std::string unreadableWhy() {
  return state.screenLocked ? "a locked screen or a system prompt is shown"
                            : "the system refused the reads of the screen";
}

}  // namespace win32screen

void openPixels(ScreenCapture capture) {
  if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
    state.setThreadDpiAwareness = reinterpret_cast<SetThreadDpiAwarenessContextFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
  }
  // Kept for the whole run; asked for again by the reads where it could not be had.
  PhysicalPixels physical;
  if (state.screenDC == nullptr) state.screenDC = win32DesktopCalls().getDC(nullptr);
  if (capture == ScreenCapture::Gdi || state.capture != nullptr) return;
  listenForDisplayNews();
  auto otherPoints = [](const std::vector<ScreenPoint>& points, std::vector<Colour>& values,
                        std::vector<char>& unread,
                        bool layered) { gdiRead(points, values, unread, false, layered); };
  state.capture =
      std::make_unique<DuplicationCapture>(win32DesktopCalls().duplication(), otherPoints,
                                           desktopIsNormal, sayOnStandardError, pointerImageNow);
  state.capture->start(capture == ScreenCapture::Auto, GetTickCount64());
}

bool pixelsWatchable() {
  return state.capture != nullptr && state.capture->watchable();
}

HANDLE watchPixels(bool pixels) {
  Win32Desktop& s = state;
  if (s.watchEvent == nullptr) s.watchEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (s.capture != nullptr) {
    if (pixels)
      s.capture->watch(s.watchEvent);
    else
      s.capture->stopWatching();
  }
  return s.watchEvent;
}

bool pixelsChangedWhileWatched() {
  return state.capture != nullptr && state.capture->changeSeen();
}

void pixelsWaited() {
  state.pass.waited();
}

bool screenIsSeen() {
  // The input desktop: another one (Winlogon's, the secure desktop of a UAC prompt) cannot
  // even be opened for reading, or has another name than ours.
  HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (input == nullptr) return false;
  wchar_t inputName[64] = {}, ourName[64] = {};
  const bool named =
      GetUserObjectInformationW(input, UOI_NAME, inputName, sizeof inputName, nullptr) &&
      GetUserObjectInformationW(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, ourName,
                                sizeof ourName, nullptr);
  CloseDesktop(input);
  if (named && lstrcmpiW(inputName, ourName) != 0) return false;
  // The session's connection: WTSQuerySessionInformationW, from wtsapi32 where it is there.
  using Query = BOOL(WINAPI*)(HANDLE, DWORD, int, LPWSTR*, DWORD*);
  using Free = void(WINAPI*)(PVOID);
  static HMODULE wts = LoadLibraryW(L"wtsapi32.dll");
  static const auto query = wts != nullptr
                                ? reinterpret_cast<Query>(reinterpret_cast<void*>(
                                      GetProcAddress(wts, "WTSQuerySessionInformationW")))
                                : nullptr;
  static const auto release =
      wts != nullptr
          ? reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSFreeMemory")))
          : nullptr;
  if (query == nullptr || release == nullptr) return true;
  constexpr DWORD kCurrentSession = static_cast<DWORD>(-1);  // WTS_CURRENT_SESSION
  constexpr int kConnectState = 8;                           // WTSConnectState
  constexpr int kActive = 0, kConnected = 1;                 // WTS_CONNECTSTATE_CLASS
  LPWSTR state = nullptr;
  DWORD bytes = 0;
  if (!query(nullptr, kCurrentSession, kConnectState, &state, &bytes) || state == nullptr)
    return true;
  const int connection = bytes >= sizeof(int) ? *reinterpret_cast<const int*>(state) : kActive;
  release(state);
  return connection == kActive || connection == kConnected;
}

void dropScreenContext() {
  Win32Desktop& s = state;
  if (s.screenDC != nullptr) ReleaseDC(nullptr, s.screenDC);
  s.screenDC = nullptr;
}

void reopenCapture(ScreenCapture capture) {
  state.capture.reset();
  state.displaysCheckedAtMs = 0;
  openPixels(capture);
}

namespace win32screen {

Colour readScreenPixel(int x, int y) {
  Win32Desktop& s = state;
  if (const Colour* held = s.pass.answer(x, y, fetchPass)) return *held;
  PhysicalPixels physical;
  if (s.capture != nullptr && !s.capture->off()) {
    // A point of its own, such as the one A+C captures: what a fullscreen program shows.
    const std::vector<ScreenPoint> point{{x, y}};
    s.capture->read(point, GetTickCount64(), s.read, s.unread);
    return s.unread[0] ? kOffScreenColour : s.read[0];
  }
  if (s.screenDC == nullptr) s.screenDC = win32DesktopCalls().getDC(nullptr);
  if (s.screenDC == nullptr) return kOffScreenColour;
  return static_cast<Colour>(win32DesktopCalls().getPixel(state.screenDC, x, y));
}

std::optional<ScreenPoint> cursorPosition() {
  POINT p{0, 0};
  if (state.setThreadDpiAwareness != nullptr) {
    PhysicalPixels physical;
    GetCursorPos(&p);
  } else if (!GetPhysicalCursorPos(&p)) {  // before Windows 10: physical where it can
    GetCursorPos(&p);
  }
  return ScreenPoint{static_cast<int>(p.x), static_cast<int>(p.y)};
}

}  // namespace win32screen
