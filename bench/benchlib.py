"""What the Python benchmarks share: reading a file or /proc entry that may be gone, polling for a condition,
and stopping a child."""

import os
import subprocess
import sys
import time


def read(path):
    """The file's text, or "" when it (or the process it describes) is gone."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return ""


def wait_for(program, what, condition, seconds=60):
    """Polls condition() until it returns something true, which is returned; ends the program after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    sys.exit(f"{program}: {what} (waited {seconds} s)")


def on_private_desktop(root, build, script):
    """Outside a private desktop, starts `script` again inside one (Tests/Desktop/desktop-session.sh with the build's
    input-method component) with the same arguments; inside one, returns."""
    if "FENNOW_DESKTOP_DIR" in os.environ:
        return
    desktop = os.path.join(root, "Tests/Desktop/desktop-session.sh")
    components = os.path.join(build, "InputMethod/ibus-component")
    os.execv(desktop, [desktop, "--components", components, "--", sys.executable, os.path.abspath(script),
                       *sys.argv[1:]])


def stop(child, seconds=5):
    """SIGTERM, then SIGKILL after `seconds`; reaps the child either way."""
    if child.poll() is not None:
        return
    child.terminate()
    try:
        child.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
