#!/usr/bin/env python3
"""Draws TAMLIN's icon (app/res/tamlin.ico) and logo (app/res/logo.bmp).

Both pictures are 16-colour images in the standard Windows palette, drawn from
the small pixel font below, so every run writes the same bytes. Run it from
anywhere: python3 tools/make_art.py
"""

import os
import struct

# The standard Windows 16-colour palette, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, NAVY, TEAL, GRAY, YELLOW, AQUA, WHITE = 0, 4, 6, 8, 11, 14, 15

LOGO_WIDTH, LOGO_HEIGHT = 160, 46

# Five by seven glyphs of the letters the pictures need.
GLYPHS = {
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "I": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
}


def new_canvas(width, height, colour):
    return [[colour] * width for _ in range(height)]


def fill(canvas, x0, y0, x1, y1, colour):
    """Fills the rectangle [x0, x1) x [y0, y1), clipped to the canvas."""
    for y in range(max(y0, 0), min(y1, len(canvas))):
        row = canvas[y]
        for x in range(max(x0, 0), min(x1, len(row))):
            row[x] = colour


def draw_glyph(canvas, letter, left, top, scale, colour):
    for gy, line in enumerate(GLYPHS[letter]):
        for gx, mark in enumerate(line):
            if mark == "#":
                fill(canvas, left + gx * scale, top + gy * scale,
                     left + (gx + 1) * scale, top + (gy + 1) * scale, colour)


def draw_logo():
    canvas = new_canvas(LOGO_WIDTH, LOGO_HEIGHT, NAVY)
    # Frame: an aqua line inside a one-pixel teal edge.
    fill(canvas, 0, 0, LOGO_WIDTH, LOGO_HEIGHT, TEAL)
    fill(canvas, 1, 1, LOGO_WIDTH - 1, LOGO_HEIGHT - 1, AQUA)
    fill(canvas, 2, 2, LOGO_WIDTH - 2, LOGO_HEIGHT - 2, NAVY)
    scale, gap, top = 4, 4, 7
    word = "TAMLIN"
    width = len(word) * 5 * scale + (len(word) - 1) * gap
    left = (LOGO_WIDTH - width) // 2
    for pass_colour, offset in ((BLACK, 2), (WHITE, 0)):
        for n, letter in enumerate(word):
            draw_glyph(canvas, letter, left + n * (5 * scale + gap) + offset,
                       top + offset, scale, pass_colour)
    # A progress bar under the name: the part done in yellow, the rest in gray.
    bar_top = top + 7 * scale + 4
    fill(canvas, left, bar_top, left + width, bar_top + 3, GRAY)
    fill(canvas, left, bar_top, left + width * 5 // 8, bar_top + 3, YELLOW)
    return canvas


def draw_icon(size):
    """A navy tile with rounded corners, a white T and a yellow bar below it.
    Returns the colours and the transparency mask (True: transparent)."""
    canvas = new_canvas(size, size, BLACK)
    clear = [[False] * size for _ in range(size)]
    radius = size // 8
    for y in range(size):
        for x in range(size):
            dx = max(radius - x, x - (size - 1 - radius), 0)
            dy = max(radius - y, y - (size - 1 - radius), 0)
            if dx * dx + dy * dy > radius * radius:
                clear[y][x] = True
            else:
                canvas[y][x] = NAVY
    # The T and the bar are laid out in sixteenths of the size, so that both
    # sizes show the same picture.
    def part(n):
        return n * size // 16
    fill(canvas, part(3), part(2), part(13), part(5), WHITE)
    fill(canvas, 13 * size // 32, part(5), 19 * size // 32, part(12), WHITE)
    fill(canvas, part(3), part(13), part(13), part(15), GRAY)
    fill(canvas, part(3), part(13), part(3) + part(10) * 5 // 8, part(15), YELLOW)
    return canvas, clear


def palette_bytes():
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)


def pack_4bpp_rows(canvas):
    """Rows bottom-up, two pixels a byte, each row padded to four bytes."""
    width = len(canvas[0])
    stride = (width * 4 + 31) // 32 * 4
    out = bytearray()
    for row in reversed(canvas):
        line = bytearray(stride)
        for x, colour in enumerate(row):
            line[x // 2] |= colour << (4 if x % 2 == 0 else 0)
        out += line
    return bytes(out)


def pack_mask_rows(clear):
    width = len(clear[0])
    stride = (width + 31) // 32 * 4
    out = bytearray()
    for row in reversed(clear):
        line = bytearray(stride)
        for x, transparent in enumerate(row):
            if transparent:
                line[x // 8] |= 0x80 >> (x % 8)
        out += line
    return bytes(out)


def info_header(width, height, image_size):
    # BITMAPINFOHEADER: uncompressed, 4 bits per pixel, all 16 palette entries used.
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, image_size, 0, 0, 16, 0)


def logo_bmp(canvas):
    pixels = pack_4bpp_rows(canvas)
    header = info_header(len(canvas[0]), len(canvas), len(pixels)) + palette_bytes()
    offset = 14 + len(header)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return file_header + header + pixels


def icon_file(sizes):
    images = []
    for size in sizes:
        canvas, clear = draw_icon(size)
        colours = pack_4bpp_rows(canvas)
        mask = pack_mask_rows(clear)
        # An icon image's header counts the colour rows and the mask rows together.
        images.append(info_header(size, 2 * size, len(colours) + len(mask))
                      + palette_bytes() + colours + mask)
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    res = os.path.join(root, "app", "res")
    os.makedirs(res, exist_ok=True)
    with open(os.path.join(res, "logo.bmp"), "wb") as f:
        f.write(logo_bmp(draw_logo()))
    with open(os.path.join(res, "tamlin.ico"), "wb") as f:
        f.write(icon_file([32, 16]))


if __name__ == "__main__":
    main()
