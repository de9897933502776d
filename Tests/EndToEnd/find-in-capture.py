#!/usr/bin/env python3
"""Finds the companion's controls in an xwd capture of one of its windows, by colour, and prints where to click
(window-relative "X Y", one line per control found; exit 1 when there is none).

  find-in-capture.py accent-button CAPTURE   the popover's "Pair Phone" button: its one wide block of the accent colour
  find-in-capture.py footer-left CAPTURE     the text at the bottom left of the popover ("Preferences...")
  find-in-capture.py forget-buttons CAPTURE  the red "Forget" buttons of the Preferences' device rows, top to bottom

Reads XWD captures of 24 or 32 bits a pixel (xwd -silent -id WINDOW).
"""
import struct
import sys


def load(path):
    d = open(path, "rb").read()
    h = struct.unpack(">25I", d[:100])
    size, width, height, lsb, bpp, bpl, ncolors = h[0], h[4], h[5], h[7] == 0, h[11] // 8, h[12], h[19]
    base = size + ncolors * 12

    def pixel(x, y):
        p = base + y * bpl + x * bpp
        return (d[p + 2], d[p + 1], d[p]) if lsb else (d[p + bpp - 3], d[p + bpp - 2], d[p + bpp - 1])

    return width, height, pixel


def accent_button(width, height, pixel):
    rows = []
    for y in range(height):
        run = best = start = best_start = 0
        for x in range(width):
            r, g, b = pixel(x, y)
            if r > 200 and 40 < g < 130 and b < 60:
                if run == 0:
                    start = x
                run += 1
                if run > best:
                    best, best_start = run, start
            else:
                run = 0
        if best > 100:
            rows.append((y, best_start, best))
    if not rows:
        return []
    ys = [row[0] for row in rows]
    return [(rows[0][1] + rows[0][2] // 2, (ys[0] + ys[-1]) // 2)]


def footer_left(width, height, pixel):
    # Dark text on the popover's light ground, in its bottom 40 pixels' left half (below the footer's divider).
    points = [(x, y) for y in range(max(0, height - 40), height) for x in range(width // 2)
              if max(pixel(x, y)) < 110]
    if not points:
        return []
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return [((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)]


def is_forget_red(r, g, b):
    # The red of the "Forget" label (0.86, 0.15, 0.15) and its anti-aliased edges on a light ground; not the
    # orange accent, whose green is far above its blue.
    return r > 150 and r - g > 80 and g < 150 and abs(g - b) < 30


def forget_buttons(width, height, pixel):
    hits = {}
    for y in range(height):
        xs = [x for x in range(width) if is_forget_red(*pixel(x, y))]
        if xs:
            hits[y] = xs
    buttons, group = [], []
    for y in sorted(hits):
        if group and y - group[-1] > 6:
            buttons.append(group)
            group = []
        group.append(y)
    if group:
        buttons.append(group)
    found = []
    for ys in buttons:
        if len(ys) < 4:
            continue  # a stray pixel, not a line of text
        xs = [x for y in ys for x in hits[y]]
        found.append(((min(xs) + max(xs)) // 2, (ys[0] + ys[-1]) // 2))
    return found


def main():
    modes = {"accent-button": accent_button, "footer-left": footer_left, "forget-buttons": forget_buttons}
    if len(sys.argv) != 3 or sys.argv[1] not in modes:
        print(__doc__, file=sys.stderr)
        return 2
    found = modes[sys.argv[1]](*load(sys.argv[2]))
    for x, y in found:
        print(x, y)
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main())
