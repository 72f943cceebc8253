// The compositor's liveness (compositor.h): the connection is read without waiting, and only
// its end is looked for (nothing was asked of the compositor, so it sends nothing else).

#include "desktop/remote/compositor.h"

#include <poll.h>
#include <wayland-client.h>

namespace {

wl_display* display = nullptr;
bool gone = false;

}  // namespace

void watchCompositor() {
  if (display == nullptr) display = wl_display_connect(nullptr);
}

std::string compositorGone() {
  // An error on the connection is its end too (and would keep the queue from emptying).
  if (display != nullptr && !gone && wl_display_get_error(display) != 0) gone = true;
  if (display != nullptr && !gone) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) {
        gone = true;
        return "the Wayland compositor ended";
      }
    }
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      gone = wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0;
    } else {
      wl_display_cancel_read(display);
    }
  }
  return gone ? "the Wayland compositor ended" : std::string();
}
