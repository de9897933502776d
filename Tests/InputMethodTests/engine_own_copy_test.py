"""A program that types its own copy of the preedit, as Qt's IBus module does at a click (it types the last preedit
it got, then resets the context), under a private ibus-daemon with the timing forced: the field is first the new
engine's unnamed first focus, then named "QIBusInputContext". Phone text never enters its preedit (it is shown as
auxiliary text beside the field), settled words are typed as the user speaks, and a click crossing a revision or
the phone's commit types nothing twice and loses nothing; the companion is told nothing but the truth. A field of
another program keeps the phone text as preedit."""

import time

from ibus_harness import Context, FakeCompanion, check, connect_bus, pump, wait_until

bus = connect_bus()
companion = FakeCompanion()


class OwnCopyField(Context):
    """Types its own copy of the preedit at a click, whatever its mode, and then resets (Qt's module)."""

    def __init__(self, bus, name):
        super().__init__(bus, name)
        self.preedits = []
        self.ic.connect('update-preedit-text', lambda ic, t, c, v: self.preedits.append(t.get_text()))

    def click(self):
        if self.shown_preedit():
            self.commits.append(self.shown_preedit())
        self.preedit = ('', 0, False)
        self.ic.reset()


def settle():
    """Everything the engine sent until it answered a ping sent now, and a moment after."""
    companion.send(kind='ping')
    got = []
    while True:
        message = companion.next_message()
        check(message is not None, 'no pong from the engine')
        if message['kind'] == 'pong':
            return got + companion.drain(0.2)
        got.append(message)


qt = OwnCopyField(bus, 'QIBusInputContext')
qt.focus()
qt.use_engine(named=False)
companion.wait_connected()
companion.expect('im_activated', skip=('im_deactivated', 'physical_key_pressed'))
qt.wait_ready()
companion.drain()

for phase in ('the unnamed first focus', 'named QIBusInputContext'):
    if phase.startswith('named'):
        qt.unfocus()
        qt.focus()
        settle()
    for round_ in range(40):
        where = '%s, round %d' % (phase, round_)
        uid = (1000 if phase.startswith('named') else 100) + round_
        before = len(qt.commits)
        qt.preedits.clear()
        companion.send(kind='set_marked_text', utterance_id=uid, text='alpha', cursor_utf16_offset=5)
        wait_until(lambda: 'alpha' in (qt.aux_text(), qt.shown_preedit()), what='%s: the live text' % where)
        # A click 0-10 ms after a revision, then one 0-10 ms after the phone's commit.
        companion.send(kind='set_marked_text', utterance_id=uid, text='alpha beta', cursor_utf16_offset=10)
        time.sleep(0.001 * (round_ % 11))
        qt.click()
        companion.send(kind='set_marked_text', utterance_id=uid, text='alpha beta gamma', cursor_utf16_offset=16)
        messages = settle()  # the engine has handled the third revision
        companion.send(kind='commit_text', utterance_id=uid, text='alpha beta gamma delta', append_newline=False)
        time.sleep(0.001 * ((round_ * 7) % 11))
        qt.click()
        messages += settle()
        typed = ''.join(qt.commits[before:])
        check(typed == 'alpha beta gamma delta', '%s: each word once: %r' % (where, qt.commits[before:]))
        check(qt.commits[before:before + 2] == ['alpha ', 'beta '], '%s: settled words typed as they settle: %r'
              % (where, qt.commits[before:]))
        check(not [p for p in qt.preedits if p], '%s: phone text in the preedit: %r' % (where, qt.preedits))
        check(not [m for m in messages if m['kind'] in ('mac_interrupt_committed', 'text_not_typed')],
              '%s: every word typed, nothing else to tell: %r' % (where, messages))
        check(qt.aux_text() == '', '%s: nothing left beside the field: %r' % (where, qt.aux))

# A key while the live text is beside the field: the rest is typed, the whole text reported.
before = len(qt.commits)
companion.send(kind='set_marked_text', utterance_id=5000, text='red', cursor_utf16_offset=3)
companion.send(kind='set_marked_text', utterance_id=5000, text='red green', cursor_utf16_offset=9)
wait_until(lambda: qt.aux_text() == 'green', what='the live text after a settled word')
qt.key(ord(','))
report = companion.expect('mac_interrupt_committed', skip=('physical_key_pressed',))
check(report['utterance_id'] == 5000 and report['committed_text'] == 'red green', 'report %r' % report)
check(''.join(qt.commits[before:]).startswith('red green'), 'the rest typed before the key: %r' % qt.commits[before:])

# Another program's field keeps the phone text as its preedit.
gtk = Context(bus, 'gtk-im:fennow-test')
gtk.focus()
settle()
companion.send(kind='set_marked_text', utterance_id=6000, text='one two', cursor_utf16_offset=7)
companion.send(kind='set_marked_text', utterance_id=6000, text='one two three', cursor_utf16_offset=13)
wait_until(lambda: gtk.shown_preedit() == 'one two three', what='phone text as preedit in a GTK field')
check(gtk.commits == [] and gtk.aux_text() == '', 'nothing typed or shown beside it: %r %r' % (gtk.commits, gtk.aux))
companion.send(kind='commit_text', utterance_id=6000, text='one two three', append_newline=False)
wait_until(lambda: gtk.commits == ['one two three'], what='the commit in the GTK field')
pump(0.1)

companion.close()
print('engine own-copy test passed')
