// Desktop access on Windows.
// Supported: pixels of the whole screen through one screen device context taken at start,
// batched per evaluation pass (the boxes FetchPlan picks over the monitors, copied with
// BitBlt into one DIB section),
// pixels and the cursor both in physical screen pixels under any display scaling,
// the global key state with "pressed since the previous query" (the presses through raw
// input), key input through
// SendInput and the release on exit through keybd_event, both with the key's scan code and
// extended flag (a release with those of its press), diagnostic lines written by a thread
// of their own, the minimize and maximize boxes.

// windows.h before the headers that build on it.
#include <windows.h>
// clang-format off
#include <mmsystem.h>
// clang-format on

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/desktop_win32_calls.h"
#include "desktop/pixel_pass.h"

Win32DesktopCalls& win32DesktopCalls() {
  static Win32DesktopCalls calls;
  return calls;
}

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

void registerRawKeys();  // the presses of keys, below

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

// GetPixel's answer for a point on no monitor, gaps between monitors included.
constexpr Colour kOffScreen = 0xFFFFFFFF;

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

bool sameAreas(const std::vector<Area>& a, const std::vector<Area>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Area& x, const Area& y) {
    return x.x0 == y.x0 && x.y0 == y.y0 && x.x1 == y.x1 && x.y1 == y.y1;
  });
}

// Plans the pass over the monitors (in physical pixels) again when its points or the
// monitors changed; the boxes lie one below the other in the DIB section.
void planPass() {
  Win32Desktop& s = state;
  s.monitorsNow.clear();
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&s.monitorsNow));
  if (s.planned && sameAreas(s.monitorsNow, s.monitors)) return;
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
    Colour colour = kOffScreen;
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

bool openDesktop() {
  if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
    state.setThreadDpiAwareness = reinterpret_cast<SetThreadDpiAwarenessContextFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
  }
  registerRawKeys();
  // Kept for the whole run. Without one every pixel reads as 255, 255, 255.
  if (state.screenDC == nullptr) {
    PhysicalPixels physical;
    state.screenDC = GetDC(nullptr);
  }
  return true;
}

Colour readScreenPixel(int x, int y) {
  Win32Desktop& s = state;
  if (s.screenDC == nullptr) return kOffScreen;
  if (s.pass.active()) {
    if (s.pass.stale()) fetchPass();
    const std::size_t i = s.pass.find(x, y);
    if (i != PixelPass::kNotInPass) return s.pass.values()[i];
  }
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

namespace {

// Key presses as raw input registered for the background (RIDEV_INPUTSINK) tells them to a
// message-only window of ours: GetAsyncKeyState's "pressed since the previous query" bit is
// shared by every program of the session and taken by whichever asks first, so a tap
// between two ticks could go to a game or an overlay that polls too. Where raw input cannot
// be registered, that bit.
struct RawKeys {
  HWND window = nullptr;
  std::array<bool, 256> pressedSince{};
};
RawKeys rawKeys;

// Mouse buttons are no keyboard input: they keep the shared bit.
bool isMouseButton(int vk) {
  return vk == VK_LBUTTON || vk == VK_RBUTTON || vk == VK_MBUTTON || vk == VK_XBUTTON1 ||
         vk == VK_XBUTTON2;
}

void takeRawInput(HRAWINPUT input) {
  RAWINPUT data;
  UINT size = sizeof data;
  if (GetRawInputData(input, RID_INPUT, &data, &size, sizeof(RAWINPUTHEADER)) == UINT(-1)) return;
  if (data.header.dwType != RIM_TYPEKEYBOARD || (data.data.keyboard.Flags & RI_KEY_BREAK)) return;
  rawKeys.pressedSince[data.data.keyboard.VKey & 0xFF] = true;
}

// Takes in the raw input waiting for our window, and only that.
void takeWaitingRawInput() {
  MSG msg;
  while (PeekMessageW(&msg, rawKeys.window, WM_INPUT, WM_INPUT, PM_REMOVE)) {
    takeRawInput(reinterpret_cast<HRAWINPUT>(msg.lParam));
    DefWindowProcW(msg.hwnd, msg.message, msg.wParam, msg.lParam);  // frees the input
  }
}

LRESULT CALLBACK rawInputProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INPUT) takeRawInput(reinterpret_cast<HRAWINPUT>(lParam));
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void registerRawKeys() {
  if (rawKeys.window != nullptr) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = rawInputProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"PixelpressRawKeys";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                wc.hInstance, nullptr);
  if (window == nullptr) return;
  RAWINPUTDEVICE keyboard{};
  keyboard.usUsagePage = 0x01;  // generic desktop
  keyboard.usUsage = 0x06;      // keyboard
  keyboard.dwFlags = RIDEV_INPUTSINK;
  keyboard.hwndTarget = window;
  if (!RegisterRawInputDevices(&keyboard, 1, sizeof keyboard)) {
    DestroyWindow(window);
    return;
  }
  rawKeys.window = window;
}

bool usesRawKeys(int code) {
  return rawKeys.window != nullptr && code >= 0 && code < 256 && !isMouseButton(code);
}

}  // namespace

bool isKeyDown(int code) {
  if (!usesRawKeys(code)) return GetAsyncKeyState(code) != 0;
  takeWaitingRawInput();
  const bool pressed = rawKeys.pressedSince[static_cast<std::size_t>(code)];
  rawKeys.pressedSince[static_cast<std::size_t>(code)] = false;
  return pressed || (GetAsyncKeyState(code) & 0x8000) != 0;
}

void forgetKeyPress(int code) {
  if (!usesRawKeys(code)) {
    GetAsyncKeyState(code);  // reading the key clears its "pressed since" bit
    return;
  }
  takeWaitingRawInput();
  rawKeys.pressedSince[static_cast<std::size_t>(code)] = false;
}

namespace {

// The scan code of a virtual key, and whether it carries the E0 (or E1) prefix: games that
// read scan codes (raw input, DirectInput) see a key with scan code 0 as no key at all.
struct ScanCode {
  WORD code;
  DWORD extended;  // KEYEVENTF_EXTENDEDKEY or 0
};

// Keys that every PC keyboard sends with the E0 prefix, whatever the layout.
bool alwaysExtended(int vk) {
  switch (vk) {
    case VK_CANCEL:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_END:
    case VK_HOME:
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
    case VK_INSERT:
    case VK_DELETE:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
    case VK_DIVIDE:
    case VK_NUMLOCK:
    case VK_RCONTROL:
    case VK_RMENU: return true;
    default: return false;
  }
}

// The keypad digits' scan codes, the same on every layout (NUMPAD0 to NUMPAD9).
constexpr WORD kKeypadScanCodes[] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};

ScanCode scanCodeOf(int vk) {
  // The two keys the system's table gets wrong for a keyboard's make codes: Print Screen
  // comes back as Alt+SysRq's 54, and Pause as E1 1D, which read as E0 1D is Right Ctrl.
  // Pause is sent as 45 without the extended flag (45 with it is Num Lock).
  if (vk == VK_SNAPSHOT) return {0x37, KEYEVENTF_EXTENDEDKEY};
  if (vk == VK_PAUSE) return {0x45, 0};
  const UINT scan = win32DesktopCalls().mapVirtualKey(static_cast<UINT>(vk), MAPVK_VK_TO_VSC_EX);
  WORD code = static_cast<WORD>(scan & 0xFF);
  // Where the system's table has none (Wine's, for the keypad digits), the fixed one.
  if (code == 0 && vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) code = kKeypadScanCodes[vk - VK_NUMPAD0];
  const bool extended = (scan & 0xFF00) == 0xE000 || alwaysExtended(vk);
  return {code, extended ? static_cast<DWORD>(KEYEVENTF_EXTENDEDKEY) : 0};
}

// The scan code and flags each key was last pressed with, while it is down: its release
// carries them, whatever keyboard layout is current by then, or a game reading scan codes
// would keep the pressed one down.
struct PressedKeys {
  std::array<ScanCode, 256> scan{};
  std::array<bool, 256> down{};
};
PressedKeys pressed;

ScanCode releaseScanCodeOf(int vk) {
  const auto k = static_cast<std::size_t>(vk);
  return pressed.down[k] ? pressed.scan[k] : scanCodeOf(vk);
}

}  // namespace

bool sendKeyInput(int code, bool release) {
  const int vk = code & 0xFF;
  const ScanCode scan = release ? releaseScanCodeOf(vk) : scanCodeOf(vk);
  INPUT input;
  ZeroMemory(&input, sizeof input);
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = static_cast<WORD>(vk);
  input.ki.wScan = scan.code;
  input.ki.dwFlags = (release ? KEYEVENTF_KEYUP : 0) | scan.extended;
  input.ki.time = 0;
  input.ki.dwExtraInfo = 0;
  // SendInput takes nothing while input belongs to another desktop (the lock screen, a
  // UAC prompt) or is blocked; then the key did not go down or up.
  if (win32DesktopCalls().sendInput(1, &input, sizeof(INPUT)) != 1) return false;
  const auto k = static_cast<std::size_t>(vk);
  pressed.down[k] = !release;
  pressed.scan[k] = scan;
  return true;
}

void releaseKeyOnExit(int code) {
  const int vk = code & 0xFF;
  const ScanCode scan = releaseScanCodeOf(vk);  // the release a game sees must match its press
  keybd_event(static_cast<BYTE>(vk), static_cast<BYTE>(scan.code), KEYEVENTF_KEYUP | scan.extended,
              0);
  pressed.down[static_cast<std::size_t>(vk)] = false;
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

namespace {

// Diagnostic lines go out from a thread of their own, so that the GUI thread never waits
// for a reader, and the handle's mode (a pipe shared with the shell that started the
// program) stays as it is. The queue is bounded: while the reader lags that far behind,
// new lines are dropped, never parts of lines.
class LineWriter {
 public:
  static constexpr std::size_t kMaxQueued = 1024;

  void add(HANDLE out, std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.size() >= kMaxQueued) return;
      queue_.emplace_back(out, std::move(line));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

  // Waits up to timeout for the lines queued so far to be written (at the program's end).
  void drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::pair<HANDLE, std::string> line = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      writeWhole(line.first, line.second);
      lock.lock();
      writing_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  // WriteFile may take part of a line (a pipe, a console); the rest follows.
  static void writeWhole(HANDLE out, const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      DWORD written = 0;
      if (!WriteFile(out, line.data() + done, static_cast<DWORD>(line.size() - done), &written,
                     nullptr) ||
          written == 0)
        return;  // a closed pipe, a broken console: the line is lost, nothing else
      done += written;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::deque<std::pair<HANDLE, std::string>> queue_;
  bool started_ = false, writing_ = false;
};

LineWriter& lineWriter() {
  static LineWriter* writer = new LineWriter;  // never destroyed: its thread outlives main
  return *writer;
}

}  // namespace

void flushKeyReleases() {
  // keybd_event hands each release over at once; the lines before it get a moment to go out.
  lineWriter().drain(std::chrono::milliseconds(200));
}

void writeDiagnosticLine(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;  // no console, nothing redirected
  lineWriter().add(out, text + "\r\n");
}

void waitMs(int ms) {
  if (ms < 0) return;
  // Sleep counts in the system timer's steps, 15.6 ms unless someone asked for finer:
  // a tap's 25 ms would last 31. Finer steps only for the wait.
  timeBeginPeriod(1);
  Sleep(static_cast<DWORD>(ms));
  timeEndPeriod(1);
  // The screen may have changed meanwhile: the pass's later reads copy afresh.
  state.pass.waited();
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
