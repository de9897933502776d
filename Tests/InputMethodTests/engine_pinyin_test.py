"""Local Pinyin through the real engine: commits, the lookup table and its page label, the
Shift tap with its mode badge, full-width punctuation and the two menu items."""

import json
import os

from ibus_harness import IBus, check, connect_bus, pump, ready_context, wait_until

c = ready_context(connect_bus())

c.type('nihao')
check(c.shown_preedit() == 'ni hao', 'segmented preedit, got %r' % (c.preedit,))
wait_until(lambda: c.table_visible(), what='the lookup table')
candidates, cursor, page_size, _ = c.table
check(candidates[0] == '你好' and cursor == 0 and page_size == 9 and len(candidates) <= 9, 'first page %r' % (c.table,))
pages = int(c.aux_text().split('/')[1]) if c.aux_text() else 1
check(c.aux_text() == ('1/%d' % pages if pages > 1 else ''), 'page label %r' % (c.aux,))
# The highlight moves with the arrows; Page Down moves to the next page.
c.key(IBus.KEY_Right)
check(c.table[1] == 1, 'cursor after Right: %r' % (c.table[1],))
if pages > 1:
    c.key(IBus.KEY_Page_Down)
    check(c.table[1] == 0 and c.table[0] != candidates and c.aux_text() == '2/%d' % pages,
          'second page %r %r' % (c.table, c.aux))
    c.key(IBus.KEY_Page_Up)
    check(c.table[1] == 0, 'back to the first page')
c.key(IBus.KEY_space)
check(c.commits == ['你好'], 'space commits the first candidate: %r' % c.commits)
check(not c.table_visible() and c.shown_preedit() == '', 'nothing left on screen')

# A digit selects on the page; punctuation is full width.
c.type('shi')
c.key(ord('2'))
check(len(c.commits) == 2 and c.commits[1] != 'shi', 'digit 2 picks a candidate: %r' % c.commits)
c.type(',')
check(c.commits[-1] == '，', 'full-width comma: %r' % c.commits)

# The menu: mode and punctuation items.
check(set(c.properties) == {'InputMode', 'ChinesePunctuation'}, 'menu items %r' % list(c.properties))
check(c.properties['InputMode'].get_symbol().get_text() == '中', 'mode symbol')
c.ic.property_activate('ChinesePunctuation', IBus.PropState.UNCHECKED)
wait_until(lambda: c.properties['ChinesePunctuation'].get_state() == IBus.PropState.UNCHECKED,
           what='punctuation item off')
check(not c.key(ord(',')), 'half-width comma passes through')
c.ic.property_activate('ChinesePunctuation', IBus.PropState.CHECKED)
wait_until(lambda: c.properties['ChinesePunctuation'].get_state() == IBus.PropState.CHECKED,
           what='punctuation item on')

# Shift tap: English with the badge for a moment, letters pass; a second tap goes back.
c.type('ni')
c.shift_tap()
check(c.commits[-1] == 'ni', 'the raw letters are inserted on the switch: %r' % c.commits)
check(c.aux_text() == 'En', 'badge %r' % (c.aux,))
check(c.properties['InputMode'].get_symbol().get_text() == 'En', 'mode symbol En')
check(not c.key(ord('a')), 'letters pass through in English mode')
wait_until(lambda: c.aux_text() == '', timeout=3, what='the badge to hide')
# Shift held with a letter is not a tap.
c.ic.process_key_event(IBus.KEY_Shift_L, 0, 0)
c.key(ord('A'), IBus.ModifierType.SHIFT_MASK)
c.ic.process_key_event(IBus.KEY_Shift_L, 0, IBus.ModifierType.SHIFT_MASK | IBus.ModifierType.RELEASE_MASK)
pump(0.05)
check(c.properties['InputMode'].get_symbol().get_text() == 'En', 'Shift+A does not toggle')
c.shift_tap()
check(c.aux_text() == '中', 'badge back to 中')
check(c.key(ord('n')), 'Chinese mode again')
label = c.aux_text()
check(label.startswith('1/'), 'the page label replaces the badge: %r' % (c.aux,))
pump(1.0)
check(c.aux_text() == label, "the badge's timer leaves the page label: %r" % (c.aux,))
c.key(IBus.KEY_Escape)

# Both settings are in the settings file.
path = os.path.join(os.environ['XDG_CONFIG_HOME'], 'TalvixFennow', 'TalvixFennowIM.json')
wait_until(lambda: os.path.exists(path), what='the settings file')
settings = json.load(open(path))
check(settings == {'tx.im.inputMode': 'chinese', 'tx.im.chinesePunctuation': True}, 'settings %r' % settings)
check(os.stat(path).st_mode & 0o777 == 0o600, 'settings file is private')
print('engine pinyin test passed')
