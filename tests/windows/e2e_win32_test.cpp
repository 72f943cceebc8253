// The Windows program driven from outside as a user would drive it: window messages and
// SendInput only, nothing called inside the program. Usage: win32_e2e_tests PIXELPRESS.exe
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "window/layout.h"

namespace {

std::wstring programPath;

struct KeyMessage {
  UINT message;
  WPARAM vk;
};
std::vector<KeyMessage> received;
COLORREF probeColour = RGB(255, 255, 255);

LRESULT CALLBACK driverProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP: received.push_back({message, wParam}); return 0;
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(hwnd, &r);
      HBRUSH brush = CreateSolidBrush(probeColour);
      FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
      DeleteObject(brush);
      return 1;
    }
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void pump(int ms) {
  const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(2);
  } while (GetTickCount() < end);
}

// Starts the program with the command line given after its name. Wine's start of a process
// fails now and then on a busy machine before any of the program has run (the parent hears
// only that the child's loader never reported in): the start is tried again twice, and each
// failure is printed with Windows' error code.
bool startProgram(const std::wstring& arguments, bool inheritHandles, STARTUPINFOW& si,
                  PROCESS_INFORMATION& process) {
  for (int attempt = 1;; ++attempt) {
    std::wstring commandLine = L"\"" + programPath + L"\"" + arguments;
    if (CreateProcessW(programPath.c_str(), commandLine.data(), nullptr, nullptr, inheritHandles, 0,
                       nullptr, nullptr, &si, &process))
      return true;
    const DWORD error = GetLastError();
    std::fprintf(stderr, "starting the program failed (error %lu), attempt %d of 3\n",
                 static_cast<unsigned long>(error), attempt);
    if (attempt == 3) return false;
    Sleep(500);
  }
}

std::wstring className(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

// WM_GETTEXT, since GetWindowText does not read another process's controls.
std::wstring windowText(HWND hwnd) {
  wchar_t text[256] = {};
  SendMessageW(hwnd, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text));
  return text;
}

BOOL CALLBACK collectChild(HWND hwnd, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
  return TRUE;
}

void sendKey(WORD vk, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &input, sizeof input);
}

class WindowsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = driverProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PixelpressDriver";
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    RegisterClassW(&wc);
    probe = CreateWindowExW(WS_EX_TOPMOST | WS_EX_NOACTIVATE, L"PixelpressDriver", L"probe",
                            WS_POPUP | WS_VISIBLE, 300, 300, 60, 60, nullptr, nullptr, wc.hInstance,
                            nullptr);
    receiver =
        CreateWindowExW(0, L"PixelpressDriver", L"receiver", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 500,
                        700, 200, 100, nullptr, nullptr, wc.hInstance, nullptr);
    pump(200);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (errorWrite != nullptr) {
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
      si.hStdError = errorWrite;
    }
    ASSERT_TRUE(startProgram(arguments, errorWrite != nullptr, si, process));
    for (int i = 0; i < 500 && server == nullptr; ++i) {
      server = FindWindowW(nullptr, L"SERVER");
      pump(10);
    }
    ASSERT_NE(server, nullptr) << "no window titled SERVER";
    // The window shows before its controls are all made: wait for every one of them.
    for (int i = 0; i < 500 && controls.size() < std::size(kLayout); ++i) {
      pump(10);
      panel = GetWindow(server, GW_CHILD);
      controls.clear();
      if (panel != nullptr)
        EnumChildWindows(panel, collectChild, reinterpret_cast<LPARAM>(&controls));
    }
    pump(300);
  }

  void TearDown() override {
    if (process.hProcess != nullptr) {
      if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT)
        TerminateProcess(process.hProcess, 1);
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
    DestroyWindow(probe);
    DestroyWindow(receiver);
  }

  void paintProbe(COLORREF colour) {
    probeColour = colour;
    InvalidateRect(probe, nullptr, TRUE);
    UpdateWindow(probe);
    pump(30);
  }

  void focusReceiver() {
    SetForegroundWindow(receiver);
    SetFocus(receiver);
    pump(100);
    received.clear();
  }

  void hold(std::initializer_list<WORD> keys) {
    for (WORD k : keys) sendKey(k, false);
    pump(250);
    for (WORD k : keys) sendKey(k, true);
    pump(150);
  }

  bool receives(WORD vk, UINT message) {
    for (int i = 0; i < 1000; ++i) {
      for (auto it = received.begin(); it != received.end(); ++it) {
        if (it->vk == vk && it->message == message) {
          received.erase(received.begin(), it + 1);
          return true;
        }
      }
      pump(2);
    }
    return false;
  }

  // The program's control of this name, by its place in the window's layout table.
  HWND control(const ControlId& name) {
    return controls.at(static_cast<std::size_t>(layoutIndex(name)));
  }

  void click(const ControlId& name) {
    PostMessageW(control(name), BM_CLICK, 0, 0);
    pump(200);
  }

  void type(const ControlId& name, const wchar_t* text) {
    SendMessageW(control(name), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
  }

  COLORREF indicator() {
    RECT r;
    GetWindowRect(control(statusPanel), &r);
    HDC screen = GetDC(nullptr);
    const COLORREF c = GetPixel(screen, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    ReleaseDC(nullptr, screen);
    return c;
  }

  DWORD exitCode() {
    if (WaitForSingleObject(process.hProcess, 5000) != WAIT_OBJECT_0) return 9999;
    DWORD code = 9999;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
  }

  // Closes the window as a user does: the key a rule holds (B) comes up, and the program
  // ends with 0.
  void closeAndSeeBReleased() {
    PostMessageW(server, WM_CLOSE, 0, 0);
    EXPECT_TRUE(receives('B', WM_KEYUP)) << "closing did not release the held key";
    EXPECT_EQ(exitCode(), 0u);
  }

  // "S": the save dialog once it is shown, or none.
  HWND openSaveDialog() {
    click(saveButton);
    HWND dialog = nullptr;
    for (int i = 0; i < 500 && dialog == nullptr; ++i) {
      dialog = FindWindowW(L"#32770", L"Save As");
      pump(10);
    }
    pump(300);
    return dialog;
  }

  // A "Down" rule for B on the probe, built through window messages, started with A+R,
  // holding B down.
  void holdBThroughADownRule() {
    click(newButton);
    EXPECT_EQ(SendMessageW(control(ruleCombo), CB_GETCOUNT, 0, 0), 1);
    type(xField, L"330");
    type(yField, L"331");
    SendMessageW(control(keyCombo), CB_SETCURSEL, 35, 0);  // B(66)
    SendMessageW(control(modeCombo), CB_SETCURSEL, 1, 0);  // "Down"
    type(rField, L"17");
    type(gField, L"34");
    type(bField, L"51");
    click(modButton);
    paintProbe(RGB(255, 255, 255));
    focusReceiver();
    hold({'A', 'R'});
    ASSERT_EQ(indicator(), RGB(0, 255, 0)) << "A+R did not start the run";
    paintProbe(RGB(17, 34, 51));
    ASSERT_TRUE(receives('B', WM_KEYDOWN)) << "the rule's key did not arrive";
  }

  void expectTheRulesGoOnWhileAMenuIsOpen(const char* menu);

  std::wstring arguments;       // after the program's name, each with its leading space
  HANDLE errorWrite = nullptr;  // the program's standard error, where a test reads it
  PROCESS_INFORMATION process{};
  HWND probe = nullptr, receiver = nullptr, server = nullptr, panel = nullptr;
  std::vector<HWND> controls;
};

TEST_F(WindowsEndToEnd, WindowAndControlsMatchTheLayout) {
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  POINT origin{0, 0};
  ClientToScreen(server, &origin);
  EXPECT_EQ(origin.x, (sw - 180) / 2);
  EXPECT_EQ(origin.y, (sh - 140) / 2);
  RECT client;
  GetClientRect(server, &client);
  EXPECT_EQ(client.right, 180);
  EXPECT_EQ(client.bottom, 140);
  const LONG style = GetWindowLongW(server, GWL_STYLE);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_TRUE(style & WS_SYSMENU);

  struct Expected {
    const wchar_t* cls;
    int x, y, w, h;
    const wchar_t* text;
  };
  const Expected expected[] = {
      {L"ComboBox", 0, 1, 100, 20, L""},      {L"Static", 100, 3, 15, 16, L"X:"},
      {L"Edit", 115, 1, 25, 20, L""},         {L"Static", 140, 3, 15, 16, L"Y:"},
      {L"Edit", 155, 1, 25, 20, L""},         {L"ComboBox", 0, 21, 100, 20, L""},
      {L"Static", 100, 23, 32, 16, L"Mode:"}, {L"ComboBox", 132, 21, 49, 20, L""},
      {L"Static", 0, 43, 15, 16, L"R:"},      {L"Edit", 15, 41, 25, 20, L""},
      {L"Button", 40, 44, 15, 15, L""},       {L"Static", 55, 43, 36, 16, L"Check:"},
      {L"ComboBox", 91, 41, 44, 20, L""},     {L"Static", 135, 41, 20, 20, L""},
      {L"Static", 155, 41, 20, 60, L""},      {L"Static", 0, 63, 15, 16, L"G:"},
      {L"Edit", 15, 61, 25, 20, L""},         {L"Button", 40, 64, 15, 15, L""},
      {L"Static", 55, 63, 36, 16, L"Check:"}, {L"ComboBox", 91, 61, 44, 20, L""},
      {L"Static", 135, 61, 20, 20, L""},      {L"Static", 0, 83, 15, 16, L"B:"},
      {L"Edit", 15, 81, 25, 20, L""},         {L"Button", 40, 84, 15, 15, L""},
      {L"Static", 55, 83, 36, 16, L"Check:"}, {L"ComboBox", 91, 81, 44, 20, L""},
      {L"Static", 135, 81, 20, 20, L""},      {L"Button", 0, 101, 40, 20, L"New"},
      {L"Button", 40, 101, 40, 20, L"Del"},   {L"Button", 80, 101, 40, 20, L"Mod"},
      {L"Button", 120, 101, 20, 20, L"S"},    {L"Button", 140, 101, 20, 20, L"L"},
      {L"Static", 0, 123, 30, 16, L"Strum:"}, {L"Button", 30, 123, 15, 15, L""},
      {L"Edit", 45, 121, 25, 20, L""},        {L"Static", 70, 123, 40, 16, L"EVtimer:"},
      {L"Edit", 110, 121, 30, 20, L"50"},     {L"Static", 140, 121, 20, 20, L""},
  };
  ASSERT_EQ(controls.size(), 38u);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const Expected& e = expected[i];
    HWND c = controls[i];
    RECT r;
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, panel, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(className(c), e.cls) << "control " << i;
    EXPECT_EQ(r.left, e.x) << "control " << i;
    EXPECT_EQ(r.top, e.y) << "control " << i;
    EXPECT_EQ(r.right - r.left, e.w) << "control " << i;
    if (className(c) == L"ComboBox") {
      // Opened, the list reaches 128 pixels below the box's top.
      RECT closed;
      GetWindowRect(c, &closed);
      SendMessageW(c, CB_SHOWDROPDOWN, TRUE, 0);
      pump(50);
      HWND list = FindWindowW(L"ComboLBox", nullptr);
      ASSERT_NE(list, nullptr) << "control " << i;
      RECT opened;
      GetWindowRect(list, &opened);
      SendMessageW(c, CB_SHOWDROPDOWN, FALSE, 0);
      pump(50);
      // Windows opens the list to exactly 128 pixels; Wine shrinks it to a short list's
      // entries, and a long one to the whole entries that fit, so it may fall short by less
      // than an entry's height (whatever the fonts on the machine make that) and the border.
      const int reach = opened.bottom - closed.top;
      EXPECT_LE(reach, 128) << "control " << i;
      if (SendMessageW(c, CB_GETCOUNT, 0, 0) > 10) {
        const auto entry = static_cast<int>(SendMessageW(c, CB_GETITEMHEIGHT, 0, 0));
        EXPECT_GT(reach, 128 - entry - 2) << "control " << i << ", entries " << entry << " high";
      }
    } else {
      EXPECT_EQ(r.bottom - r.top, e.h) << "control " << i;
    }
    EXPECT_EQ(windowText(c), e.text) << "control " << i;
  }
  EXPECT_TRUE(GetWindowLongW(control(xLabel), GWL_STYLE) & WS_BORDER);           // label
  EXPECT_TRUE(GetWindowLongW(control(xField), GWL_EXSTYLE) & WS_EX_CLIENTEDGE);  // text field
  EXPECT_EQ(GetWindowLongW(control(rCheckBox), GWL_STYLE) & BS_TYPEMASK, BS_AUTOCHECKBOX);
  EXPECT_EQ(GetWindowLongW(control(ruleCombo), GWL_STYLE) & 3, CBS_DROPDOWNLIST);
  EXPECT_EQ(SendMessageW(control(keyCombo), CB_GETCOUNT, 0, 0), 94);
  wchar_t entry[32] = {};
  SendMessageW(control(keyCombo), CB_GETLBTEXT, 59, reinterpret_cast<LPARAM>(entry));
  EXPECT_STREQ(entry, L"Z(90)");
  SendMessageW(control(rModeCombo), CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(entry));
  EXPECT_STREQ(entry, L"x<");
  EXPECT_EQ(indicator(), RGB(255, 0, 0));

  PostMessageW(server, WM_CLOSE, 0, 0);
  EXPECT_EQ(exitCode(), 0u);
}

TEST_F(WindowsEndToEnd, RuleBuiltByHandPressesItsKeySavesAndClosingReleasesIt) {
  holdBThroughADownRule();
  paintProbe(RGB(255, 255, 255));
  EXPECT_TRUE(receives('B', WM_KEYUP));
  paintProbe(RGB(17, 34, 51));
  EXPECT_TRUE(receives('B', WM_KEYDOWN));

  hold({'A', 'W'});
  EXPECT_EQ(indicator(), RGB(255, 0, 0)) << "A+W did not stop the run";
  EXPECT_NE(GetAsyncKeyState('B') & 0x8000, 0);  // stopping leaves the key held

  // "S": the save dialog, a file name typed into it, "Save".
  wchar_t tempDir[MAX_PATH];
  GetTempPathW(MAX_PATH, tempDir);
  const std::wstring file = std::wstring(tempDir) + L"pixelpress e2e \u00e9\u4e2d.txt";
  DeleteFileW(file.c_str());
  const HWND dialog = openSaveDialog();
  ASSERT_NE(dialog, nullptr) << "no save dialog";
  const std::wstring typed = file.substr(0, file.size() - 4);  // the dialog adds .txt
  SetDlgItemTextW(dialog, 0x47c, typed.c_str());               // the file name box
  if (GetDlgItem(dialog, 0x47c) == nullptr) SetDlgItemTextW(dialog, 0x480, typed.c_str());
  PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  for (int i = 0; i < 300 && GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    pump(10);
  pump(100);
  HANDLE h =
      CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the rule file was not written";
  char bytes[512] = {};
  DWORD read = 0;
  ReadFile(h, bytes, sizeof bytes, &read, nullptr);
  CloseHandle(h);
  DeleteFileW(file.c_str());
  EXPECT_EQ(std::string(bytes, read),
            "1\r\nKeyString_1\r\n0\r\n330\r\n331\r\n66\r\n1\r\n35\r\n17\r\n1\r\n0\r\n34\r\n1\r\n"
            "0\r\n51\r\n1\r\n0\r\n3\r\n0\r\n\r\n50\r\n");

  // Closing releases the held key, then the program ends with 0.
  focusReceiver();
  closeAndSeeBReleased();
  EXPECT_EQ(GetAsyncKeyState('B') & 0x8000, 0);
}

// With a menu open (a loop of Windows' own, as a drag or a size of the window runs): the
// rules go on at their rate, a held key is released when its condition ends and pressed
// again. Judged by the system's key state: the menu has the keyboard, not the receiver.
void WindowsEndToEnd::expectTheRulesGoOnWhileAMenuIsOpen(const char* menu) {
  paintProbe(RGB(255, 255, 255));
  bool released = false;
  for (int i = 0; i < 200 && !released; ++i) {
    released = (GetAsyncKeyState('B') & 0x8000) == 0;
    pump(10);
  }
  EXPECT_TRUE(released) << "the held key stayed down while " << menu << " was open";
  paintProbe(RGB(17, 34, 51));
  bool pressed = false;
  for (int i = 0; i < 200 && !pressed; ++i) {
    pressed = (GetAsyncKeyState('B') & 0x8000) != 0;
    pump(10);
  }
  EXPECT_TRUE(pressed) << "no press while " << menu << " was open";
  for (int i = 0; i < 2; ++i) {  // the menu closes
    sendKey(VK_ESCAPE, false);
    sendKey(VK_ESCAPE, true);
    pump(100);
  }
  focusReceiver();
  closeAndSeeBReleased();
}

TEST_F(WindowsEndToEnd, TheRulesGoOnWhileTheSystemMenuIsOpen) {
  holdBThroughADownRule();
  SetForegroundWindow(server);
  PostMessageW(server, WM_SYSCOMMAND, SC_KEYMENU, VK_SPACE);
  pump(500);
  expectTheRulesGoOnWhileAMenuIsOpen("the system menu");
}

// A text field's own context menu (the right-click menu of an edit control, whose loop the
// control runs, not the main window, and which sends no notice of it).
TEST_F(WindowsEndToEnd, TheRulesGoOnWhileATextFieldsContextMenuIsOpen) {
  holdBThroughADownRule();
  SetForegroundWindow(server);
  const HWND field = control(xField);
  RECT r;
  GetWindowRect(field, &r);
  PostMessageW(field, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(field),
               MAKELPARAM(r.left + 5, r.top + 5));
  pump(500);
  ASSERT_NE(FindWindowW(L"#32768", nullptr), nullptr) << "no menu opened";
  expectTheRulesGoOnWhileAMenuIsOpen("the field's menu");
}

// A check box clicked while the save dialog is open shows its click at once; the program
// sees it after the "New" clicked before it: "New" shows its rule with the red box checked,
// and the click then clears it.
TEST_F(WindowsEndToEnd, ACheckBoxClickedDuringTheSaveDialogShowsAtOnceAndRunsInOrder) {
  const HWND dialog = openSaveDialog();
  ASSERT_NE(dialog, nullptr) << "no save dialog";
  ASSERT_EQ(SendMessageW(control(rCheckBox), BM_GETCHECK, 0, 0), BST_UNCHECKED);
  click(newButton);
  click(rCheckBox);
  EXPECT_EQ(SendMessageW(control(rCheckBox), BM_GETCHECK, 0, 0), BST_CHECKED)
      << "the box did not show its click at once";
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  for (int i = 0; i < 300 && IsWindow(dialog); ++i) pump(10);
  pump(300);
  EXPECT_EQ(SendMessageW(control(ruleCombo), CB_GETCOUNT, 0, 0), 1) << "the \"New\" was lost";
  EXPECT_EQ(SendMessageW(control(rCheckBox), BM_GETCHECK, 0, 0), BST_UNCHECKED)
      << "the click was not applied after the rule \"New\" showed";
}

TEST_F(WindowsEndToEnd, LogoffWhileTheSaveDialogIsOpenReleasesTheHeldKeyAndEnds) {
  holdBThroughADownRule();
  ASSERT_NE(openSaveDialog(), nullptr) << "no save dialog";
  focusReceiver();
  // What Windows sends every top-level window at logoff.
  DWORD_PTR answer = 0;
  ASSERT_NE(SendMessageTimeoutW(server, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 2000,
                                &answer),
            0);
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the program refused the logoff";
  SendMessageTimeoutW(server, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 2000, &answer);
  EXPECT_TRUE(receives('B', WM_KEYUP)) << "the held key stayed down";
  EXPECT_EQ(exitCode(), 0u);
  EXPECT_EQ(GetAsyncKeyState('B') & 0x8000, 0);
}

// "pixelpress.exe RULEFILE", the file's name outside every 8-bit code page: the program
// reads its UTF-16 command line and starts with the rules loaded, as "L" loads them.
// The program started at 150 % (144 dots per inch; Wine takes the DPI from the registry,
// as Windows takes it from the display settings): the window is laid out at that scale, its
// client area and every control one and a half times as large, about the same centre.
class WindowsEndToEndAt144Dpi : public WindowsEndToEnd {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &desktop, nullptr),
              ERROR_SUCCESS);
    DWORD size = sizeof before;
    hadValue = RegQueryValueExW(desktop, L"LogPixels", nullptr, nullptr,
                                reinterpret_cast<BYTE*>(&before), &size) == ERROR_SUCCESS;
    const DWORD dpi = 144;
    RegSetValueExW(desktop, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi),
                   sizeof dpi);
    WindowsEndToEnd::SetUp();
  }
  void TearDown() override {
    WindowsEndToEnd::TearDown();
    if (hadValue)
      RegSetValueExW(desktop, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&before),
                     sizeof before);
    else
      RegDeleteValueW(desktop, L"LogPixels");
    RegCloseKey(desktop);
  }
  HKEY desktop = nullptr;
  DWORD before = 96;
  bool hadValue = false;
};

TEST_F(WindowsEndToEndAt144Dpi, TheWindowIsLaidOutAtTheMonitorsScale) {
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  RECT client;
  GetClientRect(server, &client);
  EXPECT_EQ(client.right, 270);
  EXPECT_EQ(client.bottom, 210);
  POINT origin{0, 0};
  ClientToScreen(server, &origin);
  EXPECT_NEAR(origin.x + 135, (sw - 180) / 2 + 90, 1);
  EXPECT_NEAR(origin.y + 105, (sh - 140) / 2 + 70, 1);
  ASSERT_EQ(controls.size(), std::size(kLayout));
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const ControlRow& row = kLayout[i];
    RECT r;
    GetWindowRect(controls[i], &r);
    MapWindowPoints(nullptr, panel, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, MulDiv(row.x, 144, 96)) << "control " << i;
    EXPECT_EQ(r.top, MulDiv(row.y, 144, 96)) << "control " << i;
    EXPECT_EQ(r.right - r.left, MulDiv(row.w, 144, 96)) << "control " << i;
  }
}

class WindowsEndToEndWithRuleFile : public WindowsEndToEnd {
 protected:
  void SetUp() override {
    wchar_t tempDir[MAX_PATH];
    GetTempPathW(MAX_PATH, tempDir);
    file = std::wstring(tempDir) + L"pixelpress start \u00e9\u4e2d.txt";
    const char bytes[] =
        "1\r\nKeyString_1\r\n0\r\n330\r\n331\r\n66\r\n1\r\n35\r\n17\r\n1\r\n0\r\n34\r\n1\r\n"
        "0\r\n51\r\n1\r\n0\r\n3\r\n0\r\n\r\n50\r\n";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, bytes, sizeof bytes - 1, &written, nullptr);
    CloseHandle(h);
    arguments = L" \"" + file + L"\"";
    WindowsEndToEnd::SetUp();
  }
  void TearDown() override {
    WindowsEndToEnd::TearDown();
    DeleteFileW(file.c_str());
  }
  std::wstring file;
};

TEST_F(WindowsEndToEndWithRuleFile, StartsWithTheFilesRulesLoaded) {
  ASSERT_EQ(SendMessageW(control(ruleCombo), CB_GETCOUNT, 0, 0), 1) << "the rule was not loaded";
  EXPECT_EQ(windowText(control(xField)), L"330");
  EXPECT_EQ(windowText(control(yField)), L"331");
  paintProbe(RGB(255, 255, 255));
  focusReceiver();
  hold({'A', 'R'});
  ASSERT_EQ(indicator(), RGB(0, 255, 0)) << "A+R did not start the loaded rule";
  paintProbe(RGB(17, 34, 51));
  EXPECT_TRUE(receives('B', WM_KEYDOWN)) << "the loaded rule did not press its key";
  closeAndSeeBReleased();
}

// The program's standard error in a pipe, read once the program has ended.
class WindowsEndToEndReadingErrors : public WindowsEndToEnd {
 protected:
  void SetUp() override {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&errorRead, &errorWrite, &inherit, 0));
    SetHandleInformation(errorRead, HANDLE_FLAG_INHERIT, 0);
    WindowsEndToEnd::SetUp();
    CloseHandle(errorWrite);
    errorWrite = nullptr;
  }
  void TearDown() override {
    WindowsEndToEnd::TearDown();
    if (errorRead != nullptr) CloseHandle(errorRead);
  }

  // The lines written, once the program has ended; how many of them contain `part`.
  int linesWith(const std::string& part) {
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(errorRead, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++count;
    return count;
  }

  HANDLE errorRead = nullptr;
  std::string text;  // what was read so far
};

class WindowsEndToEndCaptureGdi : public WindowsEndToEndReadingErrors {
 protected:
  void SetUp() override {
    arguments = L" --capture=gdi";
    WindowsEndToEndReadingErrors::SetUp();
  }
};

// Wine has no Desktop Duplication: the program says so in one line and reads through GDI,
// a rule acting on the probe's colour as before.
TEST_F(WindowsEndToEndReadingErrors, WithoutDuplicationOneLineSaysSoAndGdiReads) {
  holdBThroughADownRule();
  closeAndSeeBReleased();
  // E_NOTIMPL where Wine's DXGI says duplication is not implemented.
  EXPECT_EQ(linesWith("pixelpress: the screen cannot be duplicated (error 0x"), 1);
  EXPECT_EQ(linesWith("); reading it through GDI\r\n"), 1);
}

// Told to read through GDI, the program asks for no duplication.
TEST_F(WindowsEndToEndCaptureGdi, ReadsThroughGdiWithoutAskingForDuplication) {
  holdBThroughADownRule();
  closeAndSeeBReleased();
  EXPECT_EQ(linesWith("duplicated"), 0);
}

// --version writes one line to standard output, here a pipe, and opens no window.
TEST(WindowsCommandLine, VersionGoesToStandardOutput) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(startProgram(L" --version", true, si, process));
  CloseHandle(writeEnd);
  std::string out;
  char buffer[256];
  DWORD n = 0;
  while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  CloseHandle(readEnd);
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 5000), WAIT_OBJECT_0);
  DWORD code = 9999;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(out, "pixelpress " PIXELPRESS_VERSION "\r\n");  // text mode, as on a console
  EXPECT_EQ(FindWindowW(nullptr, L"SERVER"), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: win32_e2e_tests PIXELPRESS.exe\n");
    return 2;
  }
  const std::string path = argv[1];
  // Wine shows the Linux file system as drive Z:.
  programPath.assign(path.begin(), path.end());
  if (!programPath.empty() && programPath[0] == L'/') programPath = L"Z:" + programPath;
  return RUN_ALL_TESTS();
}
