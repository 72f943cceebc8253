// The tests' own input on KWin, through its fake input interface (allowed to any client only
// in the tests' compositor): kwin_input COMMAND... where each command is
//   key CODE        an evdev key pressed and released (28: Return, 15: Tab)
//   move X Y        the pointer moved to (X, Y)
//   click X Y       the left button pressed and released at (X, Y)
//   wait MS         a pause
// Ends with status 1 where the compositor offers no such interface.

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fake-input.h"

namespace {

org_kde_kwin_fake_input* input = nullptr;
std::uint32_t inputVersion = 0;

void global(void*, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t version) {
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) != 0) return;
  inputVersion = version < 4 ? version : 4;
  input = static_cast<org_kde_kwin_fake_input*>(
      wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, inputVersion));
}

void globalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistry = {global, globalRemove};

}  // namespace

int main(int argc, char** argv) {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "kwin_input: no Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, nullptr);
  wl_display_roundtrip(display);
  if (input == nullptr) {
    std::fprintf(stderr, "kwin_input: the compositor offers no fake input\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(input, "pixelpress tests", "the tests' own input");
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "key" && i + 1 < argc && inputVersion >= 4) {
      const auto code = static_cast<std::uint32_t>(std::atoi(argv[++i]));
      org_kde_kwin_fake_input_keyboard_key(input, code, WL_KEYBOARD_KEY_STATE_PRESSED);
      wl_display_roundtrip(display);
      org_kde_kwin_fake_input_keyboard_key(input, code, WL_KEYBOARD_KEY_STATE_RELEASED);
    } else if ((command == "move" || command == "click") && i + 2 < argc && inputVersion >= 3) {
      const int x = std::atoi(argv[++i]);
      const int y = std::atoi(argv[++i]);
      org_kde_kwin_fake_input_pointer_motion_absolute(input, wl_fixed_from_int(x),
                                                      wl_fixed_from_int(y));
      if (command == "click") {
        wl_display_roundtrip(display);
        org_kde_kwin_fake_input_button(input, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        wl_display_roundtrip(display);
        org_kde_kwin_fake_input_button(input, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
      }
    } else if (command == "wait" && i + 1 < argc) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "kwin_input: cannot do '%s' (fake input version %u)\n", command.c_str(),
                   inputVersion);
      return 2;
    }
    wl_display_roundtrip(display);
  }
  wl_display_disconnect(display);
  return 0;
}
