"""Pebble the heron, drawn here and written as small animated GIFs.

Every picture is made from the shapes below at start, so the repository holds
no image files: moods are a pose per frame, frames are rasterised on a small
palette canvas and packed as GIF89a with our own LZW coder.

    python3 devstack/mascot.py OUTDIR   writes heron-<mood>.gif files there
"""

import math
import os
import struct
import sys

SIZE = 96
MOODS = ("sad", "happy", "talk", "scan", "faceoff", "shield")
PATHS = tuple("/heron-%s.gif" % m for m in MOODS)

# Index 0 is transparent, so the pictures sit on any page colour.
PALETTE = [
    (0, 0, 0),        # 0 transparent
    (43, 42, 40),     # 1 outline
    (143, 166, 184),  # 2 body
    (201, 214, 223),  # 3 belly
    (224, 165, 38),   # 4 beak
    (201, 138, 31),   # 5 legs
    (255, 255, 255),  # 6 eye white
    (90, 169, 230),   # 7 water
    (47, 125, 79),    # 8 shield
    (127, 199, 154),  # 9 shield light
    (255, 251, 230),  # 10 glint
    (229, 143, 143),  # 11 blush
    (216, 238, 247),  # 12 glass
    (58, 74, 87),     # 13 crest
    (217, 208, 193),  # 14 shadow
    (176, 72, 59),    # 15 brows
]
OUT, BODY, BELLY, BEAK, LEGS, WHITE, WATER, SHIELD, SHIELD_LIGHT, GLINT, BLUSH, GLASS, CREST, SHADOW, BROW = range(1, 16)


class Canvas:
    def __init__(self, size=SIZE):
        self.w = self.h = size
        self.px = bytearray(size * size)

    def dot(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y * self.w + x] = c

    def ellipse(self, cx, cy, rx, ry, c, angle=0.0):
        ca, sa = math.cos(angle), math.sin(angle)
        r = int(max(rx, ry)) + 1
        for y in range(int(cy) - r, int(cy) + r + 1):
            for x in range(int(cx) - r, int(cx) + r + 1):
                dx, dy = x + 0.5 - cx, y + 0.5 - cy
                u, v = dx * ca + dy * sa, -dx * sa + dy * ca
                if (u / rx) ** 2 + (v / ry) ** 2 <= 1.0:
                    self.dot(x, y, c)

    def line(self, x0, y0, x1, y1, width, c):
        """A stroke with round ends."""
        r = width / 2
        lo_x, hi_x = int(min(x0, x1) - r) - 1, int(max(x0, x1) + r) + 1
        lo_y, hi_y = int(min(y0, y1) - r) - 1, int(max(y0, y1) + r) + 1
        dx, dy = x1 - x0, y1 - y0
        length2 = dx * dx + dy * dy or 1e-9
        for y in range(lo_y, hi_y + 1):
            for x in range(lo_x, hi_x + 1):
                px, py = x + 0.5, y + 0.5
                t = max(0.0, min(1.0, ((px - x0) * dx + (py - y0) * dy) / length2))
                ex, ey = x0 + t * dx - px, y0 + t * dy - py
                if ex * ex + ey * ey <= r * r:
                    self.dot(x, y, c)

    def polygon(self, pts, c):
        ys = [p[1] for p in pts]
        for y in range(int(min(ys)), int(max(ys)) + 1):
            yc = y + 0.5
            xs = []
            for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]):
                if (y0 <= yc < y1) or (y1 <= yc < y0):
                    xs.append(x0 + (yc - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for a, b in zip(xs[::2], xs[1::2]):
                for x in range(int(math.ceil(a - 0.5)), int(math.floor(b - 0.5)) + 1):
                    self.dot(x, y, c)


def outlined_ellipse(cv, cx, cy, rx, ry, c, angle=0.0):
    cv.ellipse(cx, cy, rx + 1.6, ry + 1.6, OUT, angle)
    cv.ellipse(cx, cy, rx, ry, c, angle)


def heron(cv, t, mood):
    """One frame; t runs from 0 to 1 over the loop."""
    wave = math.sin(2 * math.pi * t)
    lift = {"happy": -abs(wave) * 6, "sad": wave * 1.0, "faceoff": 0}.get(mood, wave * 1.2)
    shake = wave * 1.5 if mood == "faceoff" else 0
    bx, by = 36 + shake, 60 + lift

    # Shadow and legs stay on the ground while the body hops.
    cv.ellipse(38, 90, 22 + lift / 2, 3, SHADOW)
    for lx in (32, 42):
        cv.line(lx, by + 8, lx + (shake / 2), 88, 3.2, OUT)
        cv.line(lx, by + 8, lx + (shake / 2), 88, 1.6, LEGS)
        cv.line(lx - 4, 88.5, lx + 5, 88.5, 2.2, LEGS)

    # Tail and body.
    cv.polygon([(bx - 18, by - 2), (bx - 32, by + 8), (bx - 14, by + 8)], OUT)
    outlined_ellipse(cv, bx, by, 20, 13, BODY, -0.25)
    cv.ellipse(bx + 6, by + 4, 11, 7, BELLY, -0.25)

    # Neck and head: drooping when sad, pushed forward when squaring up.
    if mood == "sad":
        hx, hy = bx + 20, by - 20 + wave
    elif mood == "faceoff":
        hx, hy = bx + 26, by - 26
    elif mood == "happy":
        hx, hy = bx + 16, by - 36
    else:
        hx, hy = bx + 18, by - 34
    mx, my = bx + 20, (by + hy) / 2 + 2
    for w, c in ((10, OUT), (6.6, BODY)):
        cv.line(bx + 10, by - 6, mx, my, w, c)
        cv.line(mx, my, hx, hy + 4, w, c)
    outlined_ellipse(cv, hx, hy, 9, 8, BODY)
    cv.line(hx - 4, hy - 6, hx - 16, hy - 12 + wave * 2, 2.4, CREST)

    # Beak: two halves, apart while talking.
    gape = (abs(wave) * 4) if mood == "talk" else 0
    droop = 5 if mood == "sad" else 0
    tip = (hx + 28, hy + 2 + droop)
    cv.polygon([(hx + 6, hy - 3), tip, (hx + 7, hy + 1)], BEAK)
    cv.polygon([(hx + 7, hy + 1), (tip[0] - 2, tip[1] + 1 + gape), (hx + 6, hy + 4 + gape / 2)], LEGS)

    # Eye.
    ex, ey = hx + 2, hy - 1
    if mood == "happy":
        cv.line(ex - 3, ey + 1, ex, ey - 2, 1.8, OUT)
        cv.line(ex, ey - 2, ex + 3, ey + 1, 1.8, OUT)
        cv.ellipse(ex - 1, ey + 5, 2.5, 1.5, BLUSH)
    else:
        cv.ellipse(ex, ey, 3.2, 3.2, WHITE)
        look = math.sin(2 * math.pi * t) * 1.2 if mood == "scan" else 0.6
        cv.ellipse(ex + look, ey + (0.8 if mood == "sad" else 0), 1.6, 1.6, OUT)
        if mood == "sad":
            cv.line(ex - 3, ey - 3, ex + 3, ey - 2, 1.4, OUT)
            drop = (t * 22) % 22
            cv.ellipse(ex, ey + 5 + drop, 1.4, 2.0, WATER)
        if mood == "faceoff":
            cv.line(ex - 4, ey - 6, ex + 4, ey - 3, 2.2, BROW)

    # Props.
    if mood == "talk" and wave > 0:
        for i, r in enumerate((4, 7, 10)):
            if wave > i / 3:
                cv.line(tip[0] + r, tip[1] - r, tip[0] + r + 2, tip[1] - r - 3, 1.6, OUT)
    if mood == "scan":
        gx, gy = hx + 22 + math.sin(2 * math.pi * t) * 7, hy + 16
        cv.line(gx + 6, gy + 6, gx + 13, gy + 13, 3.4, OUT)
        cv.ellipse(gx, gy, 8, 8, OUT)
        cv.ellipse(gx, gy, 6, 6, GLASS)
        cv.line(gx - 3, gy - 3, gx - 1, gy - 4, 1.4, GLINT)
    if mood == "faceoff":
        wing = -abs(wave) * 3
        outlined_ellipse(cv, bx + 18, by - 4 + wing, 7, 4, BODY, -0.8)
    if mood == "shield":
        sx, sy = bx + 18, by - 4
        outline = [(sx - 13, sy - 15), (sx + 13, sy - 15), (sx + 13, sy + 2), (sx, sy + 17), (sx - 13, sy + 2)]
        cv.polygon([(x + (1.8 if x > sx else -1.8 if x < sx else 0), y + (1.8 if y > sy else -1.8))
                    for x, y in outline], OUT)
        cv.polygon(outline, SHIELD)
        cv.polygon([(sx - 9, sy - 11), (sx, sy - 11), (sx, sy + 12), (sx - 9, sy + 1)], SHIELD_LIGHT)
        cv.line(sx - 6, sy, sx - 1, sy + 5, 2.6, GLINT)
        cv.line(sx - 1, sy + 5, sx + 8, sy - 7, 2.6, GLINT)
        gx = sx - 20 + t * 40
        for y in range(int(sy - 15), int(sy + 17)):
            x = int(gx + (y - sy) * 0.4)
            if 0 <= x < cv.w and cv.px[y * cv.w + x] in (SHIELD, SHIELD_LIGHT):
                cv.dot(x, y, GLINT)


def frames(mood, count=8):
    out = []
    for i in range(count):
        cv = Canvas()
        heron(cv, i / count, mood)
        out.append(bytes(cv.px))
    return out


def lzw(pixels, min_size):
    """GIF's variable-width LZW, codes packed least significant bit first."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    out = bytearray()
    acc = nbits = 0

    def emit(code, width):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    width = min_size + 1
    table, nxt = {}, end + 1
    emit(clear, width)
    prefix = pixels[0]
    for k in pixels[1:]:
        key = (prefix, k)
        code = table.get(key)
        if code is not None:
            prefix = code
            continue
        emit(prefix, width)
        if nxt < 4096:
            table[key] = nxt
            # The decoder widens once the code just made needs more bits.
            if nxt >= (1 << width) and width < 12:
                width += 1
            nxt += 1
        else:
            emit(clear, width)
            table, nxt, width = {}, end + 1, min_size + 1
        prefix = k
    emit(prefix, width)
    emit(end, width)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out += bytes([len(chunk)]) + chunk
    return bytes(out + b"\x00")


def gif(frame_list, w=SIZE, h=SIZE, delay_cs=12):
    bits = max(1, (len(PALETTE) - 1).bit_length())
    table = b"".join(bytes(c) for c in PALETTE) + b"\x00" * (3 * ((1 << bits) - len(PALETTE)))
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", w, h, 0x80 | ((bits - 1) << 4) | (bits - 1), 0, 0)
    out += table
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    min_size = max(2, bits)
    for px in frame_list:
        # Disposal 2 clears each frame before the next, as the frames are whole
        # pictures with transparent surroundings.
        out += b"\x21\xF9\x04" + struct.pack("<BHBB", (2 << 2) | 1, delay_cs, 0, 0)
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        out += bytes([min_size]) + sub_blocks(lzw(px, min_size))
    out += b"\x3B"
    return bytes(out)


def picture(mood):
    delay = {"sad": 16, "happy": 9, "talk": 10, "scan": 12, "faceoff": 8, "shield": 11}[mood]
    return gif(frames(mood), delay_cs=delay)


def pictures():
    """Path -> GIF bytes for every mood, as the pages name them."""
    return {"/heron-%s.gif" % m: picture(m) for m in MOODS}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: mascot.py OUTDIR")
    os.makedirs(sys.argv[1], exist_ok=True)
    for path, data in pictures().items():
        with open(os.path.join(sys.argv[1], path.lstrip("/")), "wb") as f:
            f.write(data)
