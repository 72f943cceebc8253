// The X11 desktop's keys: global key state by virtual-key code with "pressed since the
// previous query" (XInput2 raw events, no grab; XQueryKeymap without XInput2), and key and
// button injection through XTest, the keypad digits arriving as digits whatever the NumLock
// state.
// Not supported: keys whose keysym the current keymap lacks (they are neither injected nor
// seen).

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/desktops.h"
#include "desktop/keysyms.h"
#include "desktop/x11/x11.h"

namespace {

// Key state slots: X keycodes (8 to 255) stand for themselves, pointer buttons come after.
constexpr unsigned kButtonSlots = 256;
constexpr unsigned kMaxButton = 16;
constexpr unsigned kSlots = kButtonSlots + kMaxButton;

// One spare keycode for each keypad digit.
constexpr std::size_t kSpareKeycodes = kVkNumpad9 - kVkNumpad0 + 1;

struct X11Keys {
  int xiOpcode = -1;  // -1: no XInput2, the key state falls back to XQueryKeymap

  // Per virtual-key code: the keycode (or button) injected, and the slots whose state
  // counts for the key. Injection codes 0 mean "no X equivalent".
  std::array<unsigned, 256> injectKeycode{};
  std::array<unsigned, 256> injectButton{};
  std::array<std::vector<unsigned>, 256> watchedSlots;

  // The keypad digits while NumLock is off: a spare keycode (one the keymap leaves empty)
  // is bound to the digit's keysym, so the focused window gets KP_1, not KP_End. Each digit
  // keeps its spare until the program ends: a client that reads its events late looks the
  // keycode up after the release, and must still find the digit.
  unsigned numLockMask = 0;
  std::vector<KeyCode> spareKeycodes;
  std::array<KeyCode, 256> spareOf{};           // per virtual key, the spare bound to it
  std::array<bool, 256> pressedThroughSpare{};  // per virtual key, its press went there

  std::array<bool, kSlots> down{};
  std::array<std::uint32_t, kSlots> presses{};      // raw presses seen per slot
  std::array<std::uint32_t, 256> pressesAtQuery{};  // per virtual key, at its last query
  std::uint64_t events = 0;          // raw key and button events and keymap changes taken in
  std::uint64_t sent = 0;            // key inputs sent
  std::array<bool, 256> sentDown{};  // per virtual key, its last input sent was a press
  std::chrono::steady_clock::time_point delivered;  // see lastKeyDelivered
};

X11Keys keys;

bool isSpare(int code) {
  return std::find(keys.spareOf.begin(), keys.spareOf.end(), code) != keys.spareOf.end();
}

// The keyboard's own keycode for a keysym: a spare keycode of ours bound to a keypad digit
// is not the keypad key.
KeyCode keyboardKeycode(KeySym sym) {
  Display* display = x11().display;
  const KeyCode code = XKeysymToKeycode(display, sym);
  if (code == 0 || !isSpare(code)) return code;
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(display, &minCode, &maxCode);
  KeySym* map =
      XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  if (map == nullptr) return 0;
  KeyCode found = 0;
  for (int c = minCode; c <= maxCode && found == 0; ++c) {
    if (isSpare(c)) continue;
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(c - minCode) * perCode;
    if (std::find(syms, syms + perCode, sym) != syms + perCode) found = static_cast<KeyCode>(c);
  }
  XFree(map);
  return found;
}

void resolveKeys() {
  X11Keys& k = keys;
  for (auto& slots : k.watchedSlots) slots.clear();
  k.injectKeycode.fill(0);
  for (const auto& entry : kVkKeysyms) {
    for (KeySym sym : entry.keysyms) {
      if (sym == NoSymbol) continue;
      const KeyCode code = keyboardKeycode(sym);
      if (code == 0) continue;
      if (k.injectKeycode[entry.vk] == 0) k.injectKeycode[entry.vk] = code;
      k.watchedSlots[entry.vk].push_back(code);
    }
  }
  for (const auto& entry : kVkButtons) {
    k.injectButton[entry.vk] = entry.xButton;
    k.watchedSlots[entry.vk].push_back(kButtonSlots + entry.xButton);
  }
}

void seedKeyState() {
  char down[32];
  XQueryKeymap(x11().display, down);
  for (unsigned code = 8; code < kButtonSlots; ++code)
    keys.down[code] = (down[code / 8] >> (code % 8)) & 1;
}

bool selectRawInput() {
  const X11Connection& c = x11();
  int event = 0, error = 0;
  if (!XQueryExtension(c.display, "XInputExtension", &keys.xiOpcode, &event, &error)) return false;
  int major = 2, minor = 2;
  if (XIQueryVersion(c.display, &major, &minor) != Success) return false;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISelectEvents(c.display, c.root, &mask, 1);
  XFlush(c.display);
  return true;
}

// Presses of a virtual key seen so far, over every slot that counts for it.
std::uint32_t pressesOf(int code) {
  std::uint32_t presses = 0;
  for (unsigned slot : keys.watchedSlots[code]) presses += keys.presses[slot];
  return presses;
}

void takeInKeyEvents() {
  if (keys.xiOpcode < 0)
    seedKeyState();
  else
    takeInEvents();
}

bool numLockOn() {
  XkbStateRec keyboard{};
  if (keys.numLockMask == 0 || XkbGetState(x11().display, XkbUseCoreKbd, &keyboard) != Success)
    return true;  // no NumLock to speak of: the keypad keycodes stand for the digits
  return ((keyboard.mods | keyboard.locked_mods) & keys.numLockMask) != 0;
}

// Keycodes the keymap leaves empty, from the top, enough for every digit; those bound now
// are not spare.
void findSpareKeycodes() {
  Display* display = x11().display;
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(display, &minCode, &maxCode);
  KeySym* map =
      XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  if (map == nullptr) return;
  keys.spareKeycodes.clear();
  for (int code = maxCode; code >= minCode && keys.spareKeycodes.size() < kSpareKeycodes; --code) {
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - minCode) * perCode;
    const bool empty = std::all_of(syms, syms + perCode, [](KeySym k) { return k == NoSymbol; });
    if (empty && !isSpare(code)) keys.spareKeycodes.push_back(static_cast<KeyCode>(code));
  }
  XFree(map);
}

// Presses a keypad digit through its spare keycode, binding one to its keysym the first
// time; false when there is no spare keycode.
bool pressThroughSpare(int vk) {
  X11Keys& k = keys;
  const auto v = static_cast<std::size_t>(vk);
  if (k.spareOf[v] == 0) {
    if (k.spareKeycodes.empty()) findSpareKeycodes();
    if (k.spareKeycodes.empty()) return false;
    const KeyCode code = k.spareKeycodes.back();
    k.spareKeycodes.pop_back();
    KeySym sym = XK_KP_0 + static_cast<KeySym>(vk - kVkNumpad0);
    XChangeKeyboardMapping(x11().display, code, 1, &sym, 1);
    k.spareOf[v] = code;
  }
  k.pressedThroughSpare[v] = true;
  XTestFakeKeyEvent(x11().display, k.spareOf[v], True, CurrentTime);
  return true;
}

// After a change of the keymap (a layout switch resets it, taking the spares' bindings with
// it): each spare still bound to its digit stays; one the new layout left empty is bound
// again; one the new layout uses is given up, and the digit gets another spare at its next
// press. A digit held through its spare keeps it until released, so that the release
// matches its press.
void checkSpares() {
  X11Keys& k = keys;
  Display* display = x11().display;
  k.spareKeycodes.clear();  // found afresh from the new keymap when needed
  for (int vk = kVkNumpad0; vk <= kVkNumpad9; ++vk) {
    const auto v = static_cast<std::size_t>(vk);
    const KeyCode code = k.spareOf[v];
    if (code == 0) continue;
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(display, code, 1, &perCode);
    if (syms == nullptr) continue;
    KeySym digit = XK_KP_0 + static_cast<KeySym>(vk - kVkNumpad0);
    // XKB shows a key bound to one keysym with that keysym repeated in other columns.
    const bool bound = perCode > 0 && syms[0] == digit &&
                       std::all_of(syms + 1, syms + perCode,
                                   [digit](KeySym s) { return s == NoSymbol || s == digit; });
    const bool empty = std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; });
    XFree(syms);
    if (bound) continue;
    if (empty)
      XChangeKeyboardMapping(display, code, 1, &digit, 1);
    else if (!k.pressedThroughSpare[v])
      k.spareOf[v] = 0;
  }
}

// Releases a digit pressed through its spare keycode, which stays bound.
void releaseSpare(int vk) {
  const auto v = static_cast<std::size_t>(vk);
  XTestFakeKeyEvent(x11().display, keys.spareOf[v], False, CurrentTime);
  keys.pressedThroughSpare[v] = false;
}

// Gives every spare keycode back to the keymap, as the program ends.
void unbindSpares() {
  for (KeyCode& code : keys.spareOf) {
    if (code == 0) continue;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(x11().display, code, 1, &none, 1);
    code = 0;
  }
  keys.spareKeycodes.clear();
}

}  // namespace

void openKeys() {
  resolveKeys();
  keys.numLockMask = XkbKeysymToModifiers(x11().display, XK_Num_Lock);
  if (!selectRawInput()) keys.xiOpcode = -1;
  seedKeyState();
}

bool takeKeyEvent(XEvent& event) {
  X11Keys& k = keys;
  Display* display = x11().display;
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
    resolveKeys();
    if (event.xmapping.request == MappingKeyboard) checkSpares();
    ++k.events;
    return true;
  }
  if (event.type != GenericEvent || event.xcookie.extension != k.xiOpcode) return false;
  if (!XGetEventData(display, &event.xcookie)) return true;
  const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
  const auto detail = static_cast<unsigned>(raw->detail);
  const bool button =
      event.xcookie.evtype == XI_RawButtonPress || event.xcookie.evtype == XI_RawButtonRelease;
  const bool press =
      event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawButtonPress;
  const unsigned slot = button ? kButtonSlots + detail : detail;
  ++k.events;
  if (button ? detail < kMaxButton : detail < kButtonSlots) {
    k.down[slot] = press;
    if (press) ++k.presses[slot];
  }
  XFreeEventData(display, &event.xcookie);
  return true;
}

std::uint64_t keyEventsTaken() {
  return keys.events;
}

std::uint64_t keyInputsSent() {
  return keys.sent;
}

std::chrono::steady_clock::time_point lastKeyDelivered() {
  return keys.delivered;
}

bool keyEventsArrive() {
  return keys.xiOpcode >= 0;
}

namespace x11session {

bool isKeyDown(int code) {
  X11Keys& k = keys;
  if (x11().display == nullptr || code < 0 || code > 255) return false;
  takeInKeyEvents();
  bool down = false;
  for (unsigned slot : k.watchedSlots[code]) down = down || k.down[slot];
  const std::uint32_t presses = pressesOf(code);
  const bool pressedSinceQuery = presses != k.pressesAtQuery[code];
  k.pressesAtQuery[code] = presses;
  return down || pressedSinceQuery;
}

void forgetKeyPress(int code) {
  if (x11().display == nullptr || code < 0 || code > 255) return;
  takeInKeyEvents();
  keys.pressesAtQuery[code] = pressesOf(code);
}

unsigned keycodeOfKey(int vk) {
  return vk >= 0 && vk < 256 ? keys.injectKeycode[static_cast<std::size_t>(vk)] : 0;
}

bool keyboardNumLockOn() {
  return numLockOn();
}

unsigned unboundKeycode() {
  findSpareKeycodes();
  const unsigned code = keys.spareKeycodes.empty() ? 0 : keys.spareKeycodes.front();
  keys.spareKeycodes.clear();  // found afresh when a keypad digit needs one
  return code;
}

}  // namespace x11session

namespace x11keys {

// XTest takes every event it is given; a key no keycode or button stands for sends nothing,
// as there is nothing the system could refuse.
bool sendKeyInput(int code, bool release) {
  X11Keys& k = keys;
  Display* display = x11().display;
  if (display == nullptr) return true;
  const int vk = virtualKeyOf(code);
  ++k.sent;
  if (!release || k.sentDown[static_cast<std::size_t>(vk)])
    k.delivered = std::chrono::steady_clock::now();
  k.sentDown[static_cast<std::size_t>(vk)] = !release;
  if (isKeypadDigit(vk)) {
    if (k.pressedThroughSpare[static_cast<std::size_t>(vk)]) {
      if (release)
        releaseSpare(vk);
      else
        XTestFakeKeyEvent(display, k.spareOf[static_cast<std::size_t>(vk)], True, CurrentTime);
      XFlush(display);
      return true;
    }
    // A layout switched since the last look: the spares are checked before one is used.
    if (!release) takeInEvents(true);
    if (!release && !numLockOn() && pressThroughSpare(vk)) {
      XFlush(display);
      return true;
    }
  }
  if (k.injectKeycode[vk] != 0)
    XTestFakeKeyEvent(display, k.injectKeycode[vk], release ? False : True, CurrentTime);
  else if (k.injectButton[vk] != 0)
    XTestFakeButtonEvent(display, k.injectButton[vk], release ? False : True, CurrentTime);
  else
    return true;
  XFlush(display);
  return true;
}

void releaseKeyOnExit(int code) {
  X11Keys& k = keys;
  Display* display = x11().display;
  if (display == nullptr) return;
  // Buffered: many releases go out together at flushKeyReleases, not one round trip each.
  const int vk = virtualKeyOf(code);
  if (k.pressedThroughSpare[static_cast<std::size_t>(vk)]) releaseSpare(vk);
  if (k.injectKeycode[vk] != 0)
    XTestFakeKeyEvent(display, k.injectKeycode[vk], False, CurrentTime);
  else if (k.injectButton[vk] != 0)
    XTestFakeButtonEvent(display, k.injectButton[vk], False, CurrentTime);
}

void flushKeyReleases() {
  // The process ends next: make sure the server has the releases before the connection goes.
  if (x11().display == nullptr) return;
  unbindSpares();
  XSync(x11().display, False);
}

}  // namespace x11keys

const KeysRole& x11Keys() {
  namespace k = x11keys;
  static const KeysRole role = {k::sendKeyInput, k::releaseKeyOnExit, k::flushKeyReleases,
                                keyInputsSent};
  return role;
}
