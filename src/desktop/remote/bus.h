#pragma once

// The session bus, as the desktops that talk to the compositor or the portals over it connect
// to it (GNOME's, the portal one).

#include <gio/gio.h>

#include <string>

// A connection of its own to the user's session bus, whose signals come to context (pushed
// as the thread's default while the caller subscribes) and which the file dialog's GTK shares
// nothing with; it does not end the program when it closes. nullptr, with why in problem,
// where the session has no bus (GLib would otherwise start one of its own) or it cannot be
// reached.
GDBusConnection* connectSessionBus(GMainContext* context, std::string& problem);

// A method call, waited for up to timeoutMs: its reply (of replyType; nullptr: any), or
// nullptr with "METHOD failed: why" in problem where one is given.
GVariant* callBus(GDBusConnection* bus, const char* name, const std::string& path,
                  const char* interface, const char* method, GVariant* arguments,
                  const char* replyType, int timeoutMs, std::string* problem);
