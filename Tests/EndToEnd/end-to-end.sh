#!/usr/bin/env bash
# Runs inside desktop-session.sh --tray --components <the input method's component folder>: the whole system as a
# user meets it. It starts a keyring, the companion, the input method, a Qt text field and a window that counts as
# a terminal (each its own child, stopped by pid), pairs a command-line phone through the tray's QR code, and
# checks dictation, keys, clipboard, files, restarts of every part, a second start during a transfer, a second
# phone taking over, and two phones pairing with one code.
#
#   end-to-end.sh --companion PATH --input-method PATH --phone PATH --recorder PATH
#
# Every condition is polled with a generous time limit; each step prints what it checks. On a failure the logs of
# the programs are printed. Exit status: 0 passed, 1 failed, 77 the desktop lacks a tool this needs.
set -uo pipefail
export LC_ALL=C.UTF-8

# Starting the programs, phones, the tray and the pairing window: shared with the other scripts of this folder.
source "$(dirname "$0")/companion-desktop.sh"
program_options end-to-end "$@"
need_tools xdotool xwd zbarimg xprop xwininfo ibus

E="$FENNOW_DESKTOP_DIR/e2e"
mkdir -p "$E"

# ---- helpers of this run -----------------------------------------------------------------------------------------

# A check whose failure need not stop the steps after it (text doubled or lost, a paste missing): reported now and
# in the summary, the run goes on, and it fails at the end. FENNOW_E2E_STRICT=0 only reports them.
faults=()
fault() { echo "    FAULT: $*" >&2; faults+=("$*"); }

field_is() { [ "$(field_text "$1")" = "$2" ]; }
global_engine() { ibus engine 2>/dev/null; }
engine_is() { [ "$(global_engine)" = "$1" ]; }
# How often NEEDLE occurs in the field's final text.
count_in_field() { field_text "$1" | grep -oF -- "$2" | wc -l; }

start_secrets() {
  if command -v gnome-keyring-daemon >/dev/null; then
    say "a keyring holds the companion's secrets (gnome-keyring on the private session bus)"
    start_keyring
    ok "the keyring serves org.freedesktop.secrets"
  else
    say "no gnome-keyring: the companion keeps its secrets in its file keychain"
  fi
}

# ---- phone text and focus (each case self-contained: it starts and ends its own session of phone B) -----------

# The focused window's application loses the keyboard focus to the root window: no field has focus.
focus_nowhere() {
  local root
  root="$(xwininfo -root | awk '/Window id:/{print $4}')"
  xdotool windowfocus --sync "$root" >/dev/null 2>&1 || fail "the focus could not be moved to the root window"
}

# phone_interrupted NAME ID: the companion told phone NAME that utterance ID was committed on the desktop.
phone_interrupted() { grep '"type":"utteranceCommitted"' "$E/$1-phone.out" | grep '"reason":"mac_interrupt"' | grep -q "\"utterance_id\":$2[,}]"; }

# The user's source comes back the restore delay after a dictation. Each of the cases below starts once the last
# one's has: a restore that crosses a case's first words is handled (the words take our engine back, unit tests
# show it), but it would switch the engine under the keys and focus changes the case makes at set moments.
after_last_restore() {
  wait_until 20 "the user's source did not come back after the last dictation" sh -c \
    "[ \"\$(ibus engine 2>/dev/null)\" != '$engine_id' ]"
}

# Phone utterance ids start at 1 on every connection: the first utterance of a session that follows one whose
# utterance the user interrupted by typing must reach the field.
e2e_new_session_after_interrupted_utterance() {
  say "the user interrupts a dictated utterance; the phone's next session dictates into the field"
  after_last_restore
  focus "$field"
  phone_start B --host 127.0.0.1 --port "$(lan_port)"
  wait_until 30 "phone B's session did not come up" phone_up B
  phone_send B "preedit words the user cut short"
  wait_until 20 "the engine did not take over for the utterance" engine_is "$engine_id"
  # A key typed in the field commits the live text where it stands (End only moves the cursor). Until the text
  # is marked in the field a key changes nothing, so it is typed again until the phone hears of the commit.
  local n
  for ((n = 0; n < 40; n++)); do
    xdotool key End
    phone_interrupted B 1 && break
    sleep 0.5
  done
  phone_interrupted B 1 || fail "a key typed in the field did not commit the live utterance"
  wait_until 20 "the interrupted words are not in the field" field_has "$E/field.out" "words the user cut short"
  phone_send B "sleep 100"
  phone_end B
  ok "interrupted utterance 1 committed by a key; session ended"
  phone_start B --host 127.0.0.1 --port "$(lan_port)"
  wait_until 30 "phone B's second session did not come up" phone_up B
  phone_send B "dictate first words of the next session"
  wait_until 30 "the first utterance of the next session did not arrive" field_has "$E/field.out" \
    "first words of the next session"
  [ "$(count_in_field "$E/field.out" "words the user cut short")" = 1 ] ||
    fault "the interrupted words are in the field $(count_in_field "$E/field.out" "words the user cut short") times"
  [ "$(count_in_field "$E/field.out" "first words of the next session")" = 1 ] ||
    fault "the next session's words are in the field more than once"
  phone_send B "sleep 100"
  phone_end B
  ok "the field ends with '$(field_text "$E/field.out" | tail -c 80)'"
}

# While the phone dictates the user looks elsewhere (no field has focus) and comes back: the utterance ends in the
# field, every word once, and nothing is reported as typed that no field received.
e2e_focus_away_and_back_while_dictating() {
  say "focus leaves the field and comes back while the phone dictates: every word reaches the field once"
  after_last_restore
  focus "$field"
  phone_start B --host 127.0.0.1 --port "$(lan_port)"
  wait_until 30 "phone B's session did not come up" phone_up B
  local before after
  before="$(field_text "$E/field.out")"
  phone_send B "preedit leaving the"
  wait_until 20 "the engine did not take over for the utterance" engine_is "$engine_id"
  wait_until 20 "the input method did not report itself in the field" sh -c \
    "tail -1 '$E/B-phone.out' | grep -q '\"ime_active\":true'"
  sleep 1
  focus_nowhere
  sleep 1
  phone_send B "preedit leaving the field and coming back"
  sleep 1
  # The window manager still counts the field's window as the active one: give it the keyboard focus itself.
  xdotool windowfocus --sync "$field" >/dev/null 2>&1
  focus "$field"
  phone_send B "commit"
  wait_until 30 "the words dictated while no field had focus did not arrive" field_has "$E/field.out" "coming back"
  sleep 1
  after="$(field_text "$E/field.out")"; after="${after:${#before}}"
  [ "$(printf '%s' "$after" | grep -o leaving | wc -l)" = 1 ] || fault "words typed twice after focus came back: '$after'"
  printf '%s' "$after" | grep -q "leaving the *field and coming back" || fault "words lost while focus was away: '$after'"
  phone_send B "sleep 100"
  phone_end B
  [ "$phone_status" = 0 ] || fail "phone B ended with $phone_status"
  ok "the field got '$after'"
}

# In xterm, which takes its text through IBus's XIM server, the user types on the phone's live text: the keys land
# after it ("77" after the words, not before them), and Return runs the live command line instead of an empty one.
e2e_xterm_keys_after_live_text() {
  say "xterm through XIM: keys and Return typed on live phone text land after it"
  after_last_restore
  local xim xterm_pid xterm_window="" out="$E/xterm.txt"
  (spawn /usr/libexec/ibus-x11) >"$E/ibus-x11.log" 2>&1 &
  xim=$!; pids+=("$xim")
  # xterm looks for the XIM server once, as it starts.
  wait_until 20 "IBus's XIM server did not come up" sh -c "xprop -root XIM_SERVERS | grep -q ibus"
  : >"$out"
  # -icanon: cat writes every character as it arrives (Return arrives as a line feed).
  (XMODIFIERS=@im=ibus spawn xterm -T fennow-e2e-xterm -e sh -c 'stty -icanon -echo; exec cat > "$0"' "$out") \
    >"$E/xterm.err" 2>&1 &
  xterm_pid=$!; pids+=("$xterm_pid")
  wait_until 30 "the xterm window did not come up" window_of_pid xterm_window "$xterm_pid"
  focus "$xterm_window"
  phone_start B --host 127.0.0.1 --port "$(lan_port)"
  wait_until 30 "phone B's session did not come up" phone_up B
  phone_send B "preedit apple banana cherry"
  wait_until 20 "the engine did not take over for the utterance" engine_is "$engine_id"
  wait_until 20 "the input method did not report itself in xterm" sh -c \
    "grep hostContextUpdate '$E/B-phone.out' | tail -1 | grep -q '\"ime_active\":true'"
  # The user types on the live text well within the restore delay (2 s here) that each revision starts anew.
  phone_send B "preedit apple banana cherry dolphin"
  sleep 0.5
  xdotool type --delay 40 77
  wait_until 20 "the keys did not commit the live text" phone_interrupted B 1
  wait_until 20 "the text and the keys did not arrive: '$(cat "$out")'" sh -c "[ \"\$(wc -c <'$out')\" -ge 29 ]"
  # Each character once; in order but for the loaded machine's rare overtaking key (input-method.md), which is
  # told, not failed (the xterm rounds of key_order_test count it).
  [ "$(fold -w1 <"$out" | sort | tr -d '\n')" = "$(printf 'apple banana cherry dolphin77' | fold -w1 | sort | tr -d '\n')" ] ||
    fault "xterm got '$(cat "$out")', not the text and 77 once each"
  [ "$(cat "$out")" = "apple banana cherry dolphin77" ] ||
    echo "   note: a key came before the live text in xterm: '$(cat "$out")'"
  local typed; typed="$(cat "$out")"
  phone_send B "preedit echo"
  wait_until 20 "the engine did not take over for the line" engine_is "$engine_id"
  wait_until 20 "the input method did not report itself in xterm for the line" sh -c \
    "grep hostContextUpdate '$E/B-phone.out' | tail -1 | grep -q '\"ime_active\":true'"
  phone_send B "preedit echo hello"
  sleep 0.5
  xdotool key Return
  wait_until 20 "Return did not commit the live line" phone_interrupted B 2
  local expected
  expected="$(printf '%secho hello\nx' "$typed")"; expected="${expected%x}"
  wait_until 20 "the line did not arrive: '$(cat "$out")'" sh -c "[ \"\$(wc -c <'$out')\" -ge ${#expected} ]"
  [ "$(cat "$out"; printf x)" = "${expected}x" ] || fault "xterm got '$(cat "$out")', not the line and then Return"
  phone_send B "sleep 100"
  phone_end B
  [ "$phone_status" = 0 ] || fail "phone B ended with $phone_status"
  stop "$xterm_pid"; stop "$xim"
  ok "xterm got '$(tr '\n' '|' <"$out")'"
}

# ---- exactly once through IBus, and the user's keyboard after dictation ----------------------------------------

# Forty words dictated at 16 revisions a second into two GTK 3 entries while the focus moves between them every
# 0.3 s and the entries' program moves the cursor (an input-method reset) every 0.5 s: each word is in the fields
# once, or the phone was told it was not typed.
e2e_forty_words_across_focus_changes_and_resets() {
  say "40 words while the focus moves every 0.3 s and the field resets every 0.5 s: each word once, or told"
  after_last_restore
  local pid1 pid2 g1 g2 words="" i w
  : >"$E/gtk1.txt"; : >"$E/gtk2.txt"
  (GTK_IM_MODULE=ibus spawn "$gtk_field" "$E/gtk1.txt") >"$E/gtk1.err" 2>&1 &
  pid1=$!; pids+=("$pid1")
  (GTK_IM_MODULE=ibus spawn "$gtk_field" "$E/gtk2.txt") >"$E/gtk2.err" 2>&1 &
  pid2=$!; pids+=("$pid2")
  wait_until 30 "the first GTK entry did not come up" window_of_pid g1 "$pid1"
  wait_until 30 "the second GTK entry did not come up" window_of_pid g2 "$pid2"
  focus "$g1"
  for ((i = 0; i < 40; i++)); do words+="w$(printf %02d "$i") "; done
  phone_start B --host 127.0.0.1 --port "$(lan_port)" --rate 16
  wait_until 30 "phone B's session did not come up" phone_up B
  # Moves the focus every 0.3 s and resets the entries every 0.5 s for as long as the dictation runs.
  (
    for ((i = 1; i <= 40; i++)); do
      sleep 0.1
      if [ $((i % 3)) = 0 ]; then
        if [ $((i / 3 % 2)) = 1 ]; then xdotool windowactivate "$g2"; else xdotool windowactivate "$g1"; fi
      fi >/dev/null 2>&1
      [ $((i % 5)) = 0 ] && kill -USR1 "$pid1" "$pid2" 2>/dev/null
    done
  ) &
  local mover=$!
  phone_send B "dictate ${words% }"
  wait "$mover"
  phone_send B "sleep 1500"
  # Each word is typed, or named in an error the phone got.
  told() { grep -i '"error"' "$E/B-phone.out" | grep -q -- "$1"; }
  accounted() {
    local typed w
    typed=" $(cat "$E/gtk1.txt") $(cat "$E/gtk2.txt") "
    for w in $words; do
      case "$typed" in *"$w"*) ;; *) told "$w" || return 1 ;; esac
    done
  }
  wait_until 30 "words were neither typed nor reported: '$(cat "$E/gtk1.txt")' '$(cat "$E/gtk2.txt")'" accounted
  sleep 1
  local typed count lost=""
  typed="$(cat "$E/gtk1.txt") $(cat "$E/gtk2.txt")"
  for w in $words; do
    count="$(printf '%s' "$typed" | grep -o -- "$w" | wc -l)"
    [ "$count" -le 1 ] || fault "'$w' typed $count times: '$typed'"
    [ "$count" = 1 ] || lost+="$w "
  done
  phone_send B "sleep 100"
  phone_end B
  [ "$phone_status" = 0 ] || fail "phone B ended with $phone_status"
  stop "$pid1"; stop "$pid2"
  ok "typed '$typed'${lost:+; told the phone of: $lost}"
}

# With the default settings ("switch back when I type" off), the user types right after dictating: the keys go
# in as their keyboard gives them, and their source comes back after the delay.
e2e_typing_right_after_dictation() {
  say "typing right after dictating, default settings: the text is what was typed, the user's source comes back"
  ibus engine xkb:us::eng 2>/dev/null
  wait_until 20 "the keyboard layout's engine could not be selected" engine_is xkb:us::eng
  focus "$field"
  local before after
  before="$(field_text "$E/field.out")"
  phone_start B --host 127.0.0.1 --port "$(lan_port)"
  wait_until 30 "phone B's session did not come up" phone_up B
  phone_send B "dictate dictated words"
  wait_until 30 "the dictation did not arrive" field_has "$E/field.out" "dictated words"
  xdotool type --delay 30 " and hello world"
  typed_as_typed() { field_text "$E/field.out" | grep -q "dictated words *and hello world$1\$"; }
  wait_until 20 "the typed text did not arrive as typed: '$(field_text "$E/field.out")'" typed_as_typed ""
  wait_until 30 "the user's source did not come back after typing" engine_is xkb:us::eng
  xdotool type --delay 30 " ok then"
  wait_until 20 "typing after the restore changed the text: '$(field_text "$E/field.out")'" typed_as_typed " ok then"
  after="$(field_text "$E/field.out")"; after="${after:${#before}}"
  phone_send B "sleep 100"
  phone_end B
  [ "$phone_status" = 0 ] || fail "phone B ended with $phone_status"
  ok "the field got '$after'; $(global_engine) in front"
}

# The companion stopped right after dictating, within the restore delay: the user's source is back at once (a
# clean stop), or at the next start (a companion that was killed).
e2e_stop_right_after_dictation() {
  local how
  for how in KILL TERM; do
    say "the companion gets SIG$how right after dictating: the user's source is back"
    ibus engine xkb:us::eng 2>/dev/null
    wait_until 20 "the keyboard layout's engine could not be selected" engine_is xkb:us::eng
    focus "$field"
    phone_start B --host 127.0.0.1 --port "$(lan_port)"
    wait_until 30 "phone B's session did not come up" phone_up B
    # Live text keeps the takeover for the restore delay after it: the stop comes well within it.
    phone_send B "preedit before the $how"
    wait_until 20 "the engine did not take over for the live text" engine_is "$engine_id"
    kill -"$how" "$companion_pid"
    wait "$companion_pid" 2>/dev/null
    phone_end B
    if [ "$how" = KILL ]; then
      sleep 1
      engine_is "$engine_id" || fail "the source changed although nothing could give it back: '$(global_engine)'"
      mv "$E/companion.log" "$E/companion-before-kill.log"
      start_companion
      wait_until 30 "the restarted companion does not listen on the LAN" log_has "$E/companion.log" \
        "LAN: listening on port"
    fi
    wait_until 20 "the user's source is not back after SIG$how" engine_is xkb:us::eng
    ok "xkb:us::eng in front after SIG$how"
  done
}

# The companion quit (SIGTERM) while a file comes in: its partial file is gone when it has ended, not at the next start.
e2e_quit_mid_transfer() {
  say "the companion quit mid-transfer deletes the partial file as it stops"
  mv "$E/companion.log" "$E/companion-before-quit.log"
  start_companion
  wait_until 30 "the companion does not listen on the LAN" log_has "$E/companion.log" "LAN: listening on port"
  head -c 40000000 /dev/urandom >"$E/quit.bin"
  # Small chunks, so the transfer is under way (a chunk being written) when the companion is told to quit.
  phone_start A --host 127.0.0.1 --port "$(lan_port)" --chunk-size 1024
  wait_until 30 "phone A's session did not come up" phone_up A
  phone_send A "file $E/quit.bin"
  wait_until 30 "the transfer did not start" sh -c "find '$XDG_CACHE_HOME' -type f -name '.*.partial' -size +100k | grep -q ."
  kill -TERM "$companion_pid"
  wait "$companion_pid" 2>/dev/null
  phone_end A
  local left
  left="$(find "$XDG_CACHE_HOME" -type f -name '.*.partial')"
  [ -z "$left" ] || fail "the companion ended and left its partial file: $left"
  rm -f "$E/quit.bin"
  ok "no partial file once the companion has ended"
}

# Pinned files fill the cache: the smallest limit the preferences take (0.25 GiB), most of it one pinned file (sparse:
# it costs no disk), and an older unpinned file. A file that cannot fit beside the pinned one is refused, with a reason
# the phone shows; one that fits is kept, and the older unpinned file goes to make room.
e2e_file_beside_pinned_files() {
  say "a file received while pinned files fill the cache: kept, an older unpinned one goes; one that cannot fit is refused with a reason"
  local index root mib=1048576
  index="$(find "$XDG_CACHE_HOME" -name index.json | head -1)"
  [ -n "$index" ] || fail "the companion's cache has no index"
  root="$(dirname "$index")"
  mkdir -p "$root/2026-01-01"
  truncate -s $((253 * mib)) "$root/2026-01-01/0000000a_pinned video.mp4"
  head -c $((2 * mib)) /dev/urandom >"$root/2026-01-01/0000000b_older.bin"
  # The index names just these two: 255 MiB of the 256 MiB limit, the unpinned one an hour old.
  /usr/bin/python3 - "$root" "$index" <<'PY'
import datetime, json, sys
root, index = sys.argv[1], sys.argv[2]
def record(id, name, size, pinned, age):
    created = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=age)
    return {"id": id, "path": f"{root}/2026-01-01/{id}_{name}", "filename": name, "kind": "file", "byteSize": size,
            "createdAt": created.strftime("%Y-%m-%dT%H:%M:%SZ"), "isPinned": pinned, "injectAction": "none"}
with open(index, "w") as out:
    json.dump([record("0000000a", "pinned video.mp4", 253 << 20, True, 7200),
               record("0000000b", "older.bin", 2 << 20, False, 3600)], out)
PY
  echo '{"tx.mac.autoRestoreDelaySeconds": 2, "tx.mac.cacheMaxGB": 0.25}' >"$XDG_CONFIG_HOME/TalvixFennow/preferences.json"
  mv "$E/companion.log" "$E/companion-before-pinned.log"
  start_companion
  wait_until 30 "the companion does not listen on the LAN" log_has "$E/companion.log" "LAN: listening on port"
  [ -f "$root/2026-01-01/0000000b_older.bin" ] || fail "the start's sweep removed a file the cache had room for"
  head -c $((4 * mib)) /dev/urandom >"$E/too big.bin"
  head -c $((2 * mib)) /dev/urandom >"$E/fits.bin"
  phone_start A --host 127.0.0.1 --port "$(lan_port)"
  wait_until 30 "phone A's session did not come up" phone_up A
  phone_send A "file $E/too big.bin"
  phone_send A "wait-ack"
  phone_send A "file $E/fits.bin"
  phone_send A "wait-ack"
  wait_until 60 "the two files were not both acknowledged" sh -c "[ \$(grep -c '\"type\":\"mediaAck\"' '$E/A-phone.out') -ge 2 ]"
  # In order: the refusal's reason, its failed acknowledgement, then the kept file's acknowledgement.
  local verdict
  verdict="$(/usr/bin/python3 - "$E/A-phone.out" <<'PY'
import json, os, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
events = [l for l in lines if l.get("type") in ("error", "mediaAck")]
if len(events) < 3:
    print("expected a reason and two acknowledgements, got: %s" % events); sys.exit()
reason, refused, kept = events[:3]
if reason.get("type") != "error" or "pinned" not in reason.get("message", "") or reason.get("recoverable") is not False:
    print("no reason before the refusal: %s" % reason); sys.exit()
if refused.get("type") != "mediaAck" or refused.get("status") != "failed" or refused.get("saved_path"):
    print("the file that cannot fit was not refused: %s" % refused); sys.exit()
if kept.get("type") != "mediaAck" or kept.get("status") == "failed" or not kept.get("saved_path"):
    print("the file that fits was not received: %s" % kept); sys.exit()
print("ok %s|%s" % (kept["saved_path"], reason["message"]))
PY
)"
  case "$verdict" in ok\ *) ;; *) fail "$verdict" ;; esac
  local saved="${verdict#ok }"; saved="${saved%%|*}"
  wait_until 20 "the older unpinned file was not evicted to make room" sh -c "[ ! -e '$root/2026-01-01/0000000b_older.bin' ]"
  sleep 1
  cmp -s "$saved" "$E/fits.bin" || fail "the file acknowledged as received is not in the cache: '$saved'"
  [ -f "$root/2026-01-01/0000000a_pinned video.mp4" ] || fail "the pinned file was evicted"
  find "$XDG_CACHE_HOME" -type f -name '*too big*' | grep -q . && fail "the refused file was kept"
  phone_send A "sleep 100"
  phone_end A
  ok "kept $saved; the older unpinned file went; the phone was told: ${verdict#*|}"
}

# ---- the run ----------------------------------------------------------------------------------------------------

# The input source comes back 2 s (the shortest delay) after dictation ends.
mkdir -p "$XDG_CONFIG_HOME/TalvixFennow"
echo '{"tx.mac.autoRestoreDelaySeconds": 2}' >"$XDG_CONFIG_HOME/TalvixFennow/preferences.json"

start_secrets

say "the input method registers its engine with ibus-daemon"
start_input_method
ok "ibus-daemon lists $engine_id"

say "a Qt text field (IBus input) and a window classed as a terminal come up"
QT_IM_MODULE=ibus start_recorder field
QT_IM_MODULE=ibus start_recorder terminal --class xterm XTerm
field="$field_window" terminal="$terminal_window"
ok "field window $field, terminal window $terminal"

say "the companion starts and puts its icon in the tray"
start_companion
wait_until 30 "the companion's icon is not in the tray" tray_icon
ok "icon embedded in the tray"

say "tray icon -> Pair Phone -> the pairing window's QR code is read back"
uri="$(pair_uri_from_tray)" || exit 1
ok "QR code: ${uri:0:40}..."
# The URI carries the pairing secret: a window opened from the tray shows it, nothing prints or logs it.
grep -qF "talvix-fennow://" "$E/companion.out" "$E/companion.log" && fail "the pairing URI of a tray window was printed"

say "phone A pairs with the URI from the QR code"
# This desktop has no LAN address the companion would advertise (and no DNS-SD): the phone goes to loopback.
"$phone" --identity "$E/A.json" --name "Phone A" --uri "$uri" --host 127.0.0.1 --port "$(lan_port)" >"$E/A-pair.out" 2>"$E/A-pair.err"
status=$?
[ "$status" = 0 ] || fail "phone A did not pair (exit $status)"
wait_until 20 "the companion did not record phone A as paired" log_has "$E/companion.log" "paired phones: 1"
# Once the pairing window closes the companion listens anew, for known phones only.
listening_after() { sed -n "/$1/,\$p" "$E/companion.log" | grep -q "LAN: listening on port"; }
wait_until 20 "the companion does not listen for known phones" listening_after "pairing window closed"
ok "paired; the companion lists one phone"

say "phone A comes back as a known phone; the field has the focus, the user's input source is a keyboard layout"
focus "$field"
ibus engine xkb:us::eng 2>/dev/null
wait_until 20 "the keyboard layout's engine could not be selected" engine_is xkb:us::eng
engine_before="$(global_engine)"
phone_start A --rate 20 --host 127.0.0.1 --port "$(lan_port)"
wait_until 30 "phone A's session did not come up" phone_up A
ok "session up (global engine before dictation: '${engine_before:-none}')"

say "a dictated paragraph with corrections ends in the field exactly once"
paragraph="Grüße aus Köln, 你好世界 😀 and a café at ten ok"
phone_send A "preedit Grüße aus Koln"
wait_until 20 "the auto-takeover did not switch the input source to $engine_id" engine_is "$engine_id"
ok "while dictating the global engine is $engine_id"
phone_send A "preedit Grüße aus Köln, 你好"
phone_send A "preedit Grüße aus Köln, 你好世界 😀 and a"
phone_send A "preedit $paragraph"
phone_send A "commit"
wait_until 30 "the paragraph did not arrive in the field" field_is "$E/field.out" "$paragraph"
[ "$(count_in_field "$E/field.out" "Grüße")" = 1 ] || fail "the paragraph is in the field more than once"
# Words reach a Qt field as they settle, never one the phone corrected afterwards: everything the field held on the
# way was a beginning of the committed paragraph.
while IFS= read -r seen; do
  [[ "$paragraph" == "$seen"* ]] ||
    fail "the field saw text other than the final paragraph: $(sed -n 's/^[0-9]* text //p' "$E/field.out" | tr '\n' '|')"
done < <(sed -n 's/^[0-9]* text //p' "$E/field.out")
ok "the field holds the paragraph once; on the way: $(sed -n 's/^[0-9]* text //p' "$E/field.out" | tr '\n' '|')"
wait_until 30 "the input source was not restored to '${engine_before}'" engine_is "$engine_before"
ok "after dictation the global engine is '${engine_before:-none}' again"

say "keys from the phone act in the field: backspace, left, backspace, right, return"
text="$paragraph"
phone_send A "key backspace"
text="${text:0:-1}"
wait_until 20 "backspace did not delete the last character" field_is "$E/field.out" "$text"
phone_send A "key left"
phone_send A "key backspace"
text="${text:0:-2}${text: -1}"
wait_until 20 "left + backspace did not delete the character before the cursor" field_is "$E/field.out" "$text"
phone_send A "key right"
phone_send A "key return"
wait_until 20 "return did not reach the field" log_has "$E/field.out" " return"
ok "the field reads '$text' and saw Return"

say "clipboard text from the phone is pasted"
phone_send A "clipboard (from the phone)"
text="$text(from the phone)"
wait_until 20 "the clipboard text was not pasted at the end of the field" field_is "$E/field.out" "$text"
ok "pasted once"

say "the user's keyboard layout in a GTK password field: the phone sees Secure Input, its clipboard text is refused"
: >"$E/password.out"
phone_lines="$(wc -l <"$E/A-phone.out")"
(spawn "$gtk_field" "$E/password.out" --password) >"$E/password.err" 2>&1 &
password_pid=$!
pids+=("$password_pid")
password_window() { xdotool search --onlyvisible --name '^fennow-gtk-password-field$' 2>/dev/null | head -1 | grep .; }
wait_until 30 "the GTK password field did not come up" password_window
focus "$(password_window)"
engine_is xkb:us::eng || fail "the keyboard layout is not the input source in the password field: '$(global_engine)'"
refusals() { grep -c '"secure_input"' "$E/A-phone.out"; }
refused_before="$(refusals)"
wait_until 20 "the host context sent to the phone never said Secure Input is on" \
  sh -c "tail -n +$((phone_lines + 1)) '$E/A-phone.out' | grep -q '\"secure_input_enabled\":true'"
phone_send A "clipboard hunter2"
wait_until 20 "the phone was not told that Secure Input refused its clipboard text" sh -c "[ \$(grep -c '\"secure_input\"' '$E/A-phone.out') -gt $refused_before ]"
[ -s "$E/password.out" ] && fail "the phone's clipboard text was pasted into the password field: '$(cat "$E/password.out")'"
stop "$password_pid"
focus "$field"
wait_until 20 "Secure Input stayed on after the password field went away" \
  sh -c "grep '\"secure_input_enabled\"' '$E/A-phone.out' | tail -1 | grep -q '\"secure_input_enabled\":false'"
ok "refused, nothing in the password field; Secure Input off again once it is gone"

say "a file lands in the cache and its path is pasted into the field"
printf 'holiday notes\n%.0s' $(seq 2000) >"$E/holiday notes.txt"
phone_send A "file $E/holiday notes.txt"
phone_send A "wait-ack"
wait_until 30 "no file was pasted into the field" field_has "$E/field.out" "<file:"
pasted="$(field_text "$E/field.out" | sed -n 's/.*<file:\([^>]*\)>.*/\1/p')"
case "$pasted" in "$XDG_CACHE_HOME"/*) ;; *) fail "the pasted file '$pasted' is not in the cache" ;; esac
cmp -s "$pasted" "$E/holiday notes.txt" || fail "the cached file '$pasted' differs from the one sent"
ok "pasted $pasted, same bytes as sent"

say "clipboard text and a file sent back to back are each pasted once"
phone_send A "clipboard [back to back]"
phone_send A "file $E/holiday notes.txt"
phone_send A "wait-ack"
wait_until 30 "neither the clipboard text nor the file arrived" sh -c "[ \$(sed -n 's/^[0-9]* text //p' '$E/field.out' | tail -1 | grep -o '<file:' | wc -l) -gt 1 ]"
sleep_then_text="$(field_text "$E/field.out")"
[ "$(printf '%s' "$sleep_then_text" | grep -o '\[back to back\]' | wc -l)" = 1 ] ||
  fault "clipboard text followed at once by a file: the text was not pasted (the file's paste replaced it): '${sleep_then_text: -120}'"
[ "$(printf '%s' "$sleep_then_text" | grep -o '<file:' | wc -l)" = 2 ] ||
  fault "clipboard text followed at once by a file: the file was pasted $(( $(printf '%s' "$sleep_then_text" | grep -o '<file:' | wc -l) - 1 )) times"
ok "field ends with '${sleep_then_text: -60}'"

say "a file sent faster than the companion handles it, right behind a paste, is slowed down, not cut off"
# Small chunks make the companion's work per byte high, so the phone gets far ahead of it.
phone_send A "sleep 100"
phone_end A
[ "$phone_status" = 0 ] || fail "phone A ended with $phone_status"
phone_start A --host 127.0.0.1 --port "$(lan_port)" --chunk-size 4096
wait_until 30 "phone A's session did not come up" phone_up A
head -c $((32 * 1024 * 1024)) /dev/urandom >"$E/large.bin"
acks_before="$(grep -c '"type":"mediaAck"' "$E/A-phone.out")"
phone_send A "clipboard [before the large file]"
phone_send A "file $E/large.bin"
phone_send A "wait-ack 120000"
wait_until 120 "the large file was not acknowledged" sh -c "[ \$(grep -c '\"type\":\"mediaAck\"' '$E/A-phone.out') -gt $acks_before ] ||
  { kill -0 $(phone_pid A) 2>/dev/null || { echo 'phone A ended: the companion cut it off' >&2; exit 0; }; exit 1; }"
kill -0 "$(phone_pid A)" 2>/dev/null || fail "phone A ended during the large file: $(tail -2 "$E/A-phone.err")"
large_ack="$(grep '"type":"mediaAck"' "$E/A-phone.out" | tail -1)"
large_saved="$(printf '%s' "$large_ack" | sed -n 's/.*"saved_path":"\([^"]*\)".*/\1/p')"
case "$large_ack" in *'"status":"failed"'*) fail "the large file was refused: $large_ack" ;; esac
cmp -s "$large_saved" "$E/large.bin" || fail "the cached large file '$large_saved' differs from the one sent"
rm -f "$E/large.bin"
ok "acknowledged $(printf '%s' "$large_ack" | sed -n 's/.*"status":"\([^"]*\)".*/\1/p'), same bytes as sent"

say "into the terminal window (an IBus client) the file's escaped path is typed by the input method"
focus "$terminal"
wait_until 20 "the companion did not see the terminal in front" grep -q '"is_terminal":true' "$E/A-phone.out"
phone_send A "file $E/holiday notes.txt"
phone_send A "wait-ack"
wait_until 30 "nothing was typed into the terminal window" sh -c "sed -n 's/^[0-9]* text //p' '$E/terminal.out' | grep -q notes"
wait_until 10 "the typed path is incomplete" sh -c "sed -n 's/^[0-9]* text //p' '$E/terminal.out' | tail -1 | grep -q 'notes\.txt'"
typed="$(field_text "$E/terminal.out" | sed 's/\\\\/\\/g')"   # the recorder writes a backslash as two
case "$typed" in *"notes\\ "*|*"'"*) ;; *) fail "the typed path '$typed' is not escaped for a shell" ;; esac
unescaped="$(printf '%s' "${typed% }" | sed "s/\\\\\(.\)/\\1/g; s/'//g")"
[ -f "$unescaped" ] && cmp -s "$unescaped" "$E/holiday notes.txt" || fail "the typed path '$typed' does not name the cached file"
ok "typed '$typed'"

say "the input method killed mid-utterance and restarted: nothing lost or doubled, dictation resumes"
focus "$field"
# The path typed into the terminal took the input source over; this utterance starts from the restored layout,
# so its takeover is news to the phone (ime_active turns true) whatever the timing of the steps before.
wait_until 30 "the input source was not restored after the terminal path" engine_is "$engine_before"
before_kill="$(field_text "$E/field.out")"
preedits_seen() { grep -c "event sync type=32" "$E/companion.log"; }
preedits_before="$(preedits_seen)"
phone_send A "preedit alpha beta"
wait_until 20 "the engine did not take over for the utterance" engine_is "$engine_id"
wait_until 20 "the companion did not pass on the live text" sh -c "[ \$(grep -c 'event sync type=32' '$E/companion.log') -gt $preedits_before ]"
wait_until 20 "the input method did not report itself active" sh -c "tail -1 '$E/A-phone.out' | grep -q '\"ime_active\":true'"
# Every dictation so far found our engine after the takeover: none was answered "no input method".
grep -q "No input method is active" "$E/A-phone.out" &&
  fault "the phone was told that no input method is active, although its text arrived (first update of a takeover)"
stop_killed="$im_pid"
kill -KILL "$im_pid"; wait "$im_pid" 2>/dev/null
ok "input method $stop_killed killed while 'alpha beta' was live"
phone_send A "preedit alpha beta gamma"
start_input_method
ok "input method restarted as $im_pid"
phone_send A "commit"
wait_until 30 "the utterance did not arrive after the restart" field_has "$E/field.out" "gamma"
# The live text leaves the field with the engine that goes away; the utterance goes on in the restarted one.
after_kill="$(field_text "$E/field.out")"; after_kill="${after_kill:${#before_kill}}"
[ "$(printf '%s' "$after_kill" | grep -o alpha | wc -l)" = 1 ] || fault "words typed twice after the input method was killed: '$after_kill'"
printf '%s' "$after_kill" | grep -q "alpha beta *gamma" || fault "words lost after the input method was killed: '$after_kill'"
phone_send A "dictate resumed"
wait_until 30 "dictation did not resume after the restart" field_has "$E/field.out" "resumed"
after_kill="$(field_text "$E/field.out")"
ok "field after the restart: '${after_kill:${#before_kill}}'"
phone_send A "sleep 100"
phone_end A
[ "$phone_status" = 0 ] || fail "phone A ended with $phone_status"

say "the phone killed mid-transfer leaves no partial file in the cache"
cache_files() { find "$XDG_CACHE_HOME" -type f ! -name '*.json' | sort; }
cache_files >"$E/cache-before"
head -c 40000000 /dev/urandom >"$E/big.bin"
# Small chunks, so the transfer is still under way when it is caught (a fast one ended before the kill).
phone_start A --host 127.0.0.1 --port "$(lan_port)" --chunk-size 1024
wait_until 30 "phone A's session did not come up" phone_up A
phone_send A "file $E/big.bin"
wait_until 30 "the transfer did not start" sh -c "[ \"\$(find '$XDG_CACHE_HOME' -type f -size +100k ! -name '*.json' | wc -l)\" -gt \
  \"\$(wc -l <'$E/cache-before')\" ] || grep -q 'bytes=' '$E/companion.log'"
kill -KILL "$(phone_pid A)"
phone_end A
ok "phone killed mid-transfer"
wait_until 60 "a partial file stayed in the cache: $(cache_files | tr '\n' ' ')" bash -c "cmp -s '$E/cache-before' <(find '$XDG_CACHE_HOME' -type f ! -name '*.json' | sort)"
ok "the cache holds only the files it held before"

say "the companion killed mid-transfer and restarted: it removes the partial file; phone A comes back without pairing"
phone_start A --host 127.0.0.1 --port "$(lan_port)" --chunk-size 1024
wait_until 30 "phone A's session did not come up" phone_up A
phone_send A "file $E/big.bin"
wait_until 30 "the transfer did not start" sh -c "find '$XDG_CACHE_HOME' -type f -name '.*.partial' -size +100k | grep -q ."
kill -STOP "$(phone_pid A)"  # the transfer holds still: it cannot end before the companion is killed
kill -KILL "$companion_pid"
wait "$companion_pid" 2>/dev/null
kill -CONT "$(phone_pid A)"
phone_end A
ok "companion killed with $(find "$XDG_CACHE_HOME" -type f -name '.*.partial' | wc -l) partial file(s) in the cache"
mv "$E/companion.log" "$E/companion-first.log"
start_companion
wait_until 30 "a partial file survived the restart: $(cache_files | tr '\n' ' ')" bash -c "cmp -s '$E/cache-before' <(find '$XDG_CACHE_HOME' -type f ! -name '*.json' | sort)"
ok "the cache holds only the files it held before"
wait_until 30 "the restarted companion does not listen on the LAN" log_has "$E/companion.log" "LAN: listening on port"
port="$(lan_port)"
phone_start A --host 127.0.0.1 --port "$port"
wait_until 30 "phone A was not let back in (its key should have survived in the keychain)" phone_up A
log_has "$E/companion.log" "pairing window open" && fail "the restarted companion opened a pairing window"
# The input method reconnects once a second: text sent before it is back is refused with an error.
wait_until 30 "the input method did not reconnect to the restarted companion" log_has "$E/companion.log" "input_method_connected"
phone_send A "dictate after the restart"
wait_until 30 "dictation after the companion's restart did not arrive" field_has "$E/field.out" "after the restart"
ok "known phone reconnected on port $port and dictated"

say "a second start while a file is received: the running one shows its window, the second one ends, the file arrives"
# Small chunks, so the transfer lasts long enough to be caught under way.
phone_send A "sleep 100"
phone_end A
head -c 100000000 /dev/urandom >"$E/slow.bin"
phone_start A --host 127.0.0.1 --port "$port" --chunk-size 1024
wait_until 30 "phone A's session did not come up" phone_up A
phone_send A "file $E/slow.bin"
wait_until 30 "the transfer did not start" sh -c "find '$XDG_CACHE_HOME' -type f -name '.*.partial' -size +100k | grep -q ."
# The phone holds still meanwhile, so the second start falls inside the transfer however fast it is.
kill -STOP "$(phone_pid A)"
(spawn timeout 60 "$companion") >"$E/second-start.out" 2>"$E/second-start.log"; second_status=$?
kill -CONT "$(phone_pid A)"
# It asks the running one to bring its window forward, which says it did: the second one ends with 0.
[ "$second_status" = 0 ] || fail "a second companion ended with $second_status (expected 0): $(tail -2 "$E/second-start.log")"
log_has "$E/second-start.log" "already running" || fail "the second companion did not say that one is running"
ok "the second companion ended with 0 and said so"
# The running companion's popover came forward; the user hides it with a click on the tray icon.
wait_until 20 "the second start did not bring the running companion's popover forward" popover_window
click_window_center "$(tray_icon)"
wait_until 20 "a click on the tray icon did not hide the popover" sh -c \
  "! xdotool search --onlyvisible --name '^Talvix Fennow\$' >/dev/null 2>&1"
focus "$field"
file_acked() { grep -q '"type":"mediaAck"' "$E/A-phone.out"; }
wait_until 60 "the file sent during the second start was not acknowledged" file_acked
ack="$(grep '"type":"mediaAck"' "$E/A-phone.out" | tail -1)"
case "$ack" in *'"status":"failed"'*) fail "the file sent during the second start failed: $ack" ;; esac
saved="$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1]).get("saved_path", ""))' "$ack")"
cmp -s "$saved" "$E/slow.bin" || fail "the cached file '$saved' is not the file sent"
ok "acknowledged ($(printf '%s' "$ack" | sed -n 's/.*"status":"\([a-z_]*\)".*/\1/p')), the cached file matches"

say "a second phone takes over the session; the first one is told"
uri="$(pair_uri_from_tray)" || exit 1
focus "$field"
# Its name tries to forge a log line: the companion's log shows it on one line, the line feed escaped.
phone_start B --name $'Phone B\nTalvixFennow: phone disconnected (forged)' --uri "$uri" --host 127.0.0.1 --port "$(lan_port)"
wait_until 30 "phone B's session did not come up" phone_up B
grep -q "^TalvixFennow: phone disconnected (forged)" "$E/companion.log" && fail "a phone's name forged a line of the log"
log_has "$E/companion.log" 'phone connected: Phone B\nTalvixFennow: phone disconnected (forged)' ||
  fail "phone B's name is not in the log, escaped on one line"
wait_until 30 "phone A was not told that phone B took over" bash -c "! kill -0 $(phone_pid A) 2>/dev/null"
phone_end A; status_a=$phone_status
ok "phone A ended with exit code $status_a; its last output: $(tail -1 "$E/A-phone.out") $(tail -1 "$E/A-phone.err")"
[ "$status_a" != 0 ] || fail "phone A ended with 0 although its session was taken over"
grep -q '"type": *"error".*replaced this one' "$E/A-phone.out" || fail "phone A was closed without the reason"
phone_send B "dictate phone B now"
wait_until 30 "phone B's dictation did not arrive" field_has "$E/field.out" "phone B now"
phone_send B "sleep 100"
phone_end B; status_b=$phone_status
[ "$status_b" = 0 ] || fail "phone B ended with $status_b"
ok "phone B dictates into the field"

say "two phones scan one code: one is paired, the other refused"
uri="$(pair_uri_from_tray)" || exit 1
paired_before="$(sed -n 's/.*paired phones: \([0-9]*\).*/\1/p' "$E/companion.log" | tail -1)"
port="$(lan_port)"
pair_with_code() {  # NAME: a phone pairing with the code in the background; its pid in NAME_pid
  (spawn "$phone" --identity "$E/$1.json" --name "Phone $1" --uri "$uri" --host 127.0.0.1 --port "$port" \
     --trace-handshake) >"$E/$1-pair.out" 2>"$E/$1-pair.err" &
  printf -v "$1_pid" '%s' "$!"
  pids+=("$!")
}
# With the keyring held still, the first phone's pairing waits in its keychain write after its proof, so the
# second phone proves the same code while the first is still pairing.
[ -n "${keyring_pid:-}" ] && kill -STOP "$keyring_pid"
pair_with_code C
[ -n "${keyring_pid:-}" ] && wait_until 20 "phone C did not send its pairing request" log_has "$E/C-pair.err" "sent pairRequest"
pair_with_code D
one_ended() { ! kill -0 "$C_pid" 2>/dev/null || ! kill -0 "$D_pid" 2>/dev/null; }
# The refused one is answered at once; a few seconds, well within the handshake's time limit.
if [ -n "${keyring_pid:-}" ]; then
  for _ in $(seq 50); do one_ended && break; sleep 0.1; done
  kill -CONT "$keyring_pid"
fi
{ wait "$C_pid"; } 2>/dev/null; c_status=$?
{ wait "$D_pid"; } 2>/dev/null; d_status=$?
ok "phone C ended with $c_status, phone D with $d_status"
if [ "$c_status" = 0 ] && [ "$d_status" = 0 ]; then fail "one pairing code paired two phones"; fi
[ "$c_status" = 0 ] || [ "$d_status" = 0 ] || fail "neither phone paired (C: $(tail -1 "$E/C-pair.err"); D: $(tail -1 "$E/D-pair.err"))"
if [ -n "${keyring_pid:-}" ]; then
  [ "$c_status" = 7 ] || [ "$d_status" = 7 ] || fail "the second phone was not refused as a pairing (exit codes $c_status, $d_status)"
fi
wait_until 20 "the companion does not list one more phone" log_has "$E/companion.log" "paired phones: $((paired_before + 1))"
sleep 1
log_has "$E/companion.log" "paired phones: $((paired_before + 2))" && fail "the refused phone was stored as paired"
ok "one phone paired, the other refused; the companion lists $((paired_before + 1)) phones"

e2e_new_session_after_interrupted_utterance
e2e_focus_away_and_back_while_dictating
e2e_xterm_keys_after_live_text
e2e_forty_words_across_focus_changes_and_resets
e2e_typing_right_after_dictation
e2e_stop_right_after_dictation
e2e_quit_mid_transfer
e2e_file_beside_pinned_files

if [ ${#faults[@]} -gt 0 ]; then
  printf 'FAULT: %s\n' "${faults[@]}" >&2
  [ "${FENNOW_E2E_STRICT:-1}" = 0 ] || { dump_logs; exit 1; }
fi
echo "PASS: end to end (${#faults[@]} fault(s) reported above)"
