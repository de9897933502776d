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

    # Marked text while the input source is switched away (the companion giving the user's source back as new
    # text arrives): the field's program hears of no focus change and types nothing, so nothing is reported as
    # committed; the text is shown again when our engine is back and typed once at the commit.
    companion.drain(0.3)
    companion.send(kind='set_marked_text', utterance_id=4, text='later', cursor_utf16_offset=5)
    pump(0.5)
    subprocess.run(['ibus', 'engine', 'xkb:us::eng'], check=True, timeout=20)
    pump(0.5)
    messages = companion.drain(0.3)
    check(field_text() == expected, 'nothing typed when the engine was switched away: %r' % field_text())
    check(not [m for m in messages if m['kind'] in ('mac_interrupt_committed', 'text_not_typed')],
          'the switch reported the marked text as committed or lost: %r' % messages)
    subprocess.run(['ibus', 'engine', ENGINE], check=True, timeout=20)
    companion.expect('im_activated', timeout=20, skip=('im_deactivated', 'physical_key_pressed'))
    companion.send(kind='commit_text', utterance_id=4, text='later', append_newline=False)
    expected += 'later'
    wait_until(lambda: field_text() == expected, timeout=10, what='the commit after the switch (%r)' % field_text())

    # Marked text when the field loses focus to another window leaves it untyped, follows the focus and is typed
    # once, where the focus is when the phone commits. Then a dictation of 40 words, a revision every 60 ms, while
    # the focus moves between the two windows every 0.3 s: every word once across the two fields, none reported
    # as committed by a focus change. (Qt 6.4's module drops text that arrives while its window is inactive, so
    # only GTK is checked here.)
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
        pump(0.5)
        check(field_text() == expected, 'the marked text is not typed into the field it left: %r' % field_text())
        companion.send(kind='commit_text', utterance_id=3, text='end', append_newline=False)
        wait_until(lambda: read_text(other_out) == 'end', timeout=10,
                   what='the commit in the field with focus (%r)' % read_text(other_out))

        companion.drain(0.3)
        words = ['w%02d' % i for i in range(40)]
        targets = [window, second]
        switch_at = time.monotonic() + 0.3
        turn = 0
        for i in range(1, len(words) + 1):
            companion.send(kind='set_marked_text', utterance_id=10, text=' '.join(words[:i]) + ' ',
                           cursor_utf16_offset=0)
            pump(0.06)
            if time.monotonic() >= switch_at:
                turn += 1
                subprocess.Popen(['xdotool', 'windowactivate', targets[turn % 2]])
                switch_at = time.monotonic() + 0.3
        companion.send(kind='commit_text', utterance_id=10, text=' '.join(words) + ' ', append_newline=False)

        def typed_words():
            return (read_text(out)[len(expected):] + ' ' + read_text(other_out)[len('end'):]).split()

        wait_until(lambda: sorted(typed_words()) == words, timeout=15, what='every word typed (%r)' % typed_words())
        pump(0.5)
        check(sorted(typed_words()) == words, 'every word once: %r' % typed_words())
        messages = companion.drain(0.3)
        check(not [m for m in messages if m['kind'] in ('mac_interrupt_committed', 'text_not_typed')],
              'nothing committed or lost on the way: %r' % messages)
        other.terminate()
        other.wait(timeout=10)
finally:
    app.terminate()
    app.wait(timeout=10)
    companion.close()
print('%s widget test passed' % kind)
