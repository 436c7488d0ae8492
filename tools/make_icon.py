#!/usr/bin/env python3
"""Draws Keyferry's icon (a gold key over a blue wave) and writes it as a
Windows .ico with 16x16, 32x32 and 48x48 images, 32-bit with alpha.

    tools/make_icon.py resources/keyferry.ico
"""
import math
import struct
import sys

GOLD = (0xE8, 0xB0, 0x20)
GOLD_DARK = (0x9A, 0x6A, 0x08)
BLUE = (0x1E, 0x6F, 0xC8)


def coverage(size, x, y, shape, samples=4):
    """Fraction of the pixel (x, y) inside shape, on a size-unit square."""
    hits = 0
    for i in range(samples):
        for j in range(samples):
            u = (x + (i + 0.5) / samples) / size
            v = (y + (j + 0.5) / samples) / size
            if shape(u, v):
                hits += 1
    return hits / (samples * samples)


def key_body(u, v):
    # Bow: a ring around (0.32, 0.34); shaft towards the lower right; two teeth.
    d = math.hypot(u - 0.32, v - 0.34)
    if 0.09 <= d <= 0.22:
        return True
    # Shaft: a band along the diagonal from the bow.
    t = ((u - 0.32) + (v - 0.34)) / math.sqrt(2)
    n = ((u - 0.32) - (v - 0.34)) / math.sqrt(2)
    if 0.18 <= t <= 0.78 and abs(n) <= 0.055:
        return True
    # Teeth: short bars off the shaft.
    for start in (0.56, 0.68):
        if start <= t <= start + 0.07 and 0.0 <= n <= 0.16:
            return True
    return False


def key_edge(u, v):
    return key_body(u, v) and not all(
        key_body(u + du, v + dv) for du, dv in ((0.03, 0), (-0.03, 0), (0, 0.03), (0, -0.03)))


def wave(u, v):
    return v >= 0.80 + 0.05 * math.sin(u * 2 * math.pi * 1.5) and v <= 0.95


def render(size):
    pixels = []  # rows top to bottom of (b, g, r, a)
    for y in range(size):
        row = []
        for x in range(size):
            a_wave = coverage(size, x, y, wave)
            a_key = coverage(size, x, y, key_body)
            a_edge = coverage(size, x, y, key_edge) if size >= 32 else 0.0
            colour = BLUE
            alpha = a_wave
            if a_key > 0:
                base = tuple(int(g * (1 - a_edge) + d * a_edge) for g, d in zip(GOLD, GOLD_DARK))
                colour = tuple(int(k * a_key + b * (1 - a_key)) for k, b in zip(base, BLUE if a_wave else base))
                alpha = max(a_key, a_wave)
            row.append((colour[2], colour[1], colour[0], int(round(alpha * 255))))
        pixels.append(row)
    return pixels


def bitmap(size):
    pixels = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes(p) for row in reversed(pixels) for p in row)
    mask_row = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_row)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + xor + bytes(mask)


def main():
    sizes = (16, 32, 48)
    images = [bitmap(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
