// A native Wayland window for the tests: one colour (or coloured rectangles), changed on
// command, that logs the keys it receives. The Wayland twin of the X11 probe.
//
// Commands on standard input, one a line:
//   fill RRGGBB            paint the whole window
//   rect X Y W H RRGGBB    paint a rectangle of it (window coordinates)
//   quit
// Lines on standard output:
//   configured W H         the window's size, once it has one (and at every change)
//   painted N              a command's paint, the Nth, was committed
//   shown N SEC.NSEC       the Nth paint reached the screen, by that CLOCK_MONOTONIC time
//   focus in|out           the keyboard focus came or went
//   keyboard | no keyboard the seat has a keyboard now, or none
//   key NAME down|up NS    a key arrived (its keysym's name), at that CLOCK_MONOTONIC time
// With --fullscreen the window covers its output; with --pointer the seat gets a pointer (a
// virtual one of the client's), which a seat without devices lacks.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "wlr-virtual-pointer-unstable-v1.h"
#include "xdg-shell.h"

namespace {

struct Client {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm = nullptr;
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* pointers = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  int width = 0, height = 0;
  int pendingWidth = 0, pendingHeight = 0;
  bool configured = false;
  std::uint32_t* pixels = nullptr;
  wl_buffer* buffer = nullptr;
  int paints = 0;
  bool running = true;
};

Client c;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void makeBuffer() {
  const int stride = c.width * 4;
  const std::size_t size = static_cast<std::size_t>(stride) * c.height;
  const int fd = memfd_create("colour-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) std::exit(3);
  c.pixels =
      static_cast<std::uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<int>(size));
  c.buffer = wl_shm_pool_create_buffer(pool, 0, c.width, c.height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  for (int i = 0; i < c.width * c.height; ++i) c.pixels[i] = 0x000000;
}

// A paint has reached the screen when the compositor's frame callback for it comes: sway
// sends it right after drawing the output with the paint in it. (Presentation feedback
// would say the same more exactly, but sway's headless outputs never give it.)
void frameDone(void* data, wl_callback* callback, std::uint32_t) {
  const long long at = nowNs();
  say("shown %d %lld.%09lld\n", static_cast<int>(reinterpret_cast<std::intptr_t>(data)),
      at / 1000000000LL, at % 1000000000LL);
  wl_callback_destroy(callback);
}
const wl_callback_listener kFrameDone = {frameDone};

void paint(int x, int y, int w, int h, std::uint32_t rgb) {
  if (c.buffer == nullptr) return;
  for (int row = std::max(y, 0); row < std::min(y + h, c.height); ++row)
    for (int col = std::max(x, 0); col < std::min(x + w, c.width); ++col)
      c.pixels[row * c.width + col] = rgb;
  wl_surface_attach(c.surface, c.buffer, 0, 0);
  wl_surface_damage_buffer(c.surface, x, y, w, h);
  ++c.paints;
  wl_callback_add_listener(wl_surface_frame(c.surface), &kFrameDone,
                           reinterpret_cast<void*>(std::intptr_t{c.paints}));
  wl_surface_commit(c.surface);
  wl_display_flush(c.display);
}

void configureSurface(void*, xdg_surface* surface, std::uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  const int w = c.pendingWidth > 0 ? c.pendingWidth : 640;
  const int h = c.pendingHeight > 0 ? c.pendingHeight : 480;
  if (w != c.width || h != c.height || c.buffer == nullptr) {
    if (c.buffer != nullptr) {
      munmap(c.pixels, static_cast<std::size_t>(c.width) * c.height * 4);
      wl_buffer_destroy(c.buffer);
    }
    c.width = w;
    c.height = h;
    makeBuffer();
    say("configured %d %d\n", w, h);
  }
  c.configured = true;
  paint(0, 0, c.width, c.height, c.pixels[0]);
}
const xdg_surface_listener kSurface = {configureSurface};

void configureToplevel(void*, xdg_toplevel*, std::int32_t w, std::int32_t h, wl_array*) {
  c.pendingWidth = w;
  c.pendingHeight = h;
}
void closeToplevel(void*, xdg_toplevel*) {
  c.running = false;
}
void bounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
void capabilitiesOfWm(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevel = {configureToplevel, closeToplevel, bounds,
                                         capabilitiesOfWm};

void ping(void*, xdg_wm_base* wm, std::uint32_t serial) {
  xdg_wm_base_pong(wm, serial);
}
const xdg_wm_base_listener kWm = {ping};

void keymapOf(void*, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    close(fd);
    return;
  }
  char* text = static_cast<char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  close(fd);
  if (text == MAP_FAILED) return;
  xkb_keymap* keymap = xkb_keymap_new_from_string(c.xkb, text, XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(text, size);
  if (keymap == nullptr) return;
  if (c.state != nullptr) xkb_state_unref(c.state);
  if (c.keymap != nullptr) xkb_keymap_unref(c.keymap);
  c.keymap = keymap;
  c.state = xkb_state_new(keymap);
}
void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {
  say("focus in\n");
}
void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {
  say("focus out\n");
}
void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t code,
         std::uint32_t pressed) {
  const long long at = nowNs();
  char name[64] = "?";
  if (c.state != nullptr) {
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(c.state, code + 8);
    xkb_keysym_get_name(sym, name, sizeof name);
  }
  say("key %s %s %lld\n", name, pressed ? "down" : "up", at);
}
void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
               std::uint32_t locked, std::uint32_t group) {
  if (c.state != nullptr) xkb_state_update_mask(c.state, depressed, latched, locked, 0, 0, group);
}
void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboard = {keymapOf, enter, leave, key, modifiers, repeatInfo};

// A seat whose only keyboards are virtual ones loses its keyboard when the last of them
// goes (a program that made one ended), and gets one again with the next.
void capabilities(void*, wl_seat* seat, std::uint32_t caps) {
  const bool keyboard = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (keyboard && c.keyboard == nullptr) {
    c.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(c.keyboard, &kKeyboard, nullptr);
    say("keyboard\n");
  } else if (!keyboard && c.keyboard != nullptr) {
    wl_keyboard_release(c.keyboard);
    c.keyboard = nullptr;
    say("no keyboard\n");
  }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {capabilities, seatName};

void global(void*, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t version) {
  const std::string i = interface;
  if (i == wl_compositor_interface.name)
    c.compositor =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  else if (i == wl_shm_interface.name)
    c.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  else if (i == xdg_wm_base_interface.name) {
    c.wm = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(c.wm, &kWm, nullptr);
  } else if (i == wl_seat_interface.name && c.seat == nullptr) {
    c.seat = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
    wl_seat_add_listener(c.seat, &kSeat, nullptr);
  } else if (i == zwlr_virtual_pointer_manager_v1_interface.name) {
    c.pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {global, globalRemove};

void command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "fill" || word == "rect") {
    int x = 0, y = 0, w = c.width, h = c.height;
    if (word == "rect") in >> x >> y >> w >> h;
    std::string hex;
    in >> hex;
    paint(x, y, w, h, static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)));
    say("painted %d\n", c.paints);
  } else if (word == "quit") {
    c.running = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool fullscreen = false, pointer = false;
  for (int i = 1; i < argc; ++i) {
    fullscreen = fullscreen || std::strcmp(argv[i], "--fullscreen") == 0;
    pointer = pointer || std::strcmp(argv[i], "--pointer") == 0;
  }
  c.display = wl_display_connect(nullptr);
  if (c.display == nullptr) {
    std::fprintf(stderr, "colour_client: no Wayland display\n");
    return 2;
  }
  c.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  wl_registry* registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &kRegistry, nullptr);
  wl_display_roundtrip(c.display);
  if (c.compositor == nullptr || c.shm == nullptr || c.wm == nullptr) return 2;
  if (pointer && c.pointers != nullptr)
    c.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(c.pointers, c.seat);
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xdgSurface = xdg_wm_base_get_xdg_surface(c.wm, c.surface);
  xdg_surface_add_listener(c.xdgSurface, &kSurface, nullptr);
  c.toplevel = xdg_surface_get_toplevel(c.xdgSurface);
  xdg_toplevel_add_listener(c.toplevel, &kToplevel, nullptr);
  xdg_toplevel_set_title(c.toplevel, "pixelpress test client");
  xdg_toplevel_set_app_id(c.toplevel, "pixelpress-test");
  if (fullscreen) xdg_toplevel_set_fullscreen(c.toplevel, nullptr);
  wl_surface_commit(c.surface);
  wl_display_flush(c.display);

  std::string input;
  while (c.running) {
    while (wl_display_prepare_read(c.display) != 0) wl_display_dispatch_pending(c.display);
    wl_display_flush(c.display);
    pollfd fds[2] = {{wl_display_get_fd(c.display), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      wl_display_cancel_read(c.display);
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      if (wl_display_read_events(c.display) != 0) return 1;  // the compositor went away
    } else {
      wl_display_cancel_read(c.display);
    }
    if (wl_display_dispatch_pending(c.display) < 0) return 1;
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) break;
      input.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
        command(input.substr(0, end));
        input.erase(0, end + 1);
      }
    }
  }
  return 0;
}
