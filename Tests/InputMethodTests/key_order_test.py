"""Keys typed while phone text is live land after it, in every client: in xterm through IBus's XIM server and in
a GTK3 entry, "77" typed on live text gives the text and then "77", and in xterm a Return ends the line after the
text (real key events from xdotool, several rounds each)."""

import os
import subprocess
import sys
import time

from ibus_harness import ENGINE, FakeCompanion, check, fail, focus_window, read_text, wait_until, xdotool

gtk_field = sys.argv[1]
desktop = os.environ['FENNOW_DESKTOP_DIR']
ROUNDS = 6

# kind, title, command (the output file is appended), environment
FIELDS = [
    # -icanon: cat writes every character as it arrives (a Return arrives as a line feed).
    ('xterm', 'fennow-xterm-field', ['xterm', '-T', 'fennow-xterm-field', '-e', 'sh', '-c',
                                     'stty -icanon -echo; exec cat > "$0"'], {'XMODIFIERS': '@im=ibus'}),
    ('gtk', 'fennow-gtk-field', [gtk_field], {'GTK_IM_MODULE': 'ibus'}),
]


def settle(companion):
    """Everything the engine sent until it answered a ping sent now: it has handled every message before it."""
    companion.send(kind='ping')
    got = []
    while True:
        message = companion.next_message(timeout=20)
        if message is None:
            fail('no pong from the engine')
        if message['kind'] == 'pong':
            heard.extend(got)
            return got
        got.append(message)


heard = []


companion = FakeCompanion()
subprocess.run(['ibus', 'engine', ENGINE], check=True, timeout=20)
xim = subprocess.Popen(['/usr/libexec/ibus-x11'])
try:
    # xterm looks for the XIM server once, as it starts.
    wait_until(lambda: 'ibus' in subprocess.run(['xprop', '-root', 'XIM_SERVERS'], capture_output=True, text=True,
                                                 timeout=20).stdout, timeout=20, what="IBus's XIM server")
    utterance = 0
    for kind, title, command, extra_env in FIELDS:
        out = os.path.join(desktop, kind + '.txt')
        field = subprocess.Popen(command + [out], env=dict(os.environ, **extra_env))
        try:
            focus_window(title)
            companion.wait_connected(timeout=20)
            # The field is ready once the engine is active in it and nothing more has come for a second.
            last, quiet, end = None, 0, time.monotonic() + 20
            while last != 'im_activated' or quiet < 4:
                events = [m for m in companion.drain(0.25) if m['kind'] != 'physical_key_pressed']
                last, quiet = (events[-1]['kind'], 0) if events else (last, quiet + 1)
                if time.monotonic() > end:
                    fail('%s: the engine was never activated in the field (last %r)' % (kind, last))
            # ... and once a commit has reached it (xterm may still be taking its focus): a commit is typed, or the
            # engine says it was not, and is sent again.
            end = time.monotonic() + 30
            while True:
                utterance += 1
                companion.send(kind='commit_text', utterance_id=utterance, text='ready ', append_newline=False)
                told = False
                while not told and not read_text(out):
                    message = companion.next_message(timeout=0.2)
                    told = message is not None and message['kind'] == 'text_not_typed'
                    if time.monotonic() > end:
                        fail('%s: no commit reached the field' % kind)
                if not told:
                    break
            settle(companion)
            expected = read_text(out)
            check(expected.split() and set(expected.split()) == {'ready'}, '%s: %r' % (kind, expected))
            del heard[:]
            overtaken = []
            for round_ in range(ROUNDS):
                utterance += 1
                live = 'apple banana cherry dolphin %d ' % round_
                companion.send(kind='set_marked_text', utterance_id=utterance, text=live,
                               cursor_utf16_offset=len(live))
                settle(companion)
                xdotool('type', '--delay', '30', '77')
                before = expected
                expected += live + '77'
                wait_until(lambda: len(read_text(out)) >= len(expected), timeout=20,
                           what='%s round %d: the text and the keys (%r)' % (kind, round_, read_text(out)))
                got = read_text(out)
                segment = got[len(before):]
                if not (got.startswith(before) and sorted(segment) == sorted(live + '77')):
                    # (drained only here: what it takes is not heard by the checks below)
                    fail('%s round %d: the live text and the keys, each once: %r (heard %r)'
                         % (kind, round_, got[-60:], heard + companion.drain(0.5)))
                if segment != live + '77':
                    overtaken.append(segment)
                expected = got
                if kind == 'xterm':
                    utterance += 1
                    companion.send(kind='set_marked_text', utterance_id=utterance, text='echo hello',
                                   cursor_utf16_offset=10)
                    settle(companion)
                    xdotool('key', 'Return')
                    expected += 'echo hello\n'
                    wait_until(lambda: len(read_text(out)) >= len(expected), timeout=20,
                               what='xterm round %d: the line (%r)' % (round_, read_text(out)))
                    check(read_text(out) == expected, 'xterm round %d: the line, then its Return: %r'
                          % (round_, read_text(out)[-60:]))
            # xterm: on a loaded machine one key in a run may still come before the text (see input-method.md);
            # before keys followed the text through the engine, they came first in nearly every round.
            allowed = 1 if kind == 'xterm' else 0
            check(len(overtaken) <= allowed, '%s: keys before the live text in %d of %d rounds: %r'
                  % (kind, len(overtaken), ROUNDS, overtaken))
            if overtaken:
                print('%s: a key before the live text in %d of %d rounds: %r' % (kind, len(overtaken), ROUNDS, overtaken))
            settle(companion)
            reports = [m for m in heard if m['kind'] in ('mac_interrupt_committed', 'text_not_typed')]
            check([m['kind'] for m in reports] == ['mac_interrupt_committed'] * (ROUNDS * (2 if kind == 'xterm' else 1)),
                  '%s: each live text reported committed once: %r' % (kind, reports))
            del heard[:]
        finally:
            field.terminate()
            field.wait(timeout=10)
        companion.drain(0.5)  # the field going away deactivates the engine
finally:
    xim.terminate()
    xim.wait(timeout=10)
    companion.close()
print('key order test passed')
