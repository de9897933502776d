#!/usr/bin/python3
"""Whole-system figures on a private desktop: the real companion and input method, a command-line phone and a Qt
text field (the end-to-end test's recorder), all from a build with tests (default ./build).

  bench/end_to_end.py [--build DIR] [--utterances N]      phone commit sent -> text visible in the field, p50/p99,
                                                          split where the companion takes the commit
  bench/end_to_end.py [--build DIR] --soak [SECONDS]      continuous dictation at 20 updates a second (default 600 s);
                                                          the companion's and the engine's RSS and open descriptors
                                                          at start and end

The latency is measured from the moment the driver hands "commit" to the phone to the recorder's timestamp of the
field's textChanged; both clocks are the same machine's real-time clock. Outside a private desktop the script runs
itself inside Tests/Desktop/desktop-session.sh. Not a test: it prints figures and checks nothing but completion.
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
    """Follows the recorder's output: lines "<microseconds> text <text>"."""

    def __init__(self, path):
        self.file = open(path, encoding="utf-8", errors="replace")
        self.pending = ""

    def lines(self):
        self.pending += self.file.read()
        *complete, self.pending = self.pending.split("\n")
        for line in complete:
            stamp, _, rest = line.partition(" ")
            if rest.startswith("text "):
                yield int(stamp), rest[5:]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--utterances", type=int, default=1000)
    parser.add_argument("--soak", type=float, nargs="?", const=600.0, default=None)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    benchlib.on_private_desktop(ROOT, build, __file__)

    work = os.path.join(os.environ["FENNOW_DESKTOP_DIR"], "bench")
    os.makedirs(work, exist_ok=True)
    companion_bin = os.path.join(build, "Companion/TalvixFennow")
    im_bin = os.path.join(build, "InputMethod/TalvixFennowIM")
    phone_bin = os.path.join(build, "Tools/fennow-phone/fennow-phone")
    recorder_bin = os.path.join(build, "Tests/EndToEnd/fennow-e2e-recorder")
    for path in (companion_bin, im_bin, phone_bin, recorder_bin):
        if not os.access(path, os.X_OK):
            sys.exit(f"end_to_end: {path} is not built (ninja -C {build} all_tests)")

    children = []

    def start(argv, log, **kwargs):
        out = open(os.path.join(work, log), "ab")
        child = subprocess.Popen(argv, stdout=kwargs.pop("stdout", out), stderr=out, **kwargs)
        children.append(child)
        return child

    try:
        prefs = os.path.join(os.environ["XDG_CONFIG_HOME"], "TalvixFennow")
        os.makedirs(prefs, exist_ok=True)
        with open(os.path.join(prefs, "preferences.json"), "w") as f:
            f.write('{"tx.mac.autoRestoreDelaySeconds": 2}')
        im = start([im_bin, "--ibus"], "input-method.log")
        wait_for("the engine is not listed",
                 lambda: ENGINE in subprocess.run(["ibus", "list-engine"], capture_output=True, text=True).stdout)
        field_out = os.path.join(work, "field.out")
        open(field_out, "w").close()
        # A long run empties the field after each utterance (a line edit holds at most 32,767 characters).
        recorder_args = [] if args.soak is None else ["--clear-on-return"]
        start([recorder_bin, field_out, *recorder_args], "recorder.log", env=dict(os.environ, QT_IM_MODULE="ibus"))
        wait_for("the field did not come up", lambda: "ready" in read(field_out))
        companion_log = os.path.join(work, "companion.log")
        companion = start([companion_bin, "--pair"], "companion.log",
                          stdout=open(os.path.join(work, "companion.out"), "wb"))
        uri = wait_for("no pairing URI", lambda: (re.findall(r"Pairing URI: (\S+)", read(os.path.join(work, "companion.out"))) or [None])[0])
        port = wait_for("not listening", lambda: (re.findall(r"listening on port (\d+)", read(companion_log)) or [None])[-1])
        identity = os.path.join(work, "phone.json")
        subprocess.run([phone_bin, "--identity", identity, "--uri", uri, "--host", "127.0.0.1", "--port", port],
                       check=True, capture_output=True)
        wait_for("not listening for known phones",
                 lambda: "listening on port" in read(companion_log).split("pairing window closed")[-1])
        port = re.findall(r"listening on port (\d+)", read(companion_log))[-1]
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^recorder"], capture_output=True,
                                text=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True)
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
        if args.soak is None:
            latencies = []
            to_coordinator = []
            coordinator_to_field = []
            for i in range(args.utterances):
                word = f"w{i}x"
                send(f"preedit {word}")
                time.sleep(0.02)
                sent = time.time_ns() // 1000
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
        for child in reversed(children):
            benchlib.stop(child)


if __name__ == "__main__":
    main()
