#!/usr/bin/env bash
# Runs inside desktop-session.sh --tray --no-ibus: an ibus-daemon of this script's own that is stopped (SIGSTOP),
# and the companion started as an IBus desktop starts every program, with QT_IM_MODULE=ibus. Its socket takes
# connections and nothing answers them. The companion must serve, its icon in the tray, while the daemon stays
# stopped; once the daemon goes on again it still ends cleanly.
set -uo pipefail
program="$1"
command -v ibus-daemon >/dev/null || { echo "SKIP: ibus-daemon is not installed" >&2; exit 77; }
source "$(dirname "$0")/../Desktop/tray-windows.sh"

log="$FENNOW_DESKTOP_DIR/companion.log"
daemon_pid="" pid=""
stop_process() {  # stop_process PID: CONT and TERM, then KILL after 10 s; the exit status is left in $stopped_status.
  kill -CONT "$1" 2>/dev/null
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  stopped_status=$?
}
cleanup() {
  [ -n "$pid" ] && stop_process "$pid"
  [ -n "$daemon_pid" ] && stop_process "$daemon_pid"
}
trap cleanup EXIT
trap "exit 1" INT TERM
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -5 "$log" >&2; exit 1; }

export IBUS_ADDRESS="unix:path=$FENNOW_DESKTOP_DIR/ibus_socket"
ibus-daemon --panel=disable --emoji-extension=disable --config=disable --address="$IBUS_ADDRESS" \
  >"$FENNOW_DESKTOP_DIR/ibus.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 600); do ibus list-engine >/dev/null 2>&1 && break; sleep 0.1; done
ibus list-engine >/dev/null 2>&1 || fail "ibus-daemon did not answer"
kill -STOP "$daemon_pid"

QT_IM_MODULE=ibus "$program" >"$FENNOW_DESKTOP_DIR/companion.out" 2>"$log" &
pid=$!
for _ in $(seq 600); do
  grep -q "listening for the input method" "$log" && tray_icon >/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the companion ended"
  sleep 0.1
done
grep -q "listening for the input method" "$log" || fail "the companion did not serve within 60 s while IBus was stopped"
tray_icon >/dev/null || fail "the companion's icon did not reach the tray within 60 s while IBus was stopped"
[ "$(ps -o stat= -p "$daemon_pid" | cut -c1)" = T ] || fail "ibus-daemon did not stay stopped"
echo "ok: with ibus-daemon stopped and QT_IM_MODULE=ibus the companion serves and shows its icon"

kill -CONT "$daemon_pid"
stop_process "$pid"
pid=""
[ "$stopped_status" = 0 ] || fail "the companion ended with $stopped_status after SIGTERM"
echo "ok: after the daemon went on the companion ended cleanly"
