#pragma once

// Whether the Wayland compositor is still there, for the desktops that read and key it
// through the session bus and PipeWire (GNOME's own interfaces, the portals), where the
// compositor's end shows first as streams that stall: a connection of its own to the
// compositor, which asks nothing and is closed only by the compositor's end.

#include <string>

// Connects where WAYLAND_DISPLAY names a compositor (nothing otherwise).
void watchCompositor();
// Why the compositor is gone for good ("the Wayland compositor ended"), or empty while its
// connection holds or where there is none; never waits.
std::string compositorGone();
