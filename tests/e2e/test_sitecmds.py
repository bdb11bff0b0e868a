"""Custom SITE commands from site_cmd lines, SITE WIPE, and the owner totals
that CWD shows. Programs run inside the chroot: the static test hook program,
as a site holds no shell, libraries or /dev."""
import os
import shutil
import stat
import struct
import subprocess

import pytest

from kvsite import FIRST_UID

ALICE, BOB, CAROL = FIRST_UID, FIRST_UID + 1, FIRST_UID + 2


@pytest.fixture
def users(site):
    site.add_user("alice", "secret", uid=ALICE)
    site.add_user("bob", "hunter2", uid=BOB)
    site.add_user("carol", "pw", uid=CAROL)
    os.chmod(site.path("site"), 0o777)
    return site


def dirlog(site):
    """(status, name) of every dirlog record."""
    with open(os.path.join(site.data, "logs/dirlog"), "rb") as f:
        data = f.read()
    return [(struct.unpack_from("<H", data, i)[0], data[i + 24:i + 279].split(b"\0")[0].decode())
            for i in range(0, len(data) - 287, 288)]


def record_offset(site, name):
    return [i for i, (_, n) in enumerate(dirlog(site)) if n == name][0] * 288


def set_counts(site, name, files, size):
    with open(os.path.join(site.data, "logs/dirlog"), "r+b") as f:
        at = record_offset(site, name)
        f.seek(at + 12)
        f.write(struct.pack("<H2xQ", files, size))


def counts(site, name):
    with open(os.path.join(site.data, "logs/dirlog"), "rb") as f:
        f.seek(record_offset(site, name) + 12)
        return struct.unpack("<H2xQ", f.read(12))


# -- custom commands -----------------------------------------------------------

def test_custom_commands(users):
    site = users
    echo = site.hook("echo", "args")
    # Output goes on after the cut, a while later: the exit status still
    # decides, never a broken pipe.
    lines = site.hook("lines", "say one", "say two", "say three", "sleep 0.3", "say four", "exit-arg 1")
    quiet = site.hook("quiet", "exit 1")
    site.write("ftp-data/text/rules.txt", "Be nice to %[%s]Iu.\n")
    site.conf("site_cmd RULES TEXT /ftp-data/text/rules.txt")
    site.conf("site_cmd ECHO exec %s fixed[:space:]arg" % echo)
    site.conf("site_cmd LINES EXEC " + lines)
    site.conf("site_cmd QUIET EXEC " + quiet)
    site.conf("site_cmd GONE EXEC /bin/nothere")
    site.write("bin/plain.sh", "#!/bin/sh\necho ran\n", mode=0o644)
    site.conf("site_cmd PLAIN EXEC /bin/plain.sh")
    site.conf("site_cmd ODD weird /bin/sh")
    site.conf("max_sitecmd_lines 2")
    for name in ("rules", "echo", "lines", "quiet", "gone", "plain", "odd"):
        site.conf("custom-%s -alice" % name)
    site.start()
    r = site.raw_login("alice", "secret")

    out = r.cmd("SITE rules")
    assert any("Be nice to alice." in l for l in out) and out[-1].startswith("200 ")

    # Words reach the program as they are, never through a shell; the fixed
    # arguments come first.
    out = r.cmd("site echo  a  ;id $(id) `id` >x")
    assert out[:-1] == ["200- [fixed][arg][a][;id][$(id)][`id`][>x]"]
    assert out[-1].startswith("200 ")
    assert not os.path.exists(site.path("site/x"))

    # Two lines, the cut, then the reply by exit status.
    for status, final in (("0", "200 "), ("3", "200 Command failed")):
        out = r.cmd("SITE LINES " + status)
        assert [l[5:] for l in out[:-1]] == ["one", "two", "*** Truncated ***"]
        assert out[-1].startswith(final)

    assert r.cmd("SITE QUIET") == ["530 Command failed."]
    out = r.cmd("SITE GONE")
    assert out[-1].startswith("550 gone: ") and "No such file" in out[-1]
    assert r.cmd("SITE PLAIN") == ["550 plain: Permission denied."]
    assert r.cmd("SITE ODD")[-1].startswith("550 ")
    assert r.cmd("NOOP")[-1].startswith("200")  # the session is still in step

    # Another user is refused once, and nothing runs.
    b = site.raw_login("bob", "hunter2")
    out = b.cmd("SITE ECHO hello")
    assert not any("[hello]" in l for l in out)
    assert len([l for l in out if l[:4] in ("200 ", "550 ", "530 ")]) == 1
    assert b.cmd("NOOP")[-1].startswith("200")


# -- SITE WIPE -----------------------------------------------------------------

def make_tree(site, rel, files=("a", "b")):
    root = site.path("site/" + rel)
    os.makedirs(root, exist_ok=True)
    for f in files:
        with open(os.path.join(root, f), "w") as out:
            out.write("x" * 10)
    return root


def test_wipe_removes_trees_and_logs_them(users):
    site = users
    site.conf("-wipe *")
    site.conf("delete /* *")
    site.conf("dirlog /* *")
    site.conf("makedir /* *")
    site.start()
    r = site.raw_login("alice", "secret")
    for d in ("rel", "rel/sub", "rel/sub/deep", "flat"):
        assert r.cmd("MKD /" + d)[-1].startswith("257")
    make_tree(site, "rel", ("f1", "-r", "new\nline"))
    make_tree(site, "rel/sub/deep", ("f2",))
    make_tree(site, "flat", ("f3",))
    # A link inside the tree that points out of the home: only the link goes.
    outside = site.path("site-outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "keep"), "w") as f:
        f.write("keep")
    os.symlink(outside, site.path("site/rel/sub/out"))
    os.symlink("/ftp-data/users", site.path("site/rel/users"))

    # Without -r a subdirectory stops the wipe.
    out = r.cmd("SITE WIPE /rel")
    assert out[-1].startswith("200 sub is a directory")
    assert os.path.isdir(site.path("site/rel/sub"))

    # The reply names what the user typed, never where the home lies.
    assert r.cmd("SITE WIPE -r /rel")[-1] == "200 /rel wiped."
    assert not os.path.lexists(site.path("site/rel"))
    assert os.path.exists(os.path.join(outside, "keep"))
    assert os.path.exists(os.path.join(site.data, "users/alice"))
    status = dict((name, st) for st, name in dirlog(site))
    # The wiped directory and its first level are marked deleted; deeper
    # records stay as they were.
    assert (status["/site/rel"], status["/site/rel/sub"], status["/site/rel/sub/deep"]) == (3, 3, 0)
    assert 'WIPE-r: "/site/rel" "alice"' in site.log("korvex.log")

    # A wiped file leaves the counts of its directory.
    set_counts(site, "/site/flat", 5, 100)
    assert r.cmd("SITE WIPE flat/f3")[-1] == "200 flat/f3 wiped."
    assert counts(site, "/site/flat") == (4, 90)
    assert r.cmd("SITE WIPE flat")[-1] == "200 flat wiped."
    assert status_of(site, "/site/flat") == 3


def status_of(site, name):
    return dict((n, st) for st, n in dirlog(site))[name]


def test_wipe_refusals_and_links(users):
    site = users
    site.conf("-wipe *")
    site.conf("delete /site/ok/* *")
    site.conf("delete /site/ro/* *")
    site.conf("delete /site/ *")  # files directly in the home
    site.conf("privpath /site/ok/priv =siteops")
    site.start()
    make_tree(site, "ok/dir")
    make_tree(site, "ok/priv")
    make_tree(site, "no")
    make_tree(site, "ro", ("file",))
    os.chmod(site.path("site/ro"), 0o555)
    target = make_tree(site, "ok/target")
    os.symlink("/site/ok/target", site.path("site/link"))
    # A sibling whose name starts like the home.
    os.makedirs(site.path("site2"))
    # A parent that is a link out of the home.
    os.symlink("/ftp-data", site.path("site/ok/data"))
    r = site.raw_login("alice", "secret")

    cases = [
        ("SITE WIPE /", "200 That directory can not be wiped."),
        ("SITE WIPE -r ../..", "200 That directory can not be wiped."),
        ("SITE WIPE -r ok/data/users", "200 That directory can not be wiped."),
        ("SITE WIPE -r ../site2", "200 ../site2: no such file or directory."),
        ("SITE WIPE ok/missing", "200 ok/missing: no such file or directory."),
        ("SITE WIPE -r no", "200 Permission denied."),
        ("SITE WIPE ro/file", "200 The directory holding it is write protected."),
        # What alice may not see is answered as what is not there.
        ("SITE WIPE ok/priv/a", "200 ok/priv/a: no such file or directory."),
        ("SITE WIPE -r ok/priv", "200 ok/priv: no such file or directory."),
        ("SITE WIPE -r ok/dir/../priv", "200 ok/dir/../priv: no such file or directory."),
        ("SITE WIPE -r ok", "200 Permission denied."),  # it holds ok/priv
        ("SITE WIPE -r link", "200 link wiped."),
        ("SITE WIPE -r ok/dir", "200 ok/dir wiped."),
    ]
    for command, expected in cases:
        assert r.cmd(command)[-1] == expected, command
    assert os.path.isdir(site.path("site/no")) and os.path.isdir(site.path("site2"))
    assert os.path.exists(site.path("site/ro/file"))
    assert os.path.exists(site.path("site/ok/priv/a"))
    assert os.path.exists(os.path.join(site.data, "users/alice"))
    assert not os.path.lexists(site.path("site/link"))
    assert os.path.exists(os.path.join(target, "a"))
    assert not os.path.exists(site.path("site/ok/dir"))


# -- directory totals ----------------------------------------------------------

def test_cwd_shows_owner_totals(users):
    site = users
    site.conf("show_totals 2 /site/tot*")
    site.conf("ignore_type *.nfo")
    site.write("ftp-data/text/show_totals.head", "TOTAL %[%s]ZB bytes in %[%s]ZF files\n")
    site.write("ftp-data/text/show_totals.body", "ROW %[%s]Zu %[%s]Zg %[%s]Zb %[%s]Zf\n")
    site.write("ftp-data/text/show_totals.foot", "END\n")
    tot = site.path("site/totals")
    os.makedirs(tot)
    os.makedirs(site.path("site/other"))
    # Group ids as downloads leave them: the group "users" plus the count.
    for name, uid, gid, size in (("a1", ALICE, 40005, 1000), ("a2", ALICE, 40005, 2000), ("b1", BOB, 40000, 5000),
                                 ("c1", CAROL, 40200, 10), ("x.nfo", ALICE, 40000, 99999),
                                 ("ghost", 4242, 40000, 7)):
        path = os.path.join(tot, name)
        with open(path, "w") as f:
            f.write("x" * size)
        os.chown(path, uid, gid)
    site.start()
    r = site.raw_login("alice", "secret")

    out = [l[5:] for l in r.cmd("CWD /totals")]
    start = out.index("TOTAL 8,017 bytes in 5 files")
    # Carol's file is the third owner: in the total only. The ghost has no
    # account.
    assert out[start + 1:start + 4] == ["ROW bob users 5,000 1", "ROW alice users 3,000 2", "END"]
    assert not any(l.startswith("TOTAL") for l in r.cmd("CWD /other"))
