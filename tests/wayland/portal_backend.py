#!/usr/bin/python3
# The tests' own desktop portal backend (org.freedesktop.impl.portal.ScreenCast and
# RemoteDesktop), behind the real xdg-desktop-portal, on a headless mutter: its streams are
# mutter's screen casts of the monitor, its keys go to a remote desktop session of mutter's.
# Its "dialog" is a file: $XDG_RUNTIME_DIR/portal-consent holds "accept" (the default) or
# "decline"; each dialog shown is logged as a line "dialog screencast" or "dialog remote"
# to $XDG_RUNTIME_DIR/portal-dialogs. A screen cast whose sources were selected with restore
# data of its own (the portal's answer to a restore token it gave) shows none. SIGUSR1 closes every session, as a user's "stop sharing" would.
import os
import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.impl.portal.desktop.pixelpresstest"
PATH = "/org/freedesktop/portal/desktop"
MUTTER_REMOTE = "org.gnome.Mutter.RemoteDesktop"
MUTTER_CAST = "org.gnome.Mutter.ScreenCast"
VENDOR = "pixelpress-test"
RUNTIME = os.environ["XDG_RUNTIME_DIR"]

XML = """
<node>
  <interface name="org.freedesktop.impl.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <method name="NotifyPointerButton">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
SESSION_XML = """
<node>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

bus = None
sessions = {}  # session path -> dict


def log(line):
    with open(os.path.join(RUNTIME, "portal-dialogs"), "a") as f:
        f.write(line + "\n")


def consent():
    try:
        with open(os.path.join(RUNTIME, "portal-consent")) as f:
            return f.read().strip() != "decline"
    except OSError:
        return True


def mutter(name, path, interface, method, args=None, reply=None):
    return bus.call_sync(name, path, interface, method, args,
                         GLib.VariantType(reply) if reply else None, 0, 5000, None)


def wait_for_node(stream_path):
    found = {}

    def added(conn, sender, path, iface, signal_name, params, data):
        found["node"] = params.unpack()[0]

    sub = bus.signal_subscribe(None, MUTTER_CAST + ".Stream", "PipeWireStreamAdded",
                               stream_path, None, 0, added, None)
    return sub, found


def close_session(path, emit):
    s = sessions.pop(path, None)
    if s is None:
        return
    for key, interface in (("cast", MUTTER_CAST + ".Session"),
                           ("remote", MUTTER_REMOTE + ".Session")):
        if key in s:
            try:
                mutter(s["service"][key], s[key], interface, "Stop")
            except GLib.Error:
                pass
    if emit:
        bus.emit_signal(None, path, "org.freedesktop.impl.portal.Session", "Closed", None)
    bus.unregister_object(s["registration"])


def session_call(conn, sender, path, interface, method, params, invocation):
    if method == "Close":
        close_session(path, False)
        invocation.return_value(None)


def session_property(conn, sender, path, interface, name):
    return GLib.Variant("u", 1)


def create_session(path, kind):
    info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML)
    registration = bus.register_object(path, info.interfaces[0], session_call, session_property,
                                       None)
    sessions[path] = {"kind": kind, "registration": registration, "options": {},
                      "service": {"cast": MUTTER_CAST, "remote": MUTTER_REMOTE}}


def start_cast(s):
    restore = s["options"].get("restore_data")
    persist = s["options"].get("persist_mode", 0)
    if not (restore and restore[0] == VENDOR):
        log("dialog screencast")
        if not consent():
            return 1, {}
    cursor = 2 if s["options"].get("cursor_mode", 1) == 4 else 1
    cast = mutter(MUTTER_CAST, "/org/gnome/Mutter/ScreenCast", MUTTER_CAST, "CreateSession",
                  GLib.Variant("(a{sv})", ({},)), "(o)").unpack()[0]
    stream = mutter(MUTTER_CAST, cast, MUTTER_CAST + ".Session", "RecordMonitor",
                    GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", cursor)})),
                    "(o)").unpack()[0]
    sub, found = wait_for_node(stream)
    mutter(MUTTER_CAST, cast, MUTTER_CAST + ".Session", "Start")
    context = GLib.MainContext.default()
    deadline = GLib.get_monotonic_time() + 5_000_000
    while "node" not in found and GLib.get_monotonic_time() < deadline:
        context.iteration(True)
    bus.signal_unsubscribe(sub)
    parameters = mutter(MUTTER_CAST, stream, "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", (MUTTER_CAST + ".Stream", "Parameters")),
                        "(v)").unpack()[0]
    s["cast"] = cast
    props = {"source_type": GLib.Variant("u", 1),
             "position": GLib.Variant("(ii)", parameters.get("position", (0, 0))),
             "size": GLib.Variant("(ii)", parameters["size"])}
    results = {"streams": GLib.Variant("a(ua{sv})", [(found["node"], props)])}
    if persist:
        results["persist_mode"] = GLib.Variant("u", persist)
        results["restore_data"] = GLib.Variant("(suv)", (VENDOR, 1, GLib.Variant("s", "monitor")))
    return 0, results


def start_remote(s):
    log("dialog remote")
    if not consent():
        return 1, {}
    remote = mutter(MUTTER_REMOTE, "/org/gnome/Mutter/RemoteDesktop", MUTTER_REMOTE,
                    "CreateSession", None, "(o)").unpack()[0]
    mutter(MUTTER_REMOTE, remote, MUTTER_REMOTE + ".Session", "Start")
    s["remote"] = remote
    return 0, {"devices": GLib.Variant("u", s["options"].get("types", 1))}


def notify(s, method, args):
    if "remote" not in s:
        return
    bus.call(MUTTER_REMOTE, s["remote"], MUTTER_REMOTE + ".Session", method, args, None, 0,
             -1, None, None, None)


def portal_call(conn, sender, path, interface, method, params, invocation):
    args = params.unpack()
    kind = "cast" if interface.endswith("ScreenCast") else "remote"
    if method == "CreateSession":
        create_session(args[1], kind)
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))
    elif method in ("SelectSources", "SelectDevices"):
        sessions[args[1]]["options"].update(args[3])
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))
    elif method == "Start":
        s = sessions[args[1]]
        code, results = start_cast(s) if kind == "cast" else start_remote(s)
        invocation.return_value(GLib.Variant("(ua{sv})", (code, results)))
    else:
        s = sessions.get(args[0])
        code, state = args[2], args[3]
        if s is not None:
            if method == "NotifyPointerButton":
                notify(s, method, GLib.Variant("(ib)", (code, state != 0)))
            else:
                notify(s, method, GLib.Variant("(ub)", (code, state != 0)))
        invocation.return_value(None)


def portal_property(conn, sender, path, interface, name):
    values = {"AvailableSourceTypes": 1, "AvailableCursorModes": 7, "AvailableDeviceTypes": 3,
              "version": 4 if interface.endswith("ScreenCast") else 1}
    return GLib.Variant("u", values[name])


def main():
    global bus
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in info.interfaces:
        bus.register_object(PATH, interface, portal_call, portal_property, None)
    loop = GLib.MainLoop()

    def stop_sharing():
        for path in list(sessions):
            close_session(path, True)
        return GLib.SOURCE_CONTINUE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, stop_sharing)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    Gio.bus_own_name_on_connection(bus, NAME, 0, None, None)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
