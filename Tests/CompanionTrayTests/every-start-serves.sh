#!/usr/bin/env bash
# every-start-serves.sh PROGRAM [STARTS]: the companion started STARTS times (120 by default), four at once,
# headless, each in a home of its own: every start must serve (say it listens for the input method, its socket
# accepts a connection) and end cleanly on SIGTERM. Starting four at once loads the machine, and the program's
# first moments are where a fault between its threads shows (a start that hangs before it serves). Half the rounds
# have a private session bus that starts no service (every name our start asks for is unknown at once), half a
# bus address where nothing listens.
#
# A start that has not served after 60 s is a hang: its threads are printed (gdb, when installed) and the run
# fails. The bus is the script's child, stopped by pid; everything lives in one temp folder.
set -uo pipefail
program="$1"
starts="${2:-120}"
command -v dbus-daemon >/dev/null || { echo "SKIP: dbus-daemon is not installed" >&2; exit 77; }

T="$(mktemp -d "${TMPDIR:-/tmp}/fennow-starts.XXXXXX")"
bus_pid="" running=()
stop_process() {  # stop_process PID: TERM, then KILL after 30 s; the exit status is left in $stopped_status.
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  stopped_status=$?
}
cleanup() {
  local pid
  for pid in "${running[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  [ -n "$bus_pid" ] && stop_process "$bus_pid"
  rm -rf "$T"
}
trap cleanup EXIT
trap "exit 1" INT TERM

cat >"$T/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$T/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$T/bus.conf" --nofork --nopidfile >"$T/bus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 600); do [ -S "$T/bus" ] && break; sleep 0.1; done
[ -S "$T/bus" ] || { echo "FAIL: the private session bus did not start" >&2; exit 1; }

served() { /usr/bin/python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$1" 2>/dev/null; }
failures=0
fail_start() {  # fail_start DIR PID WHAT, for start $i of the round
  failures=$((failures + 1)) failed[$i]=1
  echo "FAIL: start $(basename "$1"): $3; its log:" >&2
  sed 's/^/  /' "$1/log" >&2
  if [ -n "$2" ] && command -v gdb >/dev/null; then
    echo "  its threads:" >&2
    timeout 60 gdb -p "$2" -batch -ex "thread apply all bt" 2>/dev/null |
      grep -E "^Thread|^#[0-9]+ +0x[0-9a-f]+ in [^s]" | cut -c1-160 | sed 's/^/  /' >&2
  fi
}

rounds=$(((starts + 3) / 4))
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then bus="unix:path=$T/bus"; else bus="unix:path=$T/nobody-listens"; fi
  running=() dirs=() failed=("" "" "" "")
  for k in 1 2 3 4; do
    d="$T/start-$round-$k"
    mkdir -p "$d/home" && mkdir -m 0700 "$d/runtime"
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u IBUS_ADDRESS DBUS_SESSION_BUS_ADDRESS="$bus" \
      HOME="$d/home" XDG_CONFIG_HOME="$d/home/.config" XDG_DATA_HOME="$d/home/.local/share" \
      XDG_CACHE_HOME="$d/home/.cache" XDG_RUNTIME_DIR="$d/runtime" "$program" >/dev/null 2>"$d/log" &
    running+=($!) dirs+=("$d")
  done
  for i in 0 1 2 3; do
    d="${dirs[$i]}" pid="${running[$i]}"
    for _ in $(seq 600); do
      grep -q "listening for the input method" "$d/log" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if ! grep -q "listening for the input method" "$d/log"; then
      if kill -0 "$pid" 2>/dev/null; then fail_start "$d" "$pid" "no service after 60 s"; else fail_start "$d" "" "it ended"; fi
      continue
    fi
    socket="$(sed -n 's/.*listening for the input method on //p' "$d/log" | head -1)"
    served "$socket" || fail_start "$d" "" "its input-method socket '$socket' is not served"
  done
  for i in 0 1 2 3; do
    stop_process "${running[$i]}"
    [ "$stopped_status" = 0 ] || [ -n "${failed[$i]}" ] ||
      fail_start "${dirs[$i]}" "" "it ended with status $stopped_status after SIGTERM"
  done
  running=()
  rm -rf "${dirs[@]}"
done

total=$((rounds * 4))
if [ "$failures" -gt 0 ]; then
  echo "FAIL: $failures of $total starts did not serve or end cleanly" >&2
  exit 1
fi
echo "ok: $total starts, four at once, every one served and ended cleanly"
