#!/usr/bin/env bash
# Runs inside desktop-session.sh --tray: the real companion and a phone on the command line.
#
#   secure-input-and-clipboard.sh --companion PATH --phone PATH --recorder PATH --gtk-field PATH --clipboard PATH
#
# 1. A GTK password entry that already has the focus when the companion starts (a prompt up at log-in, a restart
#    after an update) is Secure Input: the phone hears it, and its clipboard text is refused, not pasted there.
# 2. With "put my clipboard back" on, a large picture on another program's clipboard (16 and 64 MB of PNG) is
#    never lost: the phone's text is pasted and the picture comes back byte for byte, or the push is refused with
#    an error to the phone and the picture stays where it was.
#
# Exit status: 0 passed, 1 failed, 77 the desktop lacks a tool this needs.
set -uo pipefail
export LC_ALL=C.UTF-8

source "$(dirname "$0")/companion-desktop.sh"
clipboard_tool=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --clipboard) clipboard_tool="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
program_options secure-input-and-clipboard "${args[@]}"
need_tools xdotool xwd zbarimg xwininfo gnome-keyring-daemon
[ -e /usr/share/dbus-1/services/org.a11y.Bus.service ] || { echo "SKIP: no accessibility bus (at-spi2-core)" >&2; exit 77; }

E="$FENNOW_DESKTOP_DIR/secure-clipboard"
mkdir -p "$E" "$XDG_CONFIG_HOME/TalvixFennow"
echo '{"tx.mac.restoreClipboardAfterPaste": true}' >"$XDG_CONFIG_HOME/TalvixFennow/preferences.json"

say "a keyring and the companion come up; phone A pairs through the tray"
start_keyring
start_companion
pair_phone A "Phone A"
stop "$companion_pid"
ok "paired; the companion stopped"

say "a GTK password entry has the focus when the companion starts: the phone hears Secure Input"
: >"$E/password.out"
(spawn "$gtk_field" "$E/password.out" --password) >"$E/password.err" 2>&1 &
password_pid=$!
pids+=("$password_pid")
password_window() { xdotool search --onlyvisible --name '^fennow-gtk-password-field$' 2>/dev/null | head -1 | grep .; }
wait_until 30 "the GTK password field did not come up" password_window
xdotool windowactivate --sync "$(password_window)" >/dev/null 2>&1
wait_until 20 "the password field did not get the focus" \
  sh -c "[ \"\$(xdotool getwindowfocus getwindowname)\" = fennow-gtk-password-field ]"
lines="$(wc -l <"$E/companion.log")"
start_companion
new_port() { tail -n +"$((lines + 1))" "$E/companion.log" | sed -n 's/.*LAN: listening on port \([0-9]*\).*/\1/p' | tail -1 | grep .; }
wait_until 30 "the companion does not listen for phones" new_port
phone_start A --host 127.0.0.1 --port "$(new_port)"
wait_until 30 "phone A got no session" phone_up A
wait_until 20 "the phone never heard that Secure Input is on" grep -q '"secure_input_enabled":true' "$E/A-phone.out"
phone_send A "clipboard hunter2"
wait_until 20 "the phone was not told that Secure Input refused its clipboard text" grep -q '"secure_input"' "$E/A-phone.out"
[ -s "$E/password.out" ] && fail "the phone's clipboard text was pasted into the password field: '$(cat "$E/password.out")'"
ok "Secure Input from the start; the clipboard text was refused"

say "a Qt field in front; Secure Input goes off"
stop "$password_pid"
start_recorder field
focus "$field_window"
secure_off() { grep '"secure_input_enabled"' "$E/A-phone.out" | tail -1 | grep -q '"secure_input_enabled":false'; }
wait_until 20 "Secure Input stayed on after the password field went away" secure_off
ok "off"

# picture FILE MEGABYTES: a PNG of noise (it does not compress) of about that size.
picture() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import os, struct, sys, zlib
path, megabytes = sys.argv[1], int(sys.argv[2])
width = 2048
height = megabytes * (1 << 20) // (width * 3) + 1
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))
EOF
}

for size in 16 64; do
  say "a $size MB picture on another program's clipboard; the phone pushes text with \"put my clipboard back\" on"
  picture "$E/picture-$size.png" "$size"
  : >"$E/owner-$size.out"
  (spawn "$clipboard_tool" own image/png "$E/picture-$size.png") >"$E/owner-$size.out" 2>"$E/owner-$size.err" &
  owner_pid=$!
  pids+=("$owner_pid")
  wait_until 20 "the picture's owner did not take the clipboard" log_has "$E/owner-$size.out" owned
  errors_before="$(grep -c '"type":"error"' "$E/A-phone.out")"
  before="$(field_text "$E/field.out")"
  phone_send A "clipboard picture$size"
  pasted() { field_has "$E/field.out" "picture$size"; }
  refused() { [ "$(grep -c '"type":"error"' "$E/A-phone.out")" -gt "$errors_before" ]; }
  pasted_or_refused() { pasted || refused; }
  wait_until 60 "the phone's text was neither pasted nor refused" pasted_or_refused
  holds_picture() {
    rm -f "$E/read-$size.png"
    "$clipboard_tool" read image/png "$E/read-$size.png" && cmp -s "$E/read-$size.png" "$E/picture-$size.png"
  }
  if pasted; then
    wait_until 60 "the $size MB picture did not come back to the clipboard after the paste" holds_picture
    ok "pasted ('${before}' -> '$(field_text "$E/field.out")'); the picture is back, byte for byte"
  else
    grep '"type":"error"' "$E/A-phone.out" | tail -1 | grep -q "clipboard" ||
      fail "the phone's error does not name the clipboard: $(grep '"type":"error"' "$E/A-phone.out" | tail -1)"
    holds_picture || fail "the push was refused but the $size MB picture is not on the clipboard any more"
    ok "refused with an error to the phone; the picture stayed on the clipboard"
  fi
  stop "$owner_pid"
done

phone_end A
echo "PASS"
