"""The demo reply-string sources: one text per string number.

Several commands share a string number; the sources are split by concern,
so two files may carry the same number, but never with two different texts
(the compiler would silently keep one of them)."""
import glob
import subprocess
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


def test_compiler_refuses_a_format_that_does_not_parse(tmp_path):
    """A "%" that starts no conversion in a last line would be logged as a
    broken string each time it is sent: the compiler refuses the source (and
    so does the header check, which ctest runs over the demo strings)."""
    out = str(tmp_path / "k.bin")
    for last in ['quote "%" here', "50%, half", "ends in %", "%1$s positional", "%k"]:
        src = tmp_path / "s.txt"
        src.write_text("@7\ninner 50% line is verbatim\n" + last + "\n")
        r = subprocess.run([sys.executable, os.path.join(SRC, "tools/mkstrings.py"), out, str(src)],
                           capture_output=True, text=True)
        assert r.returncode != 0 and "string 7" in r.stderr, last
    for last in ["100%% done, %s of %-*s", "%file:/ftp-data/text/x 50%", "%5.1f%% %m %.*s %lu"]:
        src.write_text("@7\n" + last + "\n")
        r = subprocess.run([sys.executable, os.path.join(SRC, "tools/mkstrings.py"), out, str(src)],
                           capture_output=True, text=True)
        assert r.returncode == 0, (last, r.stderr)
