#!/usr/bin/python3
# The tests' own RealtimeKit on a bus of their own, answering as the real broker does: its
# properties (MaxRealtimePriority 20, MinNiceLevel -11, RTTimeUSecMax 200000), and
# MakeThreadRealtime and MakeThreadHighPriority for a thread of the calling process, granted
# only to a process whose RLIMIT_RTTIME hard limit is within RTTimeUSecMax and a priority
# within the ceiling, always with SCHED_RESET_ON_FORK. Run as root, it sets what it grants.
#   fake_realtimekit.py BUS_ADDRESS READY_FILE MODE   (MODE: grant, or nice: real-time refused)
import os
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.RealtimeKit1"
PATH = "/org/freedesktop/RealtimeKit1"
MAX_PRIORITY, MIN_NICE, RTTIME_MAX = 20, -11, 200000
XML = """
<node>
  <interface name="org.freedesktop.RealtimeKit1">
    <method name="MakeThreadRealtime">
      <arg name="thread" type="t" direction="in"/><arg name="priority" type="u" direction="in"/>
    </method>
    <method name="MakeThreadHighPriority">
      <arg name="thread" type="t" direction="in"/><arg name="priority" type="i" direction="in"/>
    </method>
    <property name="MaxRealtimePriority" type="i" access="read"/>
    <property name="MinNiceLevel" type="i" access="read"/>
    <property name="RTTimeUSecMax" type="x" access="read"/>
  </interface>
</node>
"""
address, ready, mode = sys.argv[1], sys.argv[2], sys.argv[3]
bus = Gio.DBusConnection.new_for_address_sync(
    address,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)


def caller_pid(sender):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)),
                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    return reply.unpack()[0]


def rttime_hard(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max realtime timeout"):
                hard = line.split()[4]
                return None if hard == "unlimited" else int(hard)
    return None


def method_call(connection, sender, path, interface, method, params, invocation):
    thread, priority = params.unpack()
    pid = caller_pid(sender)
    if not os.path.isdir(f"/proc/{pid}/task/{thread}"):
        invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "not your thread")
        return
    try:
        if method == "MakeThreadRealtime":
            hard = rttime_hard(pid)
            if mode != "grant" or priority > MAX_PRIORITY or hard is None or hard > RTTIME_MAX:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "refused")
                return
            os.sched_setscheduler(thread, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK,
                                  os.sched_param(priority))
        else:
            if priority < MIN_NICE:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "too low")
                return
            os.sched_setscheduler(thread, os.SCHED_OTHER | os.SCHED_RESET_ON_FORK,
                                  os.sched_param(0))
            os.setpriority(os.PRIO_PROCESS, thread, priority)
    except OSError as error:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", str(error))
        return
    invocation.return_value(None)


def get_property(connection, sender, path, interface, name):
    if name == "RTTimeUSecMax":
        return GLib.Variant("x", RTTIME_MAX)
    return GLib.Variant("i", MAX_PRIORITY if name == "MaxRealtimePriority" else MIN_NICE)


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], method_call, get_property, None)


def owned(connection, name):
    with open(ready, "w") as f:
        f.write("ready\n")


Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, owned, None)
GLib.MainLoop().run()
