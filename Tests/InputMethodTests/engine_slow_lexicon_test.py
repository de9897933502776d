"""Keys typed while the lexicon is still loading (here a large one, given to the engine through FENNOW_PINYIN_LEXICON
in the daemon's environment) are held by the engine, in order, and handled once it is there, or, held too long,
handed back to the application as typed: "nihao " becomes 你好 or stays "nihao ", never half converted."""

import os
import sys

from ibus_harness import Context, IBus, check, connect_bus, pump, wait_until

bundled, slow = sys.argv[1], os.environ['FENNOW_PINYIN_LEXICON']
# The bundled lexicon plus words nobody types, so that loading it takes a while.
with open(slow, 'w', encoding='utf-8') as out:
    with open(bundled, encoding='utf-8') as f:
        out.write(f.read())
    for i in range(200000):
        out.write('zq%d zx%d\t字:%d\n' % (i, i, i % 1000 + 1))

bus = connect_bus()
c = Context(bus, 'field')
forwarded = []
c.ic.connect('forward-key-event', lambda ic, keyval, keycode, state:
             forwarded.append(keyval) if not state & IBus.ModifierType.RELEASE_MASK else None)
c.focus()
c.use_engine()   # the engine starts now and begins to load the lexicon
typed = 'nihao '
handled = [c.ic.process_key_event(IBus.unicode_to_keyval(ch), 0, 0) for ch in typed]
for ch in typed:
    c.ic.process_key_event(IBus.unicode_to_keyval(ch), 0, IBus.ModifierType.RELEASE_MASK)
check(all(handled), 'keys typed while the lexicon loads are held: %r' % handled)
wait_until(lambda: c.commits or len(forwarded) == len(typed), timeout=30, what='the held keys to be handled')
pump(0.5)
as_typed = [IBus.unicode_to_keyval(ch) for ch in typed]
check((c.commits == ['你好'] and forwarded == []) or (c.commits == [] and forwarded == as_typed),
      'converted whole or passed on as typed: commits %r, keys handed back %r' % (c.commits, forwarded))
print('engine slow lexicon test passed (%s)' % ('converted' if c.commits else 'passed on as typed'))
