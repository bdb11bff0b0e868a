"""Oneliners (SITE ONEL) and the last-online log (logout records, SITE LASTON)."""
import os
import struct

import pytest
import time

ONEL = struct.Struct("<24s24s64si100s")
LASTON = struct.Struct("<24s24s64sIIII6s2x")


def session(site, name):
    return site.raw_login(name, "secret")


def onel_records(site):
    data = open(site.path("ftp-data/logs/oneliners.log"), "rb").read()
    return [ONEL.unpack_from(data, i) for i in range(0, len(data), ONEL.size)]


def laston_records(site):
    try:
        data = open(site.path("ftp-data/logs/laston.log"), "rb").read()
    except FileNotFoundError:
        return []
    return [LASTON.unpack_from(data, i) for i in range(0, len(data) - len(data) % LASTON.size, LASTON.size)]


def write_laston(site, recs):
    with open(site.path("ftp-data/logs/laston.log"), "wb") as f:
        for user, group, stats, up in recs:
            f.write(LASTON.pack(user.encode(), group.encode(), b"tag", 0, 0, up, 0, stats.encode()))


def test_oneliners_add_cut_and_show_newest_five(site):
    site.conf("oneliners 5")
    site.conf("-onel *")
    site.conf("-oneladd *")
    site.write("ftp-data/text/onel.body", "[%[%s]ou|%[%s]og|%[%s]om]\n")
    site.write("ftp-data/text/onel.head", "HEAD\n")
    site.write("ftp-data/text/onel.foot", "FOOT\n")
    site.add_user("anna", "secret")
    site.start()
    r = session(site, "anna")
    assert r.cmd("SITE ONEL")[-1].startswith("200")  # empty log: nothing listed
    assert r.cmd("SITE ONEL " + "x" * 150) == ["200 Oneliner added (cut to 100 characters)."]
    rec = onel_records(site)[0]
    assert rec[0].rstrip(b"\0") == b"anna" and rec[1].rstrip(b"\0") == b"users"
    assert rec[4] == b"x" * 100  # the field is full, without a terminator
    assert abs(rec[3] - time.time()) < 60
    for i in range(1, 12):
        assert r.cmd("SITE ONEL remark %d" % i) == ["200 Oneliner added."]
    listing = r.cmd("SITE ONEL")
    assert listing[0] == "200- HEAD"
    assert [l for l in listing if l.startswith("200- [")] == ["200- [anna|users|remark %d]" % i for i in range(7, 12)]
    assert listing[-2:] == ["200- FOOT", "200 Command Successful."]


def test_oneliners_off_answers_both_forms(site):
    site.conf("-onel *")
    site.conf("-oneladd *")
    site.add_user("anna", "secret")
    site.start()
    r = session(site, "anna")
    assert r.cmd("SITE ONEL hello") == ["200 Oneliners are disabled on this site."]
    listing = r.cmd("SITE ONEL")
    assert "200- Oneliners are disabled on this site." in listing
    assert listing[-1].startswith("200 ")


@pytest.mark.parametrize("mode,ending,letters", [
    ("1", "quit", [b"------"]),
    ("1", "timeout", []),
    ("0", "timeout", [b"---T--"]),
    ("2", "quit", []),
    ("3", "timeout", [b"---T--"]),
])
def test_logout_records_by_mode(site, mode, ending, letters):
    site.conf("lastonline " + mode)
    site.add_user("anna", "secret")
    if ending == "timeout":
        site.args += ["-t", "1", "-T", "1"]
    site.start()
    r = session(site, "anna")
    if ending == "quit":
        r.cmd("QUIT")
    else:
        assert r.closed(timeout=10)
    assert site.wait_no_daemons()
    recs = laston_records(site)
    assert [rec[7] for rec in recs] == letters
    for rec in recs:
        assert rec[0].rstrip(b"\0") == b"anna" and rec[1].rstrip(b"\0") == b"users"
        assert rec[3] <= rec[4] and abs(rec[4] - time.time()) < 86400


def test_a_download_is_recorded_in_mode_2(site):
    site.conf("lastonline 2")
    site.conf("dirlog /site/* *")  # downloads are counted where the directory log applies
    site.add_user("anna", "secret", credits=1 << 20)
    with open(site.path("site/file.bin"), "wb") as f:
        f.write(b"x" * 5000)
    os.chmod(site.path("site/file.bin"), 0o644)
    site.start()
    ftp = site.login("anna", "secret")
    data = []
    ftp.retrbinary("RETR file.bin", data.append)
    assert b"".join(data) == b"x" * 5000
    ftp.quit()
    assert site.wait_no_daemons()
    recs = laston_records(site)
    assert [(rec[6], rec[7]) for rec in recs] == [(5000, b"-D----")]


def test_laston_filters_newest_first(site):
    site.conf("lastonline 0 3")
    site.conf("-laston *")
    site.write("ftp-data/text/laston.body", "%[%s]Lu %[%s]Lg %[%s]Ls\n")
    site.add_user("anna", "secret")
    site.start()
    write_laston(site, [("bob", "users", "U-----", 1), ("ann", "admins", "-D----", 2),
                        ("bob", "admins", "------", 3), ("bob", "users", "UD----", 4),
                        ("cid", "users", "------", 5)])
    r = session(site, "anna")

    def rows(arg):
        out = r.cmd(("SITE LASTON " + arg).strip())
        assert out[-1] == "200 Command Successful."
        return [l[5:] for l in out[:-1]]

    assert rows("") == ["cid users ------", "bob users UD----", "bob admins ------"]  # count from the line
    assert rows("5 -bob") == ["bob users UD----", "bob admins ------", "bob users U-----"]
    assert rows("=admins") == ["bob admins ------", "ann admins -D----"]
    assert rows("+U") == ["bob users UD----", "bob users U-----"]
    assert rows("1 -bob =users") == ["bob users UD----"]


def test_laston_off_or_missing_log(site):
    site.conf("-laston *")
    site.add_user("anna", "secret")
    site.start()
    r = session(site, "anna")
    out = r.cmd("SITE LASTON")
    assert "200- The last-online list is not kept on this site." in out
    assert out[-1].startswith("200 ")


def test_oneliner_log_out_of_reach_still_answers(site):
    site.conf("oneliners 5")
    site.conf("-oneladd *")
    site.add_user("anna", "secret")
    site.start()
    os.mkdir(site.path("ftp-data/logs/oneliners.log"))
    r = session(site, "anna")
    assert r.cmd("SITE ONEL hello") == ["550 oneliners.log: Is a directory."]
    assert r.cmd("NOOP")[-1].startswith("200")
