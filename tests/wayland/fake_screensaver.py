#!/usr/bin/python3
# The tests' own GNOME screen saver on the session bus (org.gnome.ScreenSaver at
# /org/gnome/ScreenSaver): GetActive, and ActiveChanged when the test locks the session
# (SIGUSR1) or unlocks it (SIGUSR2). Writes READY_FILE once it owns its name.
#   fake_screensaver.py READY_FILE
import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.gnome.ScreenSaver"
PATH = "/org/gnome/ScreenSaver"
XML = """
<node>
  <interface name="org.gnome.ScreenSaver">
    <method name="GetActive"><arg type="b" direction="out"/></method>
    <signal name="ActiveChanged"><arg type="b"/></signal>
  </interface>
</node>
"""
active = False
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def method_call(connection, sender, path, interface, method, params, invocation):
    invocation.return_value(GLib.Variant("(b)", (active,)))


def set_active(value):
    global active
    active = value
    bus.emit_signal(None, PATH, NAME, "ActiveChanged", GLib.Variant("(b)", (value,)))
    return GLib.SOURCE_CONTINUE


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], method_call, None, None)


def owned(connection, name):
    with open(sys.argv[1], "w") as f:
        f.write("ready\n")


Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, owned, None)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, set_active, True)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, set_active, False)
GLib.MainLoop().run()
