#!/usr/bin/python3
"""A large file through the real companion over loopback, from a build with tests (default ./build).

  bench/large_file.py [--build DIR] [--mib N]     (default 1024 MiB)

Starts `TalvixFennow --pair` headless in a temp folder (its own config, cache, data and runtime folders; no display,
no session bus, so the file keychain), pairs the command-line phone, and sends it one file of N MiB of random bytes
with `--wait-ack`. Prints the acknowledgement, the transfer's throughput (from the companion's first byte on disk to
the acknowledgement, and from the phone's start, which includes the phone's own digest pass over the file), the
companion's resident memory before the transfer and its peak during it, and, in the same run, the LAN carrier's
figure for a 100 MiB file from bench/lan.cpp (`fennow-bench-lan`, TLS-PSK over loopback without the companion).
MB = 10^6 bytes, MiB = 2^20 bytes. Not a test: it prints figures and checks nothing but completion.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from benchlib import read  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def wait_for(what, condition, seconds=60):
    return benchlib.wait_for("large_file", what, condition, seconds)


def memory_kib(pid, field):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--mib", type=int, default=1024)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    companion_bin = os.path.join(build, "Companion/TalvixFennow")
    phone_bin = os.path.join(build, "Tools/fennow-phone/fennow-phone")
    lan_bin = os.path.join(build, "bench/fennow-bench-lan")
    for path in (companion_bin, phone_bin, lan_bin):
        if not os.access(path, os.X_OK):
            sys.exit(f"large_file: {path} is not built")

    work = tempfile.mkdtemp(prefix="fennow-large-file-")
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    for name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"):
        env[name] = os.path.join(work, name.lower())
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    env["QT_QPA_PLATFORM"] = "offscreen"
    companion = None
    try:
        big = os.path.join(work, "large.bin")
        with open(big, "wb") as f:
            piece = os.urandom(1 << 20)
            for i in range(args.mib):
                f.write(piece[i % 97:] + piece[:i % 97])  # every MiB differs, cheaply
        size = os.path.getsize(big)

        log = os.path.join(work, "companion.log")
        out = os.path.join(work, "companion.out")
        companion = subprocess.Popen([companion_bin, "--pair"], env=env, stdout=open(out, "wb"),
                                     stderr=open(log, "wb"))
        uri = wait_for("no pairing URI", lambda: (re.findall(r"Pairing URI: (\S+)", read(out)) or [None])[0])
        port = wait_for("not listening", lambda: (re.findall(r"listening on port (\d+)", read(log)) or [None])[-1])
        identity = os.path.join(work, "phone.json")
        subprocess.run([phone_bin, "--identity", identity, "--uri", uri, "--host", "127.0.0.1", "--port", port],
                       check=True, capture_output=True, env=env)
        wait_for("not listening for known phones",
                 lambda: "listening on port" in read(log).split("pairing window closed")[-1])
        port = re.findall(r"listening on port (\d+)", read(log))[-1]

        time.sleep(1)
        rss_before = memory_kib(companion.pid, "VmRSS")
        peak = [rss_before]
        first_byte = [None]
        done = threading.Event()
        cache = os.path.join(env["XDG_CACHE_HOME"])

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], memory_kib(companion.pid, "VmRSS"))
                if first_byte[0] is None and glob.glob(os.path.join(cache, "**", ".*.partial"), recursive=True):
                    first_byte[0] = time.monotonic()
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        started = time.monotonic()
        phone = subprocess.run([phone_bin, "--identity", identity, "--host", "127.0.0.1", "--port", port,
                                "--file", big, "--wait-ack=600000"], capture_output=True, text=True, env=env)
        finished = time.monotonic()
        done.set()
        watcher.join()
        peak_hwm = memory_kib(companion.pid, "VmHWM")
        acks = [json.loads(line) for line in phone.stdout.splitlines() if '"mediaAck"' in line]
        if phone.returncode != 0 or not acks:
            sys.exit(f"large_file: the phone ended with {phone.returncode} and no acknowledgement:\n"
                     f"{phone.stderr[-2000:]}\n---- companion ----\n{read(log)[-3000:]}")
        ack = acks[-1]
        saved = ack.get("saved_path")
        intact = saved is not None and os.path.getsize(saved) == size

        lan = subprocess.run([lan_bin, "--benchmark_filter=MediaFileTLSAgainstPlainTCP", "--benchmark_format=json"],
                             capture_output=True, text=True, env=env)
        lan_rate = None
        try:
            runs = [b for b in json.loads(lan.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
            lan_rate = max(b["TLS_MB/s"] for b in runs)
        except (ValueError, KeyError):
            pass

        transfer = finished - (first_byte[0] or started)
        print(f"file: {args.mib} MiB ({size / 1e6:.0f} MB) of random bytes")
        print(f"acknowledgement: status {ack.get('status')}, action {ack.get('inject_action')}, "
              f"saved file {'complete' if intact else 'WRONG SIZE OR MISSING'}")
        print(f"through the companion: {size / 1e6 / transfer:.0f} MB/s (first byte on disk to acknowledgement, "
              f"{transfer:.1f} s); {size / 1e6 / (finished - started):.0f} MB/s from the phone's start "
              f"({finished - started:.1f} s, with its digest pass)")
        if lan_rate is not None:
            print(f"LAN carrier alone (bench/lan.cpp, 100 MiB over TLS-PSK loopback, best of 3): {lan_rate:.0f} MB/s; "
                  f"the companion reaches {size / 1e6 / transfer / lan_rate:.0%} of it")
        print(f"companion RSS: {rss_before / 1024:.1f} MiB before, peak {max(peak[0], peak_hwm) / 1024:.1f} MiB "
              f"during (growth {(max(peak[0], peak_hwm) - rss_before) / 1024:.1f} MiB)")
    finally:
        if companion is not None:
            benchlib.stop(companion, 10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
