#!/usr/bin/env bash
# Runs inside desktop-session.sh (without its tray): the program's icon sits in a tray host this script starts;
# when that host ends the program shows its window, so the user is never left with neither; when a host starts
# again the icon comes back and the window goes.
set -uo pipefail
program="$1"
command -v trayer >/dev/null || { echo "SKIP: trayer is not installed" >&2; exit 77; }
source "$(dirname "$0")/../Desktop/tray-windows.sh"

trayer_pid="" pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$trayer_pid" ] && kill "$trayer_pid" 2>/dev/null && wait "$trayer_pid" 2>/dev/null
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -5 "$log" >&2; exit 1; }

start_tray() {
  trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 30 \
    --transparent false >>"$FENNOW_DESKTOP_DIR/trayer-own.log" 2>&1 &
  trayer_pid=$!
  for _ in $(seq 100); do
    [ -n "$(xprop -name panel 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  fail "trayer did not start"
}

# The program's viewable top-level window that is not its tray icon (the popover shown as a window).
program_window() {
  local window
  for window in $(xdotool search --onlyvisible --classname talvixfennow 2>/dev/null); do
    inside_tray "$window" && continue
    xwininfo -id "$window" 2>/dev/null | grep -q IsViewable || continue
    echo "$window"
    return 0
  done
  return 1
}

wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.1
  done
  return 1
}

log="$FENNOW_DESKTOP_DIR/tray-host.log"
start_tray
"$program" >"$log" 2>&1 &
pid=$!
wait_for 20 tray_icon || fail "no icon in the tray"
program_window >/dev/null && fail "a window shows although the tray holds the icon"
echo "ok: the icon is in the tray"

kill "$trayer_pid"; wait "$trayer_pid" 2>/dev/null; trayer_pid=""
wait_for 20 program_window || fail "the tray host ended and no window of the program showed"
echo "ok: without the tray host the program shows its window"

start_tray
wait_for 20 tray_icon || fail "the tray host returned and the icon did not"
for _ in $(seq 100); do program_window >/dev/null || break; sleep 0.1; done
program_window >/dev/null && fail "the icon is back but the window still shows"
echo "ok: with a tray host again the icon is back and the window gone"

kill -TERM "$pid"; wait "$pid"; status=$?; pid=""
[ "$status" = 0 ] || fail "the program ended with $status after SIGTERM"
echo "ok: the program ends cleanly"
