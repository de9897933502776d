#!/usr/bin/python3
"""Whole-system figures on a private desktop: the real companion and input method, a command-line phone and a Qt
text field (the end-to-end test's recorder), all from a build with tests (default ./build).

  bench/end_to_end.py [--build DIR] [--utterances N] [--hops N]
                                                          phone commit sent -> text visible in the field, p50/p99,
                                                          split where the companion logs the commit; then N more
                                                          commits (200 by default, 0: none) under perf, timed per hop
  bench/end_to_end.py [--build DIR] --soak [SECONDS]      continuous dictation at 20 updates a second (default 600 s);
                                                          the companion's and the engine's RSS and open descriptors
                                                          at start and end

The latency is measured from the moment the driver hands "commit" to the phone to the recorder's timestamp of the
field's textChanged; both clocks are the same machine's real-time clock. Each commit follows a preedit of the same
word 20 ms earlier; 20 commits warm up uncounted, and the field is emptied (the phone's Return) before every 20th.
The companion writes its log line for a commit after it has handed the text to the input method, so the split at
that line puts the coordinator's own work on the phone's side. The hop report does not guess: perf records the
exits of read/write/send/recv syscalls of the phone, the companion, the engine, ibus-daemon and the field's program
(CLOCK_MONOTONIC, as the driver's stamps) and each hop ends at the syscall that moves the text on (see HOPS). perf
adds a few microseconds to every syscall, most in the processes that make many (ibus-daemon, the field's program),
so the total under perf is up to about 0.6 ms above the plain run. perf needs root or
kernel.perf_event_paranoid <= -1 for tracepoints; without it the hop report says so and the rest runs.

Figures (RelWithDebInfo, 8-core machine shared with other builds), 300 commits, this script on both builds in turn:
  before (a fresh tray icon drawn on every message, worker hops in the companion and the engine), load average 4-7:
    p50 6.0-6.2 ms, p99 12.4-16.3 ms; per hop the coordinator -> IPC write took 1.74 ms (p50)
  after, load average 4-6: p50 3.7-4.2 ms, p99 9.9-11.5 ms; load average 1.5: p50 3.5 ms, p99 10.7 ms
and per hop after (p50 / p99, load average 1.5-5): test phone 0.45 / 0.85 ms, TCP+TLS 0.09 / 0.26,
transport -> coordinator 0.27 / 0.72, coordinator -> IPC write 0.17 / 0.37, IPC 0.06 / 0.20,
reader -> GLib loop 0.12 / 0.30, engine -> D-Bus 0.48 / 1.40, ibus-daemon 1.01 / 4.49,
field's program receives 0.08 / 1.47, Qt's IBus module + line edit 1.01 / 7.48.
With phone text as CLEAR-mode preedit and the engine's fence after each commit, load average 3: p50 2.22 ms, p99 7.53
ms; beside it, a local key's commit in the same field (a comma the engine commits as "，", typed with XTest):
p50 2.44 ms, p99 5.57 ms, so phone commit / local key = 0.91x p50, 1.35x p99.
With phone text in a Qt field as auxiliary text (the commit reaches Qt alone), load average 20: p50 2.48-3.52 ms,
phone commit / local key = 0.94-1.00x p50 (the engine before it, same conditions: 0.98x).
The goal of p50 <= 2 ms and p99 <= 5 ms is not reached: ibus-daemon and the Qt field alone take about 2.1 ms at the
median and most of the tail, of which the preedit's clear, sent before the commit so that nothing is typed twice,
costs about 1 ms p50 and 4-5 ms p99 (docs/architecture/input-method.md, "Phone text through IBus").

Outside a private desktop the script runs itself inside Tests/Desktop/desktop-session.sh. Not a test: it prints
figures and checks nothing but completion.
"""
import argparse
import bisect
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from benchlib import read  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = "org.talvixfennow.inputmethod.fennow"


def wait_for(what, condition, seconds=60):
    return benchlib.wait_for("end_to_end", what, condition, seconds)


def process_figures(pid):
    rss = 0
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


class Recorder:
    """Follows the recorder's output: lines "<microseconds> text <text>" and "<microseconds> return"."""

    def __init__(self, path):
        self.file = open(path, encoding="utf-8", errors="replace")
        self.pending = ""
        self.returns = 0
        self.text = ""

    def lines(self):
        self.pending += self.file.read()
        *complete, self.pending = self.pending.split("\n")
        for line in complete:
            stamp, _, rest = line.partition(" ")
            if rest.startswith("text "):
                self.text = rest[5:]
                yield int(stamp), rest[5:]
            elif rest == "return":
                self.returns += 1


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


# The field holds at most this many utterances (about 130 characters) before it is emptied: each change of a long
# line costs the field's own program more (a run of 400 into one field: p50 3.9 ms after 100, 5.8 ms after 350).
FIELD_WORDS = 20
# Utterances dictated first and not counted: the first ones after the start run through cold caches.
WARM_UP = 20

# Syscalls the hop report follows (x86-64 numbers), recorded at their exit with the value they returned.
READ, WRITE, SENDTO, RECVFROM, SENDMSG, RECVMSG = 0, 1, 44, 45, 46, 47


class Syscalls:
    """The exits of read, write, sendto, recvfrom, sendmsg and recvmsg of the traced processes, from `perf script`."""

    LINE = re.compile(r"\s*(.*?)\s+(\d+)/(\d+)\s+([\d.]+):\s+raw_syscalls:sys_exit:\s+NR (\d+) = (-?\d+)")

    def __init__(self, text):
        self.events = []
        for line in text.splitlines():
            m = self.LINE.match(line)
            if m:
                comm, pid, tid, stamp, nr, ret = m.groups()
                self.events.append((int(float(stamp) * 1e9), int(pid), int(tid), comm, int(nr), int(ret)))
        self.events.sort()

    def select(self, keep):
        """Times (ns, monotonic clock) of the events keep(pid, tid, comm, nr, ret) accepts, in order."""
        return [e[0] for e in self.events if keep(*e[1:])]


def first_after(times, t):
    i = bisect.bisect_right(times, t)
    return times[i] if i < len(times) else None


def last_before(times, t):
    i = bisect.bisect_left(times, t)
    return times[i - 1] if i > 0 else None


# The hops of one commit, each ending at a syscall a process makes as the text passes: the phone's send on
# TCP, the companion's TLS thread's read, its loop's wake-up (the eventfd its dispatcher rings), its write on the
# local socket, the engine's read there, its GLib loop's wake-up, then, found back from the field's end: the
# engine's last D-Bus message before the daemon passed the text on (the commit, right behind the preedit's
# clear), the daemon's message carrying it, the field's program receiving it and writing the new text.
HOPS = [
    ("driver -> phone's TCP send (test phone: script line, engine, TLS thread)", "sent", "phone"),
    ("phone -> companion's transport (TCP + TLS thread read)", "phone", "tls"),
    ("transport -> coordinator (channel thread, Qt loop wakes)", "tls", "loop"),
    ("coordinator -> local IPC write (writer thread)", "loop", "ipc"),
    ("local IPC -> input method's reader", "ipc", "imread"),
    ("reader -> GLib loop wakes", "imread", "imloop"),
    ("engine -> D-Bus commit sent (preedit clear + commit, GDBus thread)", "imloop", "imdbus"),
    ("ibus-daemon: engine's commit -> sent to the field's program", "imdbus", "daemon"),
    ("field's program: D-Bus received", "daemon", "received"),
    ("Qt's IBus module + line edit -> text in the field", "received", "field"),
]

# D-Bus messages that carry text are longer than this; replies and bare signals are shorter.
TEXT_MESSAGE_BYTES = 150


def hop_chains(trace, pids, sent_times):
    """Per utterance, the time of each point in HOPS (ns), or None where a point was not found in order."""
    phone, companion, im, daemon, recorder = (pids[k] for k in ("phone", "companion", "im", "daemon", "recorder"))
    phone_send = trace.select(lambda p, t, c, nr, ret: p == phone and nr == SENDTO and ret > 0)
    tls_read = trace.select(lambda p, t, c, nr, ret: p == companion and "nwconn" in c and nr == READ and ret > 0)
    loop_wake = trace.select(lambda p, t, c, nr, ret: t == companion and nr == READ and ret == 8)
    ipc_write = trace.select(lambda p, t, c, nr, ret: p == companion and "nwconn" not in c and nr == SENDTO and ret > 0)
    im_read = trace.select(lambda p, t, c, nr, ret: p == im and nr == RECVFROM and ret > 0)
    im_loop = trace.select(lambda p, t, c, nr, ret: t == im and nr == READ and ret == 8)
    im_dbus = trace.select(lambda p, t, c, nr, ret: p == im and nr == SENDMSG and ret > 0)
    daemon_send = trace.select(lambda p, t, c, nr, ret: p == daemon and nr == SENDMSG and ret > TEXT_MESSAGE_BYTES)
    received = trace.select(lambda p, t, c, nr, ret: p == recorder and nr == RECVMSG and ret > TEXT_MESSAGE_BYTES)
    field_write = trace.select(lambda p, t, c, nr, ret: t == recorder and nr == WRITE and ret > 8)
    points = ("sent", "phone", "tls", "loop", "ipc", "imread", "imloop", "imdbus", "daemon", "received", "field")
    chains = []
    for sent in sent_times:
        chain = {"sent": sent}
        point = sent
        for name, times in (("phone", phone_send), ("tls", tls_read), ("loop", loop_wake), ("ipc", ipc_write),
                            ("imread", im_read), ("imloop", im_loop)):
            point = first_after(times, point) if point is not None else None
            chain[name] = point
        point = first_after(field_write, chain["imloop"]) if chain["imloop"] else None
        chain["field"] = point
        for name, times in (("received", received), ("daemon", daemon_send), ("imdbus", im_dbus)):
            point = last_before(times, point) if point is not None else None
            chain[name] = point
        order = [chain[k] for k in points]
        if None in order or order != sorted(order) or order[-1] - order[0] > 1e9:
            chain = None
        chains.append(chain)
    return chains


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--utterances", type=int, default=1000)
    parser.add_argument("--soak", type=float, nargs="?", const=600.0, default=None)
    parser.add_argument("--hops", type=int, default=200, metavar="N",
                        help="after the figures, N more utterances under perf to time each hop (0: none)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    benchlib.on_private_desktop(ROOT, build, __file__)

    companion_bin = os.path.join(build, "Companion/TalvixFennow")
    im_bin = os.path.join(build, "InputMethod/TalvixFennowIM")
    phone_bin = os.path.join(build, "Tools/fennow-phone/fennow-phone")
    recorder_bin = os.path.join(build, "Tests/EndToEnd/fennow-e2e-recorder")
    bench = benchlib.Workspace("end_to_end", build, (companion_bin, im_bin, phone_bin, recorder_bin))
    work, start = bench.dir, bench.start

    try:
        bench.write_preferences('{"tx.mac.autoRestoreDelaySeconds": 2}')
        im = start([im_bin, "--ibus"], "input-method.log")
        wait_for("the engine is not listed",
                 lambda: ENGINE in subprocess.run(["ibus", "list-engine"], capture_output=True, text=True).stdout)
        field_out = os.path.join(work, "field.out")
        open(field_out, "w").close()
        # The field is emptied on Return: a long run would fill it (a line edit holds at most 32,767 characters),
        # and a long line costs the field's own program more for each change (layout, surrounding text).
        recorder_args = ["--clear-on-return"]
        recorder_process = start([recorder_bin, field_out, *recorder_args], "recorder.log",
                                 env=dict(os.environ, QT_IM_MODULE="ibus"))
        wait_for("the field did not come up", lambda: "ready" in read(field_out))
        companion_log = os.path.join(work, "companion.log")
        companion = start([companion_bin, "--pair"], "companion.log",
                          stdout=open(os.path.join(work, "companion.out"), "wb"))
        identity = os.path.join(work, "phone.json")
        port = benchlib.pair_phone("end_to_end", phone_bin, identity, os.path.join(work, "companion.out"),
                                   companion_log)
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^recorder"], capture_output=True,
                                text=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True)
        # Our engine is the user's own choice here, not a takeover: a key typed in the field is composed by it
        # (a local key's commit through the same daemon and engine, the anchor below).
        subprocess.run(["ibus", "engine", ENGINE], capture_output=True)
        phone_out = os.path.join(work, "phone.out")
        phone = start([phone_bin, "--identity", identity, "--host", "127.0.0.1", "--port", port, "--rate", "20",
                       "--script", "-"], "phone.err", stdin=subprocess.PIPE, stdout=open(phone_out, "wb"))
        wait_for("the phone's session did not come up", lambda: "hostContext" in read(phone_out))

        def send(line):
            phone.stdin.write((line + "\n").encode())
            phone.stdin.flush()

        recorder = Recorder(field_out)
        list(recorder.lines())
        # The companion logs each phone message as it takes it ("event sync type=33" for a commit): seen by
        # polling its log, it splits the way in two (observation adds up to about the 0.5 ms poll interval).
        companion_events = open(companion_log, encoding="utf-8", errors="replace")
        companion_events.read()
        def empty_the_field():
            """Return through the phone empties the field; waits until it is empty."""
            returns = recorder.returns
            send("key return")
            wait_for("the field was not emptied",
                     lambda: [*recorder.lines()] is not None and recorder.returns > returns and recorder.text == "", 30)
            # Emptying the field resets its input context: that reaches the engine through ibus-daemon, and phone
            # text shown before it would go with it.
            time.sleep(0.1)

        def utterances(count, first, on_sent=None):
            """Dictates `count` utterances (a preedit, then 20 ms later the commit) into a field that is emptied
            before every FIELD_WORDS of them (not timed); returns their latencies in ms and the split at the
            companion's log line."""
            latencies = []
            to_coordinator = []
            coordinator_to_field = []
            for i in range(first, first + count):
                if (i - first) % FIELD_WORDS == 0:
                    empty_the_field()
                word = f"w{i}x"
                send(f"preedit {word}")
                time.sleep(0.02)
                companion_events.read()  # only this commit's line counts
                sent = time.time_ns() // 1000
                if on_sent:
                    on_sent(time.monotonic_ns())
                send("commit")
                seen = None
                taken = None
                deadline = time.monotonic() + 30
                while seen is None and time.monotonic() < deadline:
                    if taken is None and "event sync type=33" in companion_events.read():
                        taken = time.time_ns() // 1000
                    for stamp, text in recorder.lines():
                        if text.endswith(word):
                            seen = stamp
                    time.sleep(0.0005)
                if seen is None:
                    sys.exit(f"end_to_end: utterance {i} did not arrive")
                latencies.append((seen - sent) / 1000.0)
                if taken is not None and taken <= seen:
                    to_coordinator.append((taken - sent) / 1000.0)
                    coordinator_to_field.append((seen - taken) / 1000.0)
            return latencies, to_coordinator, coordinator_to_field

        def local_keys(count):
            """Types `count` commas with XTest into the field (emptied before every FIELD_WORDS of them, not
            timed): our engine commits each as "，" through the same ibus-daemon; returns their latencies in ms, from
            the key handed to the X server to the field's new text."""
            typer = subprocess.Popen(["xdotool", "-"], stdin=subprocess.PIPE, text=True)
            latencies = []
            try:
                for i in range(count):
                    if i % FIELD_WORDS == 0:
                        empty_the_field()
                    list(recorder.lines())
                    before = recorder.text.count("，")
                    sent = time.time_ns() // 1000
                    typer.stdin.write("key comma\n")
                    typer.stdin.flush()
                    seen = None
                    deadline = time.monotonic() + 30
                    while seen is None and time.monotonic() < deadline:
                        for stamp, text in recorder.lines():
                            if text.count("，") > before:
                                seen = stamp
                        time.sleep(0.0005)
                    if seen is None:
                        sys.exit(f"end_to_end: local key {i} did not arrive")
                    latencies.append((seen - sent) / 1000.0)
                    time.sleep(0.02)
            finally:
                typer.stdin.close()
                typer.wait(timeout=10)
            return latencies

        def report_hops(count, first):
            """Dictates `count` more utterances with perf recording the processes' syscalls and prints each hop."""
            if not shutil.which("perf"):
                print("hops: perf is not installed; no report per hop")
                return
            daemons = subprocess.run(["pgrep", "-P", str(os.getppid()), "-x", "ibus-daemon"], capture_output=True,
                                     text=True).stdout.split()
            if len(daemons) != 1:
                print("hops: ibus-daemon of this desktop not found; no report per hop")
                return
            pids = {"phone": phone.pid, "companion": companion.pid, "im": im.pid, "daemon": int(daemons[0]),
                    "recorder": recorder_process.pid}
            data = os.path.join(work, "hops.data")
            ids = " || ".join(f"id == {n}" for n in (READ, WRITE, SENDTO, RECVFROM, SENDMSG, RECVMSG))
            # perf records until its own child ends: a sleep, stopped by pid once the utterances are through.
            tracer = subprocess.Popen(["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-m", "1024", "-o", data,
                                       "-e", "raw_syscalls:sys_exit", "--filter", ids,
                                       "-p", ",".join(str(p) for p in pids.values()), "--", "sleep", "3600"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            sleeper = wait_for("perf did not start", lambda: tracer.poll() is not None or subprocess.run(
                ["pgrep", "-P", str(tracer.pid), "-x", "sleep"], capture_output=True, text=True).stdout.split(), 30)
            if tracer.poll() is not None:
                print("hops: perf record failed: " + tracer.stderr.read().decode(errors="replace").strip()[:200])
                return
            time.sleep(0.5)
            sent_times = []
            latencies, _, _ = utterances(count, first, sent_times.append)
            os.kill(int(sleeper[0]), 15)
            tracer.wait(timeout=60)
            script = subprocess.run(["perf", "script", "-i", data, "-F", "pid,tid,comm,time,event,trace"],
                                    capture_output=True, text=True).stdout
            chains = [c for c in hop_chains(Syscalls(script), pids, sent_times) if c]
            print(f"per hop, {count} more utterances under perf (syscall exits; perf adds a little to each): "
                  f"total p50={percentile(latencies, 50):.2f} ms p99={percentile(latencies, 99):.2f} ms, "
                  f"{len(chains)} traced whole")
            if not chains:
                return
            for label, start, end in HOPS:
                values = [(c[end] - c[start]) / 1e6 for c in chains]
                print(f"  {label}: p50={percentile(values, 50):.3f} ms p99={percentile(values, 99):.3f} ms")
            totals = [(c["field"] - c["sent"]) / 1e6 for c in chains]
            print(f"  sum of the hops: p50={percentile(totals, 50):.3f} ms p99={percentile(totals, 99):.3f} ms")

        if args.soak is None:
            utterances(WARM_UP, -WARM_UP)
            latencies, to_coordinator, coordinator_to_field = utterances(args.utterances, 0)
            print(f"phone commit -> text in the field: n={len(latencies)} p50={percentile(latencies, 50):.2f} ms "
                  f"p99={percentile(latencies, 99):.2f} ms max={max(latencies):.2f} ms")
            if to_coordinator:
                print(f"  phone -> coordinator (commit taken): n={len(to_coordinator)} "
                      f"p50={percentile(to_coordinator, 50):.2f} ms p99={percentile(to_coordinator, 99):.2f} ms")
                print(f"  coordinator -> input method -> IBus -> field: n={len(coordinator_to_field)} "
                      f"p50={percentile(coordinator_to_field, 50):.2f} ms "
                      f"p99={percentile(coordinator_to_field, 99):.2f} ms")
            # Beside it, on the same machine right after: the coordinator alone (phone -> input method message,
            # host services replaced by doubles), from the coordinator benchmark when it is built.
            coordinator_bench = os.path.join(build, "bench/fennow-bench-coordinator")
            if os.access(coordinator_bench, os.X_OK):
                figures = subprocess.run([coordinator_bench, str(args.utterances)], capture_output=True, text=True,
                                         timeout=300).stdout
                for line in figures.splitlines():
                    if line.startswith("phone preedit"):
                        print("coordinator only: " + " ".join(line.split()))

            # The anchor the phone's path is judged by: a local key's commit in the same field, same run.
            local_keys(WARM_UP)
            keys = local_keys(args.utterances)
            print(f"local key -> engine's commit in the field: n={len(keys)} p50={percentile(keys, 50):.2f} ms "
                  f"p99={percentile(keys, 99):.2f} ms")
            print(f"  phone commit / local key: p50 {percentile(latencies, 50) / percentile(keys, 50):.2f}x "
                  f"p99 {percentile(latencies, 99) / percentile(keys, 99):.2f}x")

            if args.hops > 0:
                report_hops(args.hops, args.utterances)
        else:
            before = {"companion": process_figures(companion.pid), "engine": process_figures(im.pid)}
            end = time.monotonic() + args.soak
            words = commits = updates = 0
            live = []
            next_at = time.monotonic()
            while time.monotonic() < end:
                live.append(f"s{words}")
                words += 1
                send("preedit " + " ".join(live))
                updates += 1
                if len(live) == 20:
                    send("commit")
                    send("key return")
                    commits += 1
                    live = []
                next_at += 0.05
                time.sleep(max(0.0, next_at - time.monotonic()))
            if live:
                send("commit")
                commits += 1
            last = f"s{words - 1}"
            wait_for("the last words did not arrive", lambda: any(t.endswith(last) for _, t in recorder.lines()) or
                     read(field_out).rstrip().endswith(last), 60)
            after = {"companion": process_figures(companion.pid), "engine": process_figures(im.pid)}
            print(f"soak: {args.soak:.0f} s, {updates} updates, {commits} commits")
            for name in ("companion", "engine"):
                (rss0, fd0), (rss1, fd1) = before[name], after[name]
                print(f"  {name}: RSS {rss0} kB -> {rss1} kB, descriptors {fd0} -> {fd1}")
        phone.stdin.close()
        phone.wait(timeout=10)
    finally:
        bench.stop_all()


if __name__ == "__main__":
    main()
