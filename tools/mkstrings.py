#!/usr/bin/env python3
"""Compile readable reply-string sources into the binary kvstrings.bin.

Source format: a line "@NUMBER" starts a record; the lines that follow, up to
the next "@" line, are its text lines (the last one is the printf format).
Lines starting with "#" before the first record are comments.

Binary record: u32 number, i32 text length, i32 line count (native byte
order), then the text with its lines joined by line feeds.
"""
import struct
import sys


def parse(paths):
    records = []
    for path in paths:
        num, lines = None, []
        with open(path, encoding="utf-8") as f:
            for raw in f:
                line = raw.rstrip("\n")
                if line.startswith("@"):
                    if num is not None:
                        records.append((num, lines))
                    num, lines = int(line[1:]), []
                elif num is not None:
                    lines.append(line)
        if num is not None:
            records.append((num, lines))
    return records


def encode(records):
    out = bytearray()
    for num, lines in records:
        lines = [l for l in lines if l]
        text = "\n".join(lines).encode("utf-8")
        out += struct.pack("=Iii", num, len(text), len(lines)) + text
    return bytes(out)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: mkstrings.py OUT.bin SOURCE.txt...")
    with open(sys.argv[1], "wb") as f:
        f.write(encode(parse(sys.argv[2:])))


if __name__ == "__main__":
    main()
