// Desktop access on X11.
// Supported: pixel reads of the root window at any TrueColor depth (16, 24 and 30 bit
// tested), the pointer position in root coordinates, global key state by virtual-key code
// with "pressed since the previous query" (XInput2 raw events, no grab), key and button
// injection through XTest, and window frame hints for the minimize and maximize boxes.
// Not supported: Wayland sessions without XWayland; keys whose keysym the current keymap
// lacks (they are neither injected nor seen).

#define XK_3270  // the 3270 terminal keys (ATTN, CRSEL, EXSEL, EREOF, PLAY, PA1)
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "desktop/desktop.h"

namespace {

// Windows virtual-key code to the X keysyms that stand for it. The first keysym that the
// keymap holds is the one injected; every keysym listed counts for the key's state (both
// Shift keys are SHIFT, both Enter keys RETURN).
struct VkKeysyms {
  int vk;
  std::array<KeySym, 3> keysyms;
};

constexpr VkKeysyms kVkKeysyms[] = {
    {0x03, {XK_Cancel}},
    {0x08, {XK_BackSpace}},
    {0x09, {XK_Tab, XK_ISO_Left_Tab}},
    {0x0C, {XK_Clear, XK_KP_Begin}},
    {0x0D, {XK_Return, XK_KP_Enter}},
    {0x10, {XK_Shift_L, XK_Shift_R}},
    {0x11, {XK_Control_L, XK_Control_R}},
    {0x12, {XK_Alt_L, XK_Alt_R, XK_ISO_Level3_Shift}},
    {0x13, {XK_Pause}},
    {0x14, {XK_Caps_Lock}},
    {0x1B, {XK_Escape}},
    {0x20, {XK_space}},
    {0x21, {XK_Prior}},
    {0x22, {XK_Next}},
    {0x23, {XK_End}},
    {0x24, {XK_Home}},
    {0x25, {XK_Left}},
    {0x26, {XK_Up}},
    {0x27, {XK_Right}},
    {0x28, {XK_Down}},
    {0x29, {XK_Select}},
    {0x2A, {XK_Print}},
    {0x2B, {XK_Execute}},
    {0x2C, {XK_Print}},
    {0x2D, {XK_Insert}},
    {0x2E, {XK_Delete}},
    {0x2F, {XK_Help}},
    {0x30, {XK_0}}, {0x31, {XK_1}}, {0x32, {XK_2}}, {0x33, {XK_3}}, {0x34, {XK_4}},
    {0x35, {XK_5}}, {0x36, {XK_6}}, {0x37, {XK_7}}, {0x38, {XK_8}}, {0x39, {XK_9}},
    {0x41, {XK_a}}, {0x42, {XK_b}}, {0x43, {XK_c}}, {0x44, {XK_d}}, {0x45, {XK_e}},
    {0x46, {XK_f}}, {0x47, {XK_g}}, {0x48, {XK_h}}, {0x49, {XK_i}}, {0x4A, {XK_j}},
    {0x4B, {XK_k}}, {0x4C, {XK_l}}, {0x4D, {XK_m}}, {0x4E, {XK_n}}, {0x4F, {XK_o}},
    {0x50, {XK_p}}, {0x51, {XK_q}}, {0x52, {XK_r}}, {0x53, {XK_s}}, {0x54, {XK_t}},
    {0x55, {XK_u}}, {0x56, {XK_v}}, {0x57, {XK_w}}, {0x58, {XK_x}}, {0x59, {XK_y}},
    {0x5A, {XK_z}},
    {0x5B, {XK_Super_L}},
    {0x5C, {XK_Super_R}},
    {0x5D, {XK_Menu}},
    {0x5F, {XF86XK_Sleep}},
    {0x60, {XK_KP_0, XK_KP_Insert}},
    {0x61, {XK_KP_1, XK_KP_End}},
    {0x62, {XK_KP_2, XK_KP_Down}},
    {0x63, {XK_KP_3, XK_KP_Next}},
    {0x64, {XK_KP_4, XK_KP_Left}},
    {0x65, {XK_KP_5, XK_KP_Begin}},
    {0x66, {XK_KP_6, XK_KP_Right}},
    {0x67, {XK_KP_7, XK_KP_Home}},
    {0x68, {XK_KP_8, XK_KP_Up}},
    {0x69, {XK_KP_9, XK_KP_Prior}},
    {0x6A, {XK_KP_Multiply}},
    {0x6B, {XK_KP_Add}},
    {0x6C, {XK_KP_Separator}},
    {0x6D, {XK_KP_Subtract}},
    {0x6E, {XK_KP_Decimal, XK_KP_Delete}},
    {0x6F, {XK_KP_Divide}},
    {0x70, {XK_F1}}, {0x71, {XK_F2}}, {0x72, {XK_F3}}, {0x73, {XK_F4}}, {0x74, {XK_F5}},
    {0x75, {XK_F6}}, {0x76, {XK_F7}}, {0x77, {XK_F8}}, {0x78, {XK_F9}}, {0x79, {XK_F10}},
    {0x7A, {XK_F11}}, {0x7B, {XK_F12}}, {0x7C, {XK_F13}}, {0x7D, {XK_F14}}, {0x7E, {XK_F15}},
    {0x7F, {XK_F16}}, {0x80, {XK_F17}}, {0x81, {XK_F18}}, {0x82, {XK_F19}}, {0x83, {XK_F20}},
    {0x84, {XK_F21}}, {0x85, {XK_F22}}, {0x86, {XK_F23}}, {0x87, {XK_F24}},
    {0x90, {XK_Num_Lock}},
    {0x91, {XK_Scroll_Lock}},
    {0xA0, {XK_Shift_L}},
    {0xA1, {XK_Shift_R}},
    {0xA2, {XK_Control_L}},
    {0xA3, {XK_Control_R}},
    {0xA4, {XK_Alt_L}},
    {0xA5, {XK_Alt_R, XK_ISO_Level3_Shift}},
    {0xA6, {XF86XK_Back}},
    {0xA7, {XF86XK_Forward}},
    {0xA8, {XF86XK_Refresh}},
    {0xA9, {XF86XK_Stop}},
    {0xAA, {XF86XK_Search}},
    {0xAB, {XF86XK_Favorites}},
    {0xAC, {XF86XK_HomePage}},
    {0xAD, {XF86XK_AudioMute}},
    {0xAE, {XF86XK_AudioLowerVolume}},
    {0xAF, {XF86XK_AudioRaiseVolume}},
    {0xB0, {XF86XK_AudioNext}},
    {0xB1, {XF86XK_AudioPrev}},
    {0xB2, {XF86XK_AudioStop}},
    {0xB3, {XF86XK_AudioPlay}},
    {0xB4, {XF86XK_Mail}},
    {0xB5, {XF86XK_AudioMedia}},
    {0xB6, {XF86XK_MyComputer}},
    {0xB7, {XF86XK_Calculator}},
    {0xBA, {XK_semicolon}},
    {0xBB, {XK_equal}},
    {0xBC, {XK_comma}},
    {0xBD, {XK_minus}},
    {0xBE, {XK_period}},
    {0xBF, {XK_slash}},
    {0xC0, {XK_grave}},
    {0xDB, {XK_bracketleft}},
    {0xDC, {XK_backslash}},
    {0xDD, {XK_bracketright}},
    {0xDE, {XK_apostrophe}},
    {0xE2, {XK_less}},
    {0xF6, {XK_3270_Attn}},
    {0xF7, {XK_3270_CursorSelect}},
    {0xF8, {XK_3270_ExSelect}},
    {0xF9, {XK_3270_EraseEOF}},
    {0xFA, {XK_3270_Play}},
    {0xFB, {XF86XK_ZoomIn}},
    {0xFD, {XK_3270_PA1}},
    {0xFE, {XK_Clear}},
};

// Mouse buttons by virtual-key code: LBUTTON, RBUTTON, MBUTTON, XBUTTON1, XBUTTON2.
struct VkButton {
  int vk;
  unsigned button;
};
constexpr VkButton kVkButtons[] = {{0x01, 1}, {0x02, 3}, {0x04, 2}, {0x05, 8}, {0x06, 9}};

// Key state slots: X keycodes (8 to 255) stand for themselves, pointer buttons come after.
constexpr unsigned kButtonSlots = 256;
constexpr unsigned kMaxButton = 16;
constexpr unsigned kSlots = kButtonSlots + kMaxButton;

struct X11Desktop {
  Display* display = nullptr;
  Window root = 0;
  int xiOpcode = -1;  // -1: no XInput2, the key state falls back to XQueryKeymap
  unsigned long redMask = 0, greenMask = 0, blueMask = 0;

  // Per virtual-key code: the keycode (or button) injected, and the slots whose state
  // counts for the key. Injection codes 0 mean "no X equivalent".
  std::array<unsigned, 256> injectKeycode{};
  std::array<unsigned, 256> injectButton{};
  std::array<std::vector<unsigned>, 256> watchedSlots;

  std::array<bool, kSlots> down{};
  std::array<std::uint32_t, kSlots> presses{};      // raw presses seen per slot
  std::array<std::uint32_t, 256> pressesAtQuery{};  // per virtual key, at its last query
};

X11Desktop state;

int ignoreXError(Display*, XErrorEvent*) { return 0; }

void resolveKeys() {
  X11Desktop& s = state;
  for (auto& slots : s.watchedSlots) slots.clear();
  s.injectKeycode.fill(0);
  for (const auto& entry : kVkKeysyms) {
    for (KeySym sym : entry.keysyms) {
      if (sym == NoSymbol) continue;
      const KeyCode code = XKeysymToKeycode(s.display, sym);
      if (code == 0) continue;
      if (s.injectKeycode[entry.vk] == 0) s.injectKeycode[entry.vk] = code;
      s.watchedSlots[entry.vk].push_back(code);
    }
  }
  for (const auto& entry : kVkButtons) {
    s.injectButton[entry.vk] = entry.button;
    s.watchedSlots[entry.vk].push_back(kButtonSlots + entry.button);
  }
}

void seedKeyState() {
  char keys[32];
  XQueryKeymap(state.display, keys);
  for (unsigned code = 8; code < kButtonSlots; ++code)
    state.down[code] = (keys[code / 8] >> (code % 8)) & 1;
}

bool selectRawInput() {
  X11Desktop& s = state;
  int event = 0, error = 0;
  if (!XQueryExtension(s.display, "XInputExtension", &s.xiOpcode, &event, &error)) return false;
  int major = 2, minor = 2;
  if (XIQueryVersion(s.display, &major, &minor) != Success) return false;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISelectEvents(s.display, s.root, &mask, 1);
  XFlush(s.display);
  return true;
}

// Takes in the raw key and button events that arrived since the last call.
void drainEvents() {
  X11Desktop& s = state;
  while (XPending(s.display) > 0) {
    XEvent event;
    XNextEvent(s.display, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      resolveKeys();
      continue;
    }
    if (event.type != GenericEvent || event.xcookie.extension != s.xiOpcode) continue;
    if (!XGetEventData(s.display, &event.xcookie)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    const auto detail = static_cast<unsigned>(raw->detail);
    const bool button = event.xcookie.evtype == XI_RawButtonPress ||
                        event.xcookie.evtype == XI_RawButtonRelease;
    const bool press =
        event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawButtonPress;
    const unsigned slot = button ? kButtonSlots + detail : detail;
    if (button ? detail < kMaxButton : detail < kButtonSlots) {
      s.down[slot] = press;
      if (press) ++s.presses[slot];
    }
    XFreeEventData(s.display, &event.xcookie);
  }
}

// A mask's channel scaled to 0..255.
int channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  const unsigned long value = (pixel & mask) >> shift;
  return static_cast<int>((value * 255 + max / 2) / max);
}

}  // namespace

bool openDesktop() {
  X11Desktop& s = state;
  if (s.display != nullptr) return true;
  s.display = XOpenDisplay(nullptr);
  if (s.display == nullptr) return false;
  // A request that fails (a window gone, a pixel read racing a screen resize) must not end
  // the program: every operation here quietly does nothing instead.
  XSetErrorHandler(ignoreXError);
  s.root = DefaultRootWindow(s.display);
  Visual* visual = DefaultVisual(s.display, DefaultScreen(s.display));
  s.redMask = visual->red_mask;
  s.greenMask = visual->green_mask;
  s.blueMask = visual->blue_mask;
  resolveKeys();
  if (!selectRawInput()) s.xiOpcode = -1;
  seedKeyState();
  return true;
}

Colour readScreenPixel(int x, int y) {
  constexpr Colour kOffScreen = 0xFFFFFFFF;
  X11Desktop& s = state;
  if (s.display == nullptr) return kOffScreen;
  const int screen = DefaultScreen(s.display);
  if (x < 0 || y < 0 || x >= DisplayWidth(s.display, screen) ||
      y >= DisplayHeight(s.display, screen))
    return kOffScreen;
  XImage* image = XGetImage(s.display, s.root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return kOffScreen;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return static_cast<Colour>(channel(pixel, s.redMask)) |
         static_cast<Colour>(channel(pixel, s.greenMask)) << 8 |
         static_cast<Colour>(channel(pixel, s.blueMask)) << 16;
}

ScreenPoint cursorPosition() {
  X11Desktop& s = state;
  if (s.display == nullptr) return {0, 0};
  Window rootReturn = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  XQueryPointer(s.display, s.root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask);
  return {rootX, rootY};
}

bool isKeyDown(int code) {
  X11Desktop& s = state;
  if (s.display == nullptr || code < 0 || code > 255) return false;
  if (s.xiOpcode < 0) seedKeyState();
  else drainEvents();
  bool down = false;
  std::uint32_t presses = 0;
  for (unsigned slot : s.watchedSlots[code]) {
    down = down || s.down[slot];
    presses += s.presses[slot];
  }
  const bool pressedSinceQuery = presses != s.pressesAtQuery[code];
  s.pressesAtQuery[code] = presses;
  return down || pressedSinceQuery;
}

void sendKeyInput(int code, bool release) {
  X11Desktop& s = state;
  if (s.display == nullptr) return;
  const int vk = code & 0xFF;
  if (s.injectKeycode[vk] != 0)
    XTestFakeKeyEvent(s.display, s.injectKeycode[vk], release ? False : True, CurrentTime);
  else if (s.injectButton[vk] != 0)
    XTestFakeButtonEvent(s.display, s.injectButton[vk], release ? False : True, CurrentTime);
  else
    return;
  XFlush(s.display);
}

void releaseKeyOnExit(int code) {
  sendKeyInput(code, true);
  // The process ends next: make sure the server has the release before the connection goes.
  if (state.display != nullptr) XSync(state.display, False);
}

void waitMs(int ms) {
  if (ms >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void addWindowButtons(NativeWindow window, int kind) {
  X11Desktop& s = state;
  if (s.display == nullptr || window == nullptr) return;
  // Window managers read the frame's boxes from the Motif hints: functions and decorations.
  enum : unsigned long {
    kHintFunctions = 1, kHintDecorations = 2,
    kFuncResize = 2, kFuncMove = 4, kFuncMinimize = 8, kFuncMaximize = 16, kFuncClose = 32,
    kDecorBorder = 2, kDecorTitle = 8, kDecorMenu = 16, kDecorMinimize = 32,
    kDecorMaximize = 64,
  };
  const bool minimize = kind == 1 || kind == 2;
  const bool maximize = kind == 1 || kind == 3;
  unsigned long hints[5] = {kHintFunctions | kHintDecorations,
                            kFuncMove | kFuncClose, kDecorBorder | kDecorTitle | kDecorMenu,
                            0, 0};
  if (minimize) {
    hints[1] |= kFuncMinimize;
    hints[2] |= kDecorMinimize;
  }
  if (maximize) {
    hints[1] |= kFuncMaximize | kFuncResize;
    hints[2] |= kDecorMaximize;
  }
  const Atom motifHints = XInternAtom(s.display, "_MOTIF_WM_HINTS", False);
  const auto xid = static_cast<Window>(reinterpret_cast<std::uintptr_t>(window));
  XChangeProperty(s.display, xid, motifHints, motifHints, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
  XFlush(s.display);
}
