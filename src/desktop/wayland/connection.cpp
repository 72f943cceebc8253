// The Wayland desktop's connection: the compositor's globals, the outputs and their layout
// (xdg-output), the event pump, and the screen's role (its pixels in pixels.cpp). The window
// and the hot keys stay on XWayland, in the X11 session.
// Supported: compositors that offer zwlr_screencopy_manager_v1 (version 2 or later) and
// zwp_virtual_keyboard_manager_v1 (sway, Hyprland, river, labwc, Wayfire).
// Not supported: GNOME and KDE, which offer neither to ordinary programs; where the pointer
// is over a native Wayland window, the pointer's position (XWayland's last one is given).

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/trace.h"
#include "desktop/desktops.h"
#include "desktop/wayland/wayland.h"
#include "virtual-keyboard-unstable-v1.h"
#include "wlr-layer-shell-unstable-v1.h"
#include "wlr-screencopy-unstable-v1.h"
#include "xdg-output-unstable-v1.h"

namespace {

WaylandConnection connection;

void layoutChanged() {
  ++connection.layoutChanges;
  if (connection.started) connection.layoutChangedAt = std::chrono::steady_clock::now();
}

void geometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
              std::int32_t, const char*, const char*, std::int32_t transform) {
  auto* o = static_cast<WaylandOutput*>(data);
  if (o->transform != transform) layoutChanged();
  o->transform = transform;
}
void mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
          std::int32_t) {
  auto* o = static_cast<WaylandOutput*>(data);
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  if (o->modeWidth != width || o->modeHeight != height) layoutChanged();
  o->modeWidth = width;
  o->modeHeight = height;
}
void outputDone(void*, wl_output*) {}
void outputScale(void*, wl_output*, std::int32_t) {}  // the mode and layout sizes tell it
void outputName(void*, wl_output*, const char*) {}
void outputDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutput = {geometry,    mode,       outputDone,
                                    outputScale, outputName, outputDescription};

void logicalPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* o = static_cast<WaylandOutput*>(data);
  if (o->x != x || o->y != y) layoutChanged();
  o->x = x;
  o->y = y;
  o->haveLayout = true;
}
void logicalSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* o = static_cast<WaylandOutput*>(data);
  if (o->width != width || o->height != height) layoutChanged();
  o->width = width;
  o->height = height;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgName(void*, zxdg_output_v1*, const char*) {}
void xdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutput = {logicalPosition, logicalSize, xdgDone, xdgName,
                                            xdgDescription};

void seatCapabilities(void*, wl_seat*, std::uint32_t capabilities) {
  connection.seatCapabilities = capabilities;
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {seatCapabilities, seatName};

void describeOutput(WaylandOutput& o) {
  WaylandConnection& c = connection;
  if (o.xdg != nullptr || c.xdgOutputs == nullptr) return;
  o.xdg = zxdg_output_manager_v1_get_xdg_output(c.xdgOutputs, o.output);
  zxdg_output_v1_add_listener(o.xdg, &kXdgOutput, &o);
}

void global(void*, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t version) {
  WaylandConnection& c = connection;
  auto bind = [&](const wl_interface* i, std::uint32_t upTo) {
    return wl_registry_bind(registry, name, i, std::min(version, upTo));
  };
  if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    c.shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && c.seat == nullptr) {
    c.seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
    wl_seat_add_listener(c.seat, &kSeat, nullptr);
  } else if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    c.compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
  } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0) {
    c.layers = static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 3));
  } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0) {
    c.screencopyVersion = std::min(version, 3u);
    c.screencopy =
        static_cast<zwlr_screencopy_manager_v1*>(bind(&zwlr_screencopy_manager_v1_interface, 3));
  } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    c.keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
        bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    c.xdgOutputs = static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
    for (auto& o : c.outputs) describeOutput(*o);
  } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto o = std::make_unique<WaylandOutput>();
    o->name = name;
    o->output = static_cast<wl_output*>(bind(&wl_output_interface, 2));
    wl_output_add_listener(o->output, &kOutput, o.get());
    describeOutput(*o);
    c.outputs.push_back(std::move(o));
    layoutChanged();
  }
}

void globalRemove(void*, wl_registry*, std::uint32_t name) {
  WaylandConnection& c = connection;
  for (auto it = c.outputs.begin(); it != c.outputs.end(); ++it) {
    if ((*it)->name != name) continue;
    if ((*it)->xdg != nullptr) zxdg_output_v1_destroy((*it)->xdg);
    wl_output_destroy((*it)->output);
    c.outputs.erase(it);
    layoutChanged();
    return;
  }
}
const wl_registry_listener kRegistry = {global, globalRemove};

bool lose() {
  connection.lost = true;
  return false;
}

}  // namespace

WaylandConnection& wayland() {
  return connection;
}

OutputFrame WaylandOutput::frame() const {
  OutputFrame f;
  f.layout = Area::of(x, y, width, height);
  f.transform = static_cast<OutputTransform>(transform & 7);
  // The mode is the buffer before the transform: a quarter turn shows its width as height.
  const int shownWidth = transform % 2 == 1 ? modeHeight : modeWidth;
  f.scale = width > 0 ? static_cast<double>(shownWidth) / width : 1;
  return f;
}

bool pumpWayland(int timeoutMs) {
  WaylandConnection& c = connection;
  if (c.display == nullptr || c.lost) return false;
  while (wl_display_prepare_read(c.display) != 0)
    if (wl_display_dispatch_pending(c.display) < 0) return lose();
  if (wl_display_flush(c.display) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(c.display);
    return lose();
  }
  pollfd p{wl_display_get_fd(c.display), POLLIN, 0};
  if (poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0) {
    if (wl_display_read_events(c.display) < 0) return lose();
  } else {
    wl_display_cancel_read(c.display);
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return lose();
  }
  if (wl_display_dispatch_pending(c.display) < 0) return lose();
  // What the listeners asked for (the next copy) goes out now, not at the next pump: the
  // ticks may pause until its answer.
  if (wl_display_flush(c.display) < 0 && errno != EAGAIN) return lose();
  return true;
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pumpWayland(static_cast<int>(left.count()) + 1)) break;
  }
  return done();
}

namespace waylandscreen {
const ScreenRole& role();
}  // namespace waylandscreen

bool openWaylandDesktop(DesktopRoles& roles, std::string& problem) {
  WaylandConnection& c = connection;
  if (c.display != nullptr) return true;
  c.display = wl_display_connect(nullptr);
  if (c.display == nullptr) {
    problem = "no Wayland compositor answers at WAYLAND_DISPLAY";
    return false;
  }
  c.registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(c.registry, &kRegistry, nullptr);
  // The globals; then what the outputs and the seat say of themselves.
  wl_display_roundtrip(c.display);
  wl_display_roundtrip(c.display);
  std::string missing;
  auto need = [&missing](bool have, const char* what) {
    if (!have) missing += std::string(missing.empty() ? "" : ", ") + what;
  };
  need(c.screencopy != nullptr && c.screencopyVersion >= 2, "screen copy (zwlr_screencopy_v1)");
  need(c.keyboards != nullptr, "a virtual keyboard (zwp_virtual_keyboard_v1)");
  need(c.xdgOutputs != nullptr, "the output layout (xdg-output)");
  need(c.shm != nullptr, "shared memory (wl_shm)");
  need(c.seat != nullptr, "a seat (wl_seat)");
  if (!missing.empty()) {
    problem = "the Wayland compositor lacks what reading and keying its windows needs: " + missing;
  } else if (openWaylandKeys(problem)) {
    roles.screen = &waylandscreen::role();
    roles.keys = &waylandKeys();
    c.started = true;
    return true;
  }
  wl_display_disconnect(c.display);
  c = WaylandConnection{};
  return false;
}

namespace waylandscreen {

bool watchable() {
  return !connection.lost;
}

int changeNotifier(bool pixels) {
  return pixels ? wl_display_get_fd(connection.display) : -1;
}

// The screen copies that tell of changes go on between running ticks too.
int changeNotifierWhileRunning() {
  return changeNotifier(true);
}

TraceCause changed() {
  pumpWayland(0);
  return waylandPixelsChanged() ? kCauseDamage : kCauseNone;
}

// The overlay where the compositor has a layer shell and the seat a pointer; XWayland's
// pointer otherwise.
bool cursorPosition(std::optional<ScreenPoint>& at) {
  const WaylandConnection& c = connection;
  if (c.layers == nullptr || c.compositor == nullptr ||
      (c.seatCapabilities & WL_SEAT_CAPABILITY_POINTER) == 0)
    return false;
  at = pointerThroughOverlay();
  pumpWayland(0);  // the overlay's end goes out before anything else is asked
  return true;
}

// The wait takes in the compositor's news meanwhile: each copy made is asked for again at
// once, so that a frame shown during a tap's wait is watched too.
void waitMs(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Whole milliseconds, rounded up: the last part of a wait is slept, not spun.
    if (connection.lost || !pumpWayland(static_cast<int>((left.count() + 999) / 1000))) {
      std::this_thread::sleep_for(left);
      break;
    }
  }
}

std::string noSessionEnd() {
  return {};
}

const ScreenRole& role() {
  // The compositor gone: what the user is told as the program ends.
  const auto lostWhy = []() -> std::string {
    return connection.lost ? "the connection to the compositor was lost" : std::string();
  };
  static const ScreenRole role = {
      waylandReadScreenPixel,
      waylandBeginPixelPass,
      waylandEndPixelPass,
      waylandPixelPassReadable,
      waylandUnreadableWhy,
      waylandPixelsWaited,
      cursorPosition,
      watchable,
      changeNotifier,
      changeNotifierWhileRunning,
      changed,
      noSessionEnd,
      waitMs,
      nullptr,  // a copy that cannot be had is a hidden screen, not a lost one
      lostWhy,
  };
  return role;
}

}  // namespace waylandscreen
