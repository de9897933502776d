"""Test helpers: an IBus client that records what the engine sends to its input contexts, and a
fake companion speaking the local IPC framing (4-byte big-endian length, one JSON object)."""

import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback

import gi

gi.require_version('IBus', '1.0')
from gi.repository import GLib, IBus  # noqa: E402

ENGINE = os.environ.get('FENNOW_ENGINE_NAME', 'org.talvixfennow.inputmethod.fennow')


def fail(message):
    caller = next((f for f in reversed(traceback.extract_stack()[:-1]) if not f.filename.endswith('ibus_harness.py')),
                  None)
    where = ' (%s:%d)' % (os.path.basename(caller.filename), caller.lineno) if caller else ''
    print('FAIL: ' + message + where, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def pump(seconds=0.05):
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.iteration(False):
            pass
        if time.monotonic() >= end:
            return
        time.sleep(0.002)


def wait_until(condition, timeout=5.0, what='condition'):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        pump(0.01)
        if condition():
            return
    fail('timed out waiting for ' + what)


def socket_path():
    data = os.environ.get('XDG_DATA_HOME', '')
    if not data.startswith('/'):
        data = os.path.join(os.path.expanduser('~'), '.local/share')
    return os.path.join(data, 'TalvixFennow', 'ipc.sock')


class FakeCompanion:
    """Listens on the companion's socket; records the messages of the one connected engine."""

    def __init__(self):
        self.path = socket_path()
        os.makedirs(os.path.dirname(self.path), mode=0o700, exist_ok=True)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.messages = queue.Queue()
        self.connection = None
        self.connected = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        self.connection = connection
        self.connected.set()
        buffer = b''
        while True:
            try:
                chunk = connection.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while len(buffer) >= 4:
                (length,) = struct.unpack('>I', buffer[:4])
                if len(buffer) < 4 + length:
                    break
                self.messages.put(json.loads(buffer[4:4 + length].decode('utf-8')))
                buffer = buffer[4 + length:]

    def wait_connected(self, timeout=5.0):
        end = time.monotonic() + timeout
        while not self.connected.is_set():
            if time.monotonic() > end:
                fail('the engine did not connect to the companion')
            pump(0.02)

    def send(self, **message):
        body = json.dumps(message).encode('utf-8')
        self.connection.sendall(struct.pack('>I', len(body)) + body)

    def next_message(self, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            pump(0.01)
            try:
                return self.messages.get_nowait()
            except queue.Empty:
                pass
        return None

    def expect(self, kind, timeout=5.0, skip=('physical_key_pressed',)):
        """The next message of `kind`, skipping the kinds in `skip`; fails on any other."""
        while True:
            message = self.next_message(timeout)
            if message is None:
                fail('no %s message from the engine' % kind)
            if message['kind'] == kind:
                return message
            if message['kind'] not in skip:
                fail('expected %s, got %r, then %r' % (kind, message, self.drain(0.3)))

    def drain(self, seconds=0.2):
        got = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            pump(0.01)
            try:
                got.append(self.messages.get_nowait())
            except queue.Empty:
                pass
        return got

    def close(self):
        for s in (self.connection, self.listener):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


class Context:
    """One input context and everything the engine sent to it."""

    def __init__(self, bus, name, purpose=None):
        self.name = name
        self.ic = bus.create_input_context(name)
        self.ic.set_capabilities(IBus.Capabilite.PREEDIT_TEXT | IBus.Capabilite.FOCUS |
                                 IBus.Capabilite.LOOKUP_TABLE | IBus.Capabilite.AUXILIARY_TEXT |
                                 IBus.Capabilite.PROPERTY)
        if purpose is not None:
            self.ic.set_content_type(purpose, 0)
        self.commits = []
        self.preedit = ('', 0, False)
        self.table = None  # (candidates, cursor, page size, visible)
        self.aux = ('', False)
        self.properties = {}
        self.ic.connect('commit-text', lambda ic, t: self.commits.append(t.get_text()))
        self.ic.connect('update-preedit-text', self._preedit)
        self.ic.connect('hide-preedit-text', lambda ic: self._set('preedit', (self.preedit[0], self.preedit[1], False)))
        self.ic.connect('update-lookup-table', self._table)
        self.ic.connect('hide-lookup-table', lambda ic: self._hide_table())
        self.ic.connect('update-auxiliary-text', lambda ic, t, v: self._set('aux', (t.get_text(), v)))
        self.ic.connect('hide-auxiliary-text', lambda ic: self._set('aux', (self.aux[0], False)))
        self.ic.connect('register-properties', self._properties)

    def _set(self, field, value):
        setattr(self, field, value)

    def _preedit(self, ic, text, cursor, visible):
        self.preedit = (text.get_text(), cursor, visible)

    def _table(self, ic, table, visible):
        candidates = [table.get_candidate(i).get_text() for i in range(table.get_number_of_candidates())]
        self.table = (candidates, table.get_cursor_pos(), table.get_page_size(), visible)

    def _hide_table(self):
        if self.table:
            self.table = (self.table[0], self.table[1], self.table[2], False)

    def _properties(self, ic, props):
        self.properties = {}
        i = 0
        while props.get(i) is not None:
            p = props.get(i)
            self.properties[p.get_key()] = p
            i += 1

    def shown_preedit(self):
        return self.preedit[0] if self.preedit[2] else ''

    def table_visible(self):
        return bool(self.table and self.table[3])

    def aux_text(self):
        return self.aux[0] if self.aux[1] else ''

    def focus(self):
        self.ic.focus_in()
        pump(0.05)

    def unfocus(self):
        self.ic.focus_out()
        pump(0.05)

    def engine_name(self):
        engine = self.ic.get_engine()
        return engine.get_name() if engine is not None else None

    def use_engine(self, named=True):
        """Selects the engine for this (focused) context; with the daemon's global engine it may be
        there already. ibus-daemon gives a new engine its first focus without the context's name (the engine
        then treats the field as one whose program types its own copy of the preedit); `named` focuses the
        context again, so the engine knows whose field it is."""
        # A program started by hand registers its engine with the daemon some time after it starts; until
        # then the daemon refuses the engine's name, so ask again until it is attached.
        end = time.monotonic() + 20
        while True:
            pump(0.05)
            if self.engine_name() == ENGINE:
                if named:
                    self.unfocus()
                    self.focus()
                return
            if time.monotonic() > end:
                fail('the engine was never attached')
            self.ic.set_engine(ENGINE)
            pump(0.25)

    def key(self, keyval, state=0):
        handled = self.ic.process_key_event(keyval, 0, state)
        if not (state & IBus.ModifierType.RELEASE_MASK):
            self.ic.process_key_event(keyval, 0, state | IBus.ModifierType.RELEASE_MASK)
        pump(0.03)
        return handled

    def type(self, text):
        for ch in text:
            self.key(IBus.unicode_to_keyval(ch))

    def shift_tap(self):
        self.ic.process_key_event(IBus.KEY_Shift_L, 0, 0)
        self.ic.process_key_event(IBus.KEY_Shift_L, 0, IBus.ModifierType.SHIFT_MASK | IBus.ModifierType.RELEASE_MASK)
        pump(0.05)

    def wait_ready(self):
        """Waits until the lexicon has loaded (until then the engine holds the keys typed)."""
        self.key(ord('n'))
        wait_until(lambda: self.shown_preedit() == 'n', timeout=20, what='the Pinyin engine to compose')
        self.key(IBus.KEY_Escape)
        check(self.shown_preedit() == '', 'Escape clears the composition')

    def check_local_pinyin(self, what):
        """Types "nihao" and Space: exactly one commit, the first candidate 你好."""
        before = len(self.commits)
        self.type('nihao')
        self.key(IBus.KEY_space)
        check(self.commits[before:] == ['你好'], '%s: %r' % (what, self.commits))


def ready_context(bus, name='field'):
    """A focused context using the engine, once its lexicon has loaded."""
    context = Context(bus, name)
    context.focus()
    context.use_engine()
    context.wait_ready()
    return context


def field_with_companion(bus, companion, name='field-a'):
    """A focused context using the engine, once the engine reached the companion, reported the field active and
    loaded its lexicon; what the companion got until then is dropped."""
    context = Context(bus, name)
    context.focus()
    context.use_engine()
    companion.wait_connected()
    # An engine that connected before the field took focus says first that it has no field.
    companion.expect('im_activated', skip=('im_deactivated', 'physical_key_pressed'))
    context.wait_ready()
    companion.drain()
    return context


def read_text(path):
    """A file's text, or '' while it does not exist yet."""
    try:
        with open(path, encoding='utf-8') as f:
            return f.read()
    except FileNotFoundError:
        return ''


def xdotool(*args):
    subprocess.run(['xdotool'] + list(args), check=True, timeout=20)


def focus_window(title):
    """Waits for the visible window named `title`, activates and focuses it; returns its id."""
    window = subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--name', title],
                            capture_output=True, text=True, timeout=20).stdout.split()[0]
    xdotool('windowactivate', '--sync', window)
    xdotool('windowfocus', '--sync', window)
    return window


def connect_bus():
    IBus.init()
    bus = IBus.Bus()
    check(bus.is_connected(), 'no ibus-daemon')
    return bus
