#!/usr/bin/env python3
# Draws the window icon (256x256 RGBA PNG): a lighthouse throwing two beams over the sea
# on a rounded night-blue tile. Usage: scripts/make-icon.py src/gui/icon.png
import struct, sys, zlib

N, SS = 256, 4  # size, supersampling per axis


def inside_round_rect(x, y, r=40):
    cx = min(max(x, r), N - r)
    cy = min(max(y, r), N - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y):
    """Colour (r, g, b, a) of one sample point; later layers paint over earlier ones."""
    if not inside_round_rect(x, y):
        return (0, 0, 0, 0)
    t = y / N
    c = (int(18 + 20 * t), int(28 + 30 * t), int(62 + 40 * t), 255)  # night sky
    # Beams: two wedges from the lantern, brighter near it.
    lx, ly = 128, 70
    dx, dy = x - lx, y - ly
    if abs(dx) > 8 and abs(dy) <= abs(dx) * 0.22 + 2:
        k = max(0.0, 1 - abs(dx) / 150) * 0.75
        c = blend(c, (255, 226, 120), k)
    # Sea with two lighter wave bands.
    if y > 196:
        c = (24, 70, 120, 255)
        for band in (212, 232):
            if abs(y - band - 4 * wave(x)) < 3:
                c = (80, 140, 190, 255)
    # Tower: a tapering column with red bands.
    if 84 <= y <= 200:
        half = 16 + (y - 84) * 0.14
        if abs(x - 128) <= half:
            c = (236, 236, 230, 255) if ((y - 84) // 24) % 2 else (200, 50, 50, 255)
    # Gallery, lantern room and roof.
    if 78 <= y < 84 and abs(x - 128) <= 26:
        c = (50, 50, 60, 255)
    if 56 <= y < 78 and abs(x - 128) <= 14:
        c = (255, 230, 120, 255)
    if 36 <= y < 56 and abs(x - 128) <= (y - 36) * 0.9:
        c = (200, 50, 50, 255)
    # Door.
    if 176 <= y <= 200 and abs(x - 128) <= 6:
        c = (60, 40, 30, 255)
    return c


def wave(x):
    import math
    return math.sin(x / 14.0)


def blend(c, top, k):
    return tuple(int(c[i] * (1 - k) + top[i] * k) for i in range(3)) + (c[3],)


def pixels():
    rows = []
    for py in range(N):
        row = bytearray([0])  # filter: none
        for px in range(N):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = colour_at(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3]
            if a == 0:
                row += bytes(4)
            else:
                row += bytes([acc[0] // a, acc[1] // a, acc[2] // a, a // (SS * SS)])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(pixels(), 9))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


main()
