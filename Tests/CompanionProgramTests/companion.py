"""The headless companion as a child of a program-level test: its own home, runtime folder and a session bus
address where nothing listens (the keychain falls back to its file store at once), every wait bounded."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def wait_until(condition, limit=60.0, what="the condition"):
    """Polls `condition` until it is true (returned) or `limit` seconds have passed (AssertionError)."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {limit:.0f} s waiting for {what}")
        time.sleep(0.05)


class Home:
    """A temp folder holding one user's home and runtime folder; removed with everything in it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="fennow-program.")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "runtime")
        os.makedirs(self.home)
        os.mkdir(self.runtime, 0o700)
        self.data = os.path.join(self.home, ".local/share/TalvixFennow")
        self.ipc_socket = os.path.join(self.data, "ipc.sock")
        self.instance_socket = os.path.join(self.data, "instance.sock")
        self.cache = os.path.join(self.home, ".cache")

    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "IBUS_ADDRESS")}
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_DATA_HOME=os.path.join(self.home, ".local/share"), XDG_CACHE_HOME=self.cache,
                   XDG_RUNTIME_DIR=self.runtime, DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.root}/nobody-listens")
        env.update(extra or {})
        return {k: v for k, v in env.items() if v is not None}

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Companion:
    """One started companion; `stop()` ends it by pid (TERM, then KILL)."""

    def __init__(self, program, home, args=(), env=None, name="companion"):
        self.home = home
        self.log_path = os.path.join(home.root, f"{name}.log")
        self.out_path = os.path.join(home.root, f"{name}.out")
        with open(self.log_path, "wb") as log, open(self.out_path, "wb") as out:
            self.process = subprocess.Popen([program, *args], env=home.environment(env), stdout=out, stderr=log,
                                            stdin=subprocess.DEVNULL)
        self.pid = self.process.pid

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def alive(self):
        return self.process.poll() is None

    def wait_for_log(self, text, limit=60.0):
        def seen():
            if text in self.log():
                return True
            if not self.alive():
                raise AssertionError(f"the companion ended ({self.process.returncode}) before '{text}':\n{self.log()}")
            return False
        wait_until(seen, limit, f"'{text}' in the companion's log")

    def serving(self, limit=60.0):
        self.wait_for_log("listening for the input method on", limit)
        return self

    def open_descriptors(self):
        return sorted(int(n) for n in os.listdir(f"/proc/{self.pid}/fd"))

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def stop(self, limit=30.0):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(limit)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


def free_slots_limit(companion, free):
    """The descriptor limit under which `companion` has exactly `free` unused descriptor numbers."""
    used = set(companion.open_descriptors())
    limit, spare = 0, 0
    while spare < free or limit in used:
        if limit not in used:
            spare += 1
        limit += 1
    return limit


def ask_instance(path, request=b"show\n", limit=30.0):
    """A second start's request on instance.sock: the answer line, or None when the connection ends without."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(limit)

        def connected():
            # A full listen queue (a busy companion, a flood of clients) says EAGAIN at once; a second start's
            # QLocalSocket tries again then, and so does this.
            try:
                s.connect(path)
                return True
            except BlockingIOError:
                return None
        wait_until(connected, limit, f"room in the listen queue of {path}")
        s.sendall(request)
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(64)
            if not chunk:
                return None
            data += chunk
        return data.strip().decode()


def closed_by_peer(s, limit):
    """True when the companion ends `s` (end of stream or reset) within `limit` seconds."""
    s.settimeout(limit)
    try:
        return s.recv(64) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
