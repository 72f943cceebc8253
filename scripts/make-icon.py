#!/usr/bin/env python3
"""Draws pixelpress's icon: a dark screen with a crosshair on a point and the run
indicator's green. Writes, from the repository's root:
  src/window/windows/pixelpress.ico           16 and 32 pixels, for the Windows build
  data/icons/hicolor/NxN/apps/pixelpress.png  16, 32, 48, 128 and 256, for desktop menus
  src/toolkit/icon_pixels.h                   16, 32 and 48 as RGBA, for the X11 window"""
import os
import struct
import sys
import zlib


def draw(size):
    # BGRA rows, top row first.
    px = [[(0, 0, 0, 0)] * size for _ in range(size)]
    frame = (0x30, 0x2A, 0x26, 255)   # dark grey-blue screen
    border = (0x90, 0x88, 0x80, 255)
    cross = (255, 255, 255, 255)
    dot = (0x00, 0xD0, 0x00, 255)     # the indicator's green
    for y in range(size):
        for x in range(size):
            b = max(1, size // 32)
            edge = min(x, y, size - 1 - x, size - 1 - y) < b
            px[y][x] = border if edge else frame
    c = size // 2
    arm = size // 2 - size // 8
    thick = max(1, size // 16)
    for d in range(-arm, arm + 1):
        for t in range(thick):
            px[c - thick // 2 + t][c + d] = cross
            px[c + d][c - thick // 2 + t] = cross
    r = size // 10
    for y in range(c - r - 1, c + r + 1):
        for x in range(c - r - 1, c + r + 1):
            if (x - c + 0.5) ** 2 + (y - c + 0.5) ** 2 <= (r + 0.5) ** 2:
                px[y][x] = dot
    return px


def image(size):
    px = draw(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b''.join(bytes(p) for row in reversed(px) for p in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b'\0' * (mask_row * size)


def ico(path):
    sizes = [16, 32]
    images = [image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b''.join(images)
    with open(path, 'wb') as f:
        f.write(out)


def rgba(size):
    return [(p[2], p[1], p[0], p[3]) for row in draw(size) for p in row]


def png(path, size):
    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data +
                struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))
    pixels = rgba(size)
    raw = b''.join(b'\0' + b''.join(bytes(p) for p in pixels[y * size:(y + 1) * size])
                   for y in range(size))
    data = (b'\x89PNG\r\n\x1a\n' +
            chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def header(path, sizes):
    lines = ['// Drawn by scripts/make-icon.py; do not edit. The program\'s icon as RGBA rows, top',
             '// row first, at ' + ', '.join(map(str, sizes)) + ' pixels.',
             '#pragma once', '']
    for s in sizes:
        data = b''.join(bytes(p) for p in rgba(s))
        lines.append('inline constexpr unsigned char kIconPixels%d[] = {' % s)
        for i in range(0, len(data), 24):
            lines.append('    ' + ', '.join('0x%02x' % b for b in data[i:i + 24]) + ',')
        lines.append('};')
    lines.append('inline constexpr int kIconSizes[] = {' + ', '.join(map(str, sizes)) + '};')
    lines.append('inline constexpr const unsigned char* kIconPixels[] = {' +
                 ', '.join('kIconPixels%d' % s for s in sizes) + '};')
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')


def main():
    ico('src/window/windows/pixelpress.ico')
    for s in (16, 32, 48, 128, 256):
        png('data/icons/hicolor/%dx%d/apps/pixelpress.png' % (s, s), s)
    header('src/toolkit/icon_pixels.h', (16, 32, 48))


if __name__ == '__main__':
    main()
