#!/usr/bin/env bash
# desktop-session.sh [options] -- COMMAND [ARGS...]
#
# Runs COMMAND inside a private, throw-away desktop: its own Xvfb, window manager, D-Bus session bus and
# ibus-daemon, each started as a child of this script and stopped by pid when COMMAND ends (or this script is
# interrupted). HOME and every XDG folder point into one temp folder, so nothing of the real user is touched.
#
# Options:
#   --no-wm            no window manager (tests of the no-window-manager fallbacks)
#   --no-ibus          no ibus-daemon
#   --tray             also start trayer, so a system tray is available
#   --components DIR   an extra folder of IBus component descriptions (after the stock one)
#   --keep             keep the temp folder (its path is printed)
#
# COMMAND sees DISPLAY, DBUS_SESSION_BUS_ADDRESS, IBUS_ADDRESS (unless --no-ibus), HOME, XDG_CONFIG_HOME,
# XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR, FENNOW_DESKTOP_DIR (the temp folder, for logs and state) and
# FENNOW_IBUS_DAEMON_PID (unless --no-ibus).
# The exit status is COMMAND's. A missing tool exits 77 (skipped) after one line saying which; a service that does
# not come up exits 1 with the end of its log.
set -uo pipefail

want_wm=1 want_ibus=1 want_tray=0 keep=0 components=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-wm) want_wm=0 ;;
    --no-ibus) want_ibus=0 ;;
    --tray) want_tray=1 ;;
    --components) components="$2"; shift ;;
    --keep) keep=1 ;;
    --) shift; break ;;
    *) echo "desktop-session: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "desktop-session: no command given" >&2; exit 2; }

for tool in Xvfb dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "desktop-session: SKIP: $tool is not installed" >&2; exit 77; }
done

T="$(mktemp -d "${TMPDIR:-/tmp}/fennow-desktop.XXXXXX")"
pids=()

stop_children() {
  local i
  for ((i=${#pids[@]}-1; i>=0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null
  done
  for ((i=${#pids[@]}-1; i>=0; i--)); do
    # A child that ignores TERM for 3 s is killed.
    for _ in $(seq 30); do kill -0 "${pids[$i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pids[$i]}" 2>/dev/null
    wait "${pids[$i]}" 2>/dev/null
  done
  pids=()
  if [ "$keep" = 1 ]; then echo "desktop-session: kept $T" >&2; else rm -rf "$T"; fi
}
trap stop_children EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A missing tool is a capability this machine lacks: skipped (77). A service that does not come up is a failure.
skip() { echo "desktop-session: SKIP: $*" >&2; exit 77; }
fail() { echo "desktop-session: FAIL: $1" >&2; [ -n "${2:-}" ] && [ -f "$T/$2.log" ] && tail -5 "$T/$2.log" >&2; exit 1; }

# wait_for SECONDS COMMAND...: polls COMMAND every 50 ms until SECONDS of wall time have passed.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

export HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" XDG_DATA_HOME="$T/home/.local/share"
export XDG_CACHE_HOME="$T/home/.cache" XDG_RUNTIME_DIR="$T/runtime" FENNOW_DESKTOP_DIR="$T"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY SESSION_MANAGER

# X server: -displayfd picks a free display number. Parallel tests start their servers one at a time (a lock
# beside the X sockets, shared by every user since display numbers are), so two servers never race for one number.
# The lock is only read (flock needs no more), never truncated; one another user left unreadable gives way to a
# lock of our own.
xlock="${TMPDIR:-/tmp}/.fennow-desktop-xstart.lock"
(umask 000; : >>"$xlock") 2>/dev/null
{ exec 9<"$xlock"; } 2>/dev/null || exec 9>>"${TMPDIR:-/tmp}/.fennow-desktop-xstart-$(id -u).lock"
flock -w 120 9 || fail "another test held the X start lock for 2 minutes"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$T/display" 9>&- >"$T/xvfb.log" 2>&1 &
pids+=($!)
wait_for 60 test -s "$T/display" || fail "Xvfb did not start" xvfb
export DISPLAY=":$(tr -d '[:space:]' <"$T/display")"
wait_for 60 xdpyinfo || fail "Xvfb on $DISPLAY accepts no client" xvfb
flock -u 9
exec 9>&-

# Session bus.
dbus-daemon --session --address="unix:path=$T/session_bus" --nofork --nopidfile >"$T/dbus.log" 2>&1 &
pids+=($!)
wait_for 60 test -S "$T/session_bus" || fail "the D-Bus session bus did not start" dbus
export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/session_bus"

if [ "$want_wm" = 1 ]; then
  command -v matchbox-window-manager >/dev/null || skip "matchbox-window-manager is not installed"
  # The window manager is up once it has set _NET_SUPPORTING_WM_CHECK on the root window. On a loaded machine it
  # now and then cannot open a display that answers a moment later: it is started again (three tries).
  wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
  for attempt in 1 2 3; do
    matchbox-window-manager -use_titlebar no >>"$T/wm.log" 2>&1 &
    wm_pid=$!
    pids+=($wm_pid)
    for ((n=0; n<1200; n++)); do
      wm_up && break 2
      kill -0 "$wm_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -0 "$wm_pid" 2>/dev/null && fail "the window manager did not start" wm
    xdpyinfo >/dev/null 2>&1 || fail "the X server on $DISPLAY went away" xvfb
    echo "desktop-session: the window manager ended at start (try $attempt): $(tail -1 "$T/wm.log")" >&2
    sleep 0.5
  done
  wm_up || fail "the window manager did not start" wm
fi

if [ "$want_ibus" = 1 ]; then
  command -v ibus-daemon >/dev/null || skip "ibus-daemon is not installed"
  component_path=/usr/share/ibus/component
  [ -n "$components" ] && component_path="$component_path:$components"
  IBUS_COMPONENT_PATH="$component_path" ibus-daemon --panel=disable --emoji-extension=disable --config=disable \
    --cache=refresh --address="unix:path=$T/ibus_socket" -v >"$T/ibus.log" 2>&1 &
  pids+=($!)
  export FENNOW_IBUS_DAEMON_PID=$!  # for tests that stop the daemon for a while (SIGSTOP)
  export IBUS_ADDRESS="unix:path=$T/ibus_socket"
  wait_for 60 ibus list-engine || fail "ibus-daemon did not answer" ibus
fi

if [ "$want_tray" = 1 ]; then
  command -v trayer >/dev/null || skip "trayer is not installed"
  command -v xdotool >/dev/null || skip "xdotool is not installed"
  # The panel spans the screen's width: that is where the window manager puts a dock at the top edge anyway. A
  # narrower panel raced with that placement: on a loaded machine it was now and then left unmapped, its right
  # end (where the icons go) past the screen's edge, and no click ever reached an icon in it.
  trayer --edge top --align right --widthtype percent --width 100 --heighttype pixel --height 30 \
    --transparent false >"$T/trayer.log" 2>&1 &
  pids+=($!)
  # The tray is up once its panel is viewable and lies on the screen.
  source "$(dirname "$0")/tray-windows.sh"
  wait_for 60 tray_panel_on_screen || fail "trayer's panel did not come up on the screen" trayer
fi

"$@"
exit $?
