"""Phone text and the local composition reach only the field the user sees, once, under a private ibus-daemon:
a new phone session after an interrupted utterance, focus leaving every field (ibus-daemon's own internal context
is no field), focus moving straight from one field to another while composing, a clear of phone text during a
composition, and a field that turns into a password field while it shows phone text."""

from ibus_harness import Context, FakeCompanion, field_with_companion, IBus, check, connect_bus, pump, wait_until

bus = connect_bus()
companion = FakeCompanion()

a = field_with_companion(bus, companion)


def kinds(messages):
    return [m['kind'] for m in messages]


# -- A new phone session after an interrupted utterance: the phone numbers its utterances from 1 again, and the
#    first one of the new session is shown and committed like any other.
companion.send(kind='set_marked_text', utterance_id=1, text='first', cursor_utf16_offset=5)
wait_until(lambda: a.shown_preedit() == 'first', what='phone preedit of session 1')
a.key(IBus.KEY_Escape)
wait_until(lambda: a.commits[-1:] == ['first'], what='the interrupted utterance committed')
companion.expect('mac_interrupt_committed')
companion.send(kind='clear_marked_text', phone_session=1)   # session 1 ends
companion.send(kind='clear_marked_text', phone_session=2)   # session 2 starts
companion.send(kind='set_marked_text', utterance_id=1, text='again', cursor_utf16_offset=5)
wait_until(lambda: a.shown_preedit() == 'again', what='the first utterance of the new session shown')
companion.send(kind='commit_text', utterance_id=1, text='again and done', append_newline=False)
wait_until(lambda: a.commits[-1:] == ['again and done'], what='the first utterance of the new session committed')
companion.drain()

# -- Focus leaves every field: ibus-daemon moves the engine to its internal context, which is no field. No
#    activation is reported, phone text sent meanwhile is shown nowhere and never reported as committed, and the
#    field that takes focus next gets it only when the phone commits it.
a.unfocus()
messages = companion.drain(0.5)
check('im_deactivated' in kinds(messages), 'leaving the field is reported: %r' % messages)
check('im_activated' not in kinds(messages), 'the internal context is not reported as a field: %r' % messages)
companion.send(kind='set_marked_text', utterance_id=2, text='nobody', cursor_utf16_offset=6)
companion.send(kind='ping')
companion.expect('pong', skip=())
a.focus()
companion.expect('im_activated', skip=())
companion.send(kind='ping')
messages = [m for m in companion.drain(0.5)]
check('mac_interrupt_committed' not in kinds(messages), 'text no field showed is not reported: %r' % messages)
check(a.commits[-1:] == ['again and done'], 'nothing typed on focus: %r' % a.commits)
companion.send(kind='commit_text', utterance_id=2, text='nobody saw this', append_newline=False)
wait_until(lambda: a.commits[-1:] == ['nobody saw this'], what='the commit in the field that has focus')
companion.drain()

# -- Focus moves straight from field A to field B while A composes (B's focus-in before A's focus-out): the
#    composition never reaches B.
b = Context(bus, 'field-b')
a.type('nihao')
wait_until(lambda: a.shown_preedit() != '', what='the composition in a')
before_a = list(a.commits)
b.focus()
b.use_engine()
a.unfocus()
pump(0.5)
check(b.commits == [], 'a composition made in a is not committed into b: %r' % b.commits)
check('你好' not in a.commits[len(before_a):], 'the composition is dropped with the focus: %r' % a.commits)
b.check_local_pinyin('b composes on its own')
companion.drain()

# -- A clear of phone text leaves the local composition alone: it stays visible and Space commits what was shown.
b.type('nihao')
wait_until(lambda: b.shown_preedit() != '', what='the composition in b')
shown = b.shown_preedit()
companion.send(kind='clear_marked_text')
companion.send(kind='ping')
companion.expect('pong', skip=('physical_key_pressed',))
pump(0.2)
check(b.shown_preedit() == shown, 'the composition is still shown after a clear: %r' % (b.preedit,))
b.key(IBus.KEY_space)
check(b.commits[-1:] == ['你好'], 'Space commits the composition: %r' % b.commits)
companion.drain()

# -- A field that turns into a password field while it shows phone text: the text leaves the field and no key
#    and no focus change puts it there.
companion.send(kind='set_marked_text', utterance_id=3, text='secret words', cursor_utf16_offset=12)
wait_until(lambda: b.shown_preedit() == 'secret words', what='phone text in b')
commits_before = list(b.commits)
b.ic.set_content_type(IBus.InputPurpose.PASSWORD, 0)
wait_until(lambda: b.shown_preedit() == '', what='the phone text removed from the password field')
check(not b.key(ord('x')), 'keys pass through a password field')
b.key(IBus.KEY_Return)
b.unfocus()
pump(0.3)
check(b.commits == commits_before, 'no phone text entered the password field: %r' % b.commits[len(commits_before):])
messages = companion.drain(0.3)
check('mac_interrupt_committed' not in kinds(messages), 'nothing reported as committed: %r' % messages)

# -- Right after dictation that the companion typed in place of the user's own source, keys go to the field as typed
#    (nothing composed that the switch back could cut or change), until the engine is switched away.
c = Context(bus, 'field-c')
c.focus()
c.use_engine()
companion.expect('im_activated', skip=('im_deactivated', 'physical_key_pressed'))
companion.send(kind='set_marked_text', utterance_id=4, text='dictated', cursor_utf16_offset=8, keys_as_typed=True)
companion.send(kind='commit_text', utterance_id=4, text='dictated ', append_newline=False, keys_as_typed=True)
wait_until(lambda: c.commits == ['dictated '], what='the dictation in c')
for keyval, state in ((IBus.KEY_H, IBus.ModifierType.SHIFT_MASK), (ord('e'), 0), (ord('l'), 0), (IBus.KEY_space, 0)):
    check(not c.key(keyval, state), 'a key after the takeover goes to the field as typed: %r' % keyval)
check(c.shown_preedit() == '' and c.commits == ['dictated '], 'nothing composed: %r %r' % (c.preedit, c.commits))
companion.expect('physical_key_pressed', skip=('im_activated', 'im_deactivated'))
c.ic.set_engine('xkb:us::eng')       # what the companion does on the key
wait_until(lambda: c.engine_name() == 'xkb:us::eng', what='the switch to the keyboard layout')
c.use_engine()                       # the user picks our engine again: Pinyin as usual
c.wait_ready()

companion.close()
print('engine field test passed')
