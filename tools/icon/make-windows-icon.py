#!/usr/bin/env python3
"""Draws the Windows icon (resource 128) from the desktop icon's PNG files: one group of nine
images, 48, 32 and 16 pixels, each at 4, 8 and 24 bits per pixel, with a 1-bit transparency
mask. Only the standard library is used.

    make-windows-icon.py ICONS_DIR OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = (48, 32, 16)
DEPTHS = (4, 8, 24)

# The sixteen colours of the standard 4-bit palette.
STANDARD_16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
# 256 colours: the sixteen, a 6x6x6 cube and 24 greys.
STANDARD_256 = (STANDARD_16
                + [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
                + [(8 + 10 * i,) * 3 for i in range(24)])


def read_png_rgba(path):
    """Pixels of an 8-bit RGBA, non-interlaced PNG as rows of (r, g, b, a)."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    position, idat = 8, b""
    width = height = 0
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 6, 0):
                sys.exit(f"{path}: only 8-bit RGBA without interlace is read")
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    raw = zlib.decompress(idat)
    stride, rows, previous = width * 4, [], bytearray(width * 4)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = line[x - 4] if x >= 4 else 0
            up = previous[x]
            upper_left = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - upper_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else upper_left)
                line[x] = (line[x] + predictor) & 0xFF
        rows.append([tuple(line[x:x + 4]) for x in range(0, stride, 4)])
        previous = line
    return rows


def nearest(palette, colour):
    return min(range(len(palette)),
               key=lambda i: sum((a - b) ** 2 for a, b in zip(palette[i], colour)))


def opaque(pixel):
    return pixel[3] >= 128


def padded(row):
    return row + b"\0" * (-len(row) % 4)


def icon_image(rows, depth):
    """One image as the icon format stores it: header, palette, colour rows, mask rows."""
    size = len(rows)
    palette = {4: STANDARD_16, 8: STANDARD_256}.get(depth, [])
    colour_rows, mask_rows = [], []
    for row in reversed(rows):  # bottom-up
        colours = [pixel[:3] if opaque(pixel) else (0, 0, 0) for pixel in row]
        if depth == 24:
            line = b"".join(bytes((b, g, r)) for r, g, b in colours)
        else:
            indices = [nearest(palette, colour) for colour in colours]
            if depth == 8:
                line = bytes(indices)
            else:
                line = bytes((indices[x] << 4) | indices[x + 1] for x in range(0, size, 2))
        colour_rows.append(padded(line))
        mask = bytearray((size + 7) // 8)
        for x, pixel in enumerate(row):
            if not opaque(pixel):
                mask[x // 8] |= 0x80 >> (x % 8)
        mask_rows.append(padded(bytes(mask)))
    bits = b"".join(colour_rows) + b"".join(mask_rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, depth, 0, len(bits), 0, 0,
                         len(palette), 0)
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + table + bits


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    images = []
    for size in SIZES:
        rows = read_png_rgba(f"{sys.argv[1]}/updater-{size}.png")
        for depth in DEPTHS:
            images.append((size, depth, icon_image(rows, depth)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, depth, image in images:
        colours = 16 if depth == 4 else 0
        out += struct.pack("<BBBBHHII", size, size, colours, 0, 1, depth, len(image), offset)
        offset += len(image)
    out += b"".join(image for _, _, image in images)
    with open(sys.argv[2], "wb") as file:
        file.write(out)


if __name__ == "__main__":
    main()
