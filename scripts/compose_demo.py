#!/usr/bin/env python3
"""Puts the stand-in game's two renderings (24-bit BMPs) side by side into one PNG: before on the left, after on
the right, with a thin gap between them. Standard library only."""
import struct
import sys
import zlib


def read_bmp(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM":
        raise SystemExit(f"{path}: not a BMP file")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bits = struct.unpack_from("<H", data, 28)[0]
    if bits != 24:
        raise SystemExit(f"{path}: expected 24 bits per pixel, found {bits}")
    top_down = height < 0
    height = abs(height)
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height):
        src = y if top_down else height - 1 - y
        row = data[offset + src * stride: offset + src * stride + width * 3]
        rgb = bytearray(len(row))
        rgb[0::3], rgb[1::3], rgb[2::3] = row[2::3], row[1::3], row[0::3]
        rows.append(bytes(rgb))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    raw = b"".join(b"\x00" + row for row in rows)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: compose_demo.py BEFORE.bmp AFTER.bmp OUT.png")
    (lw, lh, left), (rw, rh, right) = read_bmp(sys.argv[1]), read_bmp(sys.argv[2])
    gap = 16
    height = max(lh, rh)
    grey = bytes([200, 200, 200])
    rows = []
    for y in range(height):
        l = left[y] if y < lh else grey * lw
        r = right[y] if y < rh else grey * rw
        rows.append(l + grey * gap + r)
    write_png(sys.argv[3], lw + gap + rw, height, rows)


if __name__ == "__main__":
    main()
