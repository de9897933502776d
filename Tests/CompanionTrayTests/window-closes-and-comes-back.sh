#!/usr/bin/env bash
# Runs inside desktop-session.sh without a tray: the companion's menu is an ordinary window. Closing it the way
# the window manager's close button does hides it and the program goes on serving; a second start brings it
# back and ends with status 0, and a second start with --pair opens the running one's pairing window. The log
# says what the user has (a window, no tray icon).
set -uo pipefail
program="$1" close_window="$2"
log="$FENNOW_DESKTOP_DIR/no-tray.log"
pid=""
cleanup() { [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "-- program log" >&2; tail -8 "$log" >&2; exit 1; }

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, polling until SECONDS of wall time have passed.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended"
    sleep 0.1
  done
  return 1
}
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; }
# The program's viewable windows titled (or not titled, with -v) "Pair a Phone".
windows() {
  local window
  for window in $(xdotool search --onlyvisible --classname talvixfennow 2>/dev/null); do
    viewable "$window" || continue
    xdotool getwindowname "$window" 2>/dev/null | grep -q $1 "Pair a Phone" && echo "$window"
  done
}
main_window() { [ -n "$(windows -v)" ]; }
no_main_window() { ! main_window; }
pairing_window() { [ -n "$(windows -e)" ]; }
served() { /usr/bin/python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$1"; }

"$program" >"$log" 2>&1 &
pid=$!
wait_for 30 main_window || fail "no window of the program showed"
wait_for 10 grep -q "user interface: no system tray; the menu is a window" "$log" \
  || fail "the log does not say that the menu is a window"
grep -q "icon in the system tray" "$log" && fail "the log names a tray icon the user does not have"
echo "ok: without a tray the menu is a window, and the log says so"

window="$(windows -v | head -1)"
"$close_window" "$window" || fail "the window could not be asked to close"
wait_for 20 no_main_window || fail "the window did not close"
wait_for 10 grep -q "window closed; still serving" "$log" || fail "the program did not say it goes on"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "closing the window ended the program"
socket="$(sed -n 's/.*listening for the input method on //p' "$log" | head -1)"
served "$socket" || fail "the input-method socket is not served after the window closed"
echo "ok: closing the window leaves the program serving"

second="$FENNOW_DESKTOP_DIR/second.log"
timeout 60 "$program" >"$second" 2>&1; status=$?
[ "$status" = 0 ] || { cat "$second" >&2; fail "a second start ended with $status"; }
grep -q "already running.*it shows its window" "$second" || { cat "$second" >&2; fail "the second start did not say so"; }
wait_for 20 main_window || fail "the second start did not bring the window back"
echo "ok: a second start brings the window back and ends with 0"

timeout 60 "$program" --pair >"$FENNOW_DESKTOP_DIR/second-pair.out" 2>"$second"; status=$?
[ "$status" = 0 ] || { cat "$second" >&2; fail "a second start with --pair ended with $status"; }
wait_for 20 pairing_window || fail "a second start with --pair did not open the running one's pairing window"
[ -s "$FENNOW_DESKTOP_DIR/second-pair.out" ] && fail "the second start printed the running one's pairing secret"
echo "ok: a second start with --pair opens the running one's pairing window and ends with 0"

kill -TERM "$pid"; wait "$pid"; status=$?; pid=""
[ "$status" = 0 ] || fail "the program ended with $status after SIGTERM"
echo "ok: the program ends cleanly"
