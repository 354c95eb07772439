#!/usr/bin/env python3
"""Draws btnhal's launcher pictures: buttons.bmp (72 x 36, 24 bits, two
36 x 36 images side by side on white, the image list's mask colour: the
simplex and the duplex button) and scanner.ico (48 x 48, 32 bits with
alpha: the scanner with a sheet in its feeder).  Run it to redraw them;
the build takes the files as they are."""
import struct
import sys
from pathlib import Path

WHITE = (255, 255, 255)


def sheet(img, x0, y0, w, h, fill, edge):
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            border = x in (x0, x0 + w - 1) or y in (y0, y0 + h - 1)
            # A folded corner, top right.
            if x - (x0 + w - 8) > y - y0:
                continue
            img[y][x] = edge if border or x - (x0 + w - 8) == y - y0 else fill


def lines(img, x0, y0, w, n, colour):
    for i in range(n):
        y = y0 + 4 * i
        for x in range(x0, x0 + w - (6 if i % 2 else 0)):
            img[y][x] = colour


def buttons():
    w, h = 72, 36
    img = [[WHITE for _ in range(w)] for _ in range(h)]
    paper, edge, ink, blue = (240, 240, 236), (70, 70, 80), (120, 120, 130), (40, 90, 200)
    # Image 0, simplex: one sheet, printed on its face.
    sheet(img, 8, 3, 21, 29, paper, edge)
    lines(img, 12, 10, 13, 5, ink)
    # Image 1, duplex: two sheets, the back one blue-edged.
    sheet(img, 36 + 13, 2, 19, 26, paper, blue)
    sheet(img, 36 + 4, 7, 19, 26, paper, edge)
    lines(img, 36 + 8, 13, 11, 4, ink)
    return w, h, img


def write_bmp(path, w, h, img):
    row = (w * 3 + 3) // 4 * 4
    data = bytearray()
    for y in range(h - 1, -1, -1):  # bottom-up
        line = bytearray()
        for r, g, b in img[y]:
            line += bytes((b, g, r))
        data += line + bytes(row - len(line))
    header = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    path.write_bytes(b'BM' + struct.pack('<IHHI', 14 + len(header) + len(data), 0, 0, 54) + header + data)


def scanner():
    n = 48
    img = [[(0, 0, 0, 0) for _ in range(n)] for _ in range(n)]
    def box(x0, y0, x1, y1, c):
        for y in range(y0, y1):
            for x in range(x0, x1):
                img[y][x] = c
    # The sheet in the feeder, leaning back.
    for y in range(4, 26):
        off = (26 - y) // 3
        for x in range(12 + off, 36 + off):
            img[y][x] = (90, 90, 90, 255) if x in (12 + off, 35 + off) or y == 4 else (250, 250, 246, 255)
    for y in (10, 14, 18):
        box(16 + (26 - y) // 3, y, 30 + (26 - y) // 3, y + 1, (110, 110, 120, 255))
    # The body, with a shadowed base and the front slot.
    box(4, 22, 44, 40, (52, 58, 70, 255))
    box(4, 22, 44, 24, (92, 100, 116, 255))
    box(8, 30, 40, 32, (20, 22, 28, 255))
    box(6, 40, 42, 42, (30, 30, 36, 160))
    # The ready light and the two buttons.
    box(36, 35, 39, 37, (60, 210, 90, 255))
    box(10, 35, 14, 37, (200, 200, 210, 255))
    box(16, 35, 20, 37, (200, 200, 210, 255))
    return n, img


def write_ico(path, n, img):
    xor = bytearray()
    for y in range(n - 1, -1, -1):
        for r, g, b, a in img[y]:
            xor += bytes((b, g, r, a))
    and_row = (n + 31) // 32 * 4
    mask = bytearray()
    for y in range(n - 1, -1, -1):
        bits = bytearray(and_row)
        for x in range(n):
            if img[y][x][3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    entry = header + xor + mask
    directory = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', n, n, 0, 0, 1, 32, len(entry), 6 + 16)
    path.write_bytes(directory + entry)


if __name__ == '__main__':
    here = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
    write_bmp(here / 'buttons.bmp', *buttons())
    write_ico(here / 'scanner.ico', *scanner())
