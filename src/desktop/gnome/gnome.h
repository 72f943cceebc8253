#pragma once

// What the GNOME desktop files share. On Wayland, GNOME's compositor offers ordinary
// programs neither screen copy nor a virtual keyboard; on the session bus it offers the
// interfaces its own remote desktop server uses: a remote desktop session, which takes key
// events, and screen cast sessions, each monitor a PipeWire video stream. bus.cpp holds the
// sessions, the shared stream reader (pipewire/) the streams' frames, desktop.cpp the screen
// and the keys made of them. The window stays on XWayland, in the X11 session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/pipewire/streams.h"
#include "desktop/pixel_pass.h"
#include "desktop/remote/keys.h"

// One stream of a screen cast: a monitor's (its connector) or an area's (no connector), its
// stream object, its PipeWire node and where it lies in the layout (logical pixels; its frames
// hold physical ones).
struct GnomeStream {
  std::string connector;
  std::string streamPath;
  std::uint32_t node = 0;
  Area layout;

  StreamSource source() const { return {node, layout}; }
};

// bus.cpp
// Connects to the session bus and starts a remote desktop session whose keyboard is ready;
// false, with why in problem, where the compositor offers none.
bool openGnomeBus(std::string& problem);
// Ends the sessions and the connection, where the desktop is not used after all.
void closeGnomeBus();
// Casts every monitor afresh (the last cast ends); false, with why in problem.
bool castMonitors(std::vector<GnomeStream>& monitors, std::string& problem);
// Casts these areas of the layout afresh, a stream each, instead (the last cast ends): GNOME
// then copies only them into frames; false, with why in problem.
bool castAreas(const std::vector<Area>& areas, std::vector<GnomeStream>& streams,
               std::string& problem);
// Monitors added, removed, moved or scaled, as the compositor told so far.
std::uint64_t gnomeMonitorChanges();
// A key event of the remote desktop session: an evdev keycode, a keysym (which the
// compositor finds on its keyboard) or an evdev pointer button; false once the session is
// gone.
bool sendGnomeInput(RemoteInput kind, std::uint32_t code, bool press);
// Whether NumLock is on, as the session's keyboard has it.
bool gnomeNumLockOn();
// Waits until the compositor has taken every input sent so far.
void syncGnomeInput();
// Why the sessions are gone (the compositor closed one, or the bus went), once and for the
// rest of the program's life; empty while they hold.
std::string gnomeSessionsLost();
// The screen cast's streams ended (GNOME closed the cast, PipeWire went or failed them):
// judged a little later, when GNOME has told whether the monitors changed (then they are
// cast afresh) or not (then the cast has ended for good). Pending meanwhile.
void gnomeCastEnded();
bool gnomeCastEndPending();
// Whether the remote desktop session, which takes the keys, is gone (the compositor released
// its keys then).
bool gnomeKeysLost();
// An event file descriptor that turns readable when a frame changes a watched point, a
// stream stops or a session ends; drained by takeGnomeWakes.
int gnomeWakeFd();
void wakeGnome();
void takeGnomeWakes();
