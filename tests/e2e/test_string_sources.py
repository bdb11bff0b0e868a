"""The demo reply-string sources: one text per string number.

Several commands share a string number; the sources are split by concern,
so two files may carry the same number, but never with two different texts
(the compiler would silently keep one of them)."""
import glob
import os
import sys

from kvsite import SRC

sys.path.insert(0, os.path.join(SRC, "tools"))
import mkstrings  # noqa: E402


def test_each_number_has_one_text():
    seen = {}
    clashes = []
    for path in sorted(glob.glob(os.path.join(SRC, "demo/strings/*.txt"))):
        for num, lines in mkstrings.parse([path]).items():
            text = [l for l in lines if l]
            if num in seen and seen[num][1] != text:
                clashes.append((num, seen[num][0], os.path.basename(path)))
            seen.setdefault(num, (os.path.basename(path), text))
    assert clashes == []
