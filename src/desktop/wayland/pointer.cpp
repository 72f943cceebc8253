// Where the pointer is on a Wayland desktop, which tells no program unasked: a transparent
// overlay over every output (the layer shell's overlay layer) that the pointer enters the
// moment it shows; its position there is the pointer's. When the pointer does not announce
// itself (it has not moved since the overlay came), the overlay darkens a little, the
// pointer turns into a crosshair, and a click picks the point; Escape or the right button
// declines. Outputs added, moved or taken away while it waits are followed: each has its
// overlay where it is now. Then the overlay goes, before any copy of the screen is taken.

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop/control_posix.h"
#include "desktop/wayland/wayland.h"
#include "wlr-layer-shell-unstable-v1.h"

namespace {

// How long the pointer has to announce itself, and then the user to click.
constexpr int kAnnounceMs = 250;
constexpr int kPickMs = 20000;
// How often the wait for a click asks whether the program is to end.
constexpr int kPickSliceMs = 50;

// A shared-memory buffer of w x h ARGB pixels, all of one value.
wl_buffer* filledBuffer(int w, int h, std::uint32_t argb) {
  const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  const int fd = memfd_create("pixelpress-overlay", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  wl_buffer* buffer = nullptr;
  if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
    if (argb != 0) {  // a new file reads as zeros: transparent without a write
      void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (data != MAP_FAILED) {
        auto* pixels = static_cast<std::uint32_t*>(data);
        for (std::size_t i = 0; i < bytes / 4; ++i) pixels[i] = argb;
        munmap(data, bytes);
      }
    }
    wl_shm_pool* pool = wl_shm_create_pool(wayland().shm, fd, static_cast<std::int32_t>(bytes));
    buffer = wl_shm_pool_create_buffer(pool, 0, w, h, w * 4, WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
  }
  close(fd);
  return buffer;
}

struct Overlay {
  std::uint32_t output = 0;  // the output's name in the registry
  int x = 0, y = 0;          // its place in the layout
  wl_surface* surface = nullptr;
  zwlr_layer_surface_v1* layer = nullptr;
  wl_buffer* buffer = nullptr;
  int width = 0, height = 0;
  bool shown = false;

  ~Overlay() {
    if (layer != nullptr) zwlr_layer_surface_v1_destroy(layer);
    if (surface != nullptr) wl_surface_destroy(surface);
    if (buffer != nullptr) wl_buffer_destroy(buffer);
  }
  void paint(std::uint32_t argb) {
    if (width <= 0 || height <= 0) return;
    if (buffer != nullptr) wl_buffer_destroy(buffer);
    buffer = filledBuffer(width, height, argb);
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, width, height);
    wl_surface_commit(surface);
    shown = true;
  }
};

struct Pick {
  std::vector<std::unique_ptr<Overlay>> overlays;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* cursor = nullptr;
  wl_buffer* cursorBuffer = nullptr;
  bool picking = false;  // the crosshair is up: a click picks
  const Overlay* over = nullptr;
  double sx = 0, sy = 0;
  bool entered = false, clicked = false, declined = false;
  std::uint32_t enterSerial = 0;

  ~Pick() {
    overlays.clear();
    // Released where the seat knows the request (version 3), otherwise only forgotten.
    const bool release = wl_proxy_get_version(reinterpret_cast<wl_proxy*>(wayland().seat)) >= 3;
    if (pointer != nullptr) release ? wl_pointer_release(pointer) : wl_pointer_destroy(pointer);
    if (keyboard != nullptr)
      release ? wl_keyboard_release(keyboard) : wl_keyboard_destroy(keyboard);
    if (cursor != nullptr) wl_surface_destroy(cursor);
    if (cursorBuffer != nullptr) wl_buffer_destroy(cursorBuffer);
  }
};

Pick* pick = nullptr;

// A crosshair 15 pixels wide, its hot spot in the middle.
constexpr int kCrosshair = 15;
void showCrosshair() {
  Pick& p = *pick;
  if (p.cursor == nullptr) {
    const std::size_t bytes = kCrosshair * kCrosshair * 4;
    const int fd = memfd_create("pixelpress-crosshair", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, bytes) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data != MAP_FAILED) {
      auto* pixels = static_cast<std::uint32_t*>(data);
      for (int i = 0; i < kCrosshair; ++i) {
        pixels[kCrosshair / 2 * kCrosshair + i] = 0xFF000000 | (i % 2 == 0 ? 0xFFFFFF : 0);
        pixels[i * kCrosshair + kCrosshair / 2] = 0xFF000000 | (i % 2 == 0 ? 0xFFFFFF : 0);
      }
      munmap(data, bytes);
    }
    wl_shm_pool* pool = wl_shm_create_pool(wayland().shm, fd, static_cast<std::int32_t>(bytes));
    p.cursorBuffer = wl_shm_pool_create_buffer(pool, 0, kCrosshair, kCrosshair, kCrosshair * 4,
                                               WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    p.cursor = wl_compositor_create_surface(wayland().compositor);
    wl_surface_attach(p.cursor, p.cursorBuffer, 0, 0);
    wl_surface_damage(p.cursor, 0, 0, kCrosshair, kCrosshair);
    wl_surface_commit(p.cursor);
  }
  if (p.entered)
    wl_pointer_set_cursor(p.pointer, p.enterSerial, p.cursor, kCrosshair / 2, kCrosshair / 2);
}

const Overlay* overlayOf(wl_surface* surface) {
  for (const auto& o : pick->overlays)
    if (o->surface == surface) return o.get();
  return nullptr;
}

void enter(void*, wl_pointer*, std::uint32_t serial, wl_surface* surface, wl_fixed_t x,
           wl_fixed_t y) {
  Pick& p = *pick;
  p.over = overlayOf(surface);
  if (p.over == nullptr) return;
  p.entered = true;
  p.enterSerial = serial;
  p.sx = wl_fixed_to_double(x);
  p.sy = wl_fixed_to_double(y);
  if (p.picking) showCrosshair();
}
void leave(void*, wl_pointer*, std::uint32_t, wl_surface*) {
  pick->entered = false;
}
void motion(void*, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
  pick->sx = wl_fixed_to_double(x);
  pick->sy = wl_fixed_to_double(y);
}
void button(void*, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t which,
            std::uint32_t state) {
  Pick& p = *pick;
  if (!p.picking || state != WL_POINTER_BUTTON_STATE_PRESSED || p.over == nullptr) return;
  if (which == BTN_LEFT)
    p.clicked = true;
  else if (which == BTN_RIGHT)
    p.declined = true;
}
void axis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
void frame(void*, wl_pointer*) {}
void axisSource(void*, wl_pointer*, std::uint32_t) {}
void axisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void axisDiscrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
void axisValue120(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
const wl_pointer_listener kPointer = {enter, leave,      motion,   button,       axis,
                                      frame, axisSource, axisStop, axisDiscrete, axisValue120};

void keymap(void*, wl_keyboard*, std::uint32_t, int fd, std::uint32_t) {
  close(fd);
}
void keyboardEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void keyboardLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t code,
         std::uint32_t state) {
  if (code == KEY_ESC && state == WL_KEYBOARD_KEY_STATE_PRESSED && pick->picking)
    pick->declined = true;
}
void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t) {}
void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboard = {keymap, keyboardEnter, keyboardLeave,
                                        key,    modifiers,     repeatInfo};

void configure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial, std::uint32_t w,
               std::uint32_t h) {
  auto& o = *static_cast<Overlay*>(data);
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  const bool resized = o.width != static_cast<int>(w) || o.height != static_cast<int>(h);
  o.width = static_cast<int>(w);
  o.height = static_cast<int>(h);
  if (resized || !o.shown) o.paint(pick->picking ? 0x20000000 : 0);
}
void closed(void* data, zwlr_layer_surface_v1*) {
  static_cast<Overlay*>(data)->shown = false;
}
const zwlr_layer_surface_v1_listener kLayer = {configure, closed};

// An overlay over the output; one that takes the keyboard too while the user picks.
void cover(const WaylandOutput& output) {
  WaylandConnection& w = wayland();
  auto o = std::make_unique<Overlay>();
  o->output = output.name;
  o->x = output.x;
  o->y = output.y;
  o->surface = wl_compositor_create_surface(w.compositor);
  o->layer = zwlr_layer_shell_v1_get_layer_surface(w.layers, o->surface, output.output,
                                                   ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "pixelpress");
  zwlr_layer_surface_v1_add_listener(o->layer, &kLayer, o.get());
  zwlr_layer_surface_v1_set_anchor(
      o->layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                    ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
  zwlr_layer_surface_v1_set_exclusive_zone(o->layer, -1);  // over panels too, moving nothing
  if (pick->picking)
    zwlr_layer_surface_v1_set_keyboard_interactivity(
        o->layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE);
  wl_surface_commit(o->surface);
  pick->overlays.push_back(std::move(o));
}

// Each usable output keeps one overlay, at its place now: an output added while the pick
// waits gets one, one taken away loses its own.
void followOutputs() {
  Pick& p = *pick;
  const auto& outputs = wayland().outputs;
  auto outputOf = [&outputs](std::uint32_t name) -> const WaylandOutput* {
    for (const auto& output : outputs)
      if (output->name == name && output->usable()) return output.get();
    return nullptr;
  };
  for (auto it = p.overlays.begin(); it != p.overlays.end();) {
    if (const WaylandOutput* output = outputOf((*it)->output)) {
      (*it)->x = output->x;
      (*it)->y = output->y;
      ++it;
      continue;
    }
    if (p.over == it->get()) {
      p.over = nullptr;
      p.entered = false;
    }
    it = p.overlays.erase(it);
  }
  for (const auto& output : outputs) {
    const bool covered =
        std::any_of(p.overlays.begin(), p.overlays.end(),
                    [&output](const auto& o) { return o->output == output->name; });
    if (output->usable() && !covered) cover(*output);
  }
}

}  // namespace

std::optional<ScreenPoint> pointerThroughOverlay() {
  WaylandConnection& w = wayland();
  Pick p;
  pick = &p;
  p.pointer = wl_seat_get_pointer(w.seat);
  wl_pointer_add_listener(p.pointer, &kPointer, nullptr);
  pumpWayland(0);  // outputs added since the last pass are known first
  followOutputs();
  auto allShown = [&p] {
    followOutputs();
    for (const auto& o : p.overlays)
      if (!o->shown) return false;
    return true;
  };
  pumpUntil(allShown, kAnnounceMs);
  pumpUntil(
      [&p] {
        followOutputs();
        return p.entered;
      },
      kAnnounceMs);
  if (!p.entered && allShown() && !w.lost) {
    // Pointing by hand: the keyboard too, for Escape.
    p.picking = true;
    for (auto& o : p.overlays) {
      zwlr_layer_surface_v1_set_keyboard_interactivity(
          o->layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE);
      o->paint(0x20000000);
    }
    if ((w.seatCapabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0) {
      p.keyboard = wl_seat_get_keyboard(w.seat);
      wl_keyboard_add_listener(p.keyboard, &kKeyboard, nullptr);
    }
    showCrosshair();
    // In slices, so that the program's end is not held up by the wait, and a command sent
    // meanwhile is answered at once (not carried out: the user is picking a point).
    refuseControlCommandsWhile(
        "the program waits for a click that picks the point (Escape or the right button "
        "declines)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPickMs);
    while (!p.clicked && !p.declined && !w.lost && std::chrono::steady_clock::now() < deadline) {
      if (waitInterrupted()) {
        p.declined = true;
        break;
      }
      pumpUntil(
          [&p] {
            followOutputs();
            return p.clicked || p.declined;
          },
          kPickSliceMs);
      takeInControlCommands();
    }
    refuseControlCommandsWhile(nullptr);
    if (!p.clicked && !p.declined && !w.lost)
      writeErrorLine("pixelpress: no click picked the point within " +
                     std::to_string(kPickMs / 1000) +
                     " seconds; the editor's fields stay as "
                     "they were");
  }
  std::optional<ScreenPoint> at;
  if (p.entered && p.over != nullptr && !p.declined && (!p.picking || p.clicked)) {
    at = ScreenPoint{p.over->x + static_cast<int>(std::floor(p.sx)),
                     p.over->y + static_cast<int>(std::floor(p.sy))};
    // The colour there as it shows without the pointer: hidden over the overlay, which is
    // clear again, it is left out of the copy.
    wl_pointer_set_cursor(p.pointer, p.enterSerial, nullptr, 0, 0);
    if (p.picking)
      for (auto& o : p.overlays) o->paint(0);
    if (const std::optional<Colour> colour = copyOnePixel(at->x, at->y))
      rememberPointedColour(*at, *colour);
  }
  pick = nullptr;
  return at;
}
