#!/usr/bin/python3
"""The companion's cost while nothing happens, on a private desktop (Xvfb, window manager, session bus, ibus-daemon
with our input method's component), from a build with tests (default ./build).

  bench/idle_cost.py [--build DIR] [--companion PATH] [--seconds N] [--settle N] [--phone | --no-phone]

Starts the companion (no window shown) and pairs a phone on the command line; lets it settle with the phone connected
and sending nothing, then counts over N seconds (default 60): CPU time (user + system, all threads, from
/proc/PID/stat) as a share of one core, and wake-ups: the voluntary context switches of all its threads
(/proc/PID/task/*/status; the involuntary ones, printed beside them, are preemptions, which grow with the machine's
load), per second, with the threads that made them. Then the phone goes away and the
same is counted without a phone. --phone measures only the first state, --no-phone only the second (a companion that
never saw a phone). With the phone, 40 heartbeats are then timed from the phone to its echo. Outside a private desktop the script runs itself inside Tests/Desktop/desktop-session.sh. Not a
test: it prints figures.
"""
import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from benchlib import read  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cpu_ticks(pid):
    fields = read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (all threads)


def switches(pid):
    """(voluntary, involuntary context switches, CPU ticks) per thread."""
    per_thread = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        status = read(f"/proc/{pid}/task/{tid}/status")
        name = read(f"/proc/{pid}/task/{tid}/comm").strip()
        counts = {"voluntary_ctxt_switches:": 0, "nonvoluntary_ctxt_switches:": 0}
        for line in status.splitlines():
            if line.startswith(tuple(counts)):
                counts[line.split()[0]] = int(line.split()[1])
        stat = read(f"/proc/{pid}/task/{tid}/stat").rsplit(")", 1)
        ticks = int(stat[1].split()[11]) + int(stat[1].split()[12]) if len(stat) == 2 else 0
        per_thread[(tid, name)] = (counts["voluntary_ctxt_switches:"], counts["nonvoluntary_ctxt_switches:"], ticks)
    return per_thread


def measure(companion, label, seconds, settle):
    time.sleep(settle)
    if companion.poll() is not None:
        sys.exit("idle_cost: the companion ended")
    hz = os.sysconf("SC_CLK_TCK")
    ticks0, switches0, t0 = cpu_ticks(companion.pid), switches(companion.pid), time.monotonic()
    time.sleep(seconds)
    ticks1, switches1, t1 = cpu_ticks(companion.pid), switches(companion.pid), time.monotonic()
    elapsed = t1 - t0
    cpu = (ticks1 - ticks0) / hz

    def delta(key):
        before = switches0.get(key, (0, 0, 0))
        return tuple(now - then for now, then in zip(switches1[key], before))

    woken = sum(delta(k)[0] for k in switches1)
    preempted = sum(delta(k)[1] for k in switches1)
    print(f"idle companion {label} over {elapsed:.0f} s: CPU {cpu:.2f} s = {100 * cpu / elapsed:.2f}% of a core; "
          f"wake-ups {woken / elapsed:.1f}/s ({woken} voluntary context switches; besides, "
          f"{preempted / elapsed:.1f}/s involuntary, which a loaded machine adds to threads that run)")
    for key in sorted(switches1, key=lambda k: (-delta(k)[0], -delta(k)[1])):
        count, forced, ticks = delta(key)
        if count or forced or ticks:
            print(f"  thread {key[0]} {key[1]}: {count / elapsed:.1f} wake-ups/s (+{forced / elapsed:.1f} involuntary), "
                  f"CPU {ticks / hz:.2f} s")
    sys.stdout.flush()


def heartbeats(phone, phone_out, count=40):
    """Sends heartbeats a quarter of a second apart and prints how long their echoes took (wall clock, ms)."""
    times = []
    for _ in range(count):
        seen = read(phone_out).count('"type":"heartbeat"')
        phone.stdin.write(b"heartbeat\n")
        phone.stdin.flush()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            echoes = re.findall(r'"type":"heartbeat"[^\n]*?"timestamp_ms":(\d+)|"timestamp_ms":(\d+)[^\n]*?"type":"heartbeat"',
                                read(phone_out))
            if len(echoes) > seen:
                stamp = int(next(group for group in echoes[-1] if group))
                times.append(time.time() * 1000 - stamp)
                break
            time.sleep(0.0005)
        time.sleep(0.25)
    if not times:
        print("  heartbeats: no echo came")
        return
    times.sort()
    print(f"  heartbeats: {len(times)} of {count} echoed, round trip (phone -> companion -> phone, seen by polling "
          f"every 0.5 ms) median {times[len(times) // 2]:.1f} ms, longest {times[-1]:.1f} ms")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--companion", help="the companion to measure (default: the build's)")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=5.0)
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--phone", action="store_true", help="measure only with a phone connected and idle")
    only.add_argument("--no-phone", action="store_true", help="measure only a companion that never saw a phone")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    benchlib.on_private_desktop(ROOT, build, __file__)

    companion_bin = os.path.abspath(args.companion) if args.companion else os.path.join(build, "Companion/TalvixFennow")
    if not os.access(companion_bin, os.X_OK):
        sys.exit(f"idle_cost: {companion_bin} is not built")
    work = os.environ["FENNOW_DESKTOP_DIR"]
    log_path = os.path.join(work, "companion.log")
    log = open(log_path, "ab")
    phone = None
    if args.no_phone:
        companion = subprocess.Popen([companion_bin], stdout=log, stderr=log)
    else:
        phone_bin = os.path.join(build, "Tools/fennow-phone/fennow-phone")
        out_path = os.path.join(work, "companion.out")
        companion = subprocess.Popen([companion_bin, "--pair"], stdout=open(out_path, "wb"), stderr=log)
    try:
        if args.no_phone:
            measure(companion, "without a phone", args.seconds, args.settle)
            return
        identity = os.path.join(work, "phone.json")
        port = benchlib.pair_phone("idle_cost", phone_bin, identity, out_path, log_path)
        phone_out = os.path.join(work, "phone.out")
        phone = subprocess.Popen([phone_bin, "--identity", identity, "--host", "127.0.0.1", "--port", port,
                                  "--script", "-"], stdin=subprocess.PIPE, stdout=open(phone_out, "wb"),
                                 stderr=subprocess.DEVNULL)
        benchlib.wait_for("idle_cost", "the phone's session did not come up", lambda: "hostContext" in read(phone_out))
        measure(companion, "with a phone connected", args.seconds, args.settle)
        heartbeats(phone, phone_out)
        if args.phone:
            return
        phone.stdin.close()
        benchlib.stop(phone)
        phone = None
        measure(companion, "after the phone went away", args.seconds, args.settle)
    finally:
        if phone:
            phone.stdin.close()
            benchlib.stop(phone)
        benchlib.stop(companion)


if __name__ == "__main__":
    main()
