#!/usr/bin/python3
# A stand-in IBus engine for the auto-takeover tests: serves plain engines under the given names.
#   standin-engine.py --ibus NAME...   started by ibus-daemon from the component description
#   standin-engine.py NAME...          registers itself at run time (selectable, but not listed)
import sys

import gi

gi.require_version("IBus", "1.0")
from gi.repository import GLib, GObject, IBus  # noqa: E402

COMPONENT = "org.talvixfennow.test.standin"
args = sys.argv[1:]
started_by_daemon = bool(args) and args[0] == "--ibus"
names = args[1:] if started_by_daemon else args

IBus.init()
bus = IBus.Bus()
if not bus.is_connected():
    print("no ibus-daemon", file=sys.stderr)
    sys.exit(1)
bus.connect("disconnected", lambda *_: GLib.MainLoop().quit() or sys.exit(0))
factory = IBus.Factory.new(bus.get_connection())
for name in names:
    factory.add_engine(name, GObject.type_from_name("IBusEngine"))
if started_by_daemon:
    bus.request_name(COMPONENT, 0)
else:
    component = IBus.Component(name=COMPONENT, description="stand-in", version="1", license="none",
                               author="tests", homepage="", textdomain="")
    for name in names:
        component.add_engine(IBus.EngineDesc(name=name, longname="Stand-in " + name, description="",
                                             language="en", license="none", author="tests", icon="",
                                             layout="us"))
    bus.register_component(component)
print("ready", flush=True)
GLib.MainLoop().run()
