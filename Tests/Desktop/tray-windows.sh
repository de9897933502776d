# Shell functions for tests that look for the companion's tray icon (sourced; needs xdotool, xwininfo, xprop).

# inside_tray WINDOW: true when the window lies inside the tray host's panel window (the icon is embedded).
inside_tray() {
  local window="$1" parent
  for _ in $(seq 10); do
    parent="$(xwininfo -tree -id "$window" 2>/dev/null | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p')"
    [ -n "$parent" ] || return 1
    xwininfo -tree -id "$window" | grep "Parent window id" | grep -q "the root window" && return 1
    xprop -id "$parent" WM_NAME 2>/dev/null | grep -q '"panel"' && return 0
    window="$parent"
  done
  return 1
}

# tray_icon: prints the companion's viewable window embedded in the tray; false when there is none.
# matchbox-window-manager now and then unmaps the tray's panel when a program whose icon sat in it ends (never
# without a window manager): an icon embedded in an unmapped panel has the panel mapped again.
tray_icon() {
  local window panel
  for window in $(xdotool search --classname talvixfennow 2>/dev/null); do
    inside_tray "$window" || continue
    xwininfo -id "$window" 2>/dev/null | grep -q IsViewable && { echo "$window"; return 0; }
    for panel in $(xdotool search --name '^panel$' 2>/dev/null); do
      xwininfo -id "$panel" 2>/dev/null | grep -q IsUnMapped && xdotool windowmap "$panel" 2>/dev/null
    done
  done
  return 1
}
