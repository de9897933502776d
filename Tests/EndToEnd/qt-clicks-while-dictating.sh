#!/usr/bin/env bash
# Runs inside desktop-session.sh --components <the input method's component folder>: the phone dictates 45 words
# into a Qt line edit (Qt's own IBus module) while the user clicks in the field every 0.7 s, and the field is the
# first one our engine ever serves after ibus-daemon started (the daemon gives a new engine its first focus without
# naming the field). Every word ends in the field exactly once, or the phone hears which words were not typed.
# It also prints how long after the phone first sent a word that word appeared in the field.
#
#   qt-clicks-while-dictating.sh --companion PATH --input-method PATH --phone PATH --recorder PATH [--rounds N]
#
# Exit status: 0 passed, 1 failed, 77 the desktop lacks a tool this needs.
set -uo pipefail
export LC_ALL=C.UTF-8

rounds=2
rate=10
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
source "$(dirname "$0")/companion-desktop.sh"
program_options qt-clicks-while-dictating "${args[@]}"
need_tools xdotool xwininfo ibus

E="$FENNOW_DESKTOP_DIR/qt-clicks"
mkdir -p "$E"
engine_is() { [ "$(ibus engine 2>/dev/null)" = "$1" ]; }
# The restore gives the user's source back 2 s after a dictation: each round starts with the takeover.
mkdir -p "$XDG_CONFIG_HOME/TalvixFennow"
echo '{"tx.mac.autoRestoreDelaySeconds": 2}' >"$XDG_CONFIG_HOME/TalvixFennow/preferences.json"

start_input_method
QT_IM_MODULE=ibus start_recorder field
field="$field_window"

start_companion_pairing_phone_a

# The user's own layout is in front; the phone's first words make the companion select our engine, which
# ibus-daemon then creates for this field.
focus "$field"
ibus engine xkb:us::eng 2>/dev/null
wait_until 20 "the keyboard layout's engine could not be selected" engine_is xkb:us::eng
phone_start A --host 127.0.0.1 --port "$(lan_port)" --rate "$rate"
wait_until 30 "the phone's session did not come up" phone_up A

# A click at the field's right end: the cursor goes to the end of the text (the line edit shows its end). The
# pointer stays there between clicks (xdotool's --sync would wait for a move that never comes).
window_origin "$field"
click_field_end() { xdotool mousemove $((wx + ww - 3)) $((wy + wh / 2)) click 1 >/dev/null 2>&1; }
now_us() { date +%s%6N; }
delays=()
for ((round = 1; round <= rounds; round++)); do
  words=""
  for ((i = 0; i < 45; i++)); do words+="r${round}w$(printf %02d "$i") "; done
  say "round $round: 45 words dictated at $rate revisions a second, a click in the field every 0.7 s"
  if [ "$round" -gt 1 ]; then
    wait_until 20 "the user's source did not come back after the last dictation" engine_is xkb:us::eng
  fi
  errors_before="$(grep -c '"type":"error"' "$E/A-phone.out")"
  started="$(now_us)"
  phone_send A "dictate ${words% }"
  # The dictation takes 4.5 s: clicks go on a little past it.
  for ((c = 0; c < 8; c++)); do
    sleep 0.7
    click_field_end
  done
  told() { sed -n "$((errors_before + 1)),\$p" <(grep '"type":"error"' "$E/A-phone.out")  | grep -q -- "$1"; }
  accounted() {
    local typed w
    typed=" $(field_text "$E/field.out") "
    for w in $words; do
      case "$typed" in *"$w"*) ;; *) told "$w" || return 1 ;; esac
    done
  }
  wait_until 30 "words were neither typed nor reported: '$(field_text "$E/field.out")'" accounted
  sleep 1
  typed="$(field_text "$E/field.out")"
  lost=""
  i=0
  for w in $words; do
    count="$(printf '%s' "$typed" | grep -o -- "$w" | wc -l)"
    [ "$count" -le 1 ] || fail "'$w' typed $count times: '$typed'"
    [ "$count" = 1 ] || lost+="$w "
    # When the word first appeared in the field, against when the phone first sent it (the phone sends a
    # revision at once, then one every 1/rate s: word i goes out i/rate s after the start).
    at="$(grep -m1 -F -- "$w" "$E/field.out" | cut -d' ' -f1)"
    [ -n "$at" ] && delays+=("$(((at - started) / 1000 - i * 1000 / rate))")
    i=$((i + 1))
  done
  ok "every word once${lost:+; the phone was told of: $lost}; the field: '${typed: -120}'"
done
sorted="$(printf '%s\n' "${delays[@]}" | sort -n)"
n="$(printf '%s\n' "$sorted" | wc -l)"
echo "word said -> in the field (ms, revisions at $rate/s): p50 $(printf '%s\n' "$sorted" | sed -n "$(((n + 1) / 2))p")" \
  "max $(printf '%s\n' "$sorted" | tail -1) over $n words"
phone_send A "sleep 100"
phone_end A
[ "$phone_status" = 0 ] || fail "the phone ended with $phone_status"
echo "PASS: clicks in a Qt field while dictating ($rounds rounds)"
