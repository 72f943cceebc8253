// The Wayland desktop's keys: one virtual keyboard for the program's whole life (a client
// that binds the seat's keyboard late would miss one made just before a key), with the
// seat's own keymap, so that a key means what the user's layout says. A key the layout
// lacks, and each keypad digit (which must arrive as a digit whatever NumLock says), is
// added to a copy of the keymap on a keycode the layout leaves empty.
// Not supported: mouse buttons (a virtual keyboard has none); the 3270 keys (ATTN, CRSEL,
// EXSEL, EREOF, PLAY, PA1) where the layout lacks them, as no keymap can carry them to
// clients; keys added above keycode 255 reach Wayland clients only, not X11 ones.

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/keysyms.h"
#include "desktop/wayland/wayland.h"
#include "virtual-keyboard-unstable-v1.h"

namespace {

constexpr Keysym kKeysymKp0 = 0xffb0;

struct WaylandKeys {
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  wl_keyboard* seatKeyboard = nullptr;
  std::string seatKeymap;  // the seat's, as its keyboard sent it
  bool keymapArrived = false;
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  std::array<xkb_keycode_t, 256> keycodeOf{};    // per virtual key; 0: none
  std::array<bool, 256> down{};                  // per virtual key, pressed on our keyboard
  std::array<xkb_keycode_t, 256> pressedCode{};  // per key down, the keycode it went down with
  std::uint64_t sent = 0;
};

WaylandKeys keys;

void followSeatKeymap();

void seatKeymap(void*, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (text != MAP_FAILED) {
      keys.seatKeymap.assign(static_cast<const char*>(text),
                             strnlen(static_cast<const char*>(text), size));
      munmap(text, size);
    }
  }
  close(fd);
  keys.keymapArrived = true;
  if (keys.keyboard != nullptr) followSeatKeymap();
}
void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t) {}
void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kSeatKeyboard = {seatKeymap, enter, leave, key, modifiers, repeatInfo};

// The keycode whose first level holds sym in the first layout; 0 when none does.
xkb_keycode_t keycodeFor(xkb_keymap* keymap, Keysym sym) {
  const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= last; ++code) {
    const xkb_keysym_t* syms = nullptr;
    const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    if (n == 1 && syms[0] == sym) return code;
  }
  return 0;
}

// Keycodes on which the layout has no keysym, the last first: those X clients can see too
// (8 to 255) come last, so that they are handed out first; then those above that the
// layout names, which only Wayland clients can see (XWayland's keymap compiler refuses a
// new keycode above 255).
std::vector<xkb_keycode_t> emptyKeycodes(xkb_keymap* keymap) {
  std::vector<xkb_keycode_t> empty;
  for (xkb_keycode_t code = xkb_keymap_max_keycode(keymap); code >= 8; --code) {
    const bool named =
        code >= xkb_keymap_min_keycode(keymap) && xkb_keymap_key_get_name(keymap, code) != nullptr;
    if ((code <= 255 || named) && (!named || xkb_keymap_num_layouts_for_key(keymap, code) == 0))
      empty.push_back(code);
  }
  return empty;
}

// Whether a keysym added to the keymap reaches clients: the compositor compiles the keymap
// and writes it out again for them by keysym names, and a name that starts with a digit
// (the 3270 keys) is read back as a number there, which breaks the whole keymap.
bool survivesTheCompositor(Keysym sym) {
  char name[64];
  return xkb_keysym_get_name(sym, name, sizeof name) > 0 && !(name[0] >= '0' && name[0] <= '9');
}

// A key to add: its keycode, the name the keymap has for it (empty: none yet) and its one
// keysym.
struct AddedKey {
  xkb_keycode_t code;
  std::string name;
  Keysym sym;
};

// The keymap text with more keys: a keycode without a name gets one in xkb_keycodes, and
// each its keysym in xkb_symbols.
bool addKeys(std::string& text, const std::vector<AddedKey>& added) {
  std::string codes, symbols;
  for (const AddedKey& key : added) {
    std::string name = "<" + key.name + ">";
    if (key.name.empty()) {
      // Four characters at most, as X's keymap compiler wants them.
      char own[8];
      std::snprintf(own, sizeof own, "<P%03u>", static_cast<unsigned>(key.code));
      name = own;
      codes += "  " + name + " = " + std::to_string(key.code) + ";\n";
    }
    // By its value: a name may read as something else there ("3270_Attn" as a number).
    char value[16];
    std::snprintf(value, sizeof value, "0x%08x", static_cast<unsigned>(key.sym));
    symbols += "  key " + name + " { [ " + value + " ] };\n";
  }
  auto insertBeforeSectionEnd = [&text](const char* section, const std::string& lines) {
    const std::size_t start = text.find(section);
    if (start == std::string::npos) return false;
    // A section ends at the first "};" at the start of a line after its opening.
    const std::size_t end = text.find("\n};", start);
    if (end == std::string::npos) return false;
    text.insert(end + 1, lines);
    return true;
  };
  return insertBeforeSectionEnd("xkb_keycodes", codes) &&
         insertBeforeSectionEnd("xkb_symbols", symbols);
}

// The keymap the virtual keyboard uses and each virtual key's keycode in it.
bool makeKeymap(const std::string& seatText, std::string& text) {
  WaylandKeys& k = keys;
  xkb_keymap* seat = nullptr;
  if (!seatText.empty())
    seat = xkb_keymap_new_from_string(k.context, seatText.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (seat == nullptr)  // no keyboard on the seat yet: the default layout
    seat = xkb_keymap_new_from_names(k.context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (seat == nullptr) return false;
  char* seatString = xkb_keymap_get_as_string(seat, XKB_KEYMAP_FORMAT_TEXT_V1);
  text = seatString != nullptr ? seatString : "";
  std::free(seatString);

  std::vector<xkb_keycode_t> spare = emptyKeycodes(seat);
  std::vector<AddedKey> added;
  std::array<Keysym, 256> wanted{};
  for (const VkKeysyms& entry : kVkKeysyms) {
    const auto vk = static_cast<std::size_t>(entry.vk);
    const bool keypadDigit = isKeypadDigit(entry.vk);
    for (Keysym sym : entry.keysyms) {
      if (sym == 0) continue;
      const xkb_keycode_t code = keypadDigit ? 0 : keycodeFor(seat, sym);
      if (code != 0) {
        k.keycodeOf[vk] = code;
        break;
      }
    }
    if (k.keycodeOf[vk] != 0 || !survivesTheCompositor(entry.keysyms[0])) continue;
    wanted[vk] =
        keypadDigit ? kKeysymKp0 + static_cast<Keysym>(entry.vk - kVkNumpad0) : entry.keysyms[0];
    // The same keysym for two virtual keys (PRINT and SNAPSHOT) shares one keycode.
    for (const AddedKey& key : added)
      if (key.sym == wanted[vk]) k.keycodeOf[vk] = key.code;
    if (k.keycodeOf[vk] != 0 || spare.empty()) continue;
    k.keycodeOf[vk] = spare.back();
    spare.pop_back();
    const char* name = xkb_keymap_key_get_name(seat, k.keycodeOf[vk]);
    added.push_back({k.keycodeOf[vk], name != nullptr ? name : "", wanted[vk]});
  }
  xkb_keymap_unref(seat);
  if (!added.empty() && !addKeys(text, added)) return false;
  k.keymap = xkb_keymap_new_from_string(k.context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                        XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (k.keymap == nullptr) return false;
  k.state = xkb_state_new(k.keymap);
  // What the added keys are now called in the compiled map is what counts.
  for (std::size_t vk = 0; vk < 256; ++vk)
    if (wanted[vk] != 0 && k.keycodeOf[vk] != 0 && keycodeFor(k.keymap, wanted[vk]) == 0)
      k.keycodeOf[vk] = 0;
  return k.state != nullptr;
}

bool sendKeymap(const std::string& text) {
  const int fd = memfd_create("pixelpress-keymap", MFD_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t size = text.size() + 1;  // with its terminating zero
  const bool written = write(fd, text.c_str(), size) == static_cast<ssize_t>(size);
  if (written)
    zwp_virtual_keyboard_v1_keymap(keys.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
  close(fd);
  return written;
}

std::uint32_t nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

void sendKey(std::size_t vk, bool release) {
  WaylandKeys& k = keys;
  // A key goes up with the keycode it went down with, whatever the layout says since.
  const xkb_keycode_t code = release && k.down[vk] ? k.pressedCode[vk] : k.keycodeOf[vk];
  if (!release) k.pressedCode[vk] = code;
  zwp_virtual_keyboard_v1_key(
      k.keyboard, nowMs(), code - 8,
      release ? WL_KEYBOARD_KEY_STATE_RELEASED : WL_KEYBOARD_KEY_STATE_PRESSED);
  // The modifiers our keyboard holds, as clients read them from it.
  xkb_state_update_key(k.state, code, release ? XKB_KEY_UP : XKB_KEY_DOWN);
  zwp_virtual_keyboard_v1_modifiers(
      k.keyboard, xkb_state_serialize_mods(k.state, XKB_STATE_MODS_DEPRESSED),
      xkb_state_serialize_mods(k.state, XKB_STATE_MODS_LATCHED),
      xkb_state_serialize_mods(k.state, XKB_STATE_MODS_LOCKED),
      xkb_state_serialize_layout(k.state, XKB_STATE_LAYOUT_EFFECTIVE));
  k.down[vk] = !release;
  ++k.sent;
}

// The seat's keyboard, once the seat has one: its keymap says what the user's layout is.
void listenToSeatKeyboard() {
  WaylandKeys& k = keys;
  WaylandConnection& w = wayland();
  if (k.seatKeyboard != nullptr || (w.seatCapabilities & WL_SEAT_CAPABILITY_KEYBOARD) == 0) return;
  k.seatKeyboard = wl_seat_get_keyboard(w.seat);
  wl_keyboard_add_listener(k.seatKeyboard, &kSeatKeyboard, nullptr);
}

// The seat's keymap changed (the user switched layouts, which the compositor applies to our
// virtual keyboard too): the keys are worked out again from it and the keymap is sent again,
// so that each key means what it names in the layout now, as the X11 desktop follows
// MappingNotify. The keymap we send comes back the same way: one that puts every key the
// layout has where ours does changes nothing.
void followSeatKeymap() {
  WaylandKeys& k = keys;
  xkb_keymap* seat = xkb_keymap_new_from_string(
      k.context, k.seatKeymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (seat == nullptr) return;
  // Moved: a key whose keycode no longer gives its keysym in the seat's keymap, or whose
  // keysym the keymap now gives on another keycode.
  bool moved = false;
  for (const VkKeysyms& entry : kVkKeysyms) {
    if (isKeypadDigit(entry.vk)) continue;  // always on keys of our own
    const xkb_keycode_t now = k.keycodeOf[static_cast<std::size_t>(entry.vk)];
    const xkb_keysym_t* syms = nullptr;
    const int n = now != 0 ? xkb_keymap_key_get_syms_by_level(seat, now, 0, 0, &syms) : 0;
    bool given = false;
    for (Keysym sym : entry.keysyms) {
      if (sym == 0) continue;
      for (int i = 0; i < n; ++i) given = given || syms[i] == sym;
      const xkb_keycode_t code = keycodeFor(seat, sym);
      if (code != 0) {
        moved = moved || code != now;
        break;
      }
    }
    moved = moved || (now != 0 && !given);
  }
  xkb_keymap_unref(seat);
  if (!moved) return;
  const std::array<xkb_keycode_t, 256> before = k.keycodeOf;
  xkb_state* state = k.state;
  xkb_keymap* keymap = k.keymap;
  k.keycodeOf = {};
  std::string text;
  if (!makeKeymap(k.seatKeymap, text)) {
    // Keep keying as before rather than not at all.
    k.keycodeOf = before;
    k.state = state;
    k.keymap = keymap;
    return;
  }
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  sendKeymap(text);
  // The keys held stay held, in the modifiers too.
  for (std::size_t vk = 0; vk < k.down.size(); ++vk)
    if (k.down[vk]) xkb_state_update_key(k.state, k.pressedCode[vk], XKB_KEY_DOWN);
}

}  // namespace

bool openWaylandKeys(std::string& problem) {
  WaylandKeys& k = keys;
  WaylandConnection& w = wayland();
  k.context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (k.context == nullptr) {
    problem = "xkbcommon could not be set up";
    return false;
  }
  listenToSeatKeyboard();
  pumpUntil([&k] { return k.keymapArrived || k.seatKeyboard == nullptr; }, 500);
  std::string text;
  if (!makeKeymap(k.seatKeymap, text)) {
    problem = "no keymap could be made for the virtual keyboard";
    return false;
  }
  k.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(w.keyboards, w.seat);
  if (!sendKeymap(text) || wl_display_roundtrip(w.display) < 0) {
    problem = "the compositor refused the virtual keyboard";
    return false;
  }
  // A seat without a keyboard of its own has one now, ours: its keymap, and the layout
  // switches the compositor applies to it, come to the seat's keyboard.
  listenToSeatKeyboard();
  return true;
}

namespace waylandkeys {

std::uint64_t inputsSent() {
  return keys.sent;
}

// A key no keycode stands for (a mouse button) sends nothing, as there is nothing the
// compositor could refuse.
bool sendKeyInput(int code, bool release) {
  WaylandKeys& k = keys;
  const auto vk = static_cast<std::size_t>(virtualKeyOf(code));
  if (k.keyboard == nullptr || k.keycodeOf[vk] == 0) return true;
  sendKey(vk, release);
  wl_display_flush(wayland().display);
  return !wayland().lost;
}

// Only a key down on our keyboard is released: to the compositor the keyboard is ours, and
// a release of a key it never pressed means nothing there.
void releaseKeyOnExit(int code) {
  WaylandKeys& k = keys;
  const auto vk = static_cast<std::size_t>(virtualKeyOf(code));
  if (k.keyboard != nullptr && k.down[vk]) sendKey(vk, true);
}

void flushKeyReleases() {
  WaylandConnection& w = wayland();
  if (keys.keyboard == nullptr || w.lost) return;
  // The process ends next: the compositor must have the releases before the connection goes.
  wl_display_roundtrip(w.display);
}

}  // namespace waylandkeys

const KeysRole& waylandKeys() {
  namespace k = waylandkeys;
  static const KeysRole role = {k::sendKeyInput, k::releaseKeyOnExit, k::flushKeyReleases,
                                k::inputsSent};
  return role;
}
