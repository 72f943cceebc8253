// The Win32 desktop backend against a real Windows desktop (Wine on Xvfb in `make test`).
#include <gtest/gtest.h>
#include <windows.h>
// clang-format off
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/priority.h"
#include "desktop/win32/calls.h"
#include "desktop/win32/win32.h"
#include "desktop_contracts.h"
#include "toolkit/toolkit.h"
#include "toolkit/win32/calls.h"
#include "toolkit/win32/win32.h"
#include "toolkit_contracts.h"

namespace {

std::vector<MSG> keyMessages;
COLORREF paintColour = RGB(17, 34, 51);

LRESULT CALLBACK testWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: keyMessages.push_back({hwnd, message, wParam, lParam, 0, {0, 0}}); return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r;
      GetClientRect(hwnd, &r);
      HBRUSH brush = CreateSolidBrush(paintColour);
      FillRect(dc, &r, brush);
      DeleteObject(brush);
      // A marker pixel in each corner.
      SetPixel(dc, 0, 0, RGB(255, 0, 0));
      SetPixel(dc, r.right - 1, r.bottom - 1, RGB(0, 255, 0));
      EndPaint(hwnd, &ps);
      return 0;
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
    Sleep(5);
  } while (GetTickCount() < end);
}

class Win32Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(openDesktop());
    WNDCLASSW wc{};
    wc.lpfnWndProc = testWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PixelpressTestWindow";
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    RegisterClassW(&wc);
  }

  void TearDown() override {
    for (HWND w : windows) DestroyWindow(w);
    pump(50);
  }

  HWND popup(int x, int y, int w, int h) {
    HWND hwnd =
        CreateWindowExW(WS_EX_TOPMOST, L"PixelpressTestWindow", L"probe", WS_POPUP | WS_VISIBLE, x,
                        y, w, h, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    windows.push_back(hwnd);
    UpdateWindow(hwnd);
    pump(300);
    return hwnd;
  }

  // A window in front with the keyboard focus, its key messages not yet seen.
  HWND focusedPopup() {
    HWND w = popup(10, 10, 100, 100);
    SetForegroundWindow(w);
    SetFocus(w);
    pump(100);
    keyMessages.clear();
    return w;
  }

  std::vector<HWND> windows;
};

// A pipe of 4 KiB standing in for standard error, nobody reading it until the test does;
// the handle before comes back with restore() or at the end.
class StandardErrorPipe {
 public:
  StandardErrorPipe() {
    if (CreatePipe(&read_, &write_, nullptr, 4096)) SetStdHandle(STD_ERROR_HANDLE, write_);
  }
  ~StandardErrorPipe() {
    restore();
    if (read_ != nullptr) CloseHandle(read_);
    if (write_ != nullptr) CloseHandle(write_);
  }
  StandardErrorPipe(const StandardErrorPipe&) = delete;
  StandardErrorPipe& operator=(const StandardErrorPipe&) = delete;
  bool open() const { return write_ != nullptr; }
  void restore() { SetStdHandle(STD_ERROR_HANDLE, saved_); }
  // Up to n bytes, waiting for them.
  std::string read(DWORD n) {
    std::string bytes(n, '\0');
    DWORD got = 0;
    if (!ReadFile(read_, bytes.data(), n, &got, nullptr)) got = 0;
    bytes.resize(got);
    return bytes;
  }
  // What the writer puts in over the next 400 ms, read as it comes.
  std::string drain() {
    std::string bytes;
    for (int i = 0; i < 20; ++i) {
      DWORD available = 0;
      PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr);
      if (available > 0) bytes += read(available);
      pump(20);
    }
    return bytes;
  }

 private:
  HANDLE saved_ = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE read_ = nullptr, write_ = nullptr;
};

TEST_F(Win32Desktop, PaintedPixelsReadBackExactlyAndOffScreenReadsWhite) {
  popup(100, 50, 200, 100);
  EXPECT_EQ(readScreenPixel(100, 50), static_cast<Colour>(RGB(255, 0, 0)));
  EXPECT_EQ(readScreenPixel(299, 149), static_cast<Colour>(RGB(0, 255, 0)));
  EXPECT_EQ(readScreenPixel(150, 100), static_cast<Colour>(RGB(17, 34, 51)));
  const Rgb c = splitColour(readScreenPixel(101, 51));
  EXPECT_EQ(c.r, 17);
  EXPECT_EQ(c.g, 34);
  EXPECT_EQ(c.b, 51);

  contract::pointsOffTheScreenReadWhite(GetSystemMetrics(SM_CXSCREEN),
                                        GetSystemMetrics(SM_CYSCREEN));
}

TEST_F(Win32Desktop, PassReadsMatchSingleReadsAndAWaitReadsAfresh) {
  HWND w = popup(100, 50, 200, 100);
  const std::vector<ScreenPoint> points = {{100, 50}, {299, 149}, {150, 100}, {-1, 3},
                                           {0, 0},    {150, 100}, {100000, 5}};
  contract::passReadsEqualSingleReads(points, {101, 51});

  beginPixelPass(points.data(), points.size());
  EXPECT_EQ(readScreenPixel(150, 100), static_cast<Colour>(RGB(17, 34, 51)));
  paintColour = RGB(1, 2, 99);
  InvalidateRect(w, nullptr, TRUE);
  UpdateWindow(w);
  pump(200);   // Wine shows a window's new pixels on the screen a moment later
  waitMs(25);  // as a tap does
  EXPECT_EQ(readScreenPixel(150, 100), static_cast<Colour>(RGB(1, 2, 99)));
  endPixelPass();
  paintColour = RGB(17, 34, 51);
}

TEST_F(Win32Desktop, CapturedCursorPointIsTheProbedPoint) {
  popup(400, 300, 50, 50);
  SetCursorPos(413, 327);
  pump(50);
  const ScreenPoint p = cursorPosition().value();
  EXPECT_EQ(p.x, 413);
  EXPECT_EQ(p.y, 327);
  EXPECT_EQ(readScreenPixel(p.x, p.y), static_cast<Colour>(RGB(17, 34, 51)));
}

TEST_F(Win32Desktop, InjectedKeysReachTheFocusedWindow) {
  HWND w = popup(10, 10, 100, 100);
  SetForegroundWindow(w);
  SetFocus(w);
  pump(100);
  struct Case {
    int code;
    WPARAM vk;
    unsigned scan;  // as the window sees it in lParam bits 16-23
    bool extended;  // lParam bit 24
  };
  const Case cases[] = {{'A', 'A', 0x1E, false},
                        {'Z', 'Z', 0x2C, false},
                        {'0', '0', 0x0B, false},
                        {VK_RETURN, VK_RETURN, 0x1C, false},
                        {VK_SPACE, VK_SPACE, 0x39, false},
                        {VK_LEFT, VK_LEFT, 0x4B, true},
                        {VK_NUMPAD7, VK_NUMPAD7, 0x47, false},
                        {VK_F5, VK_F5, 0x3F, false},
                        {VK_RCONTROL, VK_CONTROL, 0x1D, true},
                        {0x141, 'A', 0x1E, false}};
  for (const Case& c : cases) {
    keyMessages.clear();
    sendKeyInput(c.code, false);
    sendKeyInput(c.code, true);
    pump(60);
    ASSERT_EQ(keyMessages.size(), 2u) << "code " << c.code;
    EXPECT_EQ(keyMessages[0].message, static_cast<UINT>(WM_KEYDOWN));
    EXPECT_EQ(keyMessages[0].wParam, c.vk);
    EXPECT_EQ(keyMessages[1].message, static_cast<UINT>(WM_KEYUP));
    EXPECT_EQ(keyMessages[1].wParam, c.vk);
    for (const MSG& m : keyMessages) {
      EXPECT_EQ((m.lParam >> 16) & 0xFF, static_cast<LPARAM>(c.scan)) << "code " << c.code;
      EXPECT_EQ(((m.lParam >> 24) & 1) != 0, c.extended) << "code " << c.code;
    }
  }
  // The release on exit carries the same scan code.
  keyMessages.clear();
  sendKeyInput('Z', false);
  releaseKeyOnExit('Z');
  pump(60);
  ASSERT_EQ(keyMessages.size(), 2u);
  EXPECT_EQ(keyMessages[1].message, static_cast<UINT>(WM_KEYUP));
  EXPECT_EQ((keyMessages[1].lParam >> 16) & 0xFF, 0x2C);
}

TEST_F(Win32Desktop, KeyStateFollowsInjectedPressesAndReleaseOnExit) {
  HWND w = popup(10, 10, 100, 100);
  SetForegroundWindow(w);
  pump(50);
  isKeyDown('Q');
  sendKeyInput('Q', false);
  pump(30);
  EXPECT_TRUE(isKeyDown('Q'));
  releaseKeyOnExit('Q');
  pump(30);
  isKeyDown('Q');  // may still report the press since the previous query
  EXPECT_FALSE(isKeyDown('Q'));
  EXPECT_EQ(GetAsyncKeyState('Q') & 0x8000, 0);
}

// A game or an overlay that polls GetAsyncKeyState takes its shared "pressed since" bit;
// a hot key tapped between two ticks must still count here.
TEST_F(Win32Desktop, ATapBetweenTwoQueriesCountsWhateverElsePolls) {
  HWND w = popup(10, 10, 100, 100);
  SetForegroundWindow(w);
  pump(50);
  forgetKeyPress('K');
  sendKeyInput('K', false);
  sendKeyInput('K', true);
  pump(30);
  GetAsyncKeyState('K');  // another program's poll
  EXPECT_TRUE(isKeyDown('K'));
  EXPECT_FALSE(isKeyDown('K')) << "the press counted twice";
  sendKeyInput('K', false);
  sendKeyInput('K', true);
  pump(30);
  forgetKeyPress('K');
  EXPECT_FALSE(isKeyDown('K')) << "a forgotten press counted";
}

TEST_F(Win32Desktop, WindowButtonsByKind) {
  HWND w =
      CreateWindowExW(0, L"PixelpressTestWindow", L"frame", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                      0, 0, 100, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  windows.push_back(w);
  const LONG base = GetWindowLongW(w, GWL_STYLE);
  struct Case {
    int kind;
    LONG added;
  };
  for (const Case& c : {Case{2, WS_MINIMIZEBOX}, Case{3, WS_MAXIMIZEBOX},
                        Case{1, WS_MINIMIZEBOX | WS_MAXIMIZEBOX}, Case{0, 0}, Case{7, 0}}) {
    SetWindowLongW(w, GWL_STYLE, base);
    addWindowButtons(w, c.kind);
    EXPECT_EQ(GetWindowLongW(w, GWL_STYLE) & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), c.added)
        << "kind " << c.kind;
  }
}

// Timed by the performance counter: Wine's GetTickCount is the count its server last
// wrote, which lags by milliseconds on a busy machine (21 ms read across this 30 ms sleep).
TEST_F(Win32Desktop, WaitSleepsAndNegativeReturnsAtOnce) {
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  waitMs(-5);
  waitMs(30);
  QueryPerformanceCounter(&end);
  EXPECT_GE((end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart, 29);
}

// The toolkit's one main window, made once for these tests.
void ensureMainWindow() {
  if (mainWindowHandle() != nullptr) return;
  ASSERT_TRUE(openToolkit());
  createMainWindow("SERVER", 100, 100, 180, 140);
  ASSERT_NE(mainWindowHandle(), nullptr);
}

// What starting the toolkit finds (a refusal to keep the timers at full speed: under Wine,
// the first flag) is left to the caller, which writes it through its writer thread: the
// toolkit writes nothing to standard error on the GUI thread, where a console with a
// selection would hold the write.
TEST(Win32Toolkit, StartingWritesNothingToStandardErrorItself) {
  // The toolkit starts once a process: this is the first test to start it.
  ASSERT_EQ(mainWindowHandle(), nullptr) << "a test before this one started the toolkit";
  int fds[2];
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
  std::fflush(stderr);
  const int saved = _dup(2);
  _dup2(fds[1], 2);
  ensureMainWindow();
  std::fflush(stderr);
  _dup2(saved, 2);
  _close(saved);
  _close(fds[1]);
  std::string written;
  char buffer[256];
  for (int n; (n = _read(fds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  _close(fds[0]);
  EXPECT_EQ(written, "");
}

// The flag that keeps the timer resolution of a hidden window exists from Windows 11 (build
// 22000) on, and Windows 10 refuses it: it is asked for only from build 22000 on, so that
// Windows 10 says nothing about it at every start. What is refused is a line each.
TEST(Win32Toolkit, TheTimerResolutionFlagIsAskedForOnlyWhereItExists) {
  static std::vector<ULONG> asked;
  const SetProcessInformationCall refusingTheSecond = [](HANDLE, PROCESS_INFORMATION_CLASS,
                                                         LPVOID information, DWORD) -> WINBOOL {
    const ULONG flag = static_cast<PROCESS_POWER_THROTTLING_STATE*>(information)->ControlMask;
    asked.push_back(flag);
    SetLastError(ERROR_INVALID_PARAMETER);
    return flag == PROCESS_POWER_THROTTLING_EXECUTION_SPEED ? TRUE : FALSE;
  };
  EXPECT_EQ(keepTimerResolution(19045, refusingTheSecond), std::vector<std::string>{});
  EXPECT_EQ(asked, std::vector<ULONG>{PROCESS_POWER_THROTTLING_EXECUTION_SPEED});
  asked.clear();
  EXPECT_EQ(keepTimerResolution(22631, refusingTheSecond),
            std::vector<std::string>{"pixelpress: Windows refused to stop lowering the timer "
                                     "resolution while the window is hidden (error 87)"});
  EXPECT_EQ(asked, (std::vector<ULONG>{PROCESS_POWER_THROTTLING_EXECUTION_SPEED,
                                       PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION}));
  EXPECT_EQ(keepTimerResolution(22631, nullptr).size(), 2u) << "no SetProcessInformation";
}

TEST(Win32Toolkit, ControlTextIsCutInWholeCharacters) {
  ensureMainWindow();
  const ControlId field = createControl(ControlKind::TextField, 0, 0, 40, 20, "");
  const std::string face = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  const std::string text = std::string(kMaxControlText - 1, 'a') + face + "b";
  setText(field, text);
  EXPECT_EQ(getText(field), std::string(kMaxControlText - 1, 'a') + face);
}

TEST(Win32Toolkit, ACloseRequestIsHandledWithinATenthOfASecondWhileTicksRunLate) {
  ensureMainWindow();
  contract::aCloseRequestIsAnsweredWhileTicksRunLate(
      {[] { PostMessageW(static_cast<HWND>(mainWindowHandle()), WM_CLOSE, 0, 0); }});
}

// The desktop's notifier is an event handle, passed as its value.
TEST(Win32Toolkit, PausedTicksComeBackOnlyWhenTheirQuestionSaysSo) {
  ensureMainWindow();
  auto handle = [](int value) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value));
  };
  contract::pausedTicksComeBackOnlyWhenTheirQuestionSaysSo(
      {[] {
         return static_cast<int>(
             reinterpret_cast<std::intptr_t>(CreateEventW(nullptr, FALSE, FALSE, nullptr)));
       },
       [handle](int value) { SetEvent(handle(value)); }, [](int) {},
       [handle](int value) { CloseHandle(handle(value)); }});
}

// A tick timer that cannot be armed must not stop the ticks for good: the timer of the
// usual resolution takes over, and where that fails too, a thread.
TEST(Win32Toolkit, ATimerThatCannotBeArmedStillTicks) {
  ensureMainWindow();
  Win32ToolkitCalls& calls = win32ToolkitCalls();
  const Win32ToolkitCalls real = calls;
  static int refusals;
  for (int refused : {1, 1000}) {  // the high-resolution timer only; every timer
    refusals = refused;
    calls.setWaitableTimer = [](HANDLE timer, const LARGE_INTEGER* due, LONG period,
                                PTIMERAPCROUTINE routine, LPVOID argument,
                                WINBOOL resume) -> WINBOOL {
      if (refusals > 0) {
        --refusals;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      return SetWaitableTimer(timer, due, period, routine, argument, resume);
    };
    startTickTimer(100);
    int ticks = 0;
    const DWORD end = GetTickCount() + 300;
    while (GetTickCount() < end)
      if (waitEvent().kind == EventKind::Tick) ++ticks;
    stopTickTimer();
    EXPECT_GE(ticks, 20) << "refused " << refused;
  }
  calls = real;
}

// The lines go out from a thread of their own: a pipe nobody empties costs lines, never a
// wait of the GUI thread, and the pipe (shared with the shell) keeps its blocking mode.
TEST_F(Win32Desktop, DiagnosticLinesToAPipeNobodyReadsAreDroppedWithoutWaiting) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 4096));
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
  ASSERT_TRUE(openDesktop());
  // Far more than the pipe holds; a blocking write on this thread would never come back.
  const DWORD start = GetTickCount();
  for (int i = 0; i < 2000; ++i) writeDiagnosticLine("CONDITIONS ARE FALSE");
  const DWORD took = GetTickCount() - start;
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  DWORD mode = 0;
  ASSERT_TRUE(GetNamedPipeHandleState(writeEnd, &mode, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(mode & PIPE_NOWAIT, 0u) << "the pipe was switched to writes that never wait";
  // Whole lines only, however the writes were split.
  std::string read;
  char buffer[4096];
  for (int i = 0; i < 20; ++i) {
    DWORD available = 0, n = 0;
    PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr);
    if (available > 0 && ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr))
      read.append(buffer, n);
    pump(20);
  }
  CloseHandle(readEnd);
  CloseHandle(writeEnd);
  EXPECT_LT(took, 2000u);
  const std::string line = "CONDITIONS ARE FALSE\r\n";
  ASSERT_GE(read.size(), line.size());
  EXPECT_EQ(read.size() % line.size(), 0u);
  EXPECT_EQ(read.substr(0, line.size()), line);
}

// The program's lines on standard error (the lock screen's, duplication's) are written while
// the rules run: a standard error that takes nothing (a pipe nobody empties, as a console
// with a selection holds every write) must not hold the caller.
TEST_F(Win32Desktop, ErrorLinesNeverHoldTheCaller) {
  StandardErrorPipe err;
  ASSERT_TRUE(err.open());
  ASSERT_TRUE(openDesktop());
  const DWORD start = GetTickCount();
  for (int i = 0; i < 2000; ++i) writeErrorLine("pixelpress: the screen cannot be read");
  const DWORD took = GetTickCount() - start;
  err.restore();
  EXPECT_EQ(err.read(39), "pixelpress: the screen cannot be read\r\n");
  err.drain();  // the writer goes on with what it has left
  EXPECT_LT(took, 2000u);
}

// On the lock screen or a UAC prompt, BitBlt fails and GetPixel answers CLR_INVALID: the
// pass is not readable and its points keep what was read before, never white.
TEST_F(Win32Desktop, AScreenThatCannotBeReadMakesThePassUnreadable) {
  popup(100, 50, 200, 100);
  const std::vector<ScreenPoint> points = {{150, 100}, {120, 60}};
  beginPixelPass(points.data(), points.size());
  EXPECT_TRUE(pixelPassReadable());
  endPixelPass();
  Win32DesktopCalls& calls = win32DesktopCalls();
  const Win32DesktopCalls real = calls;
  calls.bitBlt = [](HDC, int, int, int, int, HDC, int, int, DWORD) -> WINBOOL { return FALSE; };
  calls.getPixel = [](HDC, int, int) -> COLORREF { return CLR_INVALID; };
  beginPixelPass(points.data(), points.size());
  EXPECT_FALSE(pixelPassReadable());
  EXPECT_EQ(readScreenPixel(150, 100), static_cast<Colour>(RGB(17, 34, 51)));
  endPixelPass();
  calls = real;
  beginPixelPass(points.data(), points.size());
  EXPECT_TRUE(pixelPassReadable());
  endPixelPass();
}

// A pass read through GDI copies the screen without CAPTUREBLT, which makes the mouse cursor
// flicker on Windows 10 and 11 at the rates the passes read (GDI's documentation of BitBlt:
// CAPTUREBLT includes layered windows, and the cursor is hidden and shown for it).
TEST_F(Win32Desktop, APassReadThroughGdiCopiesWithoutCaptureBlt) {
  popup(100, 50, 200, 100);
  static std::vector<DWORD> rops;
  rops.clear();
  Win32DesktopCalls& calls = win32DesktopCalls();
  const Win32DesktopCalls real = calls;
  calls.bitBlt = [](HDC to, int x, int y, int w, int h, HDC from, int fx, int fy, DWORD rop) {
    rops.push_back(rop);
    return BitBlt(to, x, y, w, h, from, fx, fy, rop);
  };
  const std::vector<ScreenPoint> points = {{150, 100}, {120, 60}};
  beginPixelPass(points.data(), points.size());
  EXPECT_TRUE(pixelPassReadable());
  endPixelPass();
  calls = real;
  ASSERT_FALSE(rops.empty()) << "the pass did not read through GDI";
  for (DWORD rop : rops) EXPECT_EQ(rop, static_cast<DWORD>(SRCCOPY));
}

// The run's thread joins the multimedia class scheduler's "Games" task at high priority
// (AvSetMmThreadCharacteristicsW(L"Games", &index), then AvSetMmThreadPriority(handle,
// AVRT_PRIORITY_HIGH)) and leaves it with AvRevertMmThreadCharacteristics(handle), the same
// handle, once. Wine only stubs the three: these are recording versions. A scheduler that
// refuses the task (it returns NULL) leaves the thread at normal priority, and nothing to undo.
TEST(Win32Priority, TheRunJoinsTheGamesTaskAtHighPriorityAndLeavesIt) {
  static std::vector<std::string> calls;
  calls.clear();
  static bool refuse = false;
  Win32DesktopCalls& c = win32DesktopCalls();
  const Win32DesktopCalls real = c;
  c.avSetMmThreadCharacteristics = [](LPCWSTR task, LPDWORD index) -> HANDLE {
    calls.push_back(std::string("join ") + (std::wstring(task) == L"Games" ? "Games" : "other") +
                    (index != nullptr ? "" : " without an index"));
    if (refuse) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return reinterpret_cast<HANDLE>(0x1234);
  };
  c.avSetMmThreadPriority = [](HANDLE task, AVRT_PRIORITY priority) -> WINBOOL {
    calls.push_back("priority " + std::to_string(reinterpret_cast<std::uintptr_t>(task)) + " " +
                    std::to_string(priority));
    return TRUE;
  };
  c.avRevertMmThreadCharacteristics = [](HANDLE task) -> WINBOOL {
    calls.push_back("leave " + std::to_string(reinterpret_cast<std::uintptr_t>(task)));
    return TRUE;
  };
  const PriorityGrant got = raiseRunPriority();
  EXPECT_EQ(got.kind, PriorityGrant::Kind::Higher);
  EXPECT_EQ(got.what, "high priority in the multimedia class scheduler's \"Games\" task");
  lowerRunPriority();
  lowerRunPriority();  // nothing held: nothing to leave
  EXPECT_EQ(calls, (std::vector<std::string>{"join Games", "priority 4660 1", "leave 4660"}));

  calls.clear();
  refuse = true;
  const PriorityGrant refused = raiseRunPriority();
  lowerRunPriority();
  refuse = false;
  c = real;
  EXPECT_EQ(refused.kind, PriorityGrant::Kind::Normal);
  EXPECT_NE(refused.what.find("normal priority (the multimedia class scheduler refused"),
            std::string::npos)
      << refused.what;
  EXPECT_EQ(calls, (std::vector<std::string>{"join Games"}));
}

// Without the screen's device context (GetDC failed) nothing can be read: the pass is
// unreadable, never white, and the context is asked for again until it comes.
TEST_F(Win32Desktop, WithoutTheScreensContextThePassIsUnreadableUntilItComesBack) {
  popup(100, 50, 200, 100);
  const std::vector<ScreenPoint> points = {{150, 100}};
  Win32DesktopCalls& calls = win32DesktopCalls();
  const Win32DesktopCalls real = calls;
  calls.getDC = [](HWND) -> HDC { return nullptr; };
  dropScreenContext();
  beginPixelPass(points.data(), points.size());
  EXPECT_FALSE(pixelPassReadable());
  EXPECT_NE(readScreenPixel(150, 100), static_cast<Colour>(RGB(255, 255, 255)));
  endPixelPass();
  calls = real;
  beginPixelPass(points.data(), points.size());
  EXPECT_TRUE(pixelPassReadable());
  EXPECT_EQ(readScreenPixel(150, 100), static_cast<Colour>(RGB(17, 34, 51)));
  endPixelPass();
}

// A window in front that runs as administrator would drop the keys without an error
// (UIPI): they are not sent, not counted as sent (so a rule sends them again later), and
// one line says why, once.
TEST_F(Win32Desktop, KeysForAWindowRunningAsAdministratorAreHeldBackWithOneLine) {
  focusedPopup();
  StandardErrorPipe err;
  ASSERT_TRUE(err.open());
  Win32DesktopCalls& calls = win32DesktopCalls();
  const Win32DesktopCalls real = calls;
  calls.foregroundAbove = [] { return true; };
  EXPECT_FALSE(sendKeyInput('Q', false));
  EXPECT_FALSE(sendKeyInput('Q', false));
  calls = real;
  const std::string said = err.drain();
  err.restore();
  EXPECT_TRUE(keyMessages.empty());
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("as administrator"), std::string::npos) << said;
  EXPECT_FALSE(foregroundRunsHigher()) << "the test's own window, in front";
  EXPECT_TRUE(sendKeyInput('Q', false));
  EXPECT_TRUE(sendKeyInput('Q', true));
  pump(60);
  EXPECT_EQ(keyMessages.size(), 2u);
}

// A window in front whose process's integrity level cannot be read is taken for a higher one:
// the keys would be dropped silently otherwise. For a process of another account, the
// documentation has OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) fail with
// ERROR_ACCESS_DENIED (an elevated process of another account), or OpenProcessToken fail the
// same way (a process it may open but whose token it may not query); a window of a process of
// the same account at the same level is not.
TEST_F(Win32Desktop, AWindowWhoseProcessLevelCannotBeReadIsTakenForAHigherOne) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION other{};
  wchar_t command[] = L"notepad.exe";
  ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &other));
  WaitForInputIdle(other.hProcess, 10000);
  struct Found {
    DWORD pid;
    HWND window;
  } found{other.dwProcessId, nullptr};
  for (int i = 0; i < 100 && found.window == nullptr; ++i) {
    EnumWindows(
        [](HWND w, LPARAM data) -> WINBOOL {
          auto* f = reinterpret_cast<Found*>(data);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (pid != f->pid || !IsWindowVisible(w)) return TRUE;
          f->window = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    pump(50);
  }
  const HWND own = focusedPopup();
  auto inFront = [](HWND w) {
    SetForegroundWindow(w);
    pump(100);
    return GetForegroundWindow() == w;
  };
  struct Case {
    const char* name;
    bool processOpens, tokenOpens, higher;
  };
  const Case cases[] = {
      {"the level read", true, true, false},
      {"the process refused", false, true, true},
      {"the token refused", true, false, true},
  };
  Win32DesktopCalls& calls = win32DesktopCalls();
  const Win32DesktopCalls real = calls;
  for (const Case& c : cases) {
    calls = real;
    if (!c.processOpens)
      calls.openProcess = [](DWORD, WINBOOL, DWORD) -> HANDLE {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      };
    if (!c.tokenOpens)
      calls.openProcessToken = [](HANDLE, DWORD, PHANDLE) -> WINBOOL {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      };
    // Another window in front first: the answer is kept while the same window stays there.
    ASSERT_TRUE(inFront(own)) << c.name;
    EXPECT_FALSE(foregroundRunsHigher()) << c.name << ": the test's own window";
    ASSERT_NE(found.window, nullptr) << "notepad showed no window";
    ASSERT_TRUE(inFront(found.window)) << c.name;
    EXPECT_EQ(foregroundRunsHigher(), c.higher) << c.name;
  }
  calls = real;
  TerminateProcess(other.hProcess, 0);
  WaitForSingleObject(other.hProcess, 5000);
  CloseHandle(other.hThread);
  CloseHandle(other.hProcess);
}

// A screen nobody sees (a locked workstation whose input desktop is another, a disconnected
// session) reads black through every interface: the pass is unreadable, no rule acts on
// it, and the points keep what they read before.
TEST_F(Win32Desktop, AScreenNobodySeesMakesThePassUnreadable) {
  popup(100, 50, 200, 100);
  const std::vector<ScreenPoint> points = {{150, 100}};
  EXPECT_TRUE(screenIsSeen()) << "the test's own desktop";
  Win32DesktopCalls& calls = win32DesktopCalls();
  const Win32DesktopCalls real = calls;
  calls.screenSeen = [] { return false; };
  Sleep(300);  // the last answer is kept for a quarter of a second
  beginPixelPass(points.data(), points.size());
  EXPECT_FALSE(pixelPassReadable());
  endPixelPass();
  calls = real;
  Sleep(300);
  beginPixelPass(points.data(), points.size());
  EXPECT_TRUE(pixelPassReadable());
  EXPECT_EQ(readScreenPixel(150, 100), static_cast<Colour>(RGB(17, 34, 51)));
  endPixelPass();
}

TEST_F(Win32Desktop, AKeyInputTheSystemRefusesIsReportedAndSendsNothing) {
  focusedPopup();
  Win32DesktopCalls& calls = win32DesktopCalls();
  const Win32DesktopCalls real = calls;
  calls.sendInput = [](UINT, LPINPUT, int) -> UINT { return 0; };
  EXPECT_FALSE(sendKeyInput('Q', false));
  calls = real;
  pump(60);
  EXPECT_TRUE(keyMessages.empty());
  EXPECT_TRUE(sendKeyInput('Q', false));
  EXPECT_TRUE(sendKeyInput('Q', true));
  pump(60);
  EXPECT_EQ(keyMessages.size(), 2u);
}

// Print Screen goes out as E0 37 (not Alt+SysRq's 54), Pause as 45 without the extended
// flag (not E1 1D, which reads as Right Ctrl), to programs that read scan codes.
TEST_F(Win32Desktop, PrintScreenAndPauseCarryTheirKeyboardsScanCodes) {
  HWND w = popup(10, 10, 100, 100);
  SetForegroundWindow(w);
  SetFocus(w);
  pump(100);
  struct Case {
    int vk;
    unsigned scan;
    bool extended;
  };
  for (const Case& c : {Case{VK_SNAPSHOT, 0x37, true}, Case{VK_PAUSE, 0x45, false}}) {
    keyMessages.clear();
    EXPECT_TRUE(sendKeyInput(c.vk, false));
    EXPECT_TRUE(sendKeyInput(c.vk, true));
    pump(60);
    // Windows itself keeps Print Screen's press for the screenshot; its release arrives.
    ASSERT_FALSE(keyMessages.empty()) << "vk " << c.vk;
    for (const MSG& m : keyMessages) {
      EXPECT_EQ(m.wParam, static_cast<WPARAM>(c.vk));
      EXPECT_EQ((m.lParam >> 16) & 0xFF, static_cast<LPARAM>(c.scan)) << "vk " << c.vk;
      EXPECT_EQ(((m.lParam >> 24) & 1) != 0, c.extended) << "vk " << c.vk;
    }
  }
}

// A user switches the keyboard layout while a rule holds a key: its release (and the one on
// exit) carries the scan code its press went out with, not the new layout's.
TEST_F(Win32Desktop, AReleaseAfterALayoutChangeCarriesThePresssScanCode) {
  HWND w = popup(10, 10, 100, 100);
  SetForegroundWindow(w);
  SetFocus(w);
  pump(100);
  Win32DesktopCalls& calls = win32DesktopCalls();
  const Win32DesktopCalls real = calls;
  // The French layout puts A where the US layout has Q.
  const auto azerty = [](UINT code, UINT type) -> UINT {
    return code == 'A' ? 0x10 : MapVirtualKeyW(code, type);
  };
  for (bool onExit : {false, true}) {
    keyMessages.clear();
    EXPECT_TRUE(sendKeyInput('A', false));
    calls.mapVirtualKey = azerty;
    if (onExit)
      releaseKeyOnExit('A');
    else
      EXPECT_TRUE(sendKeyInput('A', true));
    calls = real;
    pump(60);
    ASSERT_EQ(keyMessages.size(), 2u) << "on exit " << onExit;
    EXPECT_EQ(keyMessages[1].message, static_cast<UINT>(WM_KEYUP));
    EXPECT_EQ((keyMessages[1].lParam >> 16) & 0xFF, 0x1E) << "on exit " << onExit;
  }
  // A key that is up again is looked up afresh: the new layout's code.
  keyMessages.clear();
  calls.mapVirtualKey = azerty;
  EXPECT_TRUE(sendKeyInput('A', false));
  EXPECT_TRUE(sendKeyInput('A', true));
  calls = real;
  pump(60);
  ASSERT_EQ(keyMessages.size(), 2u);
  EXPECT_EQ((keyMessages[0].lParam >> 16) & 0xFF, 0x10);
  EXPECT_EQ((keyMessages[1].lParam >> 16) & 0xFF, 0x10);
}

}  // namespace
