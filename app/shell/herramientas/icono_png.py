#!/usr/bin/env python3
# Writes the test page's 192 by 192 icon as an 8-bit RGB PNG: a red disc and a yellow square on paper.
import struct
import sys
import zlib


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def pixel(x, y):
    if 120 <= x < 160 and 30 <= y < 70:
        return (0xE8, 0xA8, 0x38)
    if (x - 85) ** 2 + (y - 110) ** 2 < 55 ** 2:
        return (0xC1, 0x45, 0x3B)
    return (0xF5, 0xF0, 0xE8)


def main():
    size = 192
    rows = b"".join(b"\x00" + bytes(c for x in range(size) for c in pixel(x, y)) for y in range(size))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
