#!/usr/bin/env python3
"""full-descriptor-table.py PROGRAM: the headless companion (with a pairing window, so its LAN listener runs) meets
a descriptor table with no room left, and clients of its instance socket that connect and say nothing.

1. A TCP connection while the table has one or two free slots (enough to accept, not for the connection's
   wake pipe): the connection is closed and the companion keeps serving.
2. A second start's request while the table is full: the instance socket stays (the request waits), and it is
   answered once there is room again; a real second start is answered too.
3. Three times as many silent clients of the instance socket as it holds: the oldest make room for newer ones
   at once (a second start is still answered), and every silent one is closed after the request time limit."""

import os
import re
import resource
import select
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from companion import Companion, Home, ask_instance, closed_by_peer, free_slots_limit, wait_until  # noqa: E402

program = sys.argv[1]
OPEN_REQUEST_LIMIT = 8  # InstanceRequestServer::openRequestLimit

home = Home()
companion = None
failures = 0


def check(name, step):
    global failures
    try:
        step()
        print(f"ok: {name}")
    except Exception as error:  # noqa: BLE001
        failures += 1
        print(f"FAIL: {name}: {error}", file=sys.stderr)


def set_soft_limit(limit):
    _, hard = resource.prlimit(companion.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(companion.pid, resource.RLIMIT_NOFILE, (limit, hard))


def assert_serving():
    if not companion.alive():
        raise AssertionError(f"the companion ended with {companion.process.returncode}")
    answer = ask_instance(home.instance_socket)
    if answer != "no-window":
        raise AssertionError(f"a second start's request got {answer!r}, not 'no-window'")


try:
    companion = Companion(program, home, args=["--pair"]).serving()
    with open(f"/proc/{companion.pid}/maps") as maps:
        if re.search(r"lib(a|ub|t)san", maps.read()):
            # A sanitizer's own checks need descriptors (UBSan probes memory through a pipe) and report a
            # false fault when the table is full.
            print("SKIP: a sanitizer build cannot run with a full descriptor table")
            companion.stop()
            home.remove()
            sys.exit(77)
    companion.wait_for_log("LAN: listening on port")
    port = int(re.search(r"LAN: listening on port (\d+)", companion.log()).group(1))
    normal_limit = resource.prlimit(companion.pid, resource.RLIMIT_NOFILE)[0]

    def tcp_connect_with_few_free_slots():
        for free in (1, 2):
            set_soft_limit(free_slots_limit(companion, free))
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                    if not closed_by_peer(s, 60):
                        raise AssertionError(f"with {free} free slot(s) the connection was neither served nor closed")
            finally:
                if companion.alive():
                    set_soft_limit(normal_limit)
            if not companion.alive():
                raise AssertionError(f"with {free} free slot(s) the companion ended "
                                     f"({companion.process.returncode}) on a TCP connect")
        assert_serving()

    def instance_request_while_table_full():
        paused = "a second start's request waits"
        # A descriptor the companion lets go of just then would leave room: the step is tried again.
        for _ in range(5):
            pauses = companion.log().count(paused)
            set_soft_limit(free_slots_limit(companion, 0))
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(30)
                    s.connect(home.instance_socket)
                    s.sendall(b"show\n")

                    def accept_failed_or_answered():
                        if not os.path.exists(home.instance_socket):
                            raise AssertionError("the instance socket was removed when accepting failed")
                        if companion.log().count(paused) > pauses:
                            return "paused"
                        return "answered" if select.select([s], [], [], 0)[0] else None
                    outcome = wait_until(accept_failed_or_answered, 60, "the companion to try to accept")
                    set_soft_limit(normal_limit)
                    answer = b""
                    while not answer.endswith(b"\n"):
                        chunk = s.recv(64)
                        if not chunk:
                            break
                        answer += chunk
                    if answer.strip() != b"no-window":
                        raise AssertionError(f"the waiting request got {answer!r} once there was room")
            finally:
                if companion.alive():
                    set_soft_limit(normal_limit)
            if outcome == "paused":
                break
        else:
            raise AssertionError("the descriptor table never stayed full long enough to try")
        second = subprocess.run([program], env=home.environment(), capture_output=True, timeout=120)
        if second.returncode != 1 or b"without windows" not in second.stderr:
            raise AssertionError(f"a second start ended with {second.returncode}: {second.stderr.decode()[-300:]}")
        assert_serving()

    def silent_clients_are_bounded_and_timed_out():
        silent = []
        try:
            for _ in range(3 * OPEN_REQUEST_LIMIT):
                s = socket.socket(socket.AF_UNIX)
                silent.append(s)

                def connected():
                    # A busy companion may not have taken the earlier ones from its listen queue yet.
                    try:
                        s.connect(home.instance_socket)
                        return True
                    except BlockingIOError:
                        return None
                wait_until(connected, 60, "a silent client to get into the listen queue")
            # Accepted in order: once the request behind them is answered, all of them were taken.
            assert_serving()
            readable, _, _ = select.select(silent, [], [], 0)
            if len(readable) < len(silent) - OPEN_REQUEST_LIMIT:
                raise AssertionError(f"{len(silent) - len(readable)} silent clients held open, more than "
                                     f"{OPEN_REQUEST_LIMIT}")
            held = [s for s in silent if not closed_by_peer(s, 60)]
            if held:
                raise AssertionError(f"{len(held)} silent clients still open after 60 s")
        finally:
            for s in silent:
                s.close()
        assert_serving()

    check("a TCP connection with one or two free descriptor slots", tcp_connect_with_few_free_slots)
    check("a second start's request while the descriptor table is full", instance_request_while_table_full)
    check("silent clients of the instance socket: capped and timed out", silent_clients_are_bounded_and_timed_out)
except Exception as error:  # noqa: BLE001
    failures += 1
    print(f"FAIL: {error}", file=sys.stderr)
finally:
    if companion:
        status = companion.stop()
        if failures:
            print("the companion's log:\n" + "".join("  " + line for line in companion.log().splitlines(True)),
                  file=sys.stderr)
        elif status != 0:
            failures += 1
            print(f"FAIL: the companion ended with {status} on SIGTERM", file=sys.stderr)
    home.remove()
sys.exit(1 if failures else 0)
