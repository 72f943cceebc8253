// The toolkit layer on Win32: the main window and its controls.
// Supported: the main window with native controls (STATIC labels with a thin border, EDIT
// fields with a sunken edge, drop-down COMBOBOX lists whose opened list reaches 128 pixels
// below the box's top, check boxes, push buttons, colour panels) in the default GUI font;
// control actions and close requests fed into the program's event queue. Text is UTF-8
// inside and UTF-16 at the system, so any file name opens.
// The event pump is in events.cpp, the ticks in ticks.cpp, the dialogs and the
// message box in dialogs.cpp.
// Not supported: keyboard navigation between the controls with Tab.

// windows.h before the headers that build on it.
#include <windows.h>
// clang-format off
#include <commdlg.h>
#include <mmsystem.h>
// clang-format on

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "toolkit/backend.h"
#include "toolkit/check_box_clicks.h"
#include "toolkit/win32/win32.h"

namespace {

// The file dialogs hand back paths of at most this many UTF-16 units.
constexpr std::size_t kMaxDialogPath = 4095;
constexpr int kFirstControlId = 1000;

struct Win32Control {
  ControlKind kind;
  HWND handle;
  RECT layout;  // where the program placed it: x, y, width, height at 96 dots per inch
  bool coloured = false;
  COLORREF colour = 0;
  HBRUSH brush = nullptr;
};

struct Win32Toolkit {
  HINSTANCE instance = nullptr;
  HWND window = nullptr;
  HWND panel = nullptr;
  HFONT font = nullptr;
  // The window's dots per inch: the program lays the window out at 96 (100 %), and every
  // position and size goes out scaled to the monitor the window is on, so that it is sharp
  // at any scale (the process is per-monitor aware: coordinates are physical pixels).
  UINT dpi = USER_DEFAULT_SCREEN_DPI;
  std::vector<Win32Control> controls;
  bool settingText = false;  // text set by the program posts no action
  CheckBoxClicks clicks;
  std::vector<std::string> startLines;  // what openToolkit found for the user
};

Win32Toolkit state;

int scaled(int value) {
  return MulDiv(value, static_cast<int>(state.dpi), USER_DEFAULT_SCREEN_DPI);
}

// The window's dots per inch where Windows can tell per window (Windows 10 1607 on), the
// system's otherwise.
UINT dpiOf(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto forWindow = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (forWindow != nullptr && window != nullptr) {
    const UINT dpi = forWindow(window);
    if (dpi != 0) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// The dialog font (DEFAULT_GUI_FONT, made for the system's DPI) at the window's DPI. The
// font it replaces is the caller's to delete, once no control uses it.
void makeFont() {
  HFONT stock = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  LOGFONTW font{};
  HFONT made = nullptr;
  if (GetObjectW(stock, sizeof font, &font) == sizeof font) {
    HDC screen = GetDC(nullptr);
    const int systemDpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    if (systemDpi > 0)
      font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(state.dpi), systemDpi);
    made = CreateFontIndirectW(&font);
  }
  state.font = made != nullptr ? made : stock;
}

// The window's frame around the client area at the window's DPI.
RECT frameAround(RECT client, DWORD style) {
  using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi = reinterpret_cast<AdjustForDpiFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  if (adjustForDpi == nullptr || !adjustForDpi(&client, style, FALSE, 0, state.dpi))
    AdjustWindowRectEx(&client, style, FALSE, 0);
  return client;
}

// Every control where the program placed it, scaled to the window's DPI, in its font.
void layOutControls() {
  for (const Win32Control& c : state.controls) {
    MoveWindow(c.handle, scaled(c.layout.left), scaled(c.layout.top), scaled(c.layout.right),
               scaled(c.layout.bottom), TRUE);
    SendMessageW(c.handle, WM_SETFONT, reinterpret_cast<WPARAM>(state.font), TRUE);
  }
}

// The panel covers the client area.
void fitPanel() {
  RECT client{};
  GetClientRect(state.window, &client);
  if (state.panel != nullptr)
    SetWindowPos(state.panel, nullptr, 0, 0, client.right, client.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Program text for a control, cut to kMaxControlText whole characters (a character
// outside the basic plane is two UTF-16 units and is never split).
std::wstring controlText(const std::string& text) {
  return wide(cutControlText(text));
}

Win32Control* find(ControlId id) {
  if (id < 0 || static_cast<std::size_t>(id) >= state.controls.size()) return nullptr;
  return &state.controls[static_cast<std::size_t>(id)];
}

HWND listHandle(ControlId id) {
  Win32Control* c = find(id);
  return c != nullptr && c->kind == ControlKind::DropDown ? c->handle : nullptr;
}

Win32Control* findByHandle(HWND handle) {
  for (auto& c : state.controls)
    if (c.handle == handle) return &c;
  return nullptr;
}

// While Windows runs a loop of its own for a window of ours (between WM_ENTERSIZEMOVE and
// WM_EXITSIZEMOVE, WM_ENTERMENULOOP and WM_EXITMENULOOP), our wait for the timer does not
// run: a thread posts a message every millisecond, which that loop dispatches, and each
// takes the ticks due. At most one such message waits at a time.
int toolkitDialogs = 0;  // of the toolkit's own, open

class SystemLoopTicks {
 public:
  ~SystemLoopTicks() { leave(); }
  void enter(HWND window) {
    if (depth_++ > 0) return;
    stop_ = false;
    thread_ = std::thread([this, window] {
      timeBeginPeriod(1);  // Sleep(1) a millisecond, not the usual 15.6
      while (!stop_) {
        if (!posted_.exchange(true)) PostMessageW(window, kSystemLoopMessage, 0, 0);
        Sleep(1);
      }
      timeEndPeriod(1);
    });
  }
  void leave() {
    if (depth_ == 0 || --depth_ > 0) return;
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void round() {
    posted_ = false;
    if (depth_ > 0 && toolkitDialogs == 0) tickInsideSystemLoop();
  }
  void taken() { posted_ = false; }

 private:
  int depth_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> posted_{false};
};

SystemLoopTicks systemLoop;
bool inMenuLoop = false;  // a menu's loop took a message since the event loop last waited

// The loops Windows runs for a window of ours: a drag or a size of the main window and its
// system menu begin and end with a message sent to it; a menu that sends none (a text field's
// own context menu, which the control runs with TPM_NONOTIFY) shows in the message filter its
// loop calls for each message it takes, and has ended once the event loop waits again (as has
// a scroll bar's drag, in an opened list). Inside a dialog of the toolkit's own the rules wait
// for the dialog.
LRESULT CALLBACK mainWindowLoops(int code, WPARAM wParam, LPARAM lParam) {
  const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
  const HWND main = state.window;
  if (code == HC_ACTION && main != nullptr && sent->hwnd == main) {
    switch (sent->message) {
      case WM_ENTERSIZEMOVE:
      case WM_ENTERMENULOOP: systemLoop.enter(main); break;
      case WM_EXITSIZEMOVE:
      case WM_EXITMENULOOP: systemLoop.leave(); break;
      default: break;
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK menuLoops(int code, WPARAM wParam, LPARAM lParam) {
  if ((code == MSGF_MENU || code == MSGF_SCROLLBAR) && !inMenuLoop && toolkitDialogs == 0 &&
      state.window != nullptr) {
    inMenuLoop = true;
    systemLoop.enter(state.window);
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kSystemLoopMessage: systemLoop.round(); return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale, or the scale changed: Windows suggests the
      // window's new place and size; the controls follow.
      state.dpi = HIWORD(wParam);
      const HFONT old = state.font;
      makeFont();
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      fitPanel();
      layOutControls();
      if (old != state.font && old != GetStockObject(DEFAULT_GUI_FONT)) DeleteObject(old);
      return 0;
    }
    case WM_CLOSE:  // the close box, the system menu's Close, Alt+F4
      eventQueue().postClose();
      return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      // Logoff or shutdown: Windows ends the process soon after this returns, dialog or
      // not, so the keys are released here and now. The message comes through any
      // message loop, a dialog's included.
      if (wParam != FALSE) {
        if (EndHandler handler = endHandler()) handler(EndRequest::Terminate);
      }
      return 0;
    case kWakeMessage: return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void toggleCheckBox(HWND box) {
  const LRESULT now = SendMessageW(box, BM_GETCHECK, 0, 0);
  SendMessageW(box, BM_SETCHECK, now == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
}

LRESULT CALLBACK panelProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wParam) - kFirstControlId;
      const WORD code = HIWORD(wParam);
      Win32Control* c = find(id);
      if (c == nullptr) break;
      const bool action =
          (c->kind == ControlKind::TextField && code == EN_CHANGE && !state.settingText) ||
          (c->kind == ControlKind::DropDown && code == CBN_SELCHANGE) ||
          ((c->kind == ControlKind::Button || c->kind == ControlKind::CheckBox) &&
           code == BN_CLICKED);
      if (c->kind == ControlKind::CheckBox && code == BN_CLICKED) {
        // The box toggled itself; the program sees the click at its place in the queue.
        if (!state.clicks.clicked(id, eventQueue().postAction(id))) toggleCheckBox(c->handle);
        return 0;
      }
      if (action) eventQueue().postAction(id, shownBy(c->kind, id));
      return 0;
    }
    case WM_CTLCOLORSTATIC: {
      auto dc = reinterpret_cast<HDC>(wParam);
      Win32Control* c = findByHandle(reinterpret_cast<HWND>(lParam));
      if (c != nullptr && c->coloured && c->brush != nullptr) {
        SetBkColor(dc, c->colour);
        return reinterpret_cast<LRESULT>(c->brush);
      }
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_LBUTTONDOWN: SetFocus(hwnd); return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool registerClass(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = state.instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // The program's own icon (resource 1), where the .exe carries it.
  wc.hIcon = LoadIconW(state.instance, MAKEINTRESOURCEW(1));
  if (wc.hIcon == nullptr)
    wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = name;
  return RegisterClassExW(&wc) != 0;
}

}  // namespace

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

HWND mainWindow() {
  return state.window;
}

CheckBoxClicks& checkBoxClicks() {
  return state.clicks;
}

std::vector<std::string> programArguments(int, char**) {
  // The C runtime's argv holds the arguments in the ANSI code page; names outside it
  // survive only in the UTF-16 command line.
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wideArguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wideArguments == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(utf8(wideArguments[i]));
  LocalFree(wideArguments);
  return arguments;
}

void useStartingConsole() {
  // A program with a window starts with no console; output redirected to a file or a pipe
  // already has its handles. Otherwise write to the console of the command prompt that
  // started the program, if any.
  auto leadsNowhere = [](DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
  };
  const bool out = leadsNowhere(STD_OUTPUT_HANDLE), err = leadsNowhere(STD_ERROR_HANDLE);
  if (!out && !err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (out) std::freopen("CONOUT$", "w", stdout);
  if (err) std::freopen("CONOUT$", "w", stderr);
}

bool openToolkit() {
  state.instance = GetModuleHandleW(nullptr);
  state.font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));  // until the window's DPI
  state.startLines = keepTimerResolution(windowsBuild(), systemSetProcessInformation());
  return registerClass(L"PixelpressWindow", windowProc) &&
         registerClass(L"PixelpressPanel", panelProc);
}

std::string noDisplayMessage() {
  return "cannot create its window";
}

std::vector<std::string> toolkitStartLines() {
  return state.startLines;
}

ScreenSize primaryScreenSize() {
  return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

void createMainWindow(const std::string& title, int clientX, int clientY, int clientWidth,
                      int clientHeight) {
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;  // fixed size, no maximize
  RECT outer{clientX, clientY, clientX + clientWidth, clientY + clientHeight};
  AdjustWindowRectEx(&outer, style, FALSE, 0);
  state.window = CreateWindowExW(0, L"PixelpressWindow", wide(title).c_str(), style, outer.left,
                                 outer.top, outer.right - outer.left, outer.bottom - outer.top,
                                 nullptr, nullptr, state.instance, nullptr);
  if (state.window == nullptr) return;
  SetWindowsHookExW(WH_CALLWNDPROC, mainWindowLoops, nullptr, GetCurrentThreadId());
  SetWindowsHookExW(WH_MSGFILTER, menuLoops, nullptr, GetCurrentThreadId());
  // At the DPI of the monitor the window is on: the client area scaled, about the same
  // centre (the program centred it with its size at 96).
  state.dpi = dpiOf(state.window);
  makeFont();
  if (state.dpi != USER_DEFAULT_SCREEN_DPI) {
    const int width = scaled(clientWidth), height = scaled(clientHeight);
    const int left = clientX + clientWidth / 2 - width / 2;
    const int top = clientY + clientHeight / 2 - height / 2;
    const RECT frame = frameAround({left, top, left + width, top + height}, style);
    SetWindowPos(state.window, nullptr, frame.left, frame.top, frame.right - frame.left,
                 frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  RECT client{};
  GetClientRect(state.window, &client);
  state.panel =
      CreateWindowExW(0, L"PixelpressPanel", L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                      client.right, client.bottom, state.window, nullptr, state.instance, nullptr);
  ShowWindow(state.window, SW_SHOW);
  UpdateWindow(state.window);
}

ToolkitDialogOpen::ToolkitDialogOpen() {
  ++toolkitDialogs;
}

ToolkitDialogOpen::~ToolkitDialogOpen() {
  --toolkitDialogs;
}

void backInTheEventLoop() {
  if (!inMenuLoop) return;
  inMenuLoop = false;
  systemLoop.leave();
}

void systemLoopMessageTaken() {
  systemLoop.taken();
}

NativeWindow mainWindowHandle() {
  return state.window;
}

void refreshFrame() {
  if (state.window == nullptr) return;
  SetWindowPos(state.window, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  // The panel takes whatever client area the new frame leaves.
  fitPanel();
}

ControlId createControl(ControlKind kind, int x, int y, int width, int height,
                        const std::string& text) {
  if (state.panel == nullptr) return kNoControl;
  const auto id = static_cast<ControlId>(state.controls.size());
  const wchar_t* className = L"STATIC";
  DWORD style = WS_CHILD | WS_VISIBLE;
  DWORD exStyle = 0;
  switch (kind) {
    case ControlKind::Label: style |= SS_LEFT | WS_BORDER; break;
    case ControlKind::TextField:
      className = L"EDIT";
      style |= WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;
      exStyle = WS_EX_CLIENTEDGE;
      break;
    case ControlKind::DropDown:
      className = L"COMBOBOX";
      style |= WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_NOINTEGRALHEIGHT;
      height = kDropDownListReach;
      break;
    case ControlKind::CheckBox:
      className = L"BUTTON";
      style |= WS_TABSTOP | BS_AUTOCHECKBOX;
      break;
    case ControlKind::Button:
      className = L"BUTTON";
      style |= WS_TABSTOP | BS_PUSHBUTTON;
      break;
    case ControlKind::ColourPanel: style |= SS_LEFT; break;
  }
  state.settingText = true;
  HWND handle = CreateWindowExW(exStyle, className, controlText(text).c_str(), style, scaled(x),
                                scaled(y), scaled(width), scaled(height), state.panel,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstControlId + id)),
                                state.instance, nullptr);
  state.settingText = false;
  if (handle == nullptr) return kNoControl;
  SendMessageW(handle, WM_SETFONT, reinterpret_cast<WPARAM>(state.font), FALSE);
  state.controls.push_back({kind, handle, RECT{x, y, width, height}});
  return id;
}

void setText(ControlId id, const std::string& text) {
  Win32Control* c = find(id);
  if (c == nullptr) return;
  state.settingText = true;
  SetWindowTextW(c->handle, controlText(text).c_str());
  state.settingText = false;
}

std::string getText(ControlId id) {
  Win32Control* c = find(id);
  if (c == nullptr) return "";
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(c->handle)) + 1, L'\0');
  const int n = GetWindowTextW(c->handle, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return utf8(text);
}

void setColour(ControlId id, int red, int green, int blue) {
  Win32Control* c = find(id);
  if (c == nullptr) return;
  const COLORREF colour = RGB(red, green, blue);
  if (c->coloured && c->colour == colour) return;
  if (c->brush != nullptr) DeleteObject(c->brush);
  c->coloured = true;
  c->colour = colour;
  c->brush = CreateSolidBrush(colour);
  InvalidateRect(c->handle, nullptr, TRUE);
}

void setChecked(ControlId id, bool checked) {
  Win32Control* c = find(id);
  if (c != nullptr && c->kind == ControlKind::CheckBox)
    SendMessageW(c->handle, BM_SETCHECK,
                 checked != state.clicks.flipped(id) ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool isChecked(ControlId id) {
  Win32Control* c = find(id);
  return c != nullptr && c->kind == ControlKind::CheckBox &&
         (SendMessageW(c->handle, BM_GETCHECK, 0, 0) == BST_CHECKED) != state.clicks.flipped(id);
}

void listAdd(ControlId id, const std::string& text) {
  if (HWND list = listHandle(id))
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(controlText(text).c_str()));
}

void listRewrite(ControlId id, int index, const std::string& text) {
  HWND list = listHandle(id);
  if (list == nullptr || index < 0 || index >= listCount(id)) return;
  const LRESULT selected = SendMessageW(list, CB_GETCURSEL, 0, 0);
  SendMessageW(list, CB_DELETESTRING, static_cast<WPARAM>(index), 0);
  SendMessageW(list, CB_INSERTSTRING, static_cast<WPARAM>(index),
               reinterpret_cast<LPARAM>(controlText(text).c_str()));
  SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

void listRemove(ControlId id, int index) {
  HWND list = listHandle(id);
  if (list == nullptr || index < 0 || index >= listCount(id)) return;
  const LRESULT selected = SendMessageW(list, CB_GETCURSEL, 0, 0);
  SendMessageW(list, CB_DELETESTRING, static_cast<WPARAM>(index), 0);
  // The entry below a removed one moves up with its selection; a removed selection is gone.
  const LRESULT now = selected == index ? -1 : selected > index ? selected - 1 : selected;
  SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(now), 0);
}

void listClear(ControlId id) {
  if (HWND list = listHandle(id)) SendMessageW(list, CB_RESETCONTENT, 0, 0);
}

void listSelect(ControlId id, int index) {
  HWND list = listHandle(id);
  if (list == nullptr) return;
  const bool valid = index >= 0 && index < listCount(id);
  SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(valid ? index : -1), 0);
}

int listSelected(ControlId id) {
  HWND list = listHandle(id);
  if (list == nullptr) return -1;
  const LRESULT selected = SendMessageW(list, CB_GETCURSEL, 0, 0);
  return selected == CB_ERR ? -1 : static_cast<int>(selected);
}

int listCount(ControlId id) {
  HWND list = listHandle(id);
  if (list == nullptr) return 0;
  const LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
  return count == CB_ERR ? 0 : static_cast<int>(count);
}

std::string listText(ControlId id, int index) {
  HWND list = listHandle(id);
  if (list == nullptr || index < 0 || index >= listCount(id)) return "";
  const LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  if (length == CB_ERR) return "";
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(index),
               reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(length));
  return utf8(text);
}
