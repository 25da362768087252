#!/usr/bin/env python3
"""Draws the bridge's own button strips and window icon as PNG files (standard library only).

Each strip is 88 x 22 pixels, 24-bit colour: four 22 x 22 images side by side (normal, hover,
pressed, disabled). Pure black marks the transparent corners. Run it from this folder after
changing the art; the PNGs are committed.
"""

import math
import struct
import zlib

SIZE = 22


def write_png(path, width, height, pixels, alpha):
    channels = 4 if alpha else 3
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixels[y * width + x][:channels])
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside_polygon(px, py, points):
    inside = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def glyph_coverage(glyph, x, y):
    """Coverage 0..1 of the glyph at pixel (x, y), 4 x 4 supersampled."""
    hits = 0
    for sy in range(4):
        for sx in range(4):
            px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
            if glyph(px, py):
                hits += 1
    return hits / 16


def stroke(segments, width):
    return lambda px, py: any(segment_distance(px, py, *s) <= width / 2 for s in segments)


GLYPHS = {
    "add": stroke([(11, 5.5, 11, 16.5), (5.5, 11, 16.5, 11)], 3.0),
    "delete": stroke([(5.5, 11, 16.5, 11)], 3.0),
    "edit": lambda px, py: (stroke([(7, 15, 15.5, 6.5)], 3.2)(px, py) or
                            inside_polygon(px, py, [(4.5, 17.5), (5.2, 13.8), (8.2, 16.8)])),
    "start": lambda px, py: inside_polygon(px, py, [(8, 5.5), (16.5, 11), (8, 16.5)]),
}

# face top, face bottom, border, glyph
STATES = [
    ((246, 247, 249), (222, 226, 232), (150, 158, 170), (40, 72, 120)),    # normal
    ((236, 245, 255), (196, 222, 250), (70, 130, 200), (20, 80, 160)),     # hover
    ((170, 200, 236), (200, 222, 246), (40, 90, 160), (10, 50, 110)),      # pressed
    ((240, 240, 240), (232, 232, 232), (190, 190, 190), (170, 170, 170)),  # disabled
]


def button_pixel(glyph, state, x, y):
    top, bottom, border, ink = STATES[state]
    radius = 3
    cx = min(max(x, radius), SIZE - 1 - radius)
    cy = min(max(y, radius), SIZE - 1 - radius)
    corner = math.hypot(x - cx, y - cy)
    if corner > radius + 0.25:
        return (0, 0, 0)  # transparent
    face = mix(top, bottom, y / (SIZE - 1))
    if corner > radius - 0.75 or x in (0, SIZE - 1) or y in (0, SIZE - 1):
        return border
    shift = 1 if state == 2 else 0  # the pressed image moves the glyph down and right
    coverage = glyph_coverage(glyph, x - shift, y - shift)
    colour = mix(face, ink, coverage)
    return colour if colour != (0, 0, 0) else (1, 1, 1)


def strip(name):
    pixels = []
    for y in range(SIZE):
        for state in range(4):
            for x in range(SIZE):
                pixels.append(button_pixel(GLYPHS[name], state, x, y))
    write_png(f"button_{name}.png", SIZE * 4, SIZE, pixels, alpha=False)


def icon(size):
    pixels = []
    scale = size / 32
    deck = 19 * scale
    for y in range(size):
        for x in range(size):
            px, py = (x + 0.5) / scale, (y + 0.5) / scale
            r = 6
            cx, cy = min(max(px, r), 32 - r), min(max(py, r), 32 - r)
            if math.hypot(px - cx, py - cy) > r:
                pixels.append((0, 0, 0, 0))
                continue
            base = mix((32, 96, 170), (18, 54, 108), py / 32)
            colour = base
            # the bridge: an arch, a deck and two pillars
            arch = abs(math.hypot(px - 16, (py - 24) * 1.25) - 11) < 1.4 and py < 22
            road = abs(py - deck / scale) < 1.3 and 3 < px < 29
            pillars = (abs(px - 9) < 1.2 or abs(px - 23) < 1.2) and 19 < py < 28
            light = (abs(px - 16) < 2.2 and abs(py - 9) < 2.2)
            if arch or road or pillars:
                colour = (236, 242, 250)
            if light:
                colour = (255, 196, 64)
            pixels.append(colour + (255,))
    write_png(f"zelbridge_{size}.png", size, size, pixels, alpha=True)


if __name__ == "__main__":
    for name in GLYPHS:
        strip(name)
    for size in (16, 32, 48):
        icon(size)
