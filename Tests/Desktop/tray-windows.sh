# Shell functions for tests that look for the tray and the companion's icon in it (sourced; bash; needs xdotool,
# xwininfo, xprop).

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

# window_geometry WINDOW: prints "X Y WIDTH HEIGHT" of a viewable window, X and Y on the screen; false when the
# window is not viewable.
window_geometry() {
  local info
  info="$(xwininfo -id "$1" 2>/dev/null)" || return 1
  grep -q IsViewable <<<"$info" || return 1
  echo "$(sed -n 's/.*Absolute upper-left X: *\(-*[0-9]*\).*/\1/p' <<<"$info")" \
       "$(sed -n 's/.*Absolute upper-left Y: *\(-*[0-9]*\).*/\1/p' <<<"$info")" \
       "$(sed -n 's/.*Width: *\([0-9]*\).*/\1/p' <<<"$info")" \
       "$(sed -n 's/.*Height: *\([0-9]*\).*/\1/p' <<<"$info")"
}

# on_screen WINDOW: true when the window is viewable and lies wholly on the screen.
on_screen() {
  local geometry screen
  geometry="$(window_geometry "$1")" || return 1
  screen="$(xwininfo -root 2>/dev/null | sed -n 's/.*-geometry \([0-9]*\)x\([0-9]*\).*/\1 \2/p')"
  [ -n "$screen" ] || return 1
  set -- $geometry $screen
  [ "$1" -ge 0 ] && [ "$2" -ge 0 ] && [ $(($1 + $3)) -le "$5" ] && [ $(($2 + $4)) -le "$6" ]
}

# tray_panel_on_screen: true when the tray host's panel window is viewable and on the screen.
tray_panel_on_screen() {
  local panel
  for panel in $(xdotool search --name '^panel$' 2>/dev/null); do on_screen "$panel" && return 0; done
  return 1
}

# tray_icon [CLASS]: prints the window of the program whose WM_CLASS instance is CLASS (default talvixfennow) that
# is embedded in the tray, viewable and on the screen, where a click reaches it; false when there is none.
# matchbox-window-manager now and then unmaps the tray's panel when a program whose icon sat in it ends (never
# without a window manager): an icon embedded in an unmapped panel has the panel mapped again.
tray_icon() {
  local window panel
  for window in $(xdotool search --classname "${1:-talvixfennow}" 2>/dev/null); do
    inside_tray "$window" || continue
    on_screen "$window" && { echo "$window"; return 0; }
    for panel in $(xdotool search --name '^panel$' 2>/dev/null); do
      xwininfo -id "$panel" 2>/dev/null | grep -q IsUnMapped && xdotool windowmap "$panel" 2>/dev/null
    done
  done
  return 1
}
