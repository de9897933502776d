"""Started by hand (no --ibus, no component folder for the daemon), the program registers its engine with the
running ibus-daemon, and a field can then use it."""

import subprocess
import sys

from ibus_harness import Context, IBus, check, connect_bus

bus = connect_bus()
program = subprocess.Popen([sys.argv[1]])
try:
    c = Context(bus, 'field')
    c.focus()
    c.use_engine()
    c.wait_ready()
    c.type('nihao')
    c.key(IBus.KEY_space)
    check(c.commits == ['你好'], 'typed through the registered engine: %r' % c.commits)
finally:
    program.terminate()
    program.wait(timeout=10)
print('manual registration test passed')
