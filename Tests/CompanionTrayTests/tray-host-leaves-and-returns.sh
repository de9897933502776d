#!/usr/bin/env bash
# Runs inside desktop-session.sh (without its tray): the program's icon sits in a tray host this script starts;
# when that host ends the program shows its window, so the user is never left with neither; when a host starts
# again the icon comes back and the window goes.
#
# The session has no window manager: what is checked is between the program and the tray host, and a window
# manager's handling of a dock that comes and goes beside an application window only adds its own timing.
set -uo pipefail
program="$1"
command -v trayer >/dev/null || { echo "SKIP: trayer is not installed" >&2; exit 77; }
source "$(dirname "$0")/../Desktop/tray-windows.sh"

trayer_pid="" pid="" watchdog_pid=""
log="$FENNOW_DESKTOP_DIR/tray-host.log"

# stop_process PID: TERM, then KILL after 5 s; the exit status is left in $stopped_status.
stop_process() {
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  stopped_status=$?
}
cleanup() {
  [ -n "$watchdog_pid" ] && kill "$watchdog_pid" 2>/dev/null && wait "$watchdog_pid" 2>/dev/null
  [ -n "$pid" ] && stop_process "$pid"
  [ -n "$trayer_pid" ] && stop_process "$trayer_pid"
}
trap cleanup EXIT
trap "exit 1" TERM

# What the desktop looks like, for a failure's report: whether the X server answers, the processes involved and
# where they wait, the windows, and the ends of the logs.
report() {
  echo "-- report" >&2
  if timeout 5 xdpyinfo >/dev/null 2>&1; then echo "X server: answers" >&2; else echo "X server: no answer in 5 s" >&2; fi
  ps -eo pid,ppid,stat,wchan:24,etimes,args 2>/dev/null \
    | grep -E "Xvfb|trayer|TalvixFennow|xdotool|xwininfo|xprop" | grep -v grep >&2
  timeout 5 xwininfo -root -tree 2>/dev/null | grep -E "talvixfennow|panel" | head -20 >&2
  echo "-- program log" >&2; tail -8 "$log" >&2 2>/dev/null
  echo "-- trayer log" >&2; tail -4 "$FENNOW_DESKTOP_DIR/trayer-own.log" >&2 2>/dev/null
}
fail() { echo "FAIL: $*" >&2; report; exit 1; }

# A hang anywhere (an X call that never returns included) ends the test with a report well before ctest's limit.
(
  sleep 150 & sleeper=$!
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  wait "$sleeper"
  echo "FAIL: the test took over 150 s" >&2; report; kill -TERM $$
) &
watchdog_pid=$!

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, polling until SECONDS of wall time have passed.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.1
  done
  return 1
}

start_tray() {
  trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 30 \
    --transparent false >>"$FENNOW_DESKTOP_DIR/trayer-own.log" 2>&1 &
  trayer_pid=$!
  local deadline=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$deadline" ]; do
    tray_panel_on_screen && return 0
    sleep 0.1
  done
  fail "trayer's panel did not come up on the screen"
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
no_program_window() { ! program_window; }

start_tray
"$program" >"$log" 2>&1 &
pid=$!
wait_for 30 tray_icon || fail "no icon in the tray"
program_window >/dev/null && fail "a window shows although the tray holds the icon"
echo "ok: the icon is in the tray"

stop_process "$trayer_pid"
[ "$stopped_status" != 137 ] || fail "trayer did not end on TERM"
trayer_pid=""
wait_for 30 program_window || fail "the tray host ended and no window of the program showed"
echo "ok: without the tray host the program shows its window"

start_tray
wait_for 30 tray_icon || fail "the tray host returned and the icon did not"
wait_for 10 no_program_window || fail "the icon is back but the window still shows"
echo "ok: with a tray host again the icon is back and the window gone"

stop_process "$pid"; pid=""
[ "$stopped_status" = 0 ] || fail "the program ended with $stopped_status after SIGTERM"
echo "ok: the program ends cleanly"
