#!/usr/bin/env bash
# Runs inside desktop-session.sh --tray: the program, started with a display, puts its icon in the tray and
# ends cleanly on SIGTERM; started without any display it runs without windows, says how to pair a phone (none
# is paired: --pair, not the tray it lacks) and ends cleanly too. One companion runs per user: a second start says so and ends with a non-zero
# status, leaving the first one's input-method socket served; the stale socket of a companion that was killed is
# replaced by the next one.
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
grep "no paired phone" "$log" | grep -q "tray" && fail "the headless program points to a tray icon it does not have"
echo "ok: with no paired phone the program says how to pair one"
socket="$(sed -n 's/.*listening for the input method on //p' "$log" | head -1)"
[ -S "$socket" ] || fail "no input-method socket at '$socket'"
served() { /usr/bin/python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$1"; }
served "$socket" || fail "the input-method socket is not served"

second="$FENNOW_DESKTOP_DIR/second.log"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 30 "$program" >"$second" 2>&1; status=$?
log="$second"
[ "$status" != 0 ] && [ "$status" != 124 ] || fail "a second companion did not end with an error (status $status)"
grep -q "already running" "$second" || fail "the second companion did not say that one is running"
log="$FENNOW_DESKTOP_DIR/headless.log"
served "$socket" || fail "the second companion took or removed the first one's input-method socket"
echo "ok: a second companion says one is running, ends with $status and leaves the first one's socket served"

kill -TERM "$pid"
wait "$pid"; status=$?
[ "$status" = 0 ] || fail "the headless program ended with $status after SIGTERM"
sed -n '/stopping/,$p' "$log" | grep -q "LAN: not listening" && fail "at stop the program said why the LAN is not listening"
echo "ok: without a display the program runs without windows and ends cleanly"

# A companion killed outright leaves its socket file; the next start replaces it. With --pair the pairing
# URI is printed, to standard output only.
log="$FENNOW_DESKTOP_DIR/killed.log"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "listening for the input method" "$log" && break; sleep 0.1; done
kill -KILL "$pid"; wait "$pid" 2>/dev/null
[ -S "$socket" ] || fail "the killed companion left no socket file (nothing stale to replace)"
log="$FENNOW_DESKTOP_DIR/after-kill.log"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --pair >"$FENNOW_DESKTOP_DIR/after-kill.out" 2>"$log" &
pid=$!
for _ in $(seq 100); do
  grep -q "Pairing URI: talvix-fennow://" "$FENNOW_DESKTOP_DIR/after-kill.out" && break
  kill -0 "$pid" 2>/dev/null || fail "the companion after a killed one ended early"
  sleep 0.1
done
grep -q "listening for the input method" "$log" || fail "the companion after a killed one did not take the socket"
served "$socket" || fail "the stale socket was not replaced"
grep -q "Pairing URI: talvix-fennow://" "$FENNOW_DESKTOP_DIR/after-kill.out" || fail "--pair printed no pairing URI"
grep -q "talvix-fennow://" "$log" && fail "the pairing URI went to the log"
# The PIN pairs over Bluetooth alone, and the window shows it only then: without Bluetooth it is not printed.
if grep -q "Bluetooth: no usable stack" "$log"; then
  grep -q "PIN:" "$FENNOW_DESKTOP_DIR/after-kill.out" && fail "--pair printed a PIN the pairing window does not show"
fi
kill -TERM "$pid"
wait "$pid"; status=$?
[ "$status" = 0 ] || fail "the companion after a killed one ended with $status after SIGTERM"
echo "ok: the stale socket of a killed companion is replaced; --pair prints the URI on standard output"
