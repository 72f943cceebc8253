// The compositor's liveness (compositor.h): the connection is read without waiting, and only
// its end is looked for (nothing was asked of the compositor, so it sends nothing else).

#include "desktop/remote/compositor.h"

#include <poll.h>
#include <wayland-client.h>

namespace {

wl_display* display = nullptr;
bool gone = false;

// Reads what the compositor sent, without waiting; true when the connection ended.
bool connectionEnded() {
  // An error on the connection is its end too (and would keep the queue from emptying).
  if (wl_display_get_error(display) != 0) return true;
  while (wl_display_prepare_read(display) != 0)
    if (wl_display_dispatch_pending(display) < 0) return true;
  pollfd p{wl_display_get_fd(display), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) {
    wl_display_cancel_read(display);
    return false;
  }
  return wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0;
}

}  // namespace

void watchCompositor() {
  if (display == nullptr) display = wl_display_connect(nullptr);
}

std::string compositorGone() {
  if (display != nullptr && !gone) gone = connectionEnded();
  return gone ? "the Wayland compositor ended" : std::string();
}
