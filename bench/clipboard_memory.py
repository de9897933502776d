#!/usr/bin/python3
"""The companion's memory around putting a large clipboard picture back, on a private desktop (Xvfb, window manager,
session bus, ibus-daemon), from a build with tests (default ./build).

  bench/clipboard_memory.py [--build DIR] [--companion PATH] [--sizes 64,64,16] [--settle N]

With "put my clipboard back" on, another program (fennow-e2e-clipboard) owns a PNG of noise of each size in turn (in
MB); a command-line phone pushes text, which the companion pastes into a Qt field and then puts the picture back.
Once the picture is back on the clipboard (read back in full by another program) and N seconds passed (default 3),
the companion's resident memory (VmRSS) is printed beside the figure before the first picture, with its peak
(VmHWM). Outside a private desktop the script runs itself inside Tests/Desktop/desktop-session.sh. Not a test: it
prints figures.
"""
import argparse
import filecmp
import os
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from benchlib import read, wait_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = "clipboard_memory"


def status_kib(pid, field):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def picture(path, megabytes):
    """A PNG of noise (it does not compress) of about that size."""
    width = 2048
    height = megabytes * (1 << 20) // (width * 3) + 1

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--companion", help="the companion to measure (default: the build's)")
    parser.add_argument("--sizes", default="64,64,16")
    parser.add_argument("--settle", type=float, default=3.0)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    benchlib.on_private_desktop(ROOT, build, __file__)

    companion_bin = os.path.abspath(args.companion) if args.companion else os.path.join(build, "Companion/TalvixFennow")
    phone_bin = os.path.join(build, "Tools/fennow-phone/fennow-phone")
    recorder_bin = os.path.join(build, "Tests/EndToEnd/fennow-e2e-recorder")
    clipboard_bin = os.path.join(build, "Tests/EndToEnd/fennow-e2e-clipboard")
    bench = benchlib.Workspace(PROGRAM, build, (companion_bin, phone_bin, recorder_bin, clipboard_bin))
    work, start = bench.dir, bench.start

    try:
        bench.write_preferences('{"tx.mac.restoreClipboardAfterPaste": true}')
        field_out = os.path.join(work, "field.out")
        open(field_out, "w").close()
        start([recorder_bin, field_out], "recorder.log")
        wait_for(PROGRAM, "the field did not come up", lambda: "ready" in read(field_out))
        companion_log = os.path.join(work, "companion.log")
        companion = start([companion_bin, "--pair"], "companion.log",
                          stdout=open(os.path.join(work, "companion.out"), "wb"))
        identity = os.path.join(work, "phone.json")
        port = benchlib.pair_phone(PROGRAM, phone_bin, identity, os.path.join(work, "companion.out"), companion_log)
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^recorder"], capture_output=True,
                                text=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True)
        phone_out = os.path.join(work, "phone.out")
        phone = start([phone_bin, "--identity", identity, "--host", "127.0.0.1", "--port", port, "--script", "-"],
                      "phone.err", stdin=subprocess.PIPE, stdout=open(phone_out, "wb"))
        wait_for(PROGRAM, "the phone's session did not come up", lambda: "hostContext" in read(phone_out))
        time.sleep(args.settle)
        baseline = status_kib(companion.pid, "VmRSS")
        print(f"companion at rest with a phone: RSS {baseline / 1024:.1f} MB")

        for round_number, size in enumerate(int(s) for s in args.sizes.split(",")):
            path = os.path.join(work, f"picture-{size}.png")
            picture(path, size)
            owner_out = os.path.join(work, f"owner-{round_number}.out")
            owner = start([clipboard_bin, "own", "image/png", path], f"owner-{round_number}.err",
                          stdout=open(owner_out, "wb"))
            wait_for(PROGRAM, "the picture's owner did not take the clipboard", lambda: "owned" in read(owner_out))
            marker = f"picture{round_number}x{size}"
            phone.stdin.write(f"clipboard {marker}\n".encode())
            phone.stdin.flush()
            wait_for(PROGRAM, "the phone's text was not pasted", lambda: marker in read(field_out))
            back = os.path.join(work, f"back-{round_number}.png")

            def picture_back():
                if os.path.exists(back):
                    os.remove(back)
                done = subprocess.run([clipboard_bin, "read", "image/png", back], capture_output=True)
                return done.returncode == 0 and filecmp.cmp(back, path, shallow=False)

            started = time.monotonic()
            wait_for(PROGRAM, f"the {size} MB picture did not come back", picture_back, seconds=120)
            back_after = time.monotonic() - started
            benchlib.stop(owner)
            time.sleep(args.settle)
            rss = status_kib(companion.pid, "VmRSS")
            peak = status_kib(companion.pid, "VmHWM")
            print(f"after putting back {size} MB (round {round_number + 1}, back {back_after:.1f} s after the paste, "
                  f"{args.settle:.0f} s later): RSS {rss / 1024:.1f} MB ({(rss - baseline) / 1024:+.1f} MB), "
                  f"peak {peak / 1024:.1f} MB")
        phone.stdin.close()
    finally:
        bench.stop_all()


if __name__ == "__main__":
    main()
