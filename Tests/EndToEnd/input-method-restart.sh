#!/usr/bin/env bash
# Runs inside desktop-session.sh --components <the input method's component folder>: the input method is killed
# while the phone's text is live in a Qt field and started again, in the orders a user meets: the phone's next
# revision arrives before the input method is back, while it registers, or after it is back; the commit comes
# after. Every round, every word ends in the field exactly once, or the phone hears an error.
#
#   input-method-restart.sh --companion PATH --input-method PATH --phone PATH --recorder PATH [--rounds N]
#
# Exit status: 0 passed, 1 failed, 77 the desktop lacks a tool this needs.
set -uo pipefail
export LC_ALL=C.UTF-8

rounds=6
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
source "$(dirname "$0")/companion-desktop.sh"
program_options input-method-restart "${args[@]}"
need_tools xdotool ibus

E="$FENNOW_DESKTOP_DIR/restart"
mkdir -p "$E"
engine_is() { [ "$(ibus engine 2>/dev/null)" = "$1" ]; }
count_in_field() { field_text "$1" | grep -oF -- "$2" | wc -l; }

start_input_method
QT_IM_MODULE=ibus start_recorder field
field="$field_window"

start_companion_pairing_phone_a

focus "$field"
ibus engine xkb:us::eng 2>/dev/null
phone_start A --host 127.0.0.1 --port "$(lan_port)"
wait_until 30 "the phone's session did not come up" phone_up A
wait_until 30 "the input method did not connect" log_has "$E/companion.log" "input_method_connected"

# A first utterance takes the input source over; the rounds start with our engine settled in the field.
phone_send A "dictate warm up"
wait_until 30 "the first utterance did not arrive" field_has "$E/field.out" "warm up"

# Each round: a live utterance, the input method killed, and its next revision sent at one of three moments.
orders=(before-restart during-restart after-restart)
for ((round = 1; round <= rounds; round++)); do
  order="${orders[$(((round - 1) % 3))]}"
  say "round $round: the input method is killed while 'w$round alpha' is live; the next revision comes $order"
  before="$(field_text "$E/field.out")"
  errors_before="$(grep -c '"type":"error"' "$E/A-phone.out")"
  phone_send A "preedit w$round alpha"
  wait_until 20 "the engine did not take over for the utterance" engine_is "$engine_id"
  wait_until 20 "the input method did not report itself in the field" sh -c \
    "grep '\"type\":\"hostContextUpdate\"' '$E/A-phone.out' | tail -1 | grep -q '\"ime_active\":true'"
  sleep 0.3
  kill -KILL "$im_pid"; wait "$im_pid" 2>/dev/null
  case "$order" in
    before-restart)
      phone_send A "preedit w$round alpha beta"
      start_input_method ;;
    during-restart)
      (spawn "$input_method" --ibus) >>"$E/input-method.log" 2>&1 &
      im_pid=$!
      pids+=("$im_pid")
      phone_send A "preedit w$round alpha beta"
      wait_until 30 "ibus-daemon does not list the input method's engine" sh -c "ibus list-engine | grep -q $engine_id" ;;
    after-restart)
      start_input_method
      phone_send A "preedit w$round alpha beta" ;;
  esac
  phone_send A "commit"
  arrived_or_told() {
    field_has "$E/field.out" "w$round alpha beta" || [ "$(grep -c '"type":"error"' "$E/A-phone.out")" -gt "$errors_before" ]
  }
  wait_until 30 "' beta' of round $round never reached the field and the phone heard no error" arrived_or_told
  sleep 0.5
  after="$(field_text "$E/field.out")"; after="${after:${#before}}"
  [ "$(printf '%s' "$after" | grep -o "w$round alpha" | wc -l)" -le 1 ] || fail "round $round typed words twice: '$after'"
  if printf '%s' "$after" | grep -q "w$round alpha beta"; then
    ok "the field got '$after'"
  else
    ok "the phone was told: $(grep '"type":"error"' "$E/A-phone.out" | tail -1)"
  fi
done
# A busy desktop: ibus-daemon does not answer (stopped) when the phone's text arrives with the user's layout in
# front, and goes on 2 s later. The takeover still happens; the text reaches the field, or the phone hears an error.
say "ibus-daemon stops answering as dictation starts and goes on 2 s later"
ibus engine xkb:us::eng 2>/dev/null
wait_until 20 "the keyboard layout's engine could not be selected" engine_is xkb:us::eng
sleep 2.5  # the companion's picture of the daemon catches up (a 2 s refresh at the latest)
before="$(field_text "$E/field.out")"
errors_before="$(grep -c '"type":"error"' "$E/A-phone.out")"
kill -STOP "$FENNOW_IBUS_DAEMON_PID"
phone_send A "preedit late daemon"
sleep 2
kill -CONT "$FENNOW_IBUS_DAEMON_PID"
phone_send A "commit"
wait_until 30 "the engine was not switched to ours after the daemon went on" engine_is "$engine_id"
arrived_or_told() {
  field_has "$E/field.out" "late daemon" || [ "$(grep -c '"type":"error"' "$E/A-phone.out")" -gt "$errors_before" ]
}
wait_until 30 "the text dictated while the daemon was stopped went nowhere and the phone heard no error" arrived_or_told
after="$(field_text "$E/field.out")"; after="${after:${#before}}"
ok "the field got '$after'; errors told to the phone: $(( $(grep -c '"type":"error"' "$E/A-phone.out") - errors_before ))"

phone_send A "sleep 100"
phone_end A
[ "$phone_status" = 0 ] || fail "the phone ended with $phone_status"
echo "PASS: input method restarts ($rounds rounds)"
