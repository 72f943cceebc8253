#pragma once

// What the Wayland desktop files share: the connection to the compositor with its globals
// and outputs (connection.cpp), which the pixels (pixels.cpp) and the keys (keys.cpp) use.

#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/output_frame.h"
#include "desktop/roles.h"

struct zwlr_screencopy_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwlr_layer_shell_v1;

// An output as the compositor describes it; usable once its layout position and size and
// its mode are known.
struct WaylandOutput {
  std::uint32_t name = 0;  // the registry's
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  int x = 0, y = 0, width = 0, height = 0;  // in the layout (xdg-output)
  int modeWidth = 0, modeHeight = 0;        // its buffer's pixels
  int transform = 0;                        // wl_output.transform
  bool haveLayout = false;

  bool usable() const { return haveLayout && width > 0 && height > 0 && modeWidth > 0; }
  // The output's place in the layout, its scale (buffer pixels per layout pixel, 1.5 with
  // fractional scaling) and its transform.
  OutputFrame frame() const;
};

struct WaylandConnection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  std::uint32_t seatCapabilities = 0;  // wl_seat.capability, as last told
  wl_compositor* compositor = nullptr;
  zwlr_layer_shell_v1* layers = nullptr;
  zwlr_screencopy_manager_v1* screencopy = nullptr;
  std::uint32_t screencopyVersion = 0;
  zwp_virtual_keyboard_manager_v1* keyboards = nullptr;
  zxdg_output_manager_v1* xdgOutputs = nullptr;
  std::vector<std::unique_ptr<WaylandOutput>> outputs;
  std::uint64_t layoutChanges = 0;  // outputs added, removed, moved, scaled or turned
  // When the layout last changed after the start (the outputs first announced do not count).
  std::chrono::steady_clock::time_point layoutChangedAt;
  bool started = false;
  bool lost = false;  // the compositor went away or refused a request
};

WaylandConnection& wayland();

// Sends what is buffered, reads what arrived (waiting up to timeoutMs for something; 0:
// not at all) and hands it to the listeners; false once the connection is lost.
bool pumpWayland(int timeoutMs);
// Pumps until done() or timeoutMs passed; done()'s last answer.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs);

// The keys (keys.cpp): the virtual keyboard, made once at start; false without one.
bool openWaylandKeys(std::string& problem);
const KeysRole& waylandKeys();

// Where the pointer is (pointer.cpp): an overlay over every output that the pointer enters,
// or on which the user clicks; nullopt when they decline (Escape) or there is no pointer.
std::optional<ScreenPoint> pointerThroughOverlay();

// The pixels (pixels.cpp).
// A plain copy of one point, waited for; nullopt when it could not be had.
std::optional<Colour> copyOnePixel(int x, int y);
// The colour under the pointer as the overlay saw it, the pointer hidden: what the next
// single read of that point answers (once, and only soon after).
void rememberPointedColour(const ScreenPoint& at, Colour colour);
// Whether a copy brought new colours at a point of the last pass since it was read.
bool waylandPixelsChanged();
void waylandPixelsWaited();

// The screen's pass.
Colour waylandReadScreenPixel(int x, int y);
void waylandBeginPixelPass(const ScreenPoint* points, std::size_t count);
void waylandEndPixelPass();
bool waylandPixelPassReadable();
std::string waylandUnreadableWhy();
