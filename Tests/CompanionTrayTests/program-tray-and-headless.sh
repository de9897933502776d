#!/usr/bin/env bash
# Runs inside desktop-session.sh --tray: the program, started with a display, puts its icon in the tray and
# ends cleanly on SIGTERM; started without any display it runs without windows, says how to pair a phone (none
# is paired) and ends cleanly too.
set -uo pipefail
program="$1"
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && tail -5 "$log" >&2; exit 1; }

log="$FENNOW_DESKTOP_DIR/with-display.log"
"$program" >"$log" 2>&1 &
pid=$!
# The icon is embedded when one of the program's windows lies inside the tray host's panel window.
source "$(dirname "$0")/../Desktop/tray-windows.sh"
embedded=""
for _ in $(seq 100); do
  embedded="$(tray_icon)" && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended early"
  sleep 0.1
done
[ -n "$embedded" ] || fail "no window of the program was embedded in the tray"
kill -TERM "$pid"
wait "$pid"; status=$?
[ "$status" = 0 ] || fail "the program ended with $status after SIGTERM"
echo "ok: with a display the program shows its tray icon and ends cleanly"

log="$FENNOW_DESKTOP_DIR/headless.log"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "listening for the input method" "$log" && break
  kill -0 "$pid" 2>/dev/null || fail "the headless program ended early"
  sleep 0.1
done
grep -q "listening for the input method" "$log" || fail "the headless program did not start its services"
# No phone is paired in this fresh home: the program says how to pair one.
for _ in $(seq 100); do grep -q "no paired phone: .*--pair" "$log" && break; sleep 0.1; done
grep -q "no paired phone: .*--pair" "$log" || fail "the headless program does not say how to pair a phone"
kill -TERM "$pid"
wait "$pid"; status=$?
[ "$status" = 0 ] || fail "the headless program ended with $status after SIGTERM"
echo "ok: without a display the program runs without windows, says how to pair, and ends cleanly"
