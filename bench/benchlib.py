"""What the Python benchmarks share: reading a file or /proc entry that may be gone, polling for a condition,
pairing a command-line phone, stopping a child, and the bench folder with its programs, preferences and children."""

import os
import re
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


def pair_phone(program, phone_bin, identity, companion_out, companion_log):
    """Pairs the command-line phone (identity file `identity`) with a companion started with --pair, which prints
    its pairing URI to `companion_out` and logs to `companion_log`; returns the LAN port it then serves known
    phones on."""
    def listening():
        return (re.findall(r"listening on port (\d+)", read(companion_log)) or [None])[-1]

    uri = wait_for(program, "no pairing URI",
                   lambda: (re.findall(r"Pairing URI: (\S+)", read(companion_out)) or [None])[0])
    port = wait_for(program, "not listening", listening)
    subprocess.run([phone_bin, "--identity", identity, "--uri", uri, "--host", "127.0.0.1", "--port", port],
                   check=True, capture_output=True)
    wait_for(program, "not listening for known phones",
             lambda: "listening on port" in read(companion_log).split("pairing window closed")[-1])
    return listening()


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


class Workspace:
    """The bench folder on the private desktop, the programs a benchmark needs (it ends when one is not built),
    the companion's preferences, and the children started with their output in a log file there, stopped in
    reverse order by stop_all."""

    def __init__(self, program, build, programs):
        self.dir = os.path.join(os.environ["FENNOW_DESKTOP_DIR"], "bench")
        os.makedirs(self.dir, exist_ok=True)
        for path in programs:
            if not os.access(path, os.X_OK):
                sys.exit(f"{program}: {path} is not built (ninja -C {build} all_tests)")
        self.children = []

    def start(self, argv, log, **kwargs):
        out = open(os.path.join(self.dir, log), "ab")
        child = subprocess.Popen(argv, stdout=kwargs.pop("stdout", out), stderr=out, **kwargs)
        self.children.append(child)
        return child

    @staticmethod
    def write_preferences(text):
        prefs = os.path.join(os.environ["XDG_CONFIG_HOME"], "TalvixFennow")
        os.makedirs(prefs, exist_ok=True)
        with open(os.path.join(prefs, "preferences.json"), "w") as f:
            f.write(text)

    def stop_all(self):
        for child in reversed(self.children):
            stop(child)

