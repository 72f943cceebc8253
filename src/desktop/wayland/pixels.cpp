// The Wayland desktop's pixels, through wlroots' screen copy. The compositor keeps track of
// what changed per program and output, and a copy asked for "with damage" is made at the
// first frame that changed anything on the output, which then counts as seen for every
// copy of that program's there: so each output with rules' points on it has one copy,
// of the box around its points, always waiting for the next change. When it comes, the
// points' colours are taken from that very copy and the next copy is asked for at once;
// a pass reads the colours as the last copy left them. Nothing is copied while nothing
// changes. A new box is first copied plainly (the compositor makes a frame for it).
// Supported: every shared-memory format of 8 bits a channel in any order, 10-bit, 16-bit
// RGB565; outputs scaled and transformed; outputs added and removed while running.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/trace.h"
#include "desktop/pixel_format.h"
#include "desktop/pixel_pass.h"
#include "desktop/wayland/wayland.h"
#include "wlr-screencopy-unstable-v1.h"

namespace {

// The compositor's answer to a copy: within this time, or the pass cannot be read.
constexpr int kCopyTimeoutMs = 250;

// A shared-memory buffer that copies land in, kept from copy to copy while its size and
// format stay.
struct ShmBuffer {
  wl_buffer* buffer = nullptr;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint32_t format = 0;
  int width = 0, height = 0, stride = 0;

  void release() {
    if (buffer != nullptr) wl_buffer_destroy(buffer);
    if (data != nullptr) munmap(data, size);
    *this = ShmBuffer{};
  }
  bool fits(std::uint32_t f, int w, int h, int s) const {
    return buffer != nullptr && format == f && width == w && height == h && stride == s;
  }
  bool make(std::uint32_t f, int w, int h, int s) {
    release();
    const std::size_t bytes = static_cast<std::size_t>(s) * static_cast<std::size_t>(h);
    const int fd = memfd_create("pixelpress-copy", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      close(fd);
      return false;
    }
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      close(fd);
      return false;
    }
    wl_shm_pool* pool = wl_shm_create_pool(wayland().shm, fd, static_cast<std::int32_t>(bytes));
    buffer = wl_shm_pool_create_buffer(pool, 0, w, h, s, f);
    wl_shm_pool_destroy(pool);
    close(fd);
    data = static_cast<std::uint8_t*>(mapped);
    size = bytes;
    format = f;
    width = w;
    height = h;
    stride = s;
    return true;
  }
};

// One output's copy: the box around the points on it, and which of the pass's points
// (or the one point of a single read) it answers.
struct Capture {
  wl_output* output = nullptr;
  OutputFrame frame;
  Area region;  // relative to the output's top left corner, in layout pixels
  std::vector<std::size_t> points;
  std::vector<Colour>* values = nullptr;
  const std::vector<ScreenPoint>* at = nullptr;

  zwlr_screencopy_frame_v1* copy = nullptr;
  bool withDamage = false;
  bool watching = false;  // after each copy, the next one with damage
  std::uint32_t format = 0;
  int width = 0, height = 0, stride = 0;
  bool offered = false;  // a shared-memory buffer was offered for this copy
  bool yInvert = false;
  ShmBuffer shm;
  bool tried = false;  // its first copy was asked for
  bool haveImage = false;
  bool failed = false;
  std::uint64_t copies = 0;
  // A second copy waiting for changes beside this one: when one is made, the other still
  // waits for the next frame while the first is asked for again, so no frame passes
  // unwatched. And the once-a-second plain copy that makes sure of the changes the
  // compositor tells of, and of the output still showing. Each a copy of its own whose
  // result is its owner's.
  std::unique_ptr<Capture> twin;
  std::unique_ptr<Capture> check;
  Capture* owner = nullptr;

  // A copy of the same box for this one.
  std::unique_ptr<Capture> helper() {
    auto h = std::make_unique<Capture>();
    h->output = output;
    h->frame = frame;
    h->region = region;
    h->points = points;
    h->values = values;
    h->at = at;
    h->owner = this;
    return h;
  }

  ~Capture() {
    if (copy != nullptr) zwlr_screencopy_frame_v1_destroy(copy);
    shm.release();
  }
};

struct WaylandPixels {
  // The points are copied plainly beside the copies that wait for changes: an output turned
  // off (which the compositor may keep announcing, and whose changes then never come) is
  // found unreadable this late.
  ScreenCheck check;
  PixelPass pass;
  std::vector<std::unique_ptr<Capture>> captures;
  std::uint64_t plannedLayout = ~std::uint64_t{0};
  std::vector<Colour> seen;  // the values as the last pass left them
  bool readable = true;
  bool rearranging = false;  // the last fetch came while the outputs were being rearranged
};

WaylandPixels pixels;

// How long after a change of the outputs' layout the screen counts as being rearranged: a
// layout changed in steps (one output moved, then another) leaves a point on no output for a
// moment, which is not the screen turning white. Nothing is decided meanwhile; a point still on
// no output once the layout has settled reads white.
constexpr auto kLayoutSettles = std::chrono::milliseconds(300);

bool rearranging() {
  const WaylandConnection& w = wayland();
  return w.started && w.layoutChangedAt.time_since_epoch().count() != 0 &&
         std::chrono::steady_clock::now() - w.layoutChangedAt < kLayoutSettles;
}

void start(Capture& c, bool withDamage);

// The points' colours out of the copy that just arrived.
void readPoints(Capture& c) {
  const std::optional<PixelFormat> format = shmPixelFormat(c.shm.format);
  if (!format) return;
  for (std::size_t i : c.points) {
    const ScreenPoint q = c.frame.inCopy(c.region, (*c.at)[i], c.shm.width, c.shm.height);
    const int row = c.yInvert ? c.shm.height - 1 - q.y : q.y;
    (*c.values)[i] = format->colourAt(c.shm.data + static_cast<std::size_t>(row) * c.shm.stride +
                                      static_cast<std::size_t>(q.x) * format->layout.bytesPerPixel);
  }
}

void finish(Capture& c) {
  zwlr_screencopy_frame_v1_destroy(c.copy);
  c.copy = nullptr;
}

void copyInto(Capture& c) {
  if (!c.offered || !shmPixelFormat(c.format) ||
      (!c.shm.fits(c.format, c.width, c.height, c.stride) &&
       !c.shm.make(c.format, c.width, c.height, c.stride))) {
    finish(c);
    Capture& owner = c.owner != nullptr ? *c.owner : c;
    owner.failed = true;
    owner.haveImage = false;
    return;
  }
  if (c.withDamage)
    zwlr_screencopy_frame_v1_copy_with_damage(c.copy, c.shm.buffer);
  else
    zwlr_screencopy_frame_v1_copy(c.copy, c.shm.buffer);
}

void bufferOffered(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride) {
  auto& c = *static_cast<Capture*>(data);
  c.format = format;
  c.width = static_cast<int>(width);
  c.height = static_cast<int>(height);
  c.stride = static_cast<int>(stride);
  c.offered = true;
  // Before version 3 this event alone comes, and the copy is asked for after it.
  if (wayland().screencopyVersion < 3) copyInto(c);
}

void buffersDone(void* data, zwlr_screencopy_frame_v1*) {
  copyInto(*static_cast<Capture*>(data));
}

void dmabufOffered(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}

void flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t value) {
  static_cast<Capture*>(data)->yInvert = (value & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}

void ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
  auto& c = *static_cast<Capture*>(data);
  finish(c);
  readPoints(c);
  Capture& owner = c.owner != nullptr ? *c.owner : c;
  owner.haveImage = true;
  owner.failed = false;
  ++owner.copies;
  // Each watching copy waits again at once; a check's end lets a watch that ended wait.
  if (c.watching) start(c, true);
  if (owner.watching && owner.copy == nullptr) start(owner, true);
  if (owner.twin && owner.twin->copy == nullptr) start(*owner.twin, true);
}

// The output went away, or cannot be copied now: nothing may be decided on its points.
void failed(void* data, zwlr_screencopy_frame_v1*) {
  auto& c = *static_cast<Capture*>(data);
  finish(c);
  Capture& owner = c.owner != nullptr ? *c.owner : c;
  owner.failed = true;
  owner.haveImage = false;
}

void damaged(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
             std::uint32_t) {}  // the colours read from the copy say what changed

const zwlr_screencopy_frame_v1_listener kFrame = {bufferOffered, flags,         ready,      failed,
                                                  damaged,       dmabufOffered, buffersDone};

void start(Capture& c, bool withDamage) {
  WaylandConnection& w = wayland();
  if (c.copy != nullptr || w.lost) return;
  c.withDamage = withDamage;
  c.offered = false;
  c.copy = zwlr_screencopy_manager_v1_capture_output_region(
      w.screencopy, 0, c.output, c.region.x0, c.region.y0, c.region.width(), c.region.height());
  zwlr_screencopy_frame_v1_add_listener(c.copy, &kFrame, &c);
}

// The outputs' copies for the pass's points: one per output, around its points. Points on
// no output read as off the screen.
void plan() {
  WaylandPixels& p = pixels;
  WaylandConnection& w = wayland();
  p.captures.clear();
  p.plannedLayout = w.layoutChanges;
  const std::vector<ScreenPoint>& points = p.pass.points();
  std::vector<Colour>& values = p.pass.values();
  std::vector<bool> placed(points.size(), false);
  for (const auto& output : w.outputs) {
    if (!output->usable()) continue;
    auto c = std::make_unique<Capture>();
    c->output = output->output;
    c->frame = output->frame();
    c->values = &values;
    c->at = &points;
    Area box;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (placed[i] || !c->frame.layout.contains(points[i])) continue;
      placed[i] = true;
      c->points.push_back(i);
      box.add(Area::of(points[i].x, points[i].y, 1, 1));
    }
    if (c->points.empty()) continue;
    c->region = c->frame.copyRegion({box.x0 - c->frame.layout.x0, box.y0 - c->frame.layout.y0,
                                     box.x1 - c->frame.layout.x0, box.y1 - c->frame.layout.y0});
    c->watching = true;
    c->twin = c->helper();
    c->twin->watching = true;
    p.captures.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < points.size(); ++i)
    if (!placed[i]) values[i] = kOffScreenColour;
}

// Every capture with an image, or (waited for up to kCopyTimeoutMs) with its first.
void fetch() {
  WaylandPixels& p = pixels;
  pumpWayland(0);
  if (p.plannedLayout != wayland().layoutChanges) {
    plan();
    p.pass.invalidate();
  }
  // A new box's first copy is waited for; later ones never are (the check tries again).
  bool waiting = false;
  for (auto& c : p.captures) {
    if (c->tried) continue;
    c->tried = true;
    start(*c, false);
    waiting = true;
  }
  if (waiting) {
    trace(TraceKind::Read, static_cast<std::int32_t>(p.pass.points().size()), 1);
    pumpUntil(
        [&p] {
          for (auto& c : p.captures)
            if (c->copies == 0 && c->copy != nullptr) return false;
          return true;
        },
        kCopyTimeoutMs);
  }
  p.rearranging = rearranging();
  p.readable = !wayland().lost && !p.rearranging;
  for (auto& c : p.captures) p.readable = p.readable && c->haveImage && !c->failed;
  p.pass.fetched();
}

// Once a second, a plain copy of each output's box. A check still unanswered from
// the last time means the output no longer shows anything: nothing may be decided there.
void checkWhenDue() {
  WaylandPixels& p = pixels;
  if (!p.check.start(std::chrono::steady_clock::now())) return;
  for (auto& c : p.captures) {
    if (!c->check) c->check = c->helper();
    if (c->check->copy != nullptr) {
      c->failed = true;
      c->haveImage = false;
      continue;
    }
    start(*c->check, false);
  }
}

// The colour under the pointer, copied while the overlay hid it.
struct Pointed {
  ScreenPoint at{0, 0};
  Colour colour = 0;
  std::chrono::steady_clock::time_point when;
  bool held = false;
};
Pointed pointed;

}  // namespace

void rememberPointedColour(const ScreenPoint& at, Colour colour) {
  pointed = {at, colour, std::chrono::steady_clock::now(), true};
}

// A point alone: a plain copy of it.
std::optional<Colour> copyOnePixel(int x, int y) {
  WaylandConnection& w = wayland();
  pumpWayland(0);
  for (const auto& output : w.outputs) {
    if (!output->usable()) continue;
    const OutputFrame frame = output->frame();
    if (!frame.layout.contains({x, y})) continue;
    const std::vector<ScreenPoint> at = {{x, y}};
    std::vector<Colour> value = {kOffScreenColour};
    Capture c;
    c.output = output->output;
    c.frame = frame;
    c.region = frame.copyRegion(Area::of(x - frame.layout.x0, y - frame.layout.y0, 1, 1));
    c.points = {0};
    c.values = &value;
    c.at = &at;
    start(c, false);
    pumpUntil([&c] { return c.copy == nullptr; }, kCopyTimeoutMs);
    if (!c.haveImage) return std::nullopt;
    return value[0];
  }
  return kOffScreenColour;
}

namespace {

// A point outside any pass. Right after pointing, the point pointed at reads as it showed
// without the pointer drawn over it (a compositor without a cursor plane draws the pointer
// into every copy).
Colour readOnePixel(int x, int y) {
  Pointed& p = pointed;
  const bool fresh = std::chrono::steady_clock::now() - p.when < std::chrono::seconds(1);
  if (p.held && p.at == ScreenPoint{x, y} && fresh) {
    p.held = false;
    return p.colour;
  }
  return copyOnePixel(x, y).value_or(kOffScreenColour);
}

}  // namespace

bool waylandPixelsChanged() {
  WaylandPixels& p = pixels;
  checkWhenDue();
  if (!p.pass.valid() || p.plannedLayout != wayland().layoutChanges || wayland().lost ||
      p.rearranging)
    return true;
  for (auto& c : p.captures)
    if (!c->haveImage || c->failed) return true;
  return p.seen != p.pass.values();
}

void waylandPixelsWaited() {
  pixels.pass.waited();
}

void waylandBeginPixelPass(const ScreenPoint* points, std::size_t count) {
  WaylandPixels& p = pixels;
  if (wayland().display == nullptr) return;
  if (!p.pass.begin(points, count)) p.plannedLayout = ~std::uint64_t{0};
  fetch();
}

void waylandEndPixelPass() {
  WaylandPixels& p = pixels;
  // Ticks that never pause make sure of the changes here, on the paused ticks' schedule.
  checkWhenDue();
  p.seen = p.pass.values();
  p.pass.end();
}

bool waylandPixelPassReadable() {
  return pixels.readable;
}

Colour waylandReadScreenPixel(int x, int y) {
  if (wayland().display == nullptr) return kOffScreenColour;
  if (const Colour* held = pixels.pass.answer(x, y, fetch)) return *held;
  return readOnePixel(x, y);
}

std::string waylandUnreadableWhy() {
  if (wayland().lost) return "the connection to the compositor was lost";
  if (pixels.rearranging) return "the outputs are being rearranged";
  return "the compositor gives no copy of an output: it is turned off or changing";
}
