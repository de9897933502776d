#!/usr/bin/python3
"""The companion's cost while nothing happens, on a private desktop (Xvfb, window manager, session bus, ibus-daemon
with our input method's component), from a build with tests (default ./build).

  bench/idle_cost.py [--build DIR] [--seconds N] [--settle N] [--phone]

Starts the companion (no phone, no window shown; with --phone a phone paired on the command line and connected, sending
nothing), lets it settle, then counts over N seconds (default 60): CPU time
(user + system, all threads, from /proc/PID/stat) as a share of one core, and wake-ups: the context switches of all
its threads (voluntary + involuntary, /proc/PID/task/*/status), per second, with the threads that made them. Outside
a private desktop the script runs itself inside Tests/Desktop/desktop-session.sh. Not a test: it prints figures.
"""
import argparse
import os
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
    """(context switches, CPU ticks) per thread."""
    per_thread = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        status = read(f"/proc/{pid}/task/{tid}/status")
        name = read(f"/proc/{pid}/task/{tid}/comm").strip()
        count = 0
        for line in status.splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                count += int(line.split()[1])
        stat = read(f"/proc/{pid}/task/{tid}/stat").rsplit(")", 1)
        ticks = int(stat[1].split()[11]) + int(stat[1].split()[12]) if len(stat) == 2 else 0
        per_thread[(tid, name)] = (count, ticks)
    return per_thread


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--phone", action="store_true", help="measure with a phone connected and idle")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    benchlib.on_private_desktop(ROOT, build, __file__)

    companion_bin = os.path.join(build, "Companion/TalvixFennow")
    if not os.access(companion_bin, os.X_OK):
        sys.exit(f"idle_cost: {companion_bin} is not built")
    work = os.environ["FENNOW_DESKTOP_DIR"]
    log_path = os.path.join(work, "companion.log")
    log = open(log_path, "ab")
    phone = None
    if args.phone:
        phone_bin = os.path.join(build, "Tools/fennow-phone/fennow-phone")
        out_path = os.path.join(work, "companion.out")
        companion = subprocess.Popen([companion_bin, "--pair"], stdout=open(out_path, "wb"), stderr=log)
    else:
        companion = subprocess.Popen([companion_bin], stdout=log, stderr=log)
    try:
        if args.phone:
            identity = os.path.join(work, "phone.json")
            port = benchlib.pair_phone("idle_cost", phone_bin, identity, out_path, log_path)
            phone_out = os.path.join(work, "phone.out")
            phone = subprocess.Popen([phone_bin, "--identity", identity, "--host", "127.0.0.1", "--port", port,
                                      "--script", "-"], stdin=subprocess.PIPE, stdout=open(phone_out, "wb"),
                                     stderr=subprocess.DEVNULL)
            benchlib.wait_for("idle_cost", "the phone's session did not come up",
                              lambda: "hostContext" in read(phone_out))
        time.sleep(args.settle)
        if companion.poll() is not None:
            sys.exit("idle_cost: the companion ended")
        hz = os.sysconf("SC_CLK_TCK")
        ticks0, switches0, t0 = cpu_ticks(companion.pid), switches(companion.pid), time.monotonic()
        time.sleep(args.seconds)
        ticks1, switches1, t1 = cpu_ticks(companion.pid), switches(companion.pid), time.monotonic()
        elapsed = t1 - t0
        cpu = (ticks1 - ticks0) / hz
        total = sum(switches1[k][0] - switches0.get(k, (0, 0))[0] for k in switches1)
        print(f"idle companion{' with a phone connected' if phone else ''} over {elapsed:.0f} s: CPU {cpu:.2f} s = {100 * cpu / elapsed:.2f}% of a core; "
              f"wake-ups {total / elapsed:.1f}/s ({total} context switches)")
        def delta(key):
            before = switches0.get(key, (0, 0))
            return switches1[key][0] - before[0], switches1[key][1] - before[1]
        for key in sorted(switches1, key=lambda k: -delta(k)[0]):
            count, ticks = delta(key)
            if count or ticks:
                print(f"  thread {key[0]} {key[1]}: {count / elapsed:.1f} wake-ups/s, CPU {ticks / hz:.2f} s")
    finally:
        if phone:
            phone.stdin.close()
            benchlib.stop(phone)
        benchlib.stop(companion)


if __name__ == "__main__":
    main()
