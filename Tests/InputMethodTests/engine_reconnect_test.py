"""The companion absent, killed and started again: local typing keeps working and the engine
reconnects, announcing the focused field."""

from ibus_harness import FakeCompanion, IBus, check, connect_bus, ready_context, wait_until

c = ready_context(connect_bus())
c.check_local_pinyin('local typing without a companion')

for round_ in range(2):
    companion = FakeCompanion()
    companion.wait_connected(timeout=5)
    companion.expect('im_activated')
    companion.send(kind='set_marked_text', utterance_id=10 + round_, text='hi', cursor_utf16_offset=2)
    wait_until(lambda: c.shown_preedit() == 'hi', what='phone text after (re)connecting')
    companion.send(kind='commit_text', utterance_id=10 + round_, text='hi', append_newline=False)
    wait_until(lambda: c.commits[-1:] == ['hi'], what='commit after (re)connecting')
    companion.close()  # killed
    c.type('ni')
    c.key(IBus.KEY_space)
    check(c.commits[-1] == '你', 'local typing with the companion gone: %r' % c.commits)
print('engine reconnect test passed')
