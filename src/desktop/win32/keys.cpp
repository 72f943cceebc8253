// The Windows desktop's keys: the global key state with "pressed since the previous query"
// (the presses through raw input), key input through SendInput and the release on exit
// through keybd_event, both with the key's scan code and extended flag (a release with those
// of its press).

// windows.h before the headers that build on it.
#include <windows.h>

#include <array>
#include <cstdint>

#include "desktop/desktop.h"
#include "desktop/diagnostics.h"
#include "desktop/win32/calls.h"
#include "desktop/win32/win32.h"

namespace {

// Key presses as raw input registered for the background (RIDEV_INPUTSINK) tells them to a
// message-only window of ours: GetAsyncKeyState's "pressed since the previous query" bit is
// shared by every program of the session and taken by whichever asks first, so a tap
// between two ticks could go to a game or an overlay that polls too. Where raw input cannot
// be registered, that bit.
struct RawKeys {
  HWND window = nullptr;
  std::array<bool, 256> pressedSince{};
  std::uint64_t events = 0;  // keys gone down or up, for desktopMark
};
RawKeys rawKeys;
std::uint64_t keyInputs = 0;  // key inputs sent

// Mouse buttons are no keyboard input: they keep the shared bit.
bool isMouseButton(int vk) {
  return vk == VK_LBUTTON || vk == VK_RBUTTON || vk == VK_MBUTTON || vk == VK_XBUTTON1 ||
         vk == VK_XBUTTON2;
}

void takeRawInput(HRAWINPUT input) {
  RAWINPUT data;
  UINT size = sizeof data;
  if (GetRawInputData(input, RID_INPUT, &data, &size, sizeof(RAWINPUTHEADER)) == UINT(-1)) return;
  if (data.header.dwType != RIM_TYPEKEYBOARD) return;
  ++rawKeys.events;
  if (data.data.keyboard.Flags & RI_KEY_BREAK) return;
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

}  // namespace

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

namespace {

bool usesRawKeys(int code) {
  return rawKeys.window != nullptr && code >= 0 && code < 256 && !isMouseButton(code);
}

}  // namespace

bool keyEventsCounted() {
  return rawKeys.window != nullptr;
}

std::uint64_t keyEventsTaken() {
  takeWaitingRawInput();
  return rawKeys.events;
}

std::uint64_t keyInputsSent() {
  return keyInputs;
}

namespace win32keys {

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

}  // namespace win32keys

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

namespace {

// A process's integrity level (its token's mandatory label), or 0 where it cannot be told.
DWORD integrityOf(HANDLE process, decltype(&OpenProcessToken) openToken) {
  HANDLE token = nullptr;
  if (!openToken(process, TOKEN_QUERY, &token)) return 0;
  DWORD level = 0;
  alignas(TOKEN_MANDATORY_LABEL) unsigned char buffer[64];
  DWORD size = 0;
  if (GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof buffer, &size)) {
    const PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
    const UCHAR count = *GetSidSubAuthorityCount(sid);
    if (count > 0) level = *GetSidSubAuthority(sid, count - 1U);
  }
  CloseHandle(token);
  return level;
}

}  // namespace

bool foregroundRunsHigher() {
  // Asked before every key: the answer is kept for as long as the same window is in front.
  static HWND lastWindow = nullptr;
  static bool lastAnswer = false;
  static const DWORD ours = integrityOf(GetCurrentProcess(), OpenProcessToken);
  const HWND window = GetForegroundWindow();
  if (window == lastWindow) return lastAnswer;
  lastWindow = window;
  lastAnswer = false;
  DWORD pid = 0;
  if (window == nullptr || GetWindowThreadProcessId(window, &pid) == 0 || pid == 0 ||
      pid == GetCurrentProcessId() || ours == 0)
    return lastAnswer;
  // A window of another process whose level cannot be read is taken for a higher one: such
  // a process belongs to another account (a game started with an administrator's password
  // from a standard account), and the keys sent to it would be dropped without a word.
  HANDLE process = win32DesktopCalls().openProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    lastAnswer = true;
    return lastAnswer;
  }
  const DWORD level = integrityOf(process, win32DesktopCalls().openProcessToken);
  CloseHandle(process);
  lastAnswer = level == 0 || level > ours;
  return lastAnswer;
}

namespace win32keys {

bool sendKeyInput(int code, bool release) {
  const int vk = virtualKeyOf(code);
  // A window in front that runs as administrator would drop the key without a word: the
  // key is not counted as sent, so that it goes again once that window is no longer in
  // front, and the user is told once why nothing happens.
  if (win32DesktopCalls().foregroundAbove()) {
    static bool said = false;
    if (!said)
      writeErrorLine(
          "pixelpress: the window in front runs as administrator (or under another account), "
          "and Windows drops the keys sent to it; start pixelpress as administrator to reach "
          "it");
    said = true;
    return false;
  }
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
  ++keyInputs;
  const auto k = static_cast<std::size_t>(vk);
  pressed.down[k] = !release;
  pressed.scan[k] = scan;
  return true;
}

void releaseKeyOnExit(int code) {
  const int vk = virtualKeyOf(code);
  const ScanCode scan = releaseScanCodeOf(vk);  // the release a game sees must match its press
  keybd_event(static_cast<BYTE>(vk), static_cast<BYTE>(scan.code), KEYEVENTF_KEYUP | scan.extended,
              0);
  pressed.down[static_cast<std::size_t>(vk)] = false;
}

void flushKeyReleases() {
  // keybd_event hands each release over at once; the lines before it get a moment to go out.
  drainDiagnosticLines();
}

}  // namespace win32keys
