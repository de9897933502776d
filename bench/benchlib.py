"""What the Python benchmarks share: reading a file or /proc entry that may be gone, polling for a condition,
and stopping a child."""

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
