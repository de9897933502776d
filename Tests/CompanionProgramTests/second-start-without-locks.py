#!/usr/bin/env python3
"""second-start-without-locks.py PROGRAM SHIM: where the data folder takes no locks (flock fails with ENOLCK, as on
a network home without a lock service; injected by the preloaded SHIM), a second start of the companion must still
find the running one and end, touching nothing it owns: its partial file in the media cache, its input-method
socket and its instance socket stay, and it keeps serving. Two cases: the runtime folder takes locks (the lock moves
there), and no folder takes any (the running one is found because it answers on its socket)."""

import glob
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from companion import Companion, Home, wait_until  # noqa: E402

program, shim = sys.argv[1], sys.argv[2]

CASES = [
    # (name, the folder under which flock fails: a function of the home)
    ("the data folder takes no locks, the runtime folder does", lambda home: home.home + "/"),
    ("no folder takes locks", lambda home: "/"),
]

failures = 0
for name, no_locks_under in CASES:
    home = Home()
    running = second = None
    try:
        env = {"LD_PRELOAD": shim, "FENNOW_TEST_NO_LOCKS_UNDER": no_locks_under(home),
               # A sanitizer build's runtime is not the first library with a shim preloaded; that is fine here.
               "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))}
        running = Companion(program, home, env=env, name="running").serving()
        ipc_inode = os.stat(home.ipc_socket).st_ino
        instance_inode = os.stat(home.instance_socket).st_ino
        # A transfer in progress: its partial file in today's folder of the media cache.
        media = wait_until(lambda: glob.glob(os.path.join(home.cache, "*.fennow.mac")), 60, "the media cache")[0]
        day = os.path.join(media, "media", "2026-01-01")
        os.makedirs(day, exist_ok=True)
        partial = os.path.join(day, ".0123abcd.partial")
        with open(partial, "wb") as f:
            f.write(b"x" * 4096)

        second = Companion(program, home, env=env, name="second")

        def second_ended():
            if "listening for the input method" in second.log():
                raise AssertionError("the second start serves as a second companion")
            return not second.alive()
        wait_until(second_ended, 60, "the second start to end")
        problems = []
        if "already running" not in second.log():
            problems.append("the second start did not say another one runs")
        if second.process.returncode != 1:  # the running one has no window to show
            problems.append(f"the second start ended with {second.process.returncode}, not 1")
        if not os.path.exists(partial):
            problems.append("the running companion's partial file was deleted")
        for path, inode in ((home.ipc_socket, ipc_inode), (home.instance_socket, instance_inode)):
            if not os.path.exists(path) or os.stat(path).st_ino != inode:
                problems.append(f"{os.path.basename(path)} was replaced")
        if not running.alive():
            problems.append("the running companion ended")
        else:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(30)
                s.connect(home.ipc_socket)  # still its socket, still served
        if problems:
            raise AssertionError("; ".join(problems))
        print(f"ok: {name}")
    except Exception as error:  # noqa: BLE001
        failures += 1
        print(f"FAIL: {name}: {error}", file=sys.stderr)
        for c in (running, second):
            if c:
                print(f"  {os.path.basename(c.log_path)}:\n" + "".join("    " + line for line in c.log().splitlines(True)),
                      file=sys.stderr)
    finally:
        for c in (second, running):
            if c:
                c.stop()
        home.remove()
sys.exit(1 if failures else 0)
