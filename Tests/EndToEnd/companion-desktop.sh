# Shell functions for scripts that drive the real companion on the private desktop (sourced; bash; run inside
# desktop-session.sh --tray). The sourcing script sets E (its folder for logs and state) and the paths companion,
# input_method, phone, recorder and gtk_field (program_options) before it calls the functions that start them. Every child goes into pids and is
# stopped by pid, TERM then KILL, in reverse order when the script exits; every wait is bounded in seconds.

step=0
pids=()        # every child the script started, stopped in reverse order at the end
engine_id=org.talvixfennow.inputmethod.fennow

# program_options NAME ARGS...: the programs' paths from --companion, --input-method, --phone, --recorder and
# --gtk-field (a GTK entry, see Tests/InputMethodTests/widgets/gtk_entry.c); any other argument ends the script with
# status 2.
program_options() {
  local name="$1"; shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --companion) companion="$2"; shift ;;
      --input-method) input_method="$2"; shift ;;
      --phone) phone="$2"; shift ;;
      --recorder) recorder="$2"; shift ;;
      --gtk-field) gtk_field="$2"; shift ;;
      *) echo "$name: unknown option $1" >&2; exit 2 ;;
    esac
    shift
  done
}

# need_tools TOOL...: ends the script as skipped (77), naming the first tool this desktop lacks.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
  done
}

say() { step=$((step + 1)); echo "[$step] $*"; }
ok() { echo "    ok: $*"; }

dump_logs() {
  local f
  for f in "$E"/*.log "$E"/*.out "$E"/*.err "$FENNOW_DESKTOP_DIR"/{ibus,trayer,wm,xvfb}.log; do
    [ -s "$f" ] || continue
    echo "---- $(basename "$f") (last 40 lines) ----" >&2
    tail -40 "$f" >&2
  done
}

# The companion's windows and their parents, and whether the tray is still running.
dump_windows() {
  local window
  echo "---- windows of the companion ----" >&2
  for window in $(xdotool search --classname talvixfennow 2>/dev/null); do
    echo "$window: $(xwininfo -id "$window" 2>/dev/null | grep -E 'Map State|geometry' | tr -s ' \n' ' ')" >&2
    xwininfo -tree -id "$window" 2>/dev/null | grep -E 'Parent window id' >&2
  done
  # This desktop's trayer is a child of desktop-session.sh, the parent of the sourcing script; other sessions'
  # trayers are not this test's.
  pgrep -a -P "$PPID" trayer >&2 || echo "this desktop's trayer is not running" >&2
}

fail() {
  echo "FAIL: $*" >&2
  dump_windows
  dump_logs
  exit 1
}

# stop PID: TERM, then KILL after 5 s; waits for it. A stopped process (SIGSTOP) is let go on first.
stop() {
  local pid="$1"
  kill -TERM "$pid" 2>/dev/null || return 0
  kill -CONT "$pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

cleanup() {
  local i
  for ((i=${#pids[@]}-1; i>=0; i--)); do stop "${pids[$i]}"; done
}
trap cleanup EXIT

# wait_until SECONDS WHAT COMMAND...: polls COMMAND every 100 ms until it succeeds, for at most SECONDS of wall-clock
# time, or fails the test.
wait_until() {
  local limit="$1" what="$2"; shift 2
  local end=$((SECONDS + limit))
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    [ "$SECONDS" -lt "$end" ] || break
    sleep 0.1
  done
  fail "$what (waited $limit s)"
}

# The field's text as the recorder last wrote it (escapes kept).
field_text() { sed -n 's/^[0-9]* text //p' "$1" | tail -1; }
field_has() { case "$(field_text "$1")" in *"$2"*) return 0 ;; esac; return 1; }
log_has() { grep -qF -- "$2" "$1"; }

# Children must not hold the write end of a phone's script pipe, or that phone never sees its script end.
phone_fds=()
spawn() {
  local fd
  for fd in "${phone_fds[@]}"; do eval "exec $fd>&-"; done 2>/dev/null
  exec "$@"
}

# ---- children ---------------------------------------------------------------------------------------------------

# start_keyring: gnome-keyring on the private session bus serves the companion's secrets; its pid in keyring_pid.
start_keyring() {
  printf 'e2e' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$E/keyring.log" 2>&1 &
  keyring_pid=$!
  pids+=("$keyring_pid")
  wait_until 30 "the keyring did not take the Secret Service name" sh -c \
    'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"'
}

start_companion() {
  (spawn "$companion") >>"$E/companion.out" 2>>"$E/companion.log" &
  companion_pid=$!
  pids+=("$companion_pid")
  wait_until 60 "the companion did not start its services" log_has "$E/companion.log" "listening for the input method"
}

start_input_method() {
  (spawn "$input_method" --ibus) >>"$E/input-method.log" 2>&1 &
  im_pid=$!
  pids+=("$im_pid")
  wait_until 30 "ibus-daemon does not list the input method's engine" sh -c "ibus list-engine | grep -q $engine_id"
}

# start_recorder NAME [--class INSTANCE CLASS]: a window with a text field; its window id goes into NAME_window.
start_recorder() {
  local name="$1"; shift
  : >"$E/$name.out"
  (spawn "$recorder" "$E/$name.out" "$@") >"$E/$name.err" 2>&1 &
  local pid=$! window=""
  pids+=("$pid")
  wait_until 30 "the $name window did not come up" log_has "$E/$name.out" "ready"
  wait_until 10 "no visible window of the $name recorder" window_of_pid window "$pid"
  printf -v "${name}_window" '%s' "$window"
}

# window_of_pid VAR PID: sets VAR to a visible window of PID. The id is kept from the search that found it: on a
# busy desktop a second search can come back empty (xdotool gives up when a window goes away under it).
window_of_pid() {
  local found
  found="$(xdotool search --onlyvisible --pid "$2" 2>/dev/null | head -1 | grep .)" && printf -v "$1" '%s' "$found"
}

focus() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1" >/dev/null 2>&1
  wait_until 20 "window $1 did not get the focus" sh -c "[ \"\$(xdotool getwindowfocus)\" = $(($1)) ] || \
    xdotool getwindowfocus getwindowname | grep -q recorder"
}

# phone_start NAME [fennow-phone options]: a phone reading script lines from a pipe; phone_send NAME LINE.
phone_start() {
  local name="$1"; shift
  rm -f "$E/$name.fifo"
  mkfifo "$E/$name.fifo"
  : >"$E/$name-phone.out"
  (spawn "$phone" --identity "$E/$name.json" "$@" --script -) <"$E/$name.fifo" >"$E/$name-phone.out" 2>"$E/$name-phone.err" &
  eval "phone_${name}_pid=$!"
  pids+=("$!")
  eval "exec {phone_${name}_fd}>\"$E/$name.fifo\""
  local fd="phone_${name}_fd"
  phone_fds+=("${!fd}")
}
phone_send() { local fd="phone_$1_fd"; printf '%s\n' "$2" >&"${!fd}"; }
phone_pid() { local p="phone_$1_pid"; echo "${!p}"; }
# phone_end NAME: closes the phone's script, waits for it to end; its exit code goes into phone_status.
# Starts the companion with --pair (its pid in companion_pid, its output in $E/companion.out and .log) and pairs
# phone A (identity $E/A.json) with the URI it prints; returns once the listener for known phones is up.
start_companion_pairing_phone_a() {
  say "the companion opens a pairing window; a phone pairs with its URI"
  (spawn "$companion" --pair) >>"$E/companion.out" 2>>"$E/companion.log" &
  companion_pid=$!
  pids+=("$companion_pid")
  wait_until 60 "the companion did not print a pairing URI" grep -q "talvix-fennow://" "$E/companion.out"
  wait_until 30 "the companion does not listen on the LAN" log_has "$E/companion.log" "LAN: listening on port"
  local uri
  uri="$(grep -o 'talvix-fennow://[^ ]*' "$E/companion.out" | head -1)"
  "$phone" --identity "$E/A.json" --name "Phone A" --uri "$uri" --host 127.0.0.1 --port "$(lan_port)" \
    >"$E/A-pair.out" 2>"$E/A-pair.err" || fail "the phone did not pair"
  wait_until 20 "the companion does not listen for known phones" \
    sh -c "sed -n '/pairing window closed/,\$p' '$E/companion.log' | grep -q 'LAN: listening on port'"
  ok "paired"
}

phone_end() {
  local fd="phone_$1_fd" pid
  pid="$(phone_pid "$1")"
  eval "exec {$fd}>&-"
  local kept=() f
  for f in "${phone_fds[@]}"; do [ "$f" = "${!fd}" ] || kept+=("$f"); done
  phone_fds=("${kept[@]}")
  { wait "$pid"; } 2>/dev/null; phone_status=$?
}
# phone_session NAME: the companion's host context reached phone NAME, which it sends once a session is up.
phone_session() { grep -q '"type":"hostContext' "$E/$1-phone.out"; }
phone_up() {
  phone_session "$1" && return 0
  kill -0 "$(phone_pid "$1")" 2>/dev/null || fail "phone $1 ended before its session was up"
  return 1
}

lan_port() { sed -n 's/.*LAN: listening on port \([0-9]*\).*/\1/p' "$E/companion.log" | tail -1; }

# ---- the tray, the popover and the companion's windows ------------------------------------------------------------

# tray_icon and inside_tray.
source "$(dirname "${BASH_SOURCE[0]}")/../Desktop/tray-windows.sh"
find_in_capture() { /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/find-in-capture.py" "$@"; }

# window_origin WINDOW: sets wx and wy to the window's place on the screen, ww and wh to its size.
window_origin() {
  eval "$(xwininfo -id "$1" | awk '/Absolute upper-left X/{print "wx="$4} /Absolute upper-left Y/{print "wy="$4}
                                   /Width:/{print "ww="$2} /Height:/{print "wh="$2}')"
}
click_window_center() {
  window_origin "$1"
  xdotool mousemove --sync $((wx + ww / 2 + ${2:-0})) $((wy + wh / 2 + ${3:-0})) click 1
}
# click_found WINDOW MODE [N]: captures WINDOW and clicks the Nth control (default 1) find-in-capture.py finds in it.
click_found() {
  local window="$1" mode="$2" n="${3:-1}" offset=""
  for _ in $(seq 50); do
    xwd -silent -id "$window" >"$E/capture.xwd" 2>/dev/null &&
      offset="$(find_in_capture "$mode" "$E/capture.xwd" | sed -n "${n}p")" && [ -n "$offset" ] && break
    sleep 0.1
  done
  [ -n "$offset" ] || fail "no $mode number $n found in window $window"
  window_origin "$window"
  xdotool mousemove --sync $((wx + ${offset% *})) $((wy + ${offset#* })) click 1
}
# answer_forget_question: the companion asks before it forgets a phone; the question is answered with its
# "Forget" button through the button's mnemonic (Alt+F). It returns once the question has closed: the answer has
# been handled, and the forget has started.
forget_question() { xdotool search --onlyvisible --name '^Forget this phone' 2>/dev/null | head -1 | grep .; }
no_forget_question() { ! forget_question; }
answer_forget_question() {
  wait_until 10 "the companion asked nothing before forgetting a phone" forget_question
  local question
  # The key goes to the focused window: it is typed again while the focus had not reached the question yet.
  for _ in 1 2 3 4 5; do
    question="$(forget_question)" || return 0
    timeout 5 xdotool windowactivate --sync "$question" >/dev/null 2>&1 ||
      timeout 5 xdotool windowfocus --sync "$question" >/dev/null 2>&1
    xdotool key alt+f
    for _ in $(seq 30); do no_forget_question && return 0; sleep 0.1; done
  done
  fail "the question before forgetting a phone stayed open"
}
popover_window() { xdotool search --onlyvisible --name '^Talvix Fennow$' 2>/dev/null | head -1 | grep .; }
pairing_window() { xdotool search --onlyvisible --name "pair" 2>/dev/null | head -1 | grep .; }
preferences_window() { xdotool search --onlyvisible --name '^Preferences' 2>/dev/null | head -1 | grep .; }
sleep_until_mapped() {
  wait_until 10 "window $1 is not mapped" sh -c "xwininfo -id $1 | grep -q IsViewable"
}

# open_popover: a click on the tray icon; the popover's window goes into popover.
open_popover() {
  local icon
  wait_until 30 "the companion's icon is not in the tray" tray_icon
  icon="$(tray_icon)"
  sleep_until_mapped "$icon"
  click_window_center "$icon"
  wait_until 20 "a click on the tray icon did not open the popover" popover_window
  popover="$(popover_window)"
}

# Opens the pairing window as a user does and prints the URI read from its QR code.
pair_uri_from_tray() {
  local window uri
  open_popover
  click_found "$popover" accent-button
  wait_until 20 "the QR button did not open the pairing window" pairing_window
  window="$(pairing_window)"
  for _ in $(seq 100); do
    xwd -silent -id "$window" >"$E/pairing.xwd" 2>/dev/null
    uri="$(zbarimg -q --raw "$E/pairing.xwd" 2>/dev/null | head -1)"
    case "$uri" in talvix-fennow://pair*) break ;; esac
    sleep 0.2
  done
  case "$uri" in talvix-fennow://pair*) ;; *) fail "no pairing URI could be read from the pairing window's QR code" ;; esac
  echo "$uri"
}

# pair_phone NAME "DISPLAY NAME": pairs a new phone through the tray's QR code and waits until the companion
# listens for known phones again (the pairing window closed).
pair_phone() {
  local name="$1" display="$2" uri lines status
  uri="$(pair_uri_from_tray)" || exit 1
  lines="$(wc -l <"$E/companion.log")"
  "$phone" --identity "$E/$name.json" --name "$display" --uri "$uri" --host 127.0.0.1 --port "$(lan_port)" \
    >"$E/$name-pair.out" 2>"$E/$name-pair.err"
  status=$?
  [ "$status" = 0 ] || fail "phone $name did not pair (exit $status)"
  listening_again() { tail -n +"$((lines + 1))" "$E/companion.log" | sed -n '/pairing window closed/,$p' |
                        grep -q "LAN: listening on port"; }
  wait_until 20 "the companion does not listen for known phones after pairing $name" listening_again
}

# open_devices_preferences: popover -> "Preferences..." -> the Devices tab (the third: ctrl+Tab twice); the window
# goes into preferences.
open_devices_preferences() {
  open_popover
  click_found "$popover" footer-left
  wait_until 20 "\"Preferences...\" did not open the preferences window" preferences_window
  preferences="$(preferences_window)"
  sleep_until_mapped "$preferences"
  focus_preferences() { xdotool windowactivate --sync "$preferences" && [ "$(xdotool getwindowfocus)" = "$((preferences))" ]; }
  wait_until 20 "the preferences window did not get the focus" focus_preferences
  xdotool key ctrl+Tab
  xdotool key ctrl+Tab
}

# forget_buttons_shown: how many "Forget" buttons the preferences window shows (nothing when it cannot be captured).
forget_buttons_shown() {
  xwd -silent -id "$preferences" >"$E/preferences.xwd" 2>/dev/null || return 1
  find_in_capture forget-buttons "$E/preferences.xwd" | wc -l
}
