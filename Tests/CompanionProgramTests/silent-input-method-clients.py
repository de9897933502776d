#!/usr/bin/env python3
"""silent-input-method-clients.py PROGRAM [CLIENTS]: CLIENTS (100) processes' worth of input-method connections
that connect to the headless companion's socket and say nothing. While they are connected the companion holds at
most one thread for each (its reader: waiting for their messages holds none); once they leave, its thread count
comes back to where it was (idle workers end). Then a connection announcing a frame over the limit is closed."""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from companion import Companion, Home, closed_by_peer, wait_until  # noqa: E402

program = sys.argv[1]
clients = int(sys.argv[2]) if len(sys.argv) > 2 else 100
SLACK = 12  # threads the companion may start or end on its own meanwhile (timers, desktop-service workers)
CONNECTED = "input_method_connected"

home = Home()
companion = None
failed = False
silent = []
try:
    companion = Companion(program, home).serving()
    wait_until(lambda: "LAN: not listening" in companion.log(), 60, "the companion to settle")
    baseline = companion.threads()

    for _ in range(clients):
        s = socket.socket(socket.AF_UNIX)
        s.connect(home.ipc_socket)
        silent.append(s)
    wait_until(lambda: companion.log().count(CONNECTED) >= clients, 120, f"{clients} input methods to connect")
    during = companion.threads()
    print(f"threads: {baseline} before, {during} with {clients} silent input methods")
    if during > baseline + clients + SLACK:
        raise AssertionError(f"{during} threads with {clients} silent input methods (from {baseline}): more than "
                             "one each")

    for s in silent:
        s.close()
    silent = []
    try:
        wait_until(lambda: companion.threads() <= baseline + SLACK, 120, "the thread count to come back")
    except AssertionError:
        raise AssertionError(f"{companion.threads()} threads 120 s after the input methods left (from {baseline})")
    print(f"threads: {companion.threads()} after they left")

    with socket.socket(socket.AF_UNIX) as s:
        s.connect(home.ipc_socket)
        s.sendall(struct.pack(">I", 0x7FFFFFFF))  # a body length far over the limit
        if not closed_by_peer(s, 60):
            raise AssertionError("a connection announcing an oversize frame was not closed")
    if not companion.alive():
        raise AssertionError(f"the companion ended with {companion.process.returncode}")
    print("ok: silent input methods hold at most one thread each, none once gone; an oversize frame is refused")
except Exception as error:  # noqa: BLE001
    failed = True
    print(f"FAIL: {error}", file=sys.stderr)
finally:
    for s in silent:
        s.close()
    if companion:
        status = companion.stop()
        if failed:
            print("the companion's log (end):\n" + "".join("  " + line for line in companion.log().splitlines(True)[-40:]),
                  file=sys.stderr)
        elif status != 0:
            failed = True
            print(f"FAIL: the companion ended with {status} on SIGTERM", file=sys.stderr)
    home.remove()
sys.exit(1 if failed else 0)
