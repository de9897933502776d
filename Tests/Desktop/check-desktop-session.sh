#!/usr/bin/env bash
# Runs inside desktop-session.sh: every service it promises answers, and nothing points outside its temp folder.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
case "$HOME" in "$FENNOW_DESKTOP_DIR"/*) ;; *) fail "HOME is not under the temp folder" ;; esac
xdpyinfo >/dev/null || fail "no X server at $DISPLAY"
extensions="$(xdpyinfo -queryExtensions)"
grep -q XTEST <<<"$extensions" || fail "the X server offers no XTEST"
grep -q "window id" <<<"$(xprop -root _NET_SUPPORTING_WM_CHECK)" || fail "no window manager"
dbus-send --session --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.ListNames >/dev/null \
  || fail "no session bus"
engines="$(ibus list-engine)"
grep -q "xkb:us::eng" <<<"$engines" || fail "ibus-daemon lists no stock engine"
echo "desktop session ready on $DISPLAY"
