#!/usr/bin/env python3
"""Draws the Tarn emblem (a pebble-shaped badge holding a mountain lake) and
writes it as a multi-size Windows icon. Standard library only, so anyone can
regenerate desktop/core/heronvpn.ico:  python3 tools/make_icon.py
"""
import math
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 256)

SKY_TOP = (0x2B, 0x4A, 0x6F)
SKY_LOW = (0x8F, 0xB8, 0xC9)
RIDGE = (0x3C, 0x55, 0x6B)
PEAK = (0x5E, 0x78, 0x8C)
SNOW = (0xF3, 0xF6, 0xF7)
WATER_TOP = (0x2F, 0x8F, 0x9D)
WATER_LOW = (0x12, 0x4E, 0x63)
RIPPLE = (0xD8, 0xEE, 0xF0)
RIM = (0x1B, 0x2B, 0x3A)


def mix(a, b, t):
    t = min(max(t, 0.0), 1.0)
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def pebble(x, y):
    """Signed-ish test for the badge: a squashed superellipse, a little wider at the bottom."""
    sy = 0.86 + 0.06 * y
    return abs(x / 0.92) ** 2.4 + abs(y / sy) ** 2.4 <= 1.0


def peak_height(x):
    """Height of the mountain line above the water at x (y grows downwards)."""
    big = 0.62 - 1.25 * abs(x + 0.12)
    small = 0.42 - 1.1 * abs(x - 0.42)
    return max(big, small, 0.05)


def colour(x, y):
    """Colour of one sample in [-1, 1]^2, or None outside the badge."""
    if not pebble(x, y):
        return None
    if not pebble(x / 0.9, (y + 0.015) / 0.9):
        return RIM
    shore = 0.18
    if y < shore:
        h = shore - peak_height(x)
        if y < h:
            return mix(SKY_TOP, SKY_LOW, (y + 0.9) / (shore + 0.9))
        big_snow = y < shore - peak_height(x) + 0.11 and abs(x + 0.12) < 0.2
        if big_snow:
            return SNOW
        return PEAK if x > 0.2 and 0.42 - 1.1 * abs(x - 0.42) > 0.62 - 1.25 * abs(x + 0.12) else RIDGE
    # Water: gradient with two ripple lines that narrow towards the viewer.
    for ry, half in ((0.42, 0.34), (0.62, 0.2)):
        if abs(y - ry) < 0.035 and abs(x) < half:
            return RIPPLE
    return mix(WATER_TOP, WATER_LOW, (y - shore) / 0.75)


def render(size):
    """Returns rows of RGBA tuples, top row first, supersampled for smooth edges."""
    ss = 4 if size <= 64 else 3
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = n = 0.0
            for sy in range(ss):
                for sx in range(ss):
                    x = ((px + (sx + 0.5) / ss) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / ss) / size) * 2 - 1
                    c = colour(x * 1.04, y * 1.04)
                    if c is not None:
                        r, g, b, n = r + c[0], g + c[1], b + c[2], n + 1
            if n == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(r / n), round(g / n), round(b / n), round(255 * n / (ss * ss))))
        rows.append(row)
    return rows


def dib(rows):
    """A 32-bit bottom-up DIB with its AND mask, the form icons use up to 64 px."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "desktop/core/heronvpn.ico"
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(rows) if size >= 256 else dib(rows)))
    with open(target, "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
