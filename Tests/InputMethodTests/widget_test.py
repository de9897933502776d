"""A real text field under Xvfb (Qt QLineEdit or GTK3 GtkEntry, through their IBus modules) ends
with exactly the dictated text and the Pinyin typed with real key events (xdotool)."""

import os
import subprocess
import sys
import time

from ibus_harness import ENGINE, FakeCompanion, check, fail, focus_window, pump, read_text, wait_until, xdotool

kind, program = sys.argv[1], sys.argv[2]
out = os.path.join(os.environ['FENNOW_DESKTOP_DIR'], 'field.txt')
env = dict(os.environ)
if kind == 'qt':
    env.update(QT_IM_MODULE='ibus', QT_QPA_PLATFORM='xcb')
    title = 'fennow-qt-field'
else:
    env.update(GTK_IM_MODULE='ibus')
    title = 'fennow-gtk-field'


def field_text():
    return read_text(out)


companion = FakeCompanion()
subprocess.run(['ibus', 'engine', ENGINE], check=True, timeout=20)
app = subprocess.Popen([program, out], env=env)
try:
    window = focus_window(title)
    companion.wait_connected(timeout=20)
    companion.expect('im_activated', timeout=20, skip=('im_deactivated', 'physical_key_pressed'))
    # The lexicon loads in the background; wait until a letter composes (it leaves no text).
    end = time.monotonic() + 20
    while True:
        xdotool('type', '--delay', '20', 'n')
        pump(0.2)
        if field_text() == '':
            break
        xdotool('key', 'BackSpace')
        pump(0.2)
        if time.monotonic() > end:
            fail('the engine never composed')
    xdotool('key', 'Escape')
    pump(0.2)

    companion.send(kind='set_marked_text', utterance_id=1, text='hello', cursor_utf16_offset=5)
    pump(0.3)
    companion.send(kind='commit_text', utterance_id=1, text='hello world ', append_newline=False)
    wait_until(lambda: field_text() == 'hello world ', timeout=10, what='the dictated text (%r)' % field_text())
    # Marked text that a typed key interrupts is committed once, then the typing goes on.
    companion.send(kind='set_marked_text', utterance_id=2, text='ok', cursor_utf16_offset=2)
    pump(0.3)
    xdotool('type', '--delay', '40', 'nihao')
    xdotool('key', '--delay', '40', 'space')
    xdotool('type', '--delay', '40', 'women')
    xdotool('key', '--delay', '40', 'space', 'comma')
    expected = 'hello world ok你好我们，'
    wait_until(lambda: field_text() == expected, timeout=10, what='the typed sentence (%r)' % field_text())
    report = companion.expect('mac_interrupt_committed', skip=('physical_key_pressed', 'im_activated',
                                                               'im_deactivated'))
    check(report['utterance_id'] == 2 and report['committed_text'] == 'ok', 'report %r' % report)
    pump(0.5)
    check(field_text() == expected, 'nothing typed twice: %r' % field_text())

    # Marked text when the field loses focus to another window stays in the field, once. (Qt 6.4's
    # module drops text that arrives while its window is inactive, so only GTK is checked here.)
    if kind == 'gtk':
        companion.send(kind='set_marked_text', utterance_id=3, text='end', cursor_utf16_offset=3)
        pump(0.5)
        other_out = out + '.other'
        other = subprocess.Popen([program, other_out], env=env)
        windows = []
        end = time.monotonic() + 20
        while len(windows) < 2 and time.monotonic() < end:
            windows = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', title],
                                     capture_output=True, text=True, timeout=20).stdout.split()
            pump(0.1)
        second = [w for w in windows if w != window][0]
        xdotool('windowactivate', '--sync', second)
        xdotool('windowfocus', '--sync', second)
        wait_until(lambda: field_text() == expected + 'end', timeout=10, what='the marked text kept (%r)' % field_text())
        report = companion.expect('mac_interrupt_committed', skip=('physical_key_pressed', 'im_activated',
                                                                   'im_deactivated'))
        check(report['utterance_id'] == 3, 'focus-out report %r' % report)
        pump(0.5)
        check(field_text() == expected + 'end', 'kept once: %r' % field_text())
        check(not os.path.exists(other_out), 'the other field got nothing')
        other.terminate()
        other.wait(timeout=10)
finally:
    app.terminate()
    app.wait(timeout=10)
    companion.close()
print('%s widget test passed' % kind)
