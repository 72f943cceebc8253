#pragma once

// What the portal desktop files share. Desktops that offer programs neither the wlroots
// protocols nor interfaces of their own (KDE Plasma; any desktop to a sandboxed install) offer
// the freedesktop portals: org.freedesktop.portal.ScreenCast (a PipeWire stream per monitor,
// read by the shared stream reader) and org.freedesktop.portal.RemoteDesktop (key events by
// evdev keycode or keysym), through xdg-desktop-portal and the desktop's backend, which asks
// the user's consent. bus.cpp holds the sessions and the consent's restore token, desktop.cpp
// the screen and the keys made of them. The window stays on XWayland, in the X11 session.

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/pipewire/streams.h"
#include "desktop/remote/keys.h"

// Connects to the session bus and opens the sessions, asking the user's consent where no
// restore token kept from an earlier start serves: the keys' remote desktop session and the
// screen cast's streams (its sources, and a file descriptor of the PipeWire remote they come
// through). False, with why in problem (the portals missing, the user declining).
bool openPortal(std::vector<StreamSource>& streams, int& pipewireFd, std::string& problem);
// Ends the sessions and the connection, where the desktop is not used after all.
void closePortal();
// A key event of the remote desktop session: an evdev keycode, a keysym (which the compositor
// finds on its keyboard) or an evdev pointer button; false once the session is gone.
bool sendPortalInput(RemoteInput kind, std::uint32_t code, bool press);
// Waits until the portal has taken every input sent so far.
void syncPortalInput();
// Why the sessions are gone (the desktop closed one, the user stopped the sharing, the bus
// went), once and for the rest of the program's life; empty while they hold.
std::string portalSessionsLost();
// Whether the remote desktop session, which takes the keys, is gone.
bool portalKeysLost();
// The streams ended for good (PipeWire went, or the portal ended them): the sessions are lost.
void portalStreamsEnded();
// An event file descriptor that turns readable when a frame changes a watched point, a stream
// stops or a session ends; drained by takePortalWakes.
int portalWakeFd();
void wakePortal();
void takePortalWakes();

// Where this display's restore token is kept: $XDG_STATE_HOME/pixelpress/ (or
// ~/.local/state/pixelpress/), one file per Wayland display; empty where there is no home.
std::string restoreTokenPath();
// The kept token, or empty where none is kept (or the file is not a plain file of ours
// holding a token).
std::string readRestoreToken(const std::string& path);
// Keeps the token, readable by the user alone, replacing the last one whole or not at all.
bool writeRestoreToken(const std::string& path, const std::string& token);
