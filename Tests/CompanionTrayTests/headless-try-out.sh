#!/usr/bin/env bash
# headless-try-out.sh PROGRAM PHONE: the README's try-out on a machine without a display, an input method
# framework or a session bus. The companion runs; a second start with --pair gets a pairing window from it,
# prints that window's URI (and the PIN where Bluetooth is there) and ends with 0; the command-line phone pairs
# with that URI and, as a known phone, runs the README's stdin script: the companion answers the dictation ("No
# input method is active") and the key ("could not type the key") before the script's closing `sleep 2000`
# ends. Nothing can bring an input method here, so no answer waits for one: a script of three utterances and a
# key gets the key's answer within its `sleep 3000` too (waiting a second for each text, it came after 6 s).
#
# Everything lives in one temp folder; the companion is the script's child, stopped by pid.
set -uo pipefail
program="$1"
phone="$2"

T="$(mktemp -d "${TMPDIR:-/tmp}/fennow-try-out.XXXXXX")"
companion_pid=""
cleanup() {
  if [ -n "$companion_pid" ]; then
    kill -TERM "$companion_pid" 2>/dev/null
    for _ in $(seq 300); do kill -0 "$companion_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$companion_pid" 2>/dev/null
    wait "$companion_pid" 2>/dev/null
  fi
  rm -rf "$T"
}
trap cleanup EXIT
trap "exit 1" INT TERM

log="$T/companion.log"
fail() {
  echo "FAIL: $*" >&2
  echo "the companion's log:" >&2
  sed 's/^/  /' "$log" >&2
  exit 1
}
# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds or SECONDS of wall-clock time passed.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ "$SECONDS" -ge "$until" ] && return 1
    sleep 0.1
  done
}
logged() { grep -q -- "$1" "$log"; }
# The port the companion listens on after the last line that says $1 (the whole log when empty).
port_after() { sed -n "${1:+/$1/,\$}s/.*LAN: listening on port \([0-9]*\).*/\1/p" "$log" | tail -1; }
has_port_after() { [ -n "$(port_after "$1")" ]; }

mkdir -p "$T/home" && mkdir -m 0700 "$T/runtime"
headless() {  # exec: a child started with & is then the program itself, stopped by its pid
  exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u IBUS_ADDRESS -u QT_IM_MODULE -u GTK_IM_MODULE \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$T/no-bus" HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" \
    XDG_DATA_HOME="$T/home/.local/share" XDG_CACHE_HOME="$T/home/.cache" XDG_RUNTIME_DIR="$T/runtime" "$@"
}

(headless "$program") >"$T/companion.out" 2>"$log" &
companion_pid=$!
wait_for 120 logged "listening for the input method" || fail "the companion did not start serving"

# A second start with --pair: the running one has no window to show the code in, so this one prints it.
(headless timeout 120 "$program" --pair) >"$T/second.out" 2>"$T/second.log"; status=$?
[ "$status" = 0 ] || { cat "$T/second.log" >&2; fail "a second start with --pair ended with $status"; }
uri="$(sed -n 's/^Pairing URI: \(talvix-fennow:\/\/[^ ]*\)$/\1/p' "$T/second.out")"
[ -n "$uri" ] || { cat "$T/second.out" "$T/second.log" >&2; fail "a second start with --pair printed no pairing URI"; }
grep -q "talvix-fennow://" "$T/second.log" && fail "the second start wrote the pairing URI to its log"
if logged "Bluetooth: no usable stack"; then
  grep -q "^PIN:" "$T/second.out" && fail "the second start printed a PIN the pairing window does not show"
else
  grep -q "^PIN: [0-9]\{6\}$" "$T/second.out" || fail "the second start printed no PIN although Bluetooth is there"
fi
grep -q "talvix-fennow://" "$T/companion.out" && fail "the running companion printed the second start's URI itself"
echo "ok: a second start with --pair prints the running companion's pairing URI and ends with 0"

# The phone pairs with that URI on the port the companion opened for the pairing window.
wait_for 60 has_port_after "a second start asks for a pairing window" || fail "no listener for the pairing window"
port="$(port_after "a second start asks for a pairing window")"
identity="$T/phone.json"
timeout 120 "$phone" --identity "$identity" --host 127.0.0.1 --port "$port" --uri "$uri" >"$T/pair.out" 2>&1 ||
  { cat "$T/pair.out" >&2; fail "the phone did not pair with the printed URI"; }
wait_for 60 has_port_after "pairing window closed" || fail "the companion does not listen for known phones"
port="$(port_after "pairing window closed")"
echo "ok: the phone paired with the URI the second start printed"

# run_script NAME SCRIPT: the known phone runs SCRIPT from stdin; its output is left in $T/NAME.out.
run_script() {
  printf "$2" | timeout 120 "$phone" --identity "$identity" --host 127.0.0.1 --port "$port" --script - \
    >"$T/$1.out" 2>"$T/$1.err" || { cat "$T/$1.err" >&2; fail "the phone's $1 script failed"; }
}
expect_answers() {  # expect_answers NAME: the script's dictation and key were both answered before it ended
  grep -q "No input method is active on the desktop" "$T/$1.out" ||
    { cat "$T/$1.out" >&2; fail "$1: the dictation's answer did not arrive before the script ended"; }
  grep -q "The desktop could not type the key" "$T/$1.out" ||
    { cat "$T/$1.out" >&2; fail "$1: the key's answer did not arrive before the script ended"; }
}
# The README's stdin example, as written there.
run_script readme 'preedit hello wold\npreedit hello world\ncommit\nkey return\nsleep 2000\n'
expect_answers readme
run_script three-utterances 'preedit one\ncommit\npreedit two\ncommit\npreedit three\ncommit\nkey return\nsleep 3000\n'
expect_answers three-utterances
[ "$(grep -c "No input method is active on the desktop" "$T/three-utterances.out")" = 3 ] ||
  { cat "$T/three-utterances.out" >&2; fail "three utterances were not each answered once"; }
echo "ok: the dictation and the key are answered before the README's script ends"

kill -TERM "$companion_pid"
wait "$companion_pid"; status=$?
companion_pid=""
[ "$status" = 0 ] || fail "the companion ended with $status after SIGTERM"
echo "ok: the companion ends cleanly"
