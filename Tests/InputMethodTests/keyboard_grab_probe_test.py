"""The keyboard-grab probe made before every synthetic key leaves the focused field alone: in a GTK3
field, a Qt field and xterm (through IBus's XIM server), our engine's marked text stays live (nothing
committed, no interrupt report) and the engine is neither deactivated nor activated again; the text
dictated afterwards arrives once. An open context menu (GTK3, Qt) is seen as a grab and stays open."""

import os
import subprocess
import sys
import time

from ibus_harness import ENGINE, FakeCompanion, check, fail, focus_window, pump, wait_until, xdotool
from ibus_harness import read_text as read

probe, gtk_field, qt_field = sys.argv[1], sys.argv[2], sys.argv[3]
desktop = os.environ['FENNOW_DESKTOP_DIR']

# kind, title, command (the output file is appended), environment
FIELDS = [
    ('gtk', 'fennow-gtk-field', [gtk_field], {'GTK_IM_MODULE': 'ibus'}),
    ('qt', 'fennow-qt-field', [qt_field], {'QT_IM_MODULE': 'ibus', 'QT_QPA_PLATFORM': 'xcb'}),
    # -icanon: cat writes every character as it arrives.
    ('xterm', 'fennow-xterm-field', ['xterm', '-T', 'fennow-xterm-field', '-e', 'sh', '-c',
                                     'stty -icanon -echo; exec cat > "$0"'], {'XMODIFIERS': '@im=ibus'}),
]


def run_probe(count):
    result = subprocess.run([probe, str(count)], capture_output=True, text=True, timeout=20)
    check(result.returncode == 0, 'the probe could not run: %r' % result)
    return result.stdout.split()


def engine_events(companion, seconds):
    return [m for m in companion.drain(seconds) if m['kind'] != 'physical_key_pressed']


companion = FakeCompanion()
subprocess.run(['ibus', 'engine', ENGINE], check=True, timeout=20)
# IBus's XIM server, for xterm.
xim = subprocess.Popen(['/usr/libexec/ibus-x11'])
try:
    for utterance, (kind, title, command, extra_env) in enumerate(FIELDS, start=1):
        out = os.path.join(desktop, kind + '.txt')
        env = dict(os.environ, **extra_env)
        field = subprocess.Popen(command + [out], env=env)
        try:
            window = focus_window(title)
            companion.wait_connected(timeout=20)
            # The field is ready once the engine is active and nothing more has come for a second.
            last, quiet, end = None, 0, time.monotonic() + 20
            while last != 'im_activated' or quiet < 4:
                events = engine_events(companion, 0.25)
                last, quiet = (events[-1]['kind'], 0) if events else (last, quiet + 1)
                if time.monotonic() > end:
                    fail('%s: the engine was never activated in the field (last %r)' % (kind, last))

            companion.send(kind='set_marked_text', utterance_id=utterance, text='hello', cursor_utf16_offset=5)
            pump(0.3)
            check(engine_events(companion, 0.2) == [], '%s: marked text alone changes nothing' % kind)
            check(run_probe(3) == ['free'] * 3, '%s: no other client holds the keyboard' % kind)
            events = engine_events(companion, 1.0)
            check(events == [], '%s: the probe left the engine and its marked text alone, got %r' % (kind, events))
            check(read(out) == '', '%s: nothing committed by the probe (%r)' % (kind, read(out)))

            # The marked text is still the live utterance: its final text replaces it, once.
            companion.send(kind='commit_text', utterance_id=utterance, text='hello world', append_newline=False)
            wait_until(lambda: read(out) == 'hello world', timeout=10,
                       what='%s: the dictated text (%r)' % (kind, read(out)))
            pump(0.5)
            check(read(out) == 'hello world', '%s: the text arrived once (%r)' % (kind, read(out)))

            # An open context menu holds the keyboard: the probe sees it and leaves the menu open.
            if kind != 'xterm':
                xdotool('mousemove', '--window', window, '40', '15', 'click', '3')
                wait_until(lambda: run_probe(1) == ['grabbed'], timeout=10, what='%s: the menu\'s grab seen' % kind)
                check(run_probe(2) == ['grabbed'] * 2, '%s: the menu stayed open' % kind)
                xdotool('key', 'Escape')
        finally:
            field.terminate()
            field.wait(timeout=10)
        engine_events(companion, 0.5)  # the field going away deactivates the engine
finally:
    xim.terminate()
    xim.wait(timeout=10)
    companion.close()
print('keyboard-grab probe test passed')
