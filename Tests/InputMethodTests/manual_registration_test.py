"""Started by hand (no --ibus, no component folder for the daemon), the program registers its engine with the
running ibus-daemon, and a field can then use it."""

import subprocess
import sys

from ibus_harness import connect_bus, ready_context

bus = connect_bus()
program = subprocess.Popen([sys.argv[1]])
try:
    ready_context(bus).check_local_pinyin('typed through the registered engine')
finally:
    program.terminate()
    program.wait(timeout=10)
print('manual registration test passed')
