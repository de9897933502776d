"""Phone text crossing what the field and the user do, under a private ibus-daemon with the timing forced: a
revision and a reset from the field's program sent together, revisions while focus moves between two fields and to
no field, and a commit that finds no field. Every word is typed once, and the companion is told "committed" only
for text that is in a field, and "not typed" for text that is not."""

import time

from ibus_harness import Context, FakeCompanion, field_with_companion, check, connect_bus, pump, wait_until

bus = connect_bus()
companion = FakeCompanion()
a = field_with_companion(bus, companion)
b = Context(bus, 'field-b')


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


def reports(messages, kind):
    return [m for m in messages if m['kind'] == kind]


# -- A reset from the field's program crossing a revision: "alpha" is marked, "alpha beta" is sent and the
#    client resets at once. What the engine reports as committed is exactly what the field got.
for round_ in range(40):
    uid = 100 + round_
    companion.send(kind='set_marked_text', utterance_id=uid, text='alpha', cursor_utf16_offset=5)
    wait_until(lambda: a.shown_preedit() == 'alpha', what='revision 1 marked')
    before = len(a.commits)
    companion.send(kind='set_marked_text', utterance_id=uid, text='alpha beta', cursor_utf16_offset=10)
    time.sleep(0.001 * (round_ % 5))
    a.ic.reset()
    pump(0.1)
    companion.send(kind='commit_text', utterance_id=uid, text='alpha beta gamma', append_newline=False)
    messages = settle()
    typed = ''.join(a.commits[before:])
    committed = reports(messages, 'mac_interrupt_committed')
    not_typed = reports(messages, 'text_not_typed')
    check(not not_typed, 'round %d: a reset in the same field types the text: %r' % (round_, messages))
    if committed:
        # The Mac side committed the text; the companion's late commit is ignored.
        check(typed == committed[0]['committed_text'],
              'round %d: reported %r, the field got %r' % (round_, committed[0]['committed_text'], typed))
        check(typed in ('alpha', 'alpha beta'), 'round %d: typed once: %r' % (round_, typed))
    else:
        check(typed == 'alpha beta gamma', 'round %d: the commit typed once: %r' % (round_, typed))
    check(a.shown_preedit() == '', 'round %d: nothing left marked: %r' % (round_, a.preedit))

# -- Revisions while focus moves between two fields: each word once across both fields, nothing reported as
#    committed (no one typed anything at a focus change), the last field takes the commit.
b.focus()
b.use_engine()
a.focus()
settle()
words = ['w%02d' % i for i in range(40)]
a_before, b_before = len(a.commits), len(b.commits)
fields = [a, b]
for i in range(1, len(words) + 1):
    companion.send(kind='set_marked_text', utterance_id=500, text=' '.join(words[:i]), cursor_utf16_offset=0)
    if i % 5 == 0:
        fields[(i // 5) % 2].ic.focus_in()
    pump(0.01)
companion.send(kind='commit_text', utterance_id=500, text=' '.join(words), append_newline=False)
messages = settle()
typed = ' '.join(a.commits[a_before:] + b.commits[b_before:])
check(typed.split() == words, 'every word once across the fields: %r' % typed)
check(not reports(messages, 'mac_interrupt_committed'), 'a focus change commits nothing: %r' % messages)
check(a.shown_preedit() == '' and b.shown_preedit() == '', 'nothing left marked')

# -- A commit crossing a focus change straight from one field to the other. When B's focus-in reaches the daemon
#    before A's focus-out (two programs), the engine goes from A to B with no moment without a field: the text is
#    typed once, in A or B, and never reported as not typed. When A's focus-out comes first, the daemon holds the
#    engine in its internal context until B's focus-in, and a commit handled then is typed nowhere: typed once, or
#    reported as not typed.
false_alarms = 0
lost_told = 0
for round_ in range(80):
    uid = 900 + round_
    a_before, b_before = len(a.commits), len(b.commits)
    companion.send(kind='commit_text', utterance_id=uid, text='cross %d' % round_, append_newline=False)
    time.sleep(0.001 * (round_ % 4))
    through_no_field = round_ % 2 == 1
    if through_no_field:
        a.ic.focus_out()
        b.ic.focus_in()
    else:
        b.ic.focus_in()
        a.ic.focus_out()
    pump(0.05)
    messages = settle()
    typed = a.commits[a_before:] + b.commits[b_before:]
    told = [m for m in reports(messages, 'text_not_typed') if m['utterance_id'] == uid]
    check(len(typed) <= 1, 'round %d: typed once: %r' % (round_, typed))
    if through_no_field:
        check(typed or told, 'round %d: neither typed nor reported: %r' % (round_, messages))
        false_alarms += bool(typed and told)
    else:
        # Typed, and never reported as not typed then. (On a loaded machine the daemon may still take the commit
        # at a moment without a field: told, not typed, which is the truth.)
        check(bool(typed) != bool(told), 'round %d: typed %r, told %r' % (round_, typed, told))
        check(not typed or typed == ['cross %d' % round_], 'round %d: typed %r' % (round_, typed))
        lost_told += not typed
    a, b = b, a
fields = [a, b]
print('commits crossing a focus-out then focus-in, typed and yet reported as not typed: %d of 40' % false_alarms)
print('commits crossing a focus-in then focus-out, not typed and told so: %d of 40' % lost_told)

# -- Focus moves to no field while phone text is marked: nothing is typed; the next field shows the text and takes
#    the commit.
companion.send(kind='set_marked_text', utterance_id=600, text='left behind', cursor_utf16_offset=0)
wait_until(lambda: any(f.shown_preedit() == 'left behind' for f in fields), what='phone text shown')
focused = next(f for f in fields if f.shown_preedit() == 'left behind')
commits_before = [list(f.commits) for f in fields]
focused.ic.focus_out()
pump(0.3)
check([f.commits for f in fields] == commits_before, 'leaving the field types nothing')
focused.ic.focus_in()
wait_until(lambda: focused.shown_preedit() == 'left behind', what='the pending text shown in the field taking focus')
companion.send(kind='commit_text', utterance_id=600, text='left behind once', append_newline=False)
wait_until(lambda: focused.commits[-1:] == ['left behind once'], what='the commit in the field with focus')
settle()
a = focused

# -- A commit that finds no field: the companion is told it was not typed.
a.ic.focus_out()
pump(0.2)
companion.send(kind='commit_text', utterance_id=700, text='nowhere to go', append_newline=False)
report = companion.expect('text_not_typed', skip=('im_deactivated',))
check(report['utterance_id'] == 700 and report['text'] == 'nowhere to go', 'not-typed report %r' % report)

# -- A commit racing the focus leaving every field: typed once, or reported as not typed.
for round_ in range(20):
    a.ic.focus_in()
    companion.expect('im_activated', skip=('im_deactivated', 'mac_interrupt_committed', 'text_not_typed'))
    before = len(a.commits)
    uid = 800 + round_
    companion.send(kind='commit_text', utterance_id=uid, text='race %d' % round_, append_newline=False)
    time.sleep(0.0005 * (round_ % 6))
    a.ic.focus_out()
    pump(0.1)
    messages = settle()
    typed = a.commits[before:]
    told = [m for m in reports(messages, 'text_not_typed') if m['utterance_id'] == uid]
    check(typed == ['race %d' % round_] or told, 'round %d: typed %r, told %r' % (round_, typed, messages))
    check(len(typed) <= 1, 'round %d: typed once: %r' % (round_, typed))

companion.close()
print('engine exactly-once test passed')
