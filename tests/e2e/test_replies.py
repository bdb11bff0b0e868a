"""The reply-string file: refusals of broken files, numbered replies."""
import struct

import pytest


def record(num, lines, text, length=None):
    body = text.encode() + b"\0"
    return struct.pack("=Iii", num, len(body) if length is None else length, lines) + body


@pytest.mark.parametrize("data,loads", [
    (record(8, 1, "Please login with USER and PASS.") + b"\1\2\3\4\5", True),
    (record(8, 3, "one\ntwo"), False),            # declares more lines than it has
    (record(20001, 1, "x"), False),               # number out of range
    (record(8, 1, "x", length=50), False),        # text runs past the end of the file
])
def test_broken_string_files_refuse_the_connection(site, tmp_path, data, loads):
    path = tmp_path / "strings.bin"
    path.write_bytes(data)
    site.args += ["-s", str(path)]
    site.start()
    r = site.raw(greeting=False)
    last = r.reply()[-1]
    if loads:
        assert last.startswith("220 ")
    else:
        assert last == "530 Couldn't load strings file %s" % path
        assert r.closed()


def test_numbered_reply_sends_inner_lines_verbatim(site):
    site.strings("@8\nfirst %d inner 100%\n!Cgreen!0 and !!\nPlease login with USER and PASS.\n")
    site.start()
    r = site.raw()
    lines = r.cmd("XYZZY")
    if lines == ["502 Command not implemented."]:
        pytest.fail("the command reader is not in this build")
    assert lines == ["530- first %d inner 100%", "530- green and !", "530 Please login with USER and PASS."]


@pytest.mark.parametrize("flags,colour", [("3", False), ("35", True)])
def test_colour_codes_follow_the_users_colour_flag(site, flags, colour):
    site.strings("@5\n!Cinner!0 line\n'%s': !Hunknown!0 command!!\n")
    site.add_user("painter", "secret", flags=flags)
    site.start()
    r = site.raw_login("painter", "secret")
    lines = r.cmd("XYZZY")
    if colour:
        assert lines == ["500- \x1b[1;37m\x1b[1;32minner\x1b[0m line\x1b[0m\x1b[0;37m",
                         "500 'XYZZY': \x1b[1;37munknown\x1b[0m command!"]
    else:
        assert lines == ["500- inner line", "500 'XYZZY': unknown command!"]
