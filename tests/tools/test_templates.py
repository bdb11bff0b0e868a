"""The text templates a new site gets (demo/ftp-data/text, installed as
share/korvex/ftp-data/text): a cookie that shows a number never carries a
precision that cuts it, and every line of a box is as wide as its frame when
each cookie takes its field width."""
import os
import re

import pytest

SRC = os.environ.get("KORVEX_SRC", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TEXT = os.path.join(SRC, "demo", "ftp-data", "text")

# Families whose cookies take a second character (I takes a run of digits
# for the masks).
TWO_LETTERS = "BCIWNKLoGZgf"
# Cookies whose value is a number handed over as text (files and sizes with
# thousands separators, speeds, shares, counts, ages, limits that may read
# "Unlimited"): "%.Ns" would cut them. Number and integer cookies format
# their value themselves; a precision there sets decimals, it cuts nothing.
NUMBERS_AS_TEXT = {"G": "Nbfmnsp", "N": "sa", "K": "sa", "W": "pxyIio", "L": "UDio", "o": "DMY",
                   "g": "ahij", "Z": "BFbf", "I": "#M*^@eo", "C": "SalswW"}
COOKIE = re.compile(r"%\[([^\]]*)\]([A-Za-z])")
CONVERSION = re.compile(r"%[-+ #0']*(\d*)(?:\.(\d+))?[a-zA-Z]")


def cookies(line):
    """Each cookie of a line: (start, end, format, family, second)."""
    found = []
    for m in COOKIE.finditer(line):
        end, family, second = m.end(), m.group(2), ""
        if family in TWO_LETTERS and end < len(line):
            stop = end + 1
            if family == "I" and line[end].isdigit():
                while stop < len(line) and line[stop].isdigit():
                    stop += 1
            second, end = line[end:stop], stop
        found.append((m.start(), end, m.group(1), family, second))
    return found


def shown_width(line):
    """Columns the line takes on a client, each cookie at its field width
    and colour codes ("!X", "!!" for "!") taking none."""
    text, last = "", 0
    for start, end, fmt, _, _ in cookies(line):
        conversion = CONVERSION.search(fmt)
        text += line[last:start] + "x" * int(conversion.group(1) or 0 if conversion else 0)
        last = end
    text = (text + line[last:]).replace("%%", "%")
    return len(re.sub(r"!(.)", lambda m: "!" if m.group(1) == "!" else "", text))


def templates():
    for name in sorted(os.listdir(TEXT)):
        with open(os.path.join(TEXT, name), errors="replace") as f:
            yield name, f.read().splitlines()


def test_no_cookie_cuts_a_number():
    cut = ["%s:%d %s" % (name, n, line[start:end])
           for name, lines in templates() for n, line in enumerate(lines, 1)
           for start, end, fmt, family, second in cookies(line)
           if second and second in NUMBERS_AS_TEXT.get(family, "") and re.search(r"\.\d+s", fmt)]
    assert cut == []


def test_every_box_line_is_as_wide_as_its_frame():
    """A listing's head, rows and foot (and the head of each section's
    variant, MUSICalup.head beside alup.body) form one box."""
    widths = {}
    for name, lines in templates():
        box = re.sub(r"\.(head|body|foot)$", "", re.sub(r"^[A-Z]+(?=[a-z])", "", name))
        for n, line in enumerate(lines, 1):
            if line.startswith(("!E|", "!E+")):
                widths.setdefault(box, {}).setdefault(shown_width(line), []).append("%s:%d" % (name, n))
    assert widths, TEXT
    assert {box: w for box, w in widths.items() if len(w) > 1} == {}


@pytest.mark.parametrize("line,width,cut", [
    ("!E|!0 %[%5.5s]Gs !E|!0", 9, True),
    ("!E|!0 %[%8s]Gs %[%9.1f]IG !!E|!0", 24, False),
    ("%[%-9.9s]I@ %[%-9.9s]Ir %[%-20.20s]I0", 40, True),
])
def test_the_checks_read_cookies_as_the_renderer_does(line, width, cut):
    assert shown_width(line) == width
    assert any(s in NUMBERS_AS_TEXT.get(f, "") and re.search(r"\.\d+s", fmt)
               for _, _, fmt, f, s in cookies(line)) == cut
