"""Phone text through the real engine under a private ibus-daemon: marked text shows as preedit
and is committed once, in the right field, also when the Mac side interrupts or focus moves."""

from ibus_harness import Context, FakeCompanion, field_with_companion, IBus, check, connect_bus, pump, wait_until

bus = connect_bus()
companion = FakeCompanion()

a = field_with_companion(bus, companion)

# Marked text with a cursor in UTF-16 units: "𝄞" counts 2, so offset 3 is after "𝄞x".
companion.send(kind='set_marked_text', utterance_id=1, text='𝄞xyz', cursor_utf16_offset=3)
wait_until(lambda: a.shown_preedit() == '𝄞xyz', what='phone preedit')
check(a.preedit[1] == 2, 'cursor in characters, got %r' % (a.preedit,))
# An offset inside the surrogate pair moves before the character.
companion.send(kind='set_marked_text', utterance_id=1, text='𝄞xyz', cursor_utf16_offset=1)
wait_until(lambda: a.preedit[1] == 0, what='clamped cursor')
companion.send(kind='commit_text', utterance_id=1, text='hello world', append_newline=False)
wait_until(lambda: a.commits == ['hello world'], what='the commit')
check(a.shown_preedit() == '', 'the preedit is gone after the commit')

# A key while phone text is marked: the text is committed first and reported once, then the key.
companion.send(kind='set_marked_text', utterance_id=2, text='abc', cursor_utf16_offset=3)
wait_until(lambda: a.shown_preedit() == 'abc', what='phone preedit 2')
a.key(IBus.KEY_Escape)
wait_until(lambda: a.commits[-1:] == ['abc'], what='interrupt commit')
# The key is reported at once; the commit once the desktop is known to have taken it.
report = companion.expect('mac_interrupt_committed')
check(report['utterance_id'] == 2 and report['committed_text'] == 'abc' and report['reason'] == 'mac_interrupt',
      'interrupt report %r' % report)
# Late text for the flushed utterance is ignored.
companion.send(kind='set_marked_text', utterance_id=2, text='abcd', cursor_utf16_offset=4)
companion.send(kind='commit_text', utterance_id=2, text='abcd', append_newline=False)
companion.send(kind='ping')
companion.expect('pong', skip=())
pump(0.2)
check(a.commits == ['hello world', 'abc'], 'no stale text: %r' % a.commits)
check(a.shown_preedit() == '', 'no stale preedit')

# Two fields taking focus in turn: the marked text leaves a uncommitted, follows the focus to b and is typed there
# once, by the companion's commit; nothing is reported as committed on the way.
b = Context(bus, 'field-b')
companion.send(kind='set_marked_text', utterance_id=3, text='one', cursor_utf16_offset=3)
wait_until(lambda: a.shown_preedit() == 'one', what='preedit in a')
a.unfocus()
b.focus()
b.use_engine()
wait_until(lambda: b.shown_preedit() == 'one', what='the marked text follows the focus to b')
companion.send(kind='set_marked_text', utterance_id=3, text='one two', cursor_utf16_offset=7)
wait_until(lambda: b.shown_preedit() == 'one two', what='the next revision in b')
companion.send(kind='commit_text', utterance_id=3, text='one two', append_newline=True)
wait_until(lambda: b.commits == ['one two\n'], what='commit in b')
messages = companion.drain(0.3)
check(not [m for m in messages if m['kind'] == 'mac_interrupt_committed'], 'no commit reported: %r' % messages)
check(a.commits == ['hello world', 'abc'], 'a got nothing more: %r' % a.commits)
check(b.commits == ['one two\n'], 'b got the text once: %r' % b.commits)

# Reset: the engine commits its own copy into the field and reports it.
companion.send(kind='set_marked_text', utterance_id=5, text='five', cursor_utf16_offset=4)
wait_until(lambda: b.shown_preedit() == 'five', what='preedit five')
b.ic.reset()
wait_until(lambda: b.commits[-1:] == ['five'], what='commit on reset')
report = companion.expect('mac_interrupt_committed', skip=('im_activated', 'im_deactivated'))
check(report['utterance_id'] == 5, 'reset report %r' % report)
pump(0.2)
check(b.commits.count('five') == 1, 'five once: %r' % b.commits)

# A password field: reported as secure, no phone text, keys pass through.
b.unfocus()
p = Context(bus, 'password', purpose=IBus.InputPurpose.PASSWORD)
p.focus()
p.use_engine()
wait_until(lambda: any(m['kind'] == 'im_activated' and m.get('secure_input') is True for m in companion.drain(0.05)),
           what='the password field reported as secure')
companion.send(kind='set_marked_text', utterance_id=6, text='secret', cursor_utf16_offset=6)
companion.send(kind='commit_text', utterance_id=6, text='secret', append_newline=False)
pump(0.3)
check(p.commits == [] and p.shown_preedit() == '', 'no phone text in a password field')
check(not p.key(ord('n')), 'letters pass through in a password field')

companion.close()
print('engine phone test passed')
