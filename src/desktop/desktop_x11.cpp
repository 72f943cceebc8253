// Desktop access on X11.
// Supported: pixel reads of the root window at any TrueColor depth (16, 24 and 30 bit
// tested), batched per evaluation pass (pipelined MIT-SHM reads of the cheapest boxes for
// the rules' layout: one bounding box, boxes per grid cell, or single pixels) and, where
// DAMAGE reports changes, read again only at the points that changed; where the root holds
// no image (XWayland), each point read from the topmost X11 window showing it; the pointer in root
// coordinates; global key state by virtual-key code with "pressed since the previous query"
// (XInput2 raw events, no grab); key and button injection through XTest, the keypad
// digits arriving as digits whatever the NumLock state; window frame hints for the
// minimize and maximize boxes.
// Not supported: Wayland sessions without XWayland; keys whose keysym the current keymap
// lacks (they are neither injected nor seen).

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/trace.h"
#include "desktop/desktop.h"
#include "desktop/pixel_pass.h"
#include "desktop/x11_keysyms.h"

namespace {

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

// The reads of one fetch: the requests in flight and what came back, reused from fetch to
// fetch so that a fetch allocates nothing of its own.
struct Reads {
  std::vector<xcb_shm_get_image_cookie_t> shmCookies;
  std::vector<xcb_get_image_cookie_t> cookies;
  std::vector<xcb_get_image_reply_t*> replies;
  std::vector<char> boxRead;
};

// A mapped top-level X11 window and the screen area it covers, in root coordinates.
struct ShownWindow {
  Window id;
  Area area;
};

struct X11Desktop {
  Display* display = nullptr;
  Window root = 0;
  int xiOpcode = -1;  // -1: no XInput2, the key state falls back to XQueryKeymap
  Channel red, green, blue;
  PixelLayout layout;

  xcb_connection_t* xcb = nullptr;
  // The screen's size now: Xlib keeps the one it was told at connect time, but a game may
  // change it (RandR), and the root's ConfigureNotify says so.
  int screenWidth = 0, screenHeight = 0;
  // A shared memory segment as large as the screen, for reads without copies over the
  // socket; 0 when the server cannot share memory with us (a remote display).
  xcb_shm_seg_t shmSegment = 0;
  std::uint8_t* shm = nullptr;
  std::size_t shmSize = 0;
  // DAMAGE on the root: where the screen changed since the last fetch. Without it every pass
  // fetches. A compositing manager paints its output onto the screen like any client, and
  // those paints are reported too (checked under picom's xrender backend and xcompmgr).
  int damageEvent = -1;
  Damage damage = 0;
  Area changed;
  // While the ticks pause, the pass's points are read again now and then to make sure that
  // DAMAGE reported every change at them (see damageReportsHold).
  std::chrono::steady_clock::time_point lastChecked;
  std::vector<Colour> checkValues;
  std::vector<char> checkUnread, passUnread;  // per point, whether its read failed

  PixelPass pass;
  FetchPlan plan;  // planned again only when the pass's points change
  bool planned = false;
  std::vector<std::size_t> places;  // per plan box, where it lands in shared memory
  bool sharedFits = false;          // the plan's boxes fit the shared memory segment
  Reads reads;
  std::vector<std::size_t> changedPoints;
  std::vector<Area> changedBoxes;  // one pixel each
  std::vector<std::size_t> changedPlaces;
  std::vector<Area> screens;  // the root, as the planner sees it

  // Where the root cannot be read (XWayland), each point is read from the topmost mapped
  // X11 window that shows it; points no X11 window shows read as off the screen.
  bool windowReads = false;
  std::vector<ShownWindow> shown;  // bottom to top
  bool shownStale = true;          // a window was mapped, moved, restacked or went away
  std::vector<ScreenPoint> windowPoints;
  std::vector<std::size_t> windowPointIndex;
  std::vector<int> pointWindow;  // per point of the pass, its window in `shown`, or -1
  std::chrono::steady_clock::time_point lastRead;  // of the connection, for new events

  // Per virtual-key code: the keycode (or button) injected, and the slots whose state
  // counts for the key. Injection codes 0 mean "no X equivalent".
  std::array<unsigned, 256> injectKeycode{};
  std::array<unsigned, 256> injectButton{};
  // The keypad digits while NumLock is off: a spare keycode (one the keymap leaves empty)
  // is bound to the digit's keysym, so the focused window gets KP_1, not KP_End. Each digit
  // keeps its spare until the program ends: a client that reads its events late looks the
  // keycode up after the release, and must still find the digit.
  unsigned numLockMask = 0;
  std::vector<KeyCode> spareKeycodes;
  std::array<KeyCode, 256> spareOf{};           // per virtual key, the spare bound to it
  std::array<bool, 256> pressedThroughSpare{};  // per virtual key, its press went there
  std::array<std::vector<unsigned>, 256> watchedSlots;

  std::array<bool, kSlots> down{};
  std::array<std::uint32_t, kSlots> presses{};      // raw presses seen per slot
  std::array<std::uint32_t, 256> pressesAtQuery{};  // per virtual key, at its last query
  std::uint64_t keyEvents = 0;  // raw key and button events and keymap changes taken in
  std::uint64_t sent = 0;       // key inputs and diagnostic lines sent

  XErrorEvent lastError{};  // the last request that failed; error_code 0 for none
};

X11Desktop state;

// A request that fails (a window gone, a pixel read racing a screen resize) must not end
// the program: the operation quietly does nothing, and the error is kept here.
int keepXError(Display*, XErrorEvent* error) {
  state.lastError = *error;
  return 0;
}

// The keyboard's own keycode for a keysym: a spare keycode of ours bound to a keypad digit
// is not the keypad key.
KeyCode keyboardKeycode(KeySym sym) {
  X11Desktop& s = state;
  const KeyCode code = XKeysymToKeycode(s.display, sym);
  if (code == 0 || std::find(s.spareOf.begin(), s.spareOf.end(), code) == s.spareOf.end())
    return code;
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(s.display, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(s.display, static_cast<KeyCode>(minCode), maxCode - minCode + 1,
                                    &perCode);
  if (map == nullptr) return 0;
  KeyCode found = 0;
  for (int c = minCode; c <= maxCode && found == 0; ++c) {
    if (std::find(s.spareOf.begin(), s.spareOf.end(), c) != s.spareOf.end()) continue;
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(c - minCode) * perCode;
    if (std::find(syms, syms + perCode, sym) != syms + perCode) found = static_cast<KeyCode>(c);
  }
  XFree(map);
  return found;
}

void resolveKeys() {
  X11Desktop& s = state;
  for (auto& slots : s.watchedSlots) slots.clear();
  s.injectKeycode.fill(0);
  for (const auto& entry : kVkKeysyms) {
    for (KeySym sym : entry.keysyms) {
      if (sym == NoSymbol) continue;
      const KeyCode code = keyboardKeycode(sym);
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

void screenResized(int width, int height);
bool readRootPixel(const ScreenPoint& p, Colour& colour);
bool checkDue();
bool damageReportsHold();

// The hot keys and the pass both ask within the same tick; one read of the connection
// within this interval serves both, and what arrives in between is read on the next tick.
constexpr auto kEventReadInterval = std::chrono::microseconds(200);

// Takes in the raw key and button events that arrived since the last call. Within
// kEventReadInterval of the last read only what Xlib already holds is taken, unless
// readSocket asks for everything that has arrived.
void drainEvents(bool readSocket = false) {
  X11Desktop& s = state;
  const auto now = std::chrono::steady_clock::now();
  const bool readRecently = !readSocket && now - s.lastRead < kEventReadInterval;
  if (!readRecently) s.lastRead = now;
  while (XEventsQueued(s.display, readRecently ? QueuedAlready : QueuedAfterFlush) > 0) {
    XEvent event;
    XNextEvent(s.display, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      resolveKeys();
      ++s.keyEvents;
      continue;
    }
    if (event.type == ConfigureNotify && event.xconfigure.window == s.root) {
      screenResized(event.xconfigure.width, event.xconfigure.height);
      continue;
    }
    if (event.type == CreateNotify || event.type == DestroyNotify || event.type == MapNotify ||
        event.type == UnmapNotify || event.type == ConfigureNotify ||
        event.type == ReparentNotify || event.type == CirculateNotify) {
      s.shownStale = true;
      continue;
    }
    if (s.damageEvent >= 0 && event.type == s.damageEvent + XDamageNotify) {
      const auto& area = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
      s.changed.add(Area::of(area.x, area.y, area.width, area.height));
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
    ++s.keyEvents;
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

void closeSharedMemory() {
  X11Desktop& s = state;
  if (s.shm == nullptr) return;
  xcb_shm_detach(s.xcb, s.shmSegment);
  shmdt(s.shm);
  s.shm = nullptr;
  s.shmSegment = 0;
  s.shmSize = 0;
}

void openSharedMemory() {
  X11Desktop& s = state;
  const xcb_query_extension_reply_t* shmExtension = xcb_get_extension_data(s.xcb, &xcb_shm_id);
  if (shmExtension == nullptr || !shmExtension->present) return;
  const std::size_t size = s.layout.stride(static_cast<unsigned>(s.screenWidth)) *
                           static_cast<std::size_t>(s.screenHeight);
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

void trackDamage() {
  X11Desktop& s = state;
  int event = 0, error = 0;
  if (!XDamageQueryExtension(s.display, &event, &error)) return;
  s.damageEvent = event;
  s.damage = XDamageCreate(s.display, s.root, XDamageReportBoundingBox);
}

// What a read costs, in microseconds measured on Xvfb: each request in a pipeline about
// 3 us, each thousand pixels copied about 0.13 us.
constexpr ReadCost kReadCost{3.0, 0.00013};

// Boxes land in shared memory one after the other, each starting on a 4-byte boundary.
constexpr std::size_t kBoxAlignment = 4;

// The bytes a box takes in shared memory: its rows padded as the server pads them.
std::size_t boxBytes(const Area& box) {
  const std::size_t bytes = state.layout.stride(static_cast<unsigned>(box.width())) *
                            static_cast<std::size_t>(box.height());
  return (bytes + kBoxAlignment - 1) / kBoxAlignment * kBoxAlignment;
}

// Lays boxes out one after the other; the bytes they take together.
std::size_t placeBoxes(const std::vector<Area>& boxes, std::vector<std::size_t>& places) {
  places.clear();
  std::size_t offset = 0;
  for (const Area& box : boxes) {
    places.push_back(offset);
    offset += boxBytes(box);
  }
  return offset;
}

Area rootArea() {
  return Area::of(0, 0, state.screenWidth, state.screenHeight);
}

// Makes the plan for the pass's points and lays its boxes out in shared memory.
void planFetch() {
  X11Desktop& s = state;
  s.screens.assign(1, rootArea());
  s.plan.make(s.pass.points(), s.screens, kReadCost);
  const std::size_t bytes = placeBoxes(s.plan.boxes, s.places);
  s.sharedFits = s.shm != nullptr && bytes <= s.shmSize;
  s.planned = true;
}

// The screen took a new size: plan again for it, give the shared memory its size, and read
// every point afresh.
void screenResized(int width, int height) {
  X11Desktop& s = state;
  if (width == s.screenWidth && height == s.screenHeight) return;
  s.screenWidth = width;
  s.screenHeight = height;
  s.planned = false;
  s.pass.invalidate();
  if (s.shm != nullptr) {
    closeSharedMemory();
    openSharedMemory();
  }
}

// Reads the boxes, all requests sent before the first answer is awaited, into shared
// memory at each box's place when `shared`, else into reads.replies; reads.boxRead says
// which boxes came back.
void readBoxes(xcb_drawable_t drawable, const ScreenPoint& origin, const std::vector<Area>& boxes,
               const std::vector<std::size_t>& places, bool shared) {
  X11Desktop& s = state;
  Reads& r = s.reads;
  r.shmCookies.clear();
  r.cookies.clear();
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const Area& box = boxes[b];
    const auto x = static_cast<std::int16_t>(box.x0 - origin.x);
    const auto y = static_cast<std::int16_t>(box.y0 - origin.y);
    const auto w = static_cast<std::uint16_t>(box.width());
    const auto h = static_cast<std::uint16_t>(box.height());
    if (shared)
      r.shmCookies.push_back(xcb_shm_get_image(s.xcb, drawable, x, y, w, h, ~0u,
                                               XCB_IMAGE_FORMAT_Z_PIXMAP, s.shmSegment,
                                               static_cast<std::uint32_t>(places[b])));
    else
      r.cookies.push_back(
          xcb_get_image(s.xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, w, h, ~0u));
  }
  r.replies.assign(boxes.size(), nullptr);
  r.boxRead.assign(boxes.size(), 0);
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (shared) {
      void* reply = xcb_shm_get_image_reply(s.xcb, r.shmCookies[b], nullptr);
      r.boxRead[b] = reply != nullptr;
      std::free(reply);
    } else {
      r.replies[b] = xcb_get_image_reply(s.xcb, r.cookies[b], nullptr);
      r.boxRead[b] = r.replies[b] != nullptr;
    }
  }
}

// The colour of point p in box b as readBoxes left it; kOffScreen when the box did not come
// back.
Colour pixelInBox(const std::vector<Area>& boxes, const std::vector<std::size_t>& places,
                  std::size_t b, bool shared, const ScreenPoint& p) {
  X11Desktop& s = state;
  if (!s.reads.boxRead[b]) return kOffScreen;
  const Area& box = boxes[b];
  const std::uint8_t* data = shared ? s.shm + places[b] : xcb_get_image_data(s.reads.replies[b]);
  const std::size_t stride = s.layout.stride(static_cast<unsigned>(box.width()));
  return colourAt(data + static_cast<std::size_t>(p.y - box.y0) * stride +
                  static_cast<std::size_t>(p.x - box.x0) * s.layout.bytesPerPixel);
}

void freeReplies() {
  for (auto*& reply : state.reads.replies) {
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

// The mapped X11 windows on the root, bottom to top, where the root cannot be read.
void listShownWindows() {
  X11Desktop& s = state;
  s.shown.clear();
  s.shownStale = false;
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(s.display, s.root, &rootReturn, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(s.display, children[i], &a) || a.map_state != IsViewable ||
        a.c_class != InputOutput)
      continue;
    s.shown.push_back(
        {children[i], Area::of(a.x + a.border_width, a.y + a.border_width, a.width, a.height)});
  }
  if (children != nullptr) XFree(children);
}

// The topmost shown window at p, as a position in `shown`, or -1.
int shownWindowAt(const ScreenPoint& p) {
  const auto& shown = state.shown;
  for (std::size_t i = shown.size(); i-- > 0;)
    if (shown[i].area.contains(p)) return static_cast<int>(i);
  return -1;
}

// Reads the pass's points from the windows that show them: the points of each window
// planned and read together, as the root's are.
void fetchFromWindows() {
  X11Desktop& s = state;
  if (s.shownStale) listShownWindows();
  const std::vector<ScreenPoint>& points = s.pass.points();
  std::vector<Colour>& values = s.pass.values();
  std::fill(values.begin(), values.end(), kOffScreen);
  s.pointWindow.resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) s.pointWindow[i] = shownWindowAt(points[i]);
  for (std::size_t w = 0; w < s.shown.size(); ++w) {
    s.windowPoints.clear();
    s.windowPointIndex.clear();
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (s.pointWindow[i] != static_cast<int>(w)) continue;
      s.windowPoints.push_back(points[i]);
      s.windowPointIndex.push_back(i);
    }
    if (s.windowPoints.empty()) continue;
    const ShownWindow& window = s.shown[w];
    // Only the part on the screen can be read: a box reaching past the edge would fail whole.
    const Area visible = window.area.clippedTo(rootArea());
    if (visible.empty()) continue;
    s.screens.assign(1, visible);
    s.plan.make(s.windowPoints, s.screens, kReadCost);
    const bool shared = s.shm != nullptr && placeBoxes(s.plan.boxes, s.places) <= s.shmSize;
    readBoxes(static_cast<xcb_drawable_t>(window.id), {window.area.x0, window.area.y0},
              s.plan.boxes, s.places, shared);
    for (std::size_t k = 0; k < s.windowPoints.size(); ++k) {
      const int b = s.plan.pointBox[k];
      if (b >= 0)
        values[s.windowPointIndex[k]] = pixelInBox(
            s.plan.boxes, s.places, static_cast<std::size_t>(b), shared, s.windowPoints[k]);
    }
    freeReplies();
  }
  s.planned = false;  // the plan now holds the last window's
  s.pass.fetched();
}

// Reads every point of the pass from the root into `values`, one value per point.
// A box that did not come back (the screen shrank under it before we heard of it) is read
// again a pixel at a time, so that its points still on the screen read right; unread[i]
// says that point i could not be read at all.
void readPassPoints(std::vector<Colour>& values, std::vector<char>& unread) {
  X11Desktop& s = state;
  if (!s.planned) planFetch();
  readBoxes(s.root, {0, 0}, s.plan.boxes, s.places, s.sharedFits);
  const std::vector<ScreenPoint>& points = s.pass.points();
  values.resize(points.size());
  unread.assign(points.size(), 0);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int b = s.plan.pointBox[i];
    if (b < 0) {
      values[i] = kOffScreen;
    } else if (s.reads.boxRead[static_cast<std::size_t>(b)]) {
      values[i] =
          pixelInBox(s.plan.boxes, s.places, static_cast<std::size_t>(b), s.sharedFits, points[i]);
    } else if (!readRootPixel(points[i], values[i])) {
      values[i] = kOffScreen;
      unread[i] = 1;
    }
  }
  freeReplies();
}

// Reads every point of the pass afresh.
void fetchPass() {
  X11Desktop& s = state;
  if (s.windowReads) {
    fetchFromWindows();
    return;
  }
  if (s.damage != 0) forgetChanges();
  trace(TraceKind::Read, static_cast<std::int32_t>(s.pass.points().size()), 1);
  readPassPoints(s.pass.values(), s.passUnread);
  s.pass.fetched();
}

// Reads afresh only the points where the screen changed since the last read, one pixel
// each.
void fetchChanged() {
  X11Desktop& s = state;
  forgetChanges();
  s.changedBoxes.clear();
  const std::vector<ScreenPoint>& points = s.pass.points();
  for (std::size_t i : s.changedPoints)
    s.changedBoxes.push_back(Area::of(points[i].x, points[i].y, 1, 1));
  const bool shared = s.shm != nullptr && placeBoxes(s.changedBoxes, s.changedPlaces) <= s.shmSize;
  trace(TraceKind::Read, static_cast<std::int32_t>(s.changedPoints.size()), 0);
  readBoxes(s.root, {0, 0}, s.changedBoxes, s.changedPlaces, shared);
  for (std::size_t k = 0; k < s.changedPoints.size(); ++k) {
    const std::size_t i = s.changedPoints[k];
    s.pass.values()[i] = pixelInBox(s.changedBoxes, s.changedPlaces, k, shared, points[i]);
    if (i < s.passUnread.size()) s.passUnread[i] = !s.reads.boxRead[k];
  }
  freeReplies();
}

// Brings the values of the same points up to date where DAMAGE says the screen changed:
// nothing to do where it did not, a few pixels read where a few points changed. False when
// the pass must be read whole.
bool refreshChanged() {
  X11Desktop& s = state;
  if (!s.pass.valid() || s.damage == 0) return false;
  if (s.changed.empty()) return true;  // a still screen: the common tick
  s.changedPoints.clear();
  const Area root = rootArea();
  const std::vector<ScreenPoint>& points = s.pass.points();
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!s.changed.contains(points[i]) || !root.contains(points[i])) continue;
    s.changedPoints.push_back(i);
  }
  if (s.changedPoints.empty()) return true;
  // A handful of pixels beats the whole plan; many changed points take the plan.
  if (static_cast<double>(s.changedPoints.size()) * kReadCost.perRequest >= s.plan.cost)
    return false;
  fetchChanged();
  return true;
}

// False where reading the root fails, as under XWayland: it holds no image of the screen.
bool rootReadable() {
  X11Desktop& s = state;
  const xcb_get_image_cookie_t cookie =
      xcb_get_image(s.xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, s.root, 0, 0, 1, 1, ~0u);
  xcb_generic_error_t* error = nullptr;
  xcb_get_image_reply_t* reply = xcb_get_image_reply(s.xcb, cookie, &error);
  std::free(reply);
  std::free(error);
  return reply != nullptr;
}

// One pixel of a drawable at its own coordinates; false when it cannot be read.
bool readPixelOf(Drawable drawable, int x, int y, Colour& colour) {
  XImage* image = XGetImage(state.display, drawable, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  colour = toColour(XGetPixel(image, 0, 0));
  XDestroyImage(image);
  return true;
}

// One pixel of the root; false when it cannot be read (off the screen).
bool readRootPixel(const ScreenPoint& p, Colour& colour) {
  return rootArea().contains(p) && readPixelOf(state.root, p.x, p.y, colour);
}

Colour readOnePixel(int x, int y) {
  X11Desktop& s = state;
  if (!rootArea().contains({x, y})) return kOffScreen;
  Window drawable = s.root;
  if (s.windowReads) {
    drainEvents();
    if (s.shownStale) listShownWindows();
    const int w = shownWindowAt({x, y});
    if (w < 0) return kOffScreen;
    drawable = s.shown[static_cast<std::size_t>(w)].id;
    x -= s.shown[static_cast<std::size_t>(w)].area.x0;
    y -= s.shown[static_cast<std::size_t>(w)].area.y0;
  }
  Colour colour = kOffScreen;
  return readPixelOf(drawable, x, y, colour) ? colour : kOffScreen;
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
  s.screenWidth = DisplayWidth(s.display, screen);
  s.screenHeight = DisplayHeight(s.display, screen);
  openSharedMemory();
  s.windowReads = !rootReadable();
  if (s.windowReads) {
    // Told once: the user sees why a point over a native Wayland window reads as white.
    std::fputs(
        "pixelpress: the screen cannot be read here (a Wayland session?); only X11 windows "
        "can be seen, and points outside them read as 255, 255, 255\n",
        stderr);
    XSelectInput(s.display, s.root, StructureNotifyMask | SubstructureNotifyMask);
  } else {
    XSelectInput(s.display, s.root, StructureNotifyMask);  // the screen's size
    trackDamage();
  }
  resolveKeys();
  s.numLockMask = XkbKeysymToModifiers(s.display, XK_Num_Lock);
  if (!selectRawInput()) s.xiOpcode = -1;
  seedKeyState();
  return true;
}

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  X11Desktop& s = state;
  if (s.display == nullptr) return;
  drainEvents();
  if (!s.pass.begin(points, count)) s.planned = false;
  if (!refreshChanged()) fetchPass();
}

void endPixelPass() {
  X11Desktop& s = state;
  // Ticks that never pause (an "Up" rule acting) make sure of DAMAGE's reports here, on the
  // schedule the paused ticks keep: after the pass, whose keys must not wait for the whole
  // plan's read (a change seen now is acted on by the next tick).
  if (s.display != nullptr && s.damage != 0 && s.pass.valid() && checkDue()) damageReportsHold();
  s.pass.end();
}

// A read that fails (a point off the screen after a resolution change) is read again a
// pixel at a time and gives white off the screen; nothing keeps this program from the screen.
bool pixelPassReadable() {
  return true;
}

Colour readScreenPixel(int x, int y) {
  X11Desktop& s = state;
  if (s.display == nullptr) return kOffScreen;
  if (s.pass.active() && !s.pass.points().empty()) {
    if (s.pass.stale()) fetchPass();
    const std::size_t i = s.pass.find(x, y);
    if (i != PixelPass::kNotInPass) return s.pass.values()[i];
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

namespace {

constexpr int kVkNumpad0 = 0x60, kVkNumpad9 = 0x69;

bool numLockOn() {
  XkbStateRec keyboard{};
  if (state.numLockMask == 0 || XkbGetState(state.display, XkbUseCoreKbd, &keyboard) != Success)
    return true;  // no NumLock to speak of: the keypad keycodes stand for the digits
  return ((keyboard.mods | keyboard.locked_mods) & state.numLockMask) != 0;
}

// Keycodes the keymap leaves empty, from the top, enough for every digit; those bound now
// are not spare.
void findSpareKeycodes() {
  X11Desktop& s = state;
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(s.display, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(s.display, static_cast<KeyCode>(minCode), maxCode - minCode + 1,
                                    &perCode);
  if (map == nullptr) return;
  s.spareKeycodes.clear();
  constexpr std::size_t kDigits = kVkNumpad9 - kVkNumpad0 + 1;
  for (int code = maxCode; code >= minCode && s.spareKeycodes.size() < kDigits; --code) {
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - minCode) * perCode;
    const bool empty = std::all_of(syms, syms + perCode, [](KeySym k) { return k == NoSymbol; });
    const bool bound = std::find(s.spareOf.begin(), s.spareOf.end(), code) != s.spareOf.end();
    if (empty && !bound) s.spareKeycodes.push_back(static_cast<KeyCode>(code));
  }
  XFree(map);
}

// Presses a keypad digit through its spare keycode, binding one to its keysym the first
// time; false when there is no spare keycode.
bool pressThroughSpare(int vk) {
  X11Desktop& s = state;
  const auto v = static_cast<std::size_t>(vk);
  if (s.spareOf[v] == 0) {
    if (s.spareKeycodes.empty()) findSpareKeycodes();
    if (s.spareKeycodes.empty()) return false;
    const KeyCode code = s.spareKeycodes.back();
    s.spareKeycodes.pop_back();
    KeySym sym = XK_KP_0 + static_cast<KeySym>(vk - kVkNumpad0);
    XChangeKeyboardMapping(s.display, code, 1, &sym, 1);
    s.spareOf[v] = code;
  }
  s.pressedThroughSpare[v] = true;
  XTestFakeKeyEvent(s.display, s.spareOf[v], True, CurrentTime);
  return true;
}

// Releases a digit pressed through its spare keycode, which stays bound.
void releaseSpare(int vk) {
  X11Desktop& s = state;
  const auto v = static_cast<std::size_t>(vk);
  XTestFakeKeyEvent(s.display, s.spareOf[v], False, CurrentTime);
  s.pressedThroughSpare[v] = false;
}

// Gives every spare keycode back to the keymap, as the program ends.
void unbindSpares() {
  X11Desktop& s = state;
  for (KeyCode& code : s.spareOf) {
    if (code == 0) continue;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(s.display, code, 1, &none, 1);
    code = 0;
  }
  s.spareKeycodes.clear();
}

}  // namespace

// XTest takes every event it is given; a key no keycode or button stands for sends nothing,
// as there is nothing the system could refuse.
bool sendKeyInput(int code, bool release) {
  X11Desktop& s = state;
  if (s.display == nullptr) return true;
  const int vk = code & 0xFF;
  ++s.sent;
  if (vk >= kVkNumpad0 && vk <= kVkNumpad9) {
    if (s.pressedThroughSpare[static_cast<std::size_t>(vk)]) {
      if (release)
        releaseSpare(vk);
      else
        XTestFakeKeyEvent(s.display, s.spareOf[static_cast<std::size_t>(vk)], True, CurrentTime);
      XFlush(s.display);
      return true;
    }
    if (!release && !numLockOn() && pressThroughSpare(vk)) {
      XFlush(s.display);
      return true;
    }
  }
  if (s.injectKeycode[vk] != 0)
    XTestFakeKeyEvent(s.display, s.injectKeycode[vk], release ? False : True, CurrentTime);
  else if (s.injectButton[vk] != 0)
    XTestFakeButtonEvent(s.display, s.injectButton[vk], release ? False : True, CurrentTime);
  else
    return true;
  XFlush(s.display);
  return true;
}

void releaseKeyOnExit(int code) {
  X11Desktop& s = state;
  if (s.display == nullptr) return;
  // Buffered: many releases go out together at flushKeyReleases, not one round trip each.
  const int vk = code & 0xFF;
  if (s.pressedThroughSpare[static_cast<std::size_t>(vk)]) releaseSpare(vk);
  if (s.injectKeycode[vk] != 0)
    XTestFakeKeyEvent(s.display, s.injectKeycode[vk], False, CurrentTime);
  else if (s.injectButton[vk] != 0)
    XTestFakeButtonEvent(s.display, s.injectButton[vk], False, CurrentTime);
}

void flushKeyReleases() {
  // The process ends next: make sure the server has the releases before the connection goes.
  if (state.display == nullptr) return;
  unbindSpares();
  XSync(state.display, False);
}

void writeDiagnosticLine(const std::string& text) {
  ++state.sent;
  const std::string line = text + "\r\n";
  // A pipe nobody empties would block the write, and with it the GUI thread: only a standard
  // output ready to take the line gets it. A line this short goes into a writable pipe whole.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return;
  // A reader that has gone gives EPIPE (SIGPIPE is ignored), and the line is lost.
  [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
}

DesktopMark desktopMark() {
  return {state.keyEvents, state.sent};
}

int changeNotifier() {
  X11Desktop& s = state;
  // Without XInput2 the keys are polled and no event tells of a press.
  return s.display != nullptr && s.xiOpcode >= 0 ? ConnectionNumber(s.display) : -1;
}

namespace {

// Whether DAMAGE reported a change at a point of the last pass since the pass read it: the
// pass's reads forgot the changes before.
bool changedAtPassPoints() {
  X11Desktop& s = state;
  if (s.changed.empty()) return false;
  for (const ScreenPoint& p : s.pass.points())
    if (s.changed.contains(p)) return true;
  return false;
}

// How often a paused program makes sure of DAMAGE's reports: a change it never reported is
// then seen this late, once.
constexpr auto kCheckInterval = std::chrono::seconds(1);

// True, and the check counted as made, once kCheckInterval has passed since the last.
bool checkDue() {
  const auto now = std::chrono::steady_clock::now();
  if (now - state.lastChecked < kCheckInterval) return false;
  state.lastChecked = now;
  return true;
}

// Reads the pass's points again, leaving DAMAGE's record as it is: a point that shows a
// colour the pass did not read must lie where a change was reported (the reports of changes
// made before the read come before its reply). Where one does not, something paints the
// screen without telling DAMAGE, and DAMAGE is given up: from then on every pass reads the
// screen afresh and every tick runs. False then.
bool damageReportsHold() {
  X11Desktop& s = state;
  trace(TraceKind::Read, static_cast<std::int32_t>(s.pass.points().size()), 2);
  readPassPoints(s.checkValues, s.checkUnread);
  drainEvents(true);
  // The screen changed size meanwhile: the pass reads everything afresh anyway.
  if (!s.pass.valid()) return true;
  const std::vector<ScreenPoint>& points = s.pass.points();
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (s.checkValues[i] == s.pass.values()[i] || s.changed.contains(points[i])) continue;
    // A read that failed is no colour, and says nothing of a change.
    if (s.checkUnread[i] || (i < s.passUnread.size() && s.passUnread[i])) continue;
    std::fputs(
        "pixelpress: the screen changed where the X server reported no change; from now on "
        "every tick reads the screen\n",
        stderr);
    XDamageDestroy(s.display, s.damage);
    s.damage = 0;
    s.changed = Area{};
    return false;
  }
  return true;
}

}  // namespace

namespace {

TraceCause whatChanged(const DesktopMark& mark, bool pixels) {
  X11Desktop& s = state;
  if (changeNotifier() < 0) return kCauseEveryTick;
  // Everything that arrived, so that the connection turns readable again only for news.
  drainEvents(true);
  if (s.keyEvents != mark.keyEvents || s.sent != mark.sent) return kCauseKeyEvent;
  if (!pixels) return kCauseNone;
  if (s.damage == 0 || s.windowReads || !s.pass.valid()) return kCauseEveryTick;
  if (changedAtPassPoints()) return kCauseDamage;
  if (!checkDue()) return kCauseNone;
  return !damageReportsHold() || !s.pass.valid() || changedAtPassPoints() ? kCauseCheck
                                                                          : kCauseNone;
}

}  // namespace

bool changedSince(const DesktopMark& mark, bool pixels) {
  const TraceCause cause = whatChanged(mark, pixels);
  trace(TraceKind::Changed, cause != kCauseNone ? 1 : 0, cause);
  return cause != kCauseNone;
}

void waitMs(int ms) {
  if (ms < 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // The screen may have changed meanwhile: the pass's later reads fetch afresh.
  state.pass.waited();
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
