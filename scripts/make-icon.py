#!/usr/bin/env python3
"""Draws pixelpress's icon, src/window/windows/pixelpress.ico: a dark screen with a
crosshair on a point and the run indicator's green, at 16 and 32 pixels."""
import struct
import sys


def draw(size):
    # BGRA rows, top row first.
    px = [[(0, 0, 0, 0)] * size for _ in range(size)]
    frame = (0x30, 0x2A, 0x26, 255)   # dark grey-blue screen
    border = (0x90, 0x88, 0x80, 255)
    cross = (255, 255, 255, 255)
    dot = (0x00, 0xD0, 0x00, 255)     # the indicator's green
    for y in range(size):
        for x in range(size):
            edge = x in (0, size - 1) or y in (0, size - 1)
            px[y][x] = border if edge else frame
    c = size // 2
    arm = size // 2 - (2 if size <= 16 else 4)
    thick = 1 if size <= 16 else 2
    for d in range(-arm, arm + 1):
        for t in range(thick):
            px[c - thick // 2 + t][c + d] = cross
            px[c + d][c - thick // 2 + t] = cross
    r = 1 if size <= 16 else 3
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


def main(path):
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


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'src/window/windows/pixelpress.ico')
