#!/usr/bin/env python3
"""Compile readable reply-string sources into the binary kvstrings.bin.

Source format: a line "@NUMBER" starts a record; the lines that follow, up to
the next "@" line, are its text lines (the last one is the printf format).
Lines before the first record are comments. Empty lines are dropped (the
daemon drops them too). A line that must end in CR LF inside one reply line
is written with the four characters \\r\\n.

Binary record, native byte order (little-endian on the sites we serve):
u32 number (1..20000), i32 text length counting the terminating NUL
(1..20480), i32 line count (1..50), then the text: the lines joined by line
feeds, ending with a NUL byte.

When a number is defined more than once, the last definition wins (a site's
or a test's own file given after the defaults replaces their text); it keeps
the place of the first.
"""
import struct
import sys

MAX_NUMBER = 20000
MAX_LENGTH = 20480
MAX_LINES = 50


def parse(paths):
    records = {}
    for path in paths:
        num, lines = None, []
        with open(path, encoding="utf-8") as f:
            for lineno, raw in enumerate(f, 1):
                line = raw.rstrip("\r\n")
                if line.startswith("@"):
                    if num is not None:
                        records[num] = lines
                    try:
                        num = int(line[1:])
                    except ValueError:
                        sys.exit("%s:%d: bad record line %r" % (path, lineno, line))
                    lines = []
                elif num is not None:
                    lines.append(line)
        if num is not None:
            records[num] = lines
    return records


def encode_record(num, lines):
    lines = [l for l in lines if l]
    text = "\n".join(lines).encode("utf-8") + b"\0"
    if not 1 <= num <= MAX_NUMBER:
        raise ValueError("string %d: number outside 1..%d" % (num, MAX_NUMBER))
    if not 1 <= len(lines) <= MAX_LINES:
        raise ValueError("string %d: %d lines, need 1..%d" % (num, len(lines), MAX_LINES))
    if len(text) > MAX_LENGTH:
        raise ValueError("string %d: text of %d bytes is too long" % (num, len(text)))
    return struct.pack("=Iii", num, len(text), len(lines)) + text


def encode(records):
    return b"".join(encode_record(num, lines) for num, lines in records.items())


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: mkstrings.py OUT.bin SOURCE.txt...")
    try:
        data = encode(parse(sys.argv[2:]))
    except ValueError as e:
        sys.exit("mkstrings: %s" % e)
    with open(sys.argv[1], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
