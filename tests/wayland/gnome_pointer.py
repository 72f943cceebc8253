#!/usr/bin/python3
# Moves GNOME's pointer, and clicks, through a remote desktop session of the tests' own, as a
# user's mouse would: gnome_pointer.py move X Y | click X Y, X and Y in the first monitor's
# physical pixels (its stream's). Absolute motion needs a screen cast stream of the same
# session: the first monitor's is made (and never read).
import sys

from gi.repository import Gio, GLib

REMOTE = "org.gnome.Mutter.RemoteDesktop"
CAST = "org.gnome.Mutter.ScreenCast"
BTN_LEFT = 0x110


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("move", "click"):
        print("usage: gnome_pointer.py move|click X Y", file=sys.stderr)
        return 2
    x, y = float(sys.argv[2]), float(sys.argv[3])
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def call(name, path, interface, method, args=None, reply=None):
        return bus.call_sync(name, path, interface, method, args,
                             GLib.VariantType(reply) if reply else None, 0, 5000, None)

    remote = call(REMOTE, "/org/gnome/Mutter/RemoteDesktop", REMOTE, "CreateSession",
                  reply="(o)").unpack()[0]
    session_id = call(REMOTE, remote, "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", (REMOTE + ".Session", "SessionId")),
                      "(v)").unpack()[0]
    cast = call(CAST, "/org/gnome/Mutter/ScreenCast", CAST, "CreateSession",
                GLib.Variant("(a{sv})", ({"remote-desktop-session-id":
                                          GLib.Variant("s", session_id)},)),
                "(o)").unpack()[0]
    stream = call(CAST, cast, CAST + ".Session", "RecordMonitor",
                  GLib.Variant("(sa{sv})", ("", {})), "(o)").unpack()[0]
    call(REMOTE, remote, REMOTE + ".Session", "Start")
    call(REMOTE, remote, REMOTE + ".Session", "NotifyPointerMotionAbsolute",
         GLib.Variant("(sdd)", (stream, x, y)))
    if sys.argv[1] == "click":
        for pressed in (True, False):
            call(REMOTE, remote, REMOTE + ".Session", "NotifyPointerButton",
                 GLib.Variant("(ib)", (BTN_LEFT, pressed)))
    # An answer after the inputs: the compositor has taken them.
    call(REMOTE, remote, "org.freedesktop.DBus.Properties", "Get",
         GLib.Variant("(ss)", (REMOTE + ".Session", "SessionId")), "(v)")
    call(REMOTE, remote, REMOTE + ".Session", "Stop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
