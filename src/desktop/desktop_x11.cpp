// Desktop access on X11.
// Supported: pixel reads of the root window at any TrueColor depth (16, 24 and 30 bit
// tested), batched per evaluation pass (pipelined MIT-SHM reads of the cheapest boxes for
// the rules' layout: one bounding box, boxes per grid cell, or single pixels) and, where
// DAMAGE reports changes, read again only at the points that changed; the pointer in root
// coordinates; global key state by virtual-key code with "pressed since the previous query"
// (XInput2 raw events, no grab); key and button injection through XTest; window frame
// hints for the minimize and maximize boxes.
// Not supported: Wayland sessions without XWayland; keys whose keysym the current keymap
// lacks (they are neither injected nor seen).

#define XK_3270  // the 3270 terminal keys (ATTN, CRSEL, EXSEL, EREOF, PLAY, PA1)
#include <X11/XF86keysym.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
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
    {0x30, {XK_0}},
    {0x31, {XK_1}},
    {0x32, {XK_2}},
    {0x33, {XK_3}},
    {0x34, {XK_4}},
    {0x35, {XK_5}},
    {0x36, {XK_6}},
    {0x37, {XK_7}},
    {0x38, {XK_8}},
    {0x39, {XK_9}},
    {0x41, {XK_a}},
    {0x42, {XK_b}},
    {0x43, {XK_c}},
    {0x44, {XK_d}},
    {0x45, {XK_e}},
    {0x46, {XK_f}},
    {0x47, {XK_g}},
    {0x48, {XK_h}},
    {0x49, {XK_i}},
    {0x4A, {XK_j}},
    {0x4B, {XK_k}},
    {0x4C, {XK_l}},
    {0x4D, {XK_m}},
    {0x4E, {XK_n}},
    {0x4F, {XK_o}},
    {0x50, {XK_p}},
    {0x51, {XK_q}},
    {0x52, {XK_r}},
    {0x53, {XK_s}},
    {0x54, {XK_t}},
    {0x55, {XK_u}},
    {0x56, {XK_v}},
    {0x57, {XK_w}},
    {0x58, {XK_x}},
    {0x59, {XK_y}},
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
    {0x70, {XK_F1}},
    {0x71, {XK_F2}},
    {0x72, {XK_F3}},
    {0x73, {XK_F4}},
    {0x74, {XK_F5}},
    {0x75, {XK_F6}},
    {0x76, {XK_F7}},
    {0x77, {XK_F8}},
    {0x78, {XK_F9}},
    {0x79, {XK_F10}},
    {0x7A, {XK_F11}},
    {0x7B, {XK_F12}},
    {0x7C, {XK_F13}},
    {0x7D, {XK_F14}},
    {0x7E, {XK_F15}},
    {0x7F, {XK_F16}},
    {0x80, {XK_F17}},
    {0x81, {XK_F18}},
    {0x82, {XK_F19}},
    {0x83, {XK_F20}},
    {0x84, {XK_F21}},
    {0x85, {XK_F22}},
    {0x86, {XK_F23}},
    {0x87, {XK_F24}},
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

constexpr Colour kOffScreen = 0xFFFFFFFF;

// A TrueColor channel: where it sits in a pixel value and how many levels it has.
struct Channel {
  int shift = 0;
  unsigned long max = 0;  // 0: the visual has no such channel

  static Channel of(unsigned long mask) {
    Channel c;
    if (mask == 0) return c;
    while (((mask >> c.shift) & 1) == 0) ++c.shift;
    c.max = mask >> c.shift;
    return c;
  }
  // The channel's value scaled to 0..255.
  Colour level(unsigned long pixel) const {
    if (max == 0) return 0;
    const unsigned long value = (pixel >> shift) & max;
    return static_cast<Colour>(max == 255 ? value : (value * 255 + max / 2) / max);
  }
};

// How the server lays out a ZPixmap image of the root's depth.
struct PixelLayout {
  unsigned bytesPerPixel = 4;
  unsigned scanlinePad = 32;  // bits
  bool msbFirst = false;
  bool rgb888 = false;  // 32-bit little-endian pixels 0x00RRGGBB: the common case, fast

  std::size_t stride(unsigned width) const {
    const std::size_t bits = std::size_t{width} * bytesPerPixel * 8;
    return (bits + scanlinePad - 1) / scanlinePad * scanlinePad / 8;
  }
  unsigned long read(const std::uint8_t* p) const {
    unsigned long v = 0;
    for (unsigned i = 0; i < bytesPerPixel; ++i)
      v |= static_cast<unsigned long>(p[msbFirst ? i : bytesPerPixel - 1 - i])
           << (8 * (bytesPerPixel - 1 - i));
    return v;
  }
};

// A screen area, as inclusive corners; empty while x0 > x1.
struct Area {
  int x0 = 1, y0 = 1, x1 = 0, y1 = 0;
  bool empty() const { return x0 > x1; }
  bool contains(const ScreenPoint& p) const {
    return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1;
  }
  void add(int x, int y, int w, int h) {
    if (empty())
      *this = {x, y, x + w - 1, y + h - 1};
    else
      *this = {std::min(x0, x), std::min(y0, y), std::max(x1, x + w - 1), std::max(y1, y + h - 1)};
  }
};

// One request of a fetch: a box of the screen and where its pixels land in shared memory.
struct Box {
  Area area;
  std::size_t offset = 0;
  std::size_t stride = 0;
};

// The pixels of the evaluation pass's points, as last fetched, and how they are fetched:
// the boxes to read (planned again only when the points change).
struct Snapshot {
  std::vector<ScreenPoint> points;
  std::vector<Colour> values;
  bool valid = false;   // values show the screen at the last fetch
  bool inPass = false;  // readScreenPixel answers from values
  bool stale = false;   // a wait in the pass: the next read fetches afresh
  std::size_t cursor = 0;
  bool planned = false;  // boxes and pointBox fit the points
  std::vector<Box> boxes;
  std::vector<int> pointBox;  // per point, its box, or -1 off the screen
  bool sharedFits = false;    // the boxes fit the shared memory segment
  // Reused from fetch to fetch, so that a fetch allocates nothing of its own.
  std::vector<Area> cells;
  std::vector<int> cellBox;
  std::vector<char> boxRead;
  std::vector<std::size_t> changedPoints;
  std::vector<Box> changedBoxes;  // one pixel each
  double planCost = 0;            // the estimated cost of reading the plan
  std::vector<xcb_shm_get_image_cookie_t> shmCookies;
  std::vector<xcb_get_image_cookie_t> cookies;
  std::vector<xcb_get_image_reply_t*> replies;
};

struct X11Desktop {
  Display* display = nullptr;
  Window root = 0;
  int xiOpcode = -1;  // -1: no XInput2, the key state falls back to XQueryKeymap
  Channel red, green, blue;
  PixelLayout layout;

  xcb_connection_t* xcb = nullptr;
  // A shared memory segment as large as the screen, for reads without copies over the
  // socket; 0 when the server cannot share memory with us (a remote display).
  xcb_shm_seg_t shmSegment = 0;
  std::uint8_t* shm = nullptr;
  std::size_t shmSize = 0;
  // DAMAGE on the root: where the screen changed since the last fetch. Without it (or
  // under a compositing manager, whose output it may not report) every pass fetches.
  int damageEvent = -1;
  Damage damage = 0;
  Area changed;
  Snapshot snapshot;
  std::chrono::steady_clock::time_point lastRead;  // of the connection, for new events

  // Per virtual-key code: the keycode (or button) injected, and the slots whose state
  // counts for the key. Injection codes 0 mean "no X equivalent".
  std::array<unsigned, 256> injectKeycode{};
  std::array<unsigned, 256> injectButton{};
  std::array<std::vector<unsigned>, 256> watchedSlots;

  std::array<bool, kSlots> down{};
  std::array<std::uint32_t, kSlots> presses{};      // raw presses seen per slot
  std::array<std::uint32_t, 256> pressesAtQuery{};  // per virtual key, at its last query

  XErrorEvent lastError{};  // the last request that failed; error_code 0 for none
};

X11Desktop state;

// A request that fails (a window gone, a pixel read racing a screen resize) must not end
// the program: the operation quietly does nothing, and the error is kept here.
int keepXError(Display*, XErrorEvent* error) {
  state.lastError = *error;
  return 0;
}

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

// The hot keys and the pass both ask within the same tick; one read of the connection
// within this interval serves both, and what arrives in between is read on the next tick.
constexpr auto kEventReadInterval = std::chrono::microseconds(200);

// Takes in the raw key and button events that arrived since the last call.
void drainEvents() {
  X11Desktop& s = state;
  const auto now = std::chrono::steady_clock::now();
  const bool readRecently = now - s.lastRead < kEventReadInterval;
  if (!readRecently) s.lastRead = now;
  while (XEventsQueued(s.display, readRecently ? QueuedAlready : QueuedAfterFlush) > 0) {
    XEvent event;
    XNextEvent(s.display, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      resolveKeys();
      continue;
    }
    if (s.damageEvent >= 0 && event.type == s.damageEvent + XDamageNotify) {
      const auto& area = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
      s.changed.add(area.x, area.y, area.width, area.height);
      continue;
    }
    if (event.type != GenericEvent || event.xcookie.extension != s.xiOpcode) continue;
    if (!XGetEventData(s.display, &event.xcookie)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    const auto detail = static_cast<unsigned>(raw->detail);
    const bool button =
        event.xcookie.evtype == XI_RawButtonPress || event.xcookie.evtype == XI_RawButtonRelease;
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

Colour toColour(unsigned long pixel) {
  return state.red.level(pixel) | state.green.level(pixel) << 8 | state.blue.level(pixel) << 16;
}

// The colour of the pixel stored at p in the server's image layout.
Colour colourAt(const std::uint8_t* p) {
  if (state.layout.rgb888) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return (v >> 16 & 0xFF) | (v & 0xFF00) | (v & 0xFF) << 16;
  }
  return toColour(state.layout.read(p));
}

bool onScreen(const ScreenPoint& p, int width, int height) {
  return p.x >= 0 && p.y >= 0 && p.x < width && p.y < height;
}

void openSharedMemory() {
  X11Desktop& s = state;
  const xcb_query_extension_reply_t* shmExtension = xcb_get_extension_data(s.xcb, &xcb_shm_id);
  if (shmExtension == nullptr || !shmExtension->present) return;
  const int screen = DefaultScreen(s.display);
  const std::size_t size = s.layout.stride(static_cast<unsigned>(DisplayWidth(s.display, screen))) *
                           static_cast<std::size_t>(DisplayHeight(s.display, screen));
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return;
  void* address = shmat(id, nullptr, 0);
  const xcb_shm_seg_t segment = xcb_generate_id(s.xcb);
  xcb_generic_error_t* error =
      address == reinterpret_cast<void*>(-1)
          ? nullptr
          : xcb_request_check(
                s.xcb, xcb_shm_attach_checked(s.xcb, segment, static_cast<std::uint32_t>(id), 0));
  // Marked for removal now: the segment goes away with the last process attached to it.
  shmctl(id, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return;
  if (error != nullptr) {  // a server on another machine cannot attach it
    std::free(error);
    shmdt(address);
    return;
  }
  s.shmSegment = segment;
  s.shm = static_cast<std::uint8_t*>(address);
  s.shmSize = size;
}

bool compositingManagerRuns() {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(state.display));
  const Atom selection = XInternAtom(state.display, name.c_str(), False);
  return XGetSelectionOwner(state.display, selection) != 0;
}

void trackDamage() {
  X11Desktop& s = state;
  int event = 0, error = 0;
  if (compositingManagerRuns() || !XDamageQueryExtension(s.display, &event, &error)) return;
  s.damageEvent = event;
  s.damage = XDamageCreate(s.display, s.root, XDamageReportBoundingBox);
}

// What a fetch costs, in microseconds measured on Xvfb: each request in a pipeline about
// 3 us, each thousand pixels copied about 0.13 us. A fetch is planned as the cheapest of:
// every point alone, one box around all, or the points of each cell of a grid boxed.
constexpr double kRequestCost = 3.0;
constexpr double kPixelCost = 0.00013;
constexpr int kGrids[] = {2, 4, 8, 16, 32};

std::size_t areaOf(const Area& a) {
  return static_cast<std::size_t>(a.x1 - a.x0 + 1) * static_cast<std::size_t>(a.y1 - a.y0 + 1);
}

// Boxes the on-screen points by the cells of a grid x grid split of bounds, into snap.cells.
void fillCells(const Area& bounds, int grid) {
  Snapshot& snap = state.snapshot;
  const int cellWidth = (bounds.x1 - bounds.x0 + grid) / grid;
  const int cellHeight = (bounds.y1 - bounds.y0 + grid) / grid;
  snap.cells.assign(static_cast<std::size_t>(grid) * static_cast<std::size_t>(grid), Area{});
  for (std::size_t i = 0; i < snap.points.size(); ++i) {
    if (snap.pointBox[i] < 0) continue;
    const ScreenPoint& p = snap.points[i];
    const int cell = (p.y - bounds.y0) / cellHeight * grid + (p.x - bounds.x0) / cellWidth;
    snap.cells[static_cast<std::size_t>(cell)].add(p.x, p.y, 1, 1);
    snap.pointBox[i] = cell;
  }
}

double gridCost(const Area& bounds, int grid) {
  fillCells(bounds, grid);
  double cost = 0;
  for (const Area& a : state.snapshot.cells)
    if (!a.empty()) cost += kRequestCost + kPixelCost * static_cast<double>(areaOf(a));
  return cost;
}

// Decides the boxes of the fetch and the box that answers each point.
void planFetch() {
  X11Desktop& s = state;
  Snapshot& snap = s.snapshot;
  const int screen = DefaultScreen(s.display);
  const int width = DisplayWidth(s.display, screen), height = DisplayHeight(s.display, screen);
  snap.pointBox.assign(snap.points.size(), -1);
  snap.boxes.clear();
  snap.planCost = 0;
  Area bounds;
  std::size_t visible = 0;
  for (std::size_t i = 0; i < snap.points.size(); ++i) {
    if (!onScreen(snap.points[i], width, height)) continue;
    snap.pointBox[i] = 0;
    bounds.add(snap.points[i].x, snap.points[i].y, 1, 1);
    ++visible;
  }
  if (visible == 0) return;

  int best = 1;  // one box around all
  double bestCost = kRequestCost + kPixelCost * static_cast<double>(areaOf(bounds));
  const double alone = static_cast<double>(visible) * (kRequestCost + kPixelCost);
  if (alone < bestCost) {
    best = 0;
    bestCost = alone;
  }
  for (int grid : kGrids) {
    const double cost = gridCost(bounds, grid);
    if (cost < bestCost) {
      best = grid;
      bestCost = cost;
    }
  }

  if (best == 1) {
    snap.boxes.push_back({bounds});
    for (int& b : snap.pointBox)
      if (b >= 0) b = 0;
  } else if (best == 0) {
    for (std::size_t i = 0; i < snap.points.size(); ++i) {
      if (snap.pointBox[i] < 0) continue;
      snap.pointBox[i] = static_cast<int>(snap.boxes.size());
      const ScreenPoint& p = snap.points[i];
      snap.boxes.push_back({Area{p.x, p.y, p.x, p.y}});
    }
  } else {
    fillCells(bounds, best);  // pointBox now holds cell numbers
    std::vector<int>& boxOfCell = snap.cellBox;
    boxOfCell.assign(snap.cells.size(), -1);
    for (std::size_t c = 0; c < snap.cells.size(); ++c) {
      if (snap.cells[c].empty()) continue;
      boxOfCell[c] = static_cast<int>(snap.boxes.size());
      snap.boxes.push_back({snap.cells[c]});
    }
    for (int& b : snap.pointBox)
      if (b >= 0) b = boxOfCell[static_cast<std::size_t>(b)];
  }

  std::size_t offset = 0;
  for (Box& box : snap.boxes) {
    box.stride = s.layout.stride(static_cast<unsigned>(box.area.x1 - box.area.x0 + 1));
    box.offset = offset;
    offset += (box.stride * static_cast<std::size_t>(box.area.y1 - box.area.y0 + 1) + 3) / 4 * 4;
  }
  snap.sharedFits = s.shm != nullptr && offset <= s.shmSize;
  snap.planCost = bestCost;
}

// Reads the boxes, all requests sent before the first answer is awaited, into shared
// memory at each box's offset when `shared`, else into snap.replies; snap.boxRead says
// which boxes came back.
void readBoxes(const std::vector<Box>& boxes, bool shared) {
  X11Desktop& s = state;
  Snapshot& snap = s.snapshot;
  snap.shmCookies.clear();
  snap.cookies.clear();
  for (const Box& box : boxes) {
    const auto x = static_cast<std::int16_t>(box.area.x0);
    const auto y = static_cast<std::int16_t>(box.area.y0);
    const auto w = static_cast<std::uint16_t>(box.area.x1 - box.area.x0 + 1);
    const auto h = static_cast<std::uint16_t>(box.area.y1 - box.area.y0 + 1);
    if (shared)
      snap.shmCookies.push_back(xcb_shm_get_image(s.xcb, s.root, x, y, w, h, ~0u,
                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, s.shmSegment,
                                                  static_cast<std::uint32_t>(box.offset)));
    else
      snap.cookies.push_back(
          xcb_get_image(s.xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, s.root, x, y, w, h, ~0u));
  }
  snap.replies.assign(boxes.size(), nullptr);
  snap.boxRead.assign(boxes.size(), 0);
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (shared) {
      void* reply = xcb_shm_get_image_reply(s.xcb, snap.shmCookies[b], nullptr);
      snap.boxRead[b] = reply != nullptr;
      std::free(reply);
    } else {
      snap.replies[b] = xcb_get_image_reply(s.xcb, snap.cookies[b], nullptr);
      snap.boxRead[b] = snap.replies[b] != nullptr;
    }
  }
}

// The colour of point p in box b as readBoxes left it; kOffScreen when the box did not come
// back.
Colour pixelInBox(const std::vector<Box>& boxes, std::size_t b, bool shared, const ScreenPoint& p) {
  X11Desktop& s = state;
  if (!s.snapshot.boxRead[b]) return kOffScreen;
  const Box& box = boxes[b];
  const std::uint8_t* data =
      shared ? s.shm + box.offset : xcb_get_image_data(s.snapshot.replies[b]);
  return colourAt(data + static_cast<std::size_t>(p.y - box.area.y0) * box.stride +
                  static_cast<std::size_t>(p.x - box.area.x0) * s.layout.bytesPerPixel);
}

void freeReplies() {
  for (auto*& reply : state.snapshot.replies) {
    std::free(reply);
    reply = nullptr;
  }
}

// Forgets the changes DAMAGE reported so far, before a read, so that any change during the
// read shows up.
void forgetChanges() {
  XDamageSubtract(state.display, state.damage, 0, 0);
  state.changed = Area{};
}

// Reads every point of the pass afresh.
void fetchSnapshot() {
  X11Desktop& s = state;
  Snapshot& snap = s.snapshot;
  if (s.damage != 0) forgetChanges();
  if (!snap.planned) {
    planFetch();
    snap.planned = true;
  }
  readBoxes(snap.boxes, snap.sharedFits);
  snap.values.resize(snap.points.size());
  for (std::size_t i = 0; i < snap.points.size(); ++i) {
    const int b = snap.pointBox[i];
    snap.values[i] = b < 0 ? kOffScreen
                           : pixelInBox(snap.boxes, static_cast<std::size_t>(b), snap.sharedFits,
                                        snap.points[i]);
  }
  freeReplies();
  snap.valid = true;
  snap.stale = false;
}

bool samePoints(const ScreenPoint* points, std::size_t count) {
  const Snapshot& snap = state.snapshot;
  if (count != snap.points.size()) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (points[i].x != snap.points[i].x || points[i].y != snap.points[i].y) return false;
  return true;
}

// Reads afresh only the points where the screen changed since the last read, one pixel
// each.
void fetchChanged() {
  X11Desktop& s = state;
  Snapshot& snap = s.snapshot;
  forgetChanges();
  snap.changedBoxes.clear();
  for (std::size_t k = 0; k < snap.changedPoints.size(); ++k) {
    const ScreenPoint& p = snap.points[snap.changedPoints[k]];
    snap.changedBoxes.push_back({Area{p.x, p.y, p.x, p.y}, k * 4, 4});
  }
  const bool shared = s.shm != nullptr && snap.changedPoints.size() * 4 <= s.shmSize;
  readBoxes(snap.changedBoxes, shared);
  for (std::size_t k = 0; k < snap.changedPoints.size(); ++k) {
    const std::size_t i = snap.changedPoints[k];
    snap.values[i] = pixelInBox(snap.changedBoxes, k, shared, snap.points[i]);
  }
  freeReplies();
}

// Brings the snapshot of the same points up to date where DAMAGE says the screen changed:
// nothing to do where it did not, a few pixels read where a few points changed. False when
// it must be read whole.
bool refreshChanged() {
  X11Desktop& s = state;
  Snapshot& snap = s.snapshot;
  if (!snap.valid || s.damage == 0) return false;
  if (s.changed.empty()) return true;  // a still screen: the common tick
  snap.changedPoints.clear();
  const int screen = DefaultScreen(s.display);
  const int width = DisplayWidth(s.display, screen), height = DisplayHeight(s.display, screen);
  for (std::size_t i = 0; i < snap.points.size(); ++i) {
    if (!s.changed.contains(snap.points[i])) continue;
    if (!onScreen(snap.points[i], width, height)) continue;
    snap.changedPoints.push_back(i);
  }
  if (snap.changedPoints.empty()) return true;
  // A handful of pixels beats the whole plan; many changed points take the plan.
  if (static_cast<double>(snap.changedPoints.size()) * kRequestCost >= snap.planCost) return false;
  fetchChanged();
  return true;
}

Colour readOnePixel(int x, int y) {
  X11Desktop& s = state;
  const int screen = DefaultScreen(s.display);
  if (!onScreen({x, y}, DisplayWidth(s.display, screen), DisplayHeight(s.display, screen)))
    return kOffScreen;
  XImage* image = XGetImage(s.display, s.root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return kOffScreen;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return toColour(pixel);
}

}  // namespace

bool openDesktop() {
  X11Desktop& s = state;
  if (s.display != nullptr) return true;
  // A diagnostic line written after the reader of standard output went away (`| head`, a
  // closed terminal) must not end the program with a key held down.
  signal(SIGPIPE, SIG_IGN);
  s.display = XOpenDisplay(nullptr);
  if (s.display == nullptr) return false;
  XSetErrorHandler(keepXError);
  s.root = DefaultRootWindow(s.display);
  const int screen = DefaultScreen(s.display);
  Visual* visual = DefaultVisual(s.display, screen);
  s.red = Channel::of(visual->red_mask);
  s.green = Channel::of(visual->green_mask);
  s.blue = Channel::of(visual->blue_mask);
  int formats = 0;
  XPixmapFormatValues* format = XListPixmapFormats(s.display, &formats);
  for (int i = 0; i < formats; ++i) {
    if (format[i].depth != DefaultDepth(s.display, screen)) continue;
    s.layout.bytesPerPixel = static_cast<unsigned>(format[i].bits_per_pixel + 7) / 8;
    s.layout.scanlinePad = static_cast<unsigned>(format[i].scanline_pad);
  }
  if (format != nullptr) XFree(format);
  s.layout.msbFirst = ImageByteOrder(s.display) == MSBFirst;
  s.layout.rgb888 = s.layout.bytesPerPixel == 4 && !s.layout.msbFirst &&
                    visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
                    visual->blue_mask == 0xFF;
  s.xcb = XGetXCBConnection(s.display);
  openSharedMemory();
  trackDamage();
  resolveKeys();
  if (!selectRawInput()) s.xiOpcode = -1;
  seedKeyState();
  return true;
}

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  X11Desktop& s = state;
  if (s.display == nullptr) return;
  Snapshot& snap = s.snapshot;
  snap.inPass = true;
  snap.cursor = 0;
  drainEvents();
  if (!samePoints(points, count)) {
    snap.points.assign(points, points + count);
    snap.planned = false;
    snap.valid = false;
  }
  if (!refreshChanged()) fetchSnapshot();
}

void endPixelPass() {
  state.snapshot.inPass = false;
}

Colour readScreenPixel(int x, int y) {
  X11Desktop& s = state;
  if (s.display == nullptr) return kOffScreen;
  Snapshot& snap = s.snapshot;
  if (snap.inPass && !snap.points.empty()) {
    if (snap.stale) fetchSnapshot();
    // The pass reads its points in order, so the next one is almost always the one asked.
    const std::size_t n = snap.points.size();
    std::size_t i = snap.cursor < n ? snap.cursor : 0;
    for (std::size_t k = 0; k < n; ++k, i = i + 1 < n ? i + 1 : 0) {
      if (snap.points[i].x == x && snap.points[i].y == y) {
        snap.cursor = i + 1;
        return snap.values[i];
      }
    }
  }
  return readOnePixel(x, y);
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

namespace {

// Presses of a virtual key seen so far, over every slot that counts for it.
std::uint32_t pressesOf(int code) {
  std::uint32_t presses = 0;
  for (unsigned slot : state.watchedSlots[code]) presses += state.presses[slot];
  return presses;
}

void takeInKeyEvents() {
  if (state.xiOpcode < 0)
    seedKeyState();
  else
    drainEvents();
}

}  // namespace

bool isKeyDown(int code) {
  X11Desktop& s = state;
  if (s.display == nullptr || code < 0 || code > 255) return false;
  takeInKeyEvents();
  bool down = false;
  for (unsigned slot : s.watchedSlots[code]) down = down || s.down[slot];
  const std::uint32_t presses = pressesOf(code);
  const bool pressedSinceQuery = presses != s.pressesAtQuery[code];
  s.pressesAtQuery[code] = presses;
  return down || pressedSinceQuery;
}

void forgetKeyPress(int code) {
  X11Desktop& s = state;
  if (s.display == nullptr || code < 0 || code > 255) return;
  takeInKeyEvents();
  s.pressesAtQuery[code] = pressesOf(code);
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
  X11Desktop& s = state;
  if (s.display == nullptr) return;
  // Buffered: many releases go out together at flushKeyReleases, not one round trip each.
  const int vk = code & 0xFF;
  if (s.injectKeycode[vk] != 0)
    XTestFakeKeyEvent(s.display, s.injectKeycode[vk], False, CurrentTime);
  else if (s.injectButton[vk] != 0)
    XTestFakeButtonEvent(s.display, s.injectButton[vk], False, CurrentTime);
}

void flushKeyReleases() {
  // The process ends next: make sure the server has the releases before the connection goes.
  if (state.display != nullptr) XSync(state.display, False);
}

void writeDiagnosticLine(const std::string& text) {
  const std::string line = text + "\r\n";
  // A pipe nobody empties would block the write, and with it the GUI thread: only a standard
  // output ready to take the line gets it. A line this short goes into a writable pipe whole.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return;
  // A reader that has gone gives EPIPE (SIGPIPE is ignored), and the line is lost.
  [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
}

void waitMs(int ms) {
  if (ms < 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // The screen may have changed meanwhile: the pass's later reads fetch afresh.
  if (state.snapshot.inPass) state.snapshot.stale = true;
}

void addWindowButtons(NativeWindow window, int kind) {
  X11Desktop& s = state;
  if (s.display == nullptr || window == nullptr) return;
  // Window managers read the frame's boxes from the Motif hints: functions and decorations.
  enum : unsigned long {
    kHintFunctions = 1,
    kHintDecorations = 2,
    kFuncResize = 2,
    kFuncMove = 4,
    kFuncMinimize = 8,
    kFuncMaximize = 16,
    kFuncClose = 32,
    kDecorBorder = 2,
    kDecorTitle = 8,
    kDecorMenu = 16,
    kDecorMinimize = 32,
    kDecorMaximize = 64,
  };
  const bool minimize =
      kind == WindowButtons::kMinimizeAndMaximize || kind == WindowButtons::kMinimize;
  const bool maximize =
      kind == WindowButtons::kMinimizeAndMaximize || kind == WindowButtons::kMaximize;
  unsigned long hints[5] = {kHintFunctions | kHintDecorations, kFuncMove | kFuncClose,
                            kDecorBorder | kDecorTitle | kDecorMenu, 0, 0};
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
