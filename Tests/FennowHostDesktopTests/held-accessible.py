#!/usr/bin/python3
"""A widget on the accessibility bus that takes the focus and is slow to say what it is.

  held-accessible.py ROLE

Connects to the accessibility bus (its address from org.a11y.Bus on the session bus), serves one object with
role ROLE that says it has the focus, announces its focus (StateChanged "focused" 1) and prints "focused". Its
answers to GetRole are held back (never sent, as from a program that is busy) until a line "answer" comes on
stdin; from then on GetRole is answered at once. Ends when stdin closes.
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PATH = "/org/a11y/atspi/accessible/held"
INTERFACE = """
<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
  </interface>
</node>
"""
FOCUSED_STATE_BIT = 12

role = int(sys.argv[1])
answering = False
held = []  # invocations kept unanswered (their callers give up on them)


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "GetRole":
        if answering:
            invocation.return_value(GLib.Variant("(u)", (role,)))
        else:
            held.append(invocation)
    elif method == "GetState":
        invocation.return_value(GLib.Variant("(au)", ([1 << FOCUSED_STATE_BIT, 0],)))


def on_stdin(channel, condition):
    global answering
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    if line.strip() == "answer":
        answering = True
    return True


session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                            GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
bus = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None,
    None)
info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
bus.register_object(PATH, info, on_call, None, None)
bus.emit_signal(None, PATH, "org.a11y.atspi.Event.Object", "StateChanged",
                GLib.Variant("(siiva{sv})", ("focused", 1, 0, GLib.Variant("i", 0), {})))
bus.flush_sync(None)
print("focused", flush=True)
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                  on_stdin)
loop.run()
