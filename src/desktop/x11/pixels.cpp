// The X11 desktop's pixels: reads of the root window at any TrueColor depth, batched per
// evaluation pass (pipelined MIT-SHM reads of the boxes the shared planner chose) and,
// where DAMAGE reports changes, read again only at the points that changed; where the root
// holds no image (XWayland), each point read from the topmost X11 window showing it.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/trace.h"
#include "desktop/desktop.h"
#include "desktop/desktops.h"
#include "desktop/pixel_format.h"
#include "desktop/pixel_pass.h"
#include "desktop/x11/x11.h"

namespace {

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

struct X11Pixels {
  PixelFormat format;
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
  ScreenCheck check;  // of DAMAGE's reports
  std::vector<Colour> checkValues;
  std::vector<char> checkUnread, passUnread;  // per point, whether its read failed

  PixelPass pass;
  FetchPlan plan;  // planned again only when the pass's points change
  bool planned = false;
  std::vector<std::size_t> offsets;  // per plan box, where it lands in shared memory
  bool sharedFits = false;           // the plan's boxes fit the shared memory segment
  Reads reads;
  std::vector<std::size_t> changedPoints;
  std::vector<Area> changedBoxes;  // one pixel each
  std::vector<std::size_t> changedOffsets;
  std::vector<Area> screens;  // the root, as the planner sees it

  // Where the root cannot be read (XWayland), each point is read from the topmost mapped
  // X11 window that shows it; points no X11 window shows read as off the screen.
  bool windowReads = false;
  std::vector<ShownWindow> shown;  // bottom to top
  std::vector<Area> shownAreas;    // their areas, in the same order
  bool shownStale = true;          // a window was mapped, moved, restacked or went away
  std::vector<ScreenPoint> windowPoints;
  std::vector<std::size_t> windowPointIndex;
  std::vector<int> pointWindow;  // per point of the pass, its window in `shown`, or -1
};

X11Pixels pixels;

// What a read costs, in microseconds measured on Xvfb: each request in a pipeline about
// 3 us, each thousand pixels copied about 0.13 us.
constexpr ReadCost kReadCost{3.0, 0.00013};

Area rootArea() {
  return Area::of(0, 0, pixels.screenWidth, pixels.screenHeight);
}

void closeSharedMemory() {
  X11Pixels& p = pixels;
  if (p.shm == nullptr) return;
  xcb_shm_detach(x11().xcb, p.shmSegment);
  shmdt(p.shm);
  p.shm = nullptr;
  p.shmSegment = 0;
  p.shmSize = 0;
}

void openSharedMemory() {
  X11Pixels& p = pixels;
  xcb_connection_t* xcb = x11().xcb;
  const xcb_query_extension_reply_t* shmExtension = xcb_get_extension_data(xcb, &xcb_shm_id);
  if (shmExtension == nullptr || !shmExtension->present) return;
  const std::size_t size = p.format.layout.stride(static_cast<unsigned>(p.screenWidth)) *
                           static_cast<std::size_t>(p.screenHeight);
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return;
  void* address = shmat(id, nullptr, 0);
  const xcb_shm_seg_t segment = xcb_generate_id(xcb);
  xcb_generic_error_t* error =
      address == reinterpret_cast<void*>(-1)
          ? nullptr
          : xcb_request_check(
                xcb, xcb_shm_attach_checked(xcb, segment, static_cast<std::uint32_t>(id), 0));
  // Marked for removal now: the segment goes away with the last process attached to it.
  shmctl(id, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return;
  if (error != nullptr) {  // a server on another machine cannot attach it
    std::free(error);
    shmdt(address);
    return;
  }
  p.shmSegment = segment;
  p.shm = static_cast<std::uint8_t*>(address);
  p.shmSize = size;
}

void trackDamage() {
  X11Pixels& p = pixels;
  int event = 0, error = 0;
  if (!XDamageQueryExtension(x11().display, &event, &error)) return;
  p.damageEvent = event;
  p.damage = XDamageCreate(x11().display, x11().root, XDamageReportBoundingBox);
}

// Whether boxes laid out from offset 0 fit the shared memory segment; offsets gets where
// each lands.
bool fitsShared(const std::vector<Area>& boxes, std::vector<std::size_t>& offsets) {
  const std::size_t bytes = placeBoxes(pixels.format.layout, boxes, offsets);
  return pixels.shm != nullptr && bytes <= pixels.shmSize;
}

// Makes the plan for the pass's points and lays its boxes out in shared memory.
void planFetch() {
  X11Pixels& p = pixels;
  p.screens.assign(1, rootArea());
  p.plan.make(p.pass.points(), p.screens, kReadCost);
  p.sharedFits = fitsShared(p.plan.boxes, p.offsets);
  p.planned = true;
}

// The screen took a new size: plan again for it, give the shared memory its size, and read
// every point afresh.
void screenResized(int width, int height) {
  X11Pixels& p = pixels;
  if (width == p.screenWidth && height == p.screenHeight) return;
  p.screenWidth = width;
  p.screenHeight = height;
  p.planned = false;
  p.pass.invalidate();
  if (p.shm != nullptr) {
    closeSharedMemory();
    openSharedMemory();
  }
}

// Reads the boxes, all requests sent before the first answer is awaited, into shared
// memory at each box's offset when `shared`, else into reads.replies; reads.boxRead says
// which boxes came back.
void readBoxes(xcb_drawable_t drawable, const ScreenPoint& origin, const std::vector<Area>& boxes,
               const std::vector<std::size_t>& offsets, bool shared) {
  X11Pixels& p = pixels;
  xcb_connection_t* xcb = x11().xcb;
  Reads& r = p.reads;
  r.shmCookies.clear();
  r.cookies.clear();
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const Area& box = boxes[b];
    const auto x = static_cast<std::int16_t>(box.x0 - origin.x);
    const auto y = static_cast<std::int16_t>(box.y0 - origin.y);
    const auto w = static_cast<std::uint16_t>(box.width());
    const auto h = static_cast<std::uint16_t>(box.height());
    if (shared)
      r.shmCookies.push_back(xcb_shm_get_image(xcb, drawable, x, y, w, h, ~0u,
                                               XCB_IMAGE_FORMAT_Z_PIXMAP, p.shmSegment,
                                               static_cast<std::uint32_t>(offsets[b])));
    else
      r.cookies.push_back(xcb_get_image(xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, w, h, ~0u));
  }
  r.replies.assign(boxes.size(), nullptr);
  r.boxRead.assign(boxes.size(), 0);
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (shared) {
      void* reply = xcb_shm_get_image_reply(xcb, r.shmCookies[b], nullptr);
      r.boxRead[b] = reply != nullptr;
      std::free(reply);
    } else {
      r.replies[b] = xcb_get_image_reply(xcb, r.cookies[b], nullptr);
      r.boxRead[b] = r.replies[b] != nullptr;
    }
  }
}

// The colour of point pt in box b as readBoxes left it; kOffScreenColour when the box did not
// come back.
Colour pixelInBox(const std::vector<Area>& boxes, const std::vector<std::size_t>& offsets,
                  std::size_t b, bool shared, const ScreenPoint& pt) {
  X11Pixels& p = pixels;
  if (!p.reads.boxRead[b]) return kOffScreenColour;
  const std::uint8_t* data = shared ? p.shm + offsets[b] : xcb_get_image_data(p.reads.replies[b]);
  return p.format.colourInBox(data, boxes[b], pt);
}

void freeReplies() {
  for (auto*& reply : pixels.reads.replies) {
    std::free(reply);
    reply = nullptr;
  }
}

// Forgets the changes DAMAGE reported so far, before a read, so that any change during the
// read shows up.
void forgetChanges() {
  XDamageSubtract(x11().display, pixels.damage, 0, 0);
  pixels.changed = Area{};
}

// The mapped X11 windows on the root, bottom to top, where the root cannot be read.
void listShownWindows() {
  X11Pixels& p = pixels;
  Display* display = x11().display;
  p.shown.clear();
  p.shownAreas.clear();
  p.shownStale = false;
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, x11().root, &rootReturn, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable ||
        a.c_class != InputOutput)
      continue;
    const Area area = Area::of(a.x + a.border_width, a.y + a.border_width, a.width, a.height);
    p.shown.push_back({children[i], area});
    p.shownAreas.push_back(area);
  }
  if (children != nullptr) XFree(children);
}

// Reads the pass's points from the windows that show them: the points of each window
// planned and read together, as the root's are.
void fetchFromWindows() {
  X11Pixels& p = pixels;
  if (p.shownStale) listShownWindows();
  const std::vector<ScreenPoint>& points = p.pass.points();
  std::vector<Colour>& values = p.pass.values();
  std::fill(values.begin(), values.end(), kOffScreenColour);
  groupByTopmost(p.shownAreas, points, p.pointWindow);
  for (std::size_t w = 0; w < p.shown.size(); ++w) {
    p.windowPoints.clear();
    p.windowPointIndex.clear();
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (p.pointWindow[i] != static_cast<int>(w)) continue;
      p.windowPoints.push_back(points[i]);
      p.windowPointIndex.push_back(i);
    }
    if (p.windowPoints.empty()) continue;
    const ShownWindow& window = p.shown[w];
    // Only the part on the screen can be read: a box reaching past the edge would fail whole.
    const Area visible = window.area.clippedTo(rootArea());
    if (visible.empty()) continue;
    p.screens.assign(1, visible);
    p.plan.make(p.windowPoints, p.screens, kReadCost);
    const bool shared = fitsShared(p.plan.boxes, p.offsets);
    readBoxes(static_cast<xcb_drawable_t>(window.id), {window.area.x0, window.area.y0},
              p.plan.boxes, p.offsets, shared);
    for (std::size_t k = 0; k < p.windowPoints.size(); ++k) {
      const int b = p.plan.pointBox[k];
      if (b >= 0)
        values[p.windowPointIndex[k]] = pixelInBox(
            p.plan.boxes, p.offsets, static_cast<std::size_t>(b), shared, p.windowPoints[k]);
    }
    freeReplies();
  }
  p.planned = false;  // the plan now holds the last window's
  p.pass.fetched();
}

// One pixel of a drawable at its own coordinates; false when it cannot be read.
bool readPixelOf(Drawable drawable, int x, int y, Colour& colour) {
  XImage* image = XGetImage(x11().display, drawable, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  colour = pixels.format.channels.colour(XGetPixel(image, 0, 0));
  XDestroyImage(image);
  return true;
}

// One pixel of the root; false when it cannot be read (off the screen).
bool readRootPixel(const ScreenPoint& pt, Colour& colour) {
  return rootArea().contains(pt) && readPixelOf(x11().root, pt.x, pt.y, colour);
}

// Reads every point of the pass from the root into `values`, one value per point.
// A box that did not come back (the screen shrank under it before we heard of it) is read
// again a pixel at a time, so that its points still on the screen read right; unread[i]
// says that point i could not be read at all.
void readPassPoints(std::vector<Colour>& values, std::vector<char>& unread) {
  X11Pixels& p = pixels;
  if (!p.planned) planFetch();
  readBoxes(x11().root, {0, 0}, p.plan.boxes, p.offsets, p.sharedFits);
  const std::vector<ScreenPoint>& points = p.pass.points();
  values.resize(points.size());
  unread.assign(points.size(), 0);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int b = p.plan.pointBox[i];
    if (b < 0) {
      values[i] = kOffScreenColour;
    } else if (p.reads.boxRead[static_cast<std::size_t>(b)]) {
      values[i] =
          pixelInBox(p.plan.boxes, p.offsets, static_cast<std::size_t>(b), p.sharedFits, points[i]);
    } else if (!readRootPixel(points[i], values[i])) {
      values[i] = kOffScreenColour;
      unread[i] = 1;
    }
  }
  freeReplies();
}

// Reads every point of the pass afresh.
void fetchPass() {
  X11Pixels& p = pixels;
  if (p.windowReads) {
    fetchFromWindows();
    return;
  }
  if (p.damage != 0) forgetChanges();
  trace(TraceKind::Read, static_cast<std::int32_t>(p.pass.points().size()), 1);
  readPassPoints(p.pass.values(), p.passUnread);
  p.pass.fetched();
}

// Reads afresh only the points where the screen changed since the last read, one pixel
// each.
void fetchChanged() {
  X11Pixels& p = pixels;
  forgetChanges();
  p.changedBoxes.clear();
  const std::vector<ScreenPoint>& points = p.pass.points();
  for (std::size_t i : p.changedPoints)
    p.changedBoxes.push_back(Area::of(points[i].x, points[i].y, 1, 1));
  const bool shared = fitsShared(p.changedBoxes, p.changedOffsets);
  trace(TraceKind::Read, static_cast<std::int32_t>(p.changedPoints.size()), 0);
  readBoxes(x11().root, {0, 0}, p.changedBoxes, p.changedOffsets, shared);
  for (std::size_t k = 0; k < p.changedPoints.size(); ++k) {
    const std::size_t i = p.changedPoints[k];
    p.pass.values()[i] = pixelInBox(p.changedBoxes, p.changedOffsets, k, shared, points[i]);
    if (i < p.passUnread.size()) p.passUnread[i] = !p.reads.boxRead[k];
  }
  freeReplies();
}

// Brings the values of the same points up to date where DAMAGE says the screen changed:
// nothing to do where it did not, a few pixels read where a few points changed. False when
// the pass must be read whole.
bool refreshChanged() {
  X11Pixels& p = pixels;
  if (!p.pass.valid() || p.damage == 0) return false;
  pointsChangedIn(p.changed, rootArea(), p.pass.points(), p.changedPoints);
  if (p.changedPoints.empty()) return true;  // a still screen: the common tick
  // A handful of pixels beats the whole plan; many changed points take the plan.
  if (!readAloneIsCheaper(p.changedPoints.size(), p.plan, kReadCost)) return false;
  fetchChanged();
  return true;
}

// False where reading the root fails, as under XWayland: it holds no image of the screen.
bool rootReadable() {
  xcb_connection_t* xcb = x11().xcb;
  const xcb_get_image_cookie_t cookie =
      xcb_get_image(xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, x11().root, 0, 0, 1, 1, ~0u);
  xcb_generic_error_t* error = nullptr;
  xcb_get_image_reply_t* reply = xcb_get_image_reply(xcb, cookie, &error);
  std::free(reply);
  std::free(error);
  return reply != nullptr;
}

Colour readOnePixel(int x, int y) {
  X11Pixels& p = pixels;
  if (!rootArea().contains({x, y})) return kOffScreenColour;
  Window drawable = x11().root;
  if (p.windowReads) {
    takeInEvents();
    if (p.shownStale) listShownWindows();
    const int w = topmostAt(p.shownAreas, {x, y});
    if (w < 0) return kOffScreenColour;
    drawable = p.shown[static_cast<std::size_t>(w)].id;
    x -= p.shown[static_cast<std::size_t>(w)].area.x0;
    y -= p.shown[static_cast<std::size_t>(w)].area.y0;
  }
  Colour colour = kOffScreenColour;
  return readPixelOf(drawable, x, y, colour) ? colour : kOffScreenColour;
}

// How long a key the program sent takes to reach its window, with room to spare (0.1 to
// 0.6 ms on a quiet machine): the check's read of the whole plan, a long request for the X
// server, waits that long after a key, so as not to hold up its delivery.
constexpr auto kKeyOnItsWay = std::chrono::milliseconds(2);

// True, and the check of DAMAGE's reports counted as made, once it is due and no key is on
// its way.
bool checkDue() {
  const auto now = std::chrono::steady_clock::now();
  if (!pixels.check.due(now) || now - lastKeyDelivered() < kKeyOnItsWay) return false;
  pixels.check.made(now);
  return true;
}

// Reads the pass's points again, leaving DAMAGE's record as it is: a point that shows a
// colour the pass did not read must lie where a change was reported (the reports of changes
// made before the read come before its reply). Where one does not, something paints the
// screen without telling DAMAGE, and DAMAGE is given up: from then on every pass reads the
// screen afresh and every tick runs. False then.
bool damageReportsHold() {
  X11Pixels& p = pixels;
  trace(TraceKind::Read, static_cast<std::int32_t>(p.pass.points().size()), 2);
  readPassPoints(p.checkValues, p.checkUnread);
  takeInEvents(true);
  // The screen changed size meanwhile: the pass reads everything afresh anyway.
  if (!p.pass.valid()) return true;
  if (unreportedChange(p.pass.points(), {p.pass.values(), p.passUnread},
                       {p.checkValues, p.checkUnread}, p.changed) == PixelPass::kNotInPass)
    return true;
  std::fputs(
      "pixelpress: the screen changed where the X server reported no change; from now on "
      "every tick reads the screen\n",
      stderr);
  XDamageDestroy(x11().display, p.damage);
  p.damage = 0;
  p.changed = Area{};
  return false;
}

}  // namespace

void openPixels(bool explained) {
  X11Pixels& p = pixels;
  Display* display = x11().display;
  const int screen = x11().screen;
  Visual* visual = DefaultVisual(display, screen);
  p.format.channels = PixelChannels::of(visual->red_mask, visual->green_mask, visual->blue_mask);
  PixelLayout& layout = p.format.layout;
  int formats = 0;
  XPixmapFormatValues* format = XListPixmapFormats(display, &formats);
  for (int i = 0; i < formats; ++i) {
    if (format[i].depth != DefaultDepth(display, screen)) continue;
    layout.bytesPerPixel = static_cast<unsigned>(format[i].bits_per_pixel + 7) / 8;
    layout.scanlinePad = static_cast<unsigned>(format[i].scanline_pad);
  }
  if (format != nullptr) XFree(format);
  layout.msbFirst = ImageByteOrder(display) == MSBFirst;
  layout.rgb888 = layout.bytesPerPixel == 4 && !layout.msbFirst && visual->red_mask == 0xFF0000 &&
                  visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
  p.screenWidth = DisplayWidth(display, screen);
  p.screenHeight = DisplayHeight(display, screen);
  openSharedMemory();
  p.windowReads = !rootReadable();
  if (p.windowReads) {
    // Told once: the user sees why a point over a native Wayland window reads as white.
    if (!explained)
      std::fputs(
          "pixelpress: the screen cannot be read here (a Wayland session?); only X11 windows "
          "can be seen, and points outside them read as 255, 255, 255\n",
          stderr);
    XSelectInput(display, x11().root, StructureNotifyMask | SubstructureNotifyMask);
  } else {
    XSelectInput(display, x11().root, StructureNotifyMask);  // the screen's size
    trackDamage();
  }
}

bool takePixelEvent(const XEvent& event) {
  X11Pixels& p = pixels;
  if (event.type == ConfigureNotify && event.xconfigure.window == x11().root) {
    screenResized(event.xconfigure.width, event.xconfigure.height);
    return true;
  }
  if (event.type == CreateNotify || event.type == DestroyNotify || event.type == MapNotify ||
      event.type == UnmapNotify || event.type == ConfigureNotify || event.type == ReparentNotify ||
      event.type == CirculateNotify) {
    p.shownStale = true;
    return true;
  }
  if (p.damageEvent >= 0 && event.type == p.damageEvent + XDamageNotify) {
    const auto& area = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
    p.changed.add(Area::of(area.x, area.y, area.width, area.height));
    return true;
  }
  return false;
}

TraceCause pixelsChanged() {
  X11Pixels& p = pixels;
  if (p.damage == 0 || p.windowReads || !p.pass.valid()) return kCauseEveryTick;
  if (changedAt(p.changed, p.pass.points())) return kCauseDamage;
  if (!checkDue()) return kCauseNone;
  return !damageReportsHold() || !p.pass.valid() || changedAt(p.changed, p.pass.points())
             ? kCauseCheck
             : kCauseNone;
}

bool pixelChangesReported() {
  return pixels.damage != 0 && !pixels.windowReads;
}

void pixelsWaited() {
  pixels.pass.waited();
}

namespace x11screen {

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  X11Pixels& p = pixels;
  if (x11().display == nullptr) return;
  takeInEvents();
  if (!p.pass.begin(points, count)) p.planned = false;
  if (!refreshChanged()) fetchPass();
}

void endPixelPass() {
  X11Pixels& p = pixels;
  // Ticks that never pause (an "Up" rule acting) make sure of DAMAGE's reports here, on the
  // schedule the paused ticks keep: after the pass, whose keys must not wait for the whole
  // plan's read (a change seen now is acted on by the next tick).
  if (x11().display != nullptr && p.damage != 0 && p.pass.valid() && checkDue())
    damageReportsHold();
  p.pass.end();
}

// A read that fails (a point off the screen after a resolution change) is read again a
// pixel at a time and gives white off the screen; nothing keeps this program from the screen.
bool pixelPassReadable() {
  return true;
}

Colour readScreenPixel(int x, int y) {
  if (x11().display == nullptr) return kOffScreenColour;
  if (const Colour* held = pixels.pass.answer(x, y, fetchPass)) return *held;
  return readOnePixel(x, y);
}

int connectionFd() {
  return ConnectionNumber(x11().display);
}

bool screenWatchable() {
  return x11().display != nullptr;
}

// The connection tells of pixels and keys alike.
int changeNotifier(bool) {
  return connectionFd();
}

// Only DAMAGE tells of a change between ticks; where the screen is read afresh at every tick
// (no DAMAGE, or windows read one by one under XWayland) every answer would be "changed".
int changeNotifierWhileRunning() {
  return pixelChangesReported() ? connectionFd() : -1;
}

// The session took in everything that arrived a moment ago: only what Xlib holds is taken.
TraceCause changed() {
  takeInEvents();
  return pixelsChanged();
}

std::string noSessionEnd() {
  return {};
}

}  // namespace x11screen

const ScreenRole& x11Screen() {
  static const ScreenRole role = {
      x11screen::readScreenPixel,
      x11screen::beginPixelPass,
      x11screen::endPixelPass,
      x11screen::pixelPassReadable,
      nullptr,  // always readable
      pixelsWaited,
      nullptr,  // the pointer is the session's
      x11screen::screenWatchable,
      x11screen::changeNotifier,
      x11screen::changeNotifierWhileRunning,
      x11screen::changed,
      x11screen::noSessionEnd,
      nullptr,  // a plain wait
  };
  return role;
}
