#!/usr/bin/env bash
# Runs inside desktop-session.sh --tray --components <the input method's component folder>: a phone the user forgets
# in the Preferences window while that phone reconnects never gets a session, and a phone still paired still works.
#
#   forget-while-reconnecting.sh --companion PATH --input-method PATH --phone PATH --recorder PATH
#
# The keyring answers late (its daemon is stopped with SIGSTOP, as a keyring waiting for its unlock prompt or a
# busy machine would be), so the companion's writes of the paired-device list wait, and with them every read of
# the list behind them. The user forgets phone X (its removal waits on the keyring); phone A reconnects, and its
# handshake's look-up of A waits behind that removal; the user then forgets A too, whose removal queues behind the
# look-up. Once the keyring answers, A's look-up still finds A, A's handshake completes, and A's removal finishes
# while that connection is still on its way to a session: the connection must be refused. Phone C, still paired,
# then connects and dictates.
#
# Exit status: 0 passed, 1 failed, 77 the desktop lacks a tool this needs.
set -uo pipefail
export LC_ALL=C.UTF-8

source "$(dirname "$0")/companion-desktop.sh"
program_options forget-while-reconnecting "$@"
need_tools xdotool xwd zbarimg xwininfo ibus gnome-keyring-daemon dbus-monitor

E="$FENNOW_DESKTOP_DIR/forget"
mkdir -p "$E"

# Calls made to the keyring (by its unique bus name, as libsecret addresses them), as the session bus sees them.
keyring_calls() { grep -c "^method call.*destination=$keyring_name " "$E/keyring-calls.log"; }

say "a keyring, the input method, a text field and the companion come up"
start_keyring
start_input_method
QT_IM_MODULE=ibus start_recorder field
field="$field_window"
start_companion
ok "keyring $keyring_pid, companion $companion_pid, field window $field"

say "phones A, X and C pair through the tray's QR code, one after the other"
pair_phone A "Phone A"
pair_phone X "Phone X"
pair_phone C "Phone C"
wait_until 20 "the companion does not list three phones" log_has "$E/companion.log" "paired phones: 3"
ok "three phones paired; none is connected"

say "the Preferences window shows a Forget button per phone (newest first: C, X, A)"
open_devices_preferences
three_buttons() { [ "$(forget_buttons_shown)" = 3 ]; }
wait_until 20 "the Devices tab does not show three Forget buttons" three_buttons
ok "three device rows"

say "the keyring stops answering; the user forgets phone X"
keyring_name="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets | sed -n 's/.*string "\(.*\)"/\1/p')"
[ -n "$keyring_name" ] || fail "the keyring's bus name could not be read"
dbus-monitor --session "type='method_call',destination='$keyring_name'" >"$E/keyring-calls.log" 2>&1 &
pids+=("$!")
wait_until 10 "dbus-monitor did not start" log_has "$E/keyring-calls.log" "NameAcquired"
kill -STOP "$keyring_pid"
calls_before="$(keyring_calls)"
click_found "$preferences" forget-buttons 2
answer_forget_question
# The removal has the paired-device list in hand once its write reached the keyring.
more_calls() { [ "$(keyring_calls)" -gt "$calls_before" ]; }
wait_until 20 "forgetting phone X wrote nothing to the keyring" more_calls
ok "the removal of X waits for the keyring"

say "phone A reconnects; its handshake's look-up waits behind that removal; the user forgets A"
log_mark="$(wc -l <"$E/companion.log")"
phone_start A --host 127.0.0.1 --port "$(lan_port)" --trace-handshake
# Typed only if the forgotten phone got a session.
phone_send A "dictate words from a forgotten phone"
wait_until 20 "phone A did not send its authentication challenge" log_has "$E/A-phone.err" "handshake: sent authChallenge"
# The companion reads the challenge and looks A up; that look-up cannot finish while X's removal waits.
sleep 1
phone_session A && fail "phone A's handshake did not wait for the keyring (its session came up before the forget)"
click_found "$preferences" forget-buttons 3
# The question closes once its answer was handled: A's removal has started; it queues behind the look-up at once.
answer_forget_question
xdotool windowactivate --sync "$preferences" >/dev/null 2>&1
xdotool key ctrl+shift+Tab
no_buttons() { [ "$(forget_buttons_shown)" = 0 ]; }
wait_until 20 "the preferences window did not handle the click and the key typed after it" no_buttons
sleep 0.5
focus "$field"
phone_session A && fail "phone A's session came up while the keyring did not answer"
ok "phone A waits for its look-up; A's removal waits too"

say "the keyring answers again: phone A gets no session"
kill -CONT "$keyring_pid"
since_mark() { tail -n +"$((log_mark + 1))" "$E/companion.log"; }
ended() { ! kill -0 "$(phone_pid A)" 2>/dev/null; }
settled() { phone_session A || ended; }
wait_until 40 "phone A neither got a session nor was cut off" settled
if phone_session A; then
  # Say what the forgotten phone could do: show as connected, and type.
  typed() { field_has "$E/field.out" "forgotten phone"; }
  for _ in $(seq 100); do typed && break; sleep 0.1; done
  fail "the forgotten phone A got a session; the companion says '$(since_mark | grep -m1 "phone connected")';" \
    "the field reads '$(field_text "$E/field.out")'"
fi
phone_end A
[ "$phone_status" != 0 ] || fail "phone A ended with 0 although it was forgotten"
since_mark | grep -q "phone connected: Phone A" && fail "the companion showed the forgotten phone A as connected"
if since_mark | grep -q "event handshake device_forgotten"; then
  ok "A's handshake finished with A still found; the forget that ended meanwhile refused the connection"
else
  ok "A's look-up came after the removal (the keyring answered in another order): refused at the handshake"
fi
ok "phone A ended with $phone_status: $(tail -1 "$E/A-phone.err")"
wait_until 30 "the companion does not list just phone C" log_has "$E/companion.log" "paired phones: 1"
xdotool windowactivate --sync "$preferences" >/dev/null 2>&1
xdotool key ctrl+Tab
one_button() { [ "$(forget_buttons_shown)" = 1 ]; }
wait_until 20 "the Preferences window does not show one phone" one_button
ok "the companion lists phone C alone"

say "phone C, still paired, connects and dictates into the field"
focus "$field"
phone_start C --host 127.0.0.1 --port "$(lan_port)"
wait_until 30 "phone C's session did not come up" phone_up C
phone_send C "dictate words from the phone that stays"
wait_until 30 "phone C's dictation did not arrive" field_has "$E/field.out" "words from the phone that stays"
field_has "$E/field.out" "forgotten phone" && fail "the forgotten phone's words were typed: '$(field_text "$E/field.out")'"
phone_send C "sleep 100"
phone_end C
[ "$phone_status" = 0 ] || fail "phone C ended with $phone_status"
ok "the field reads '$(field_text "$E/field.out")'"

echo "PASS: a phone forgotten while it reconnects gets no session"
