"""Account commands whose file cannot be written: a failure reply, nothing
logged as done, and every file as it was (slot counters given back)."""
import contextlib
import os
import subprocess

import pytest

RIGHTS = ["-change *", "-changeratio *", "-changeallot *", "-grpchange 1", "-chgrp 1", "-chgadmin 1",
          "-group *", "-grpadd 1", "-grpren 1", "-addip *", "-delip *"]


@contextlib.contextmanager
def unwritable(path):
    """The file or directory made immutable for the block (root cannot write it either)."""
    if subprocess.run(["chattr", "+i", path], capture_output=True).returncode != 0:
        pytest.skip("the file system keeps no immutable flag")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", path], check=True)


def snapshot(site):
    """Every account file, the group file and the passwd file, byte for byte."""
    files = {}
    for rel in ("ftp-data/users", "ftp-data/groups", "etc"):
        top = site.path(rel)
        for name in sorted(os.listdir(top)):
            path = os.path.join(top, name)
            files[os.path.join(rel, name)] = open(path, "rb").read() if os.path.isfile(path) else "dir"
    return files


def session(site, name):
    return site.raw_login(name, "secret")


def build(site):
    for line in RIGHTS:
        site.conf(line)
    site.add_group("Staff", gid=101, slots=(5, 4, 3, 0))
    site.add_group("Extra", gid=102, slots=(3, 0, 0, 0))
    site.write("ftp-data/groups/default.group", "GROUP template\nSLOTS 2 0 0 0\nGROUPNFO\nSIMULT 0\n")
    site.add_user("boss", "secret")
    site.add_user("gad", "secret", flags="23", groups=(), extra=["GROUP Staff 1"])
    site.add_user("anna", "secret", flags="3", groups=("Staff",), gid=101, ratio=0,
                  extra=["GENERAL 0,500 -1 0 0"])
    site.start()


CASES = [
    # (session user, command, what cannot be written, whose file the reply names)
    ("boss", "SITE CHANGE anna tagline new words", "users/anna", "anna"),
    ("boss", "SITE CHANGE anna max_dlspeed 10", "users/anna", "anna"),
    ("boss", "SITE GRPCHANGE Staff slots 9", "groups/Staff", "Staff"),
    ("boss", "SITE CHGRP anna Extra", "users/anna", "anna"),     # the slot spent in Extra goes back
    ("boss", "SITE CHGRP anna Staff", "users/anna", "anna"),     # the slot returned to Staff is taken again
    ("boss", "SITE CHGRP anna Extra", "groups/Extra", "Extra"),
    ("boss", "SITE CHGADMIN anna Staff", "users/anna", "anna"),
    ("anna", "SITE GROUP Staff", "users/anna", "anna"),          # leaving: passwd gid stays too
    ("gad", "SITE CHANGE anna ratio 3", "users/anna", "anna"),   # the leech slot given back is taken again
    ("gad", "SITE CHANGE anna wkly_allotment 0", "users/anna", "anna"),
    ("gad", "SITE CHANGE anna ratio 3", "groups/Staff", "Staff"),
    ("boss", "SITE GRPADD Sales", "groups", "Sales"),            # no group line without its account file
    ("boss", "SITE ADDIP anna *@10.1.1.1 *@127.0.0.1", "users/anna", "anna"),
    ("boss", "SITE DELIP anna 0", "users/anna", "anna"),
]
# A refusal of a mask is told whatever the outcome; no line tells of a change.
TOLD = {"SITE ADDIP anna *@10.1.1.1 *@127.0.0.1": ["200- *@127.0.0.1 is covered by a mask the user has already."]}


def test_failed_writes_are_failures_that_change_nothing(site):
    build(site)
    sessions = {name: session(site, name) for name in ("boss", "gad", "anna")}
    for who, command, target, named in CASES:
        before, log_before = snapshot(site), site.log("sysop.log")
        with unwritable(site.path("ftp-data/" + target)):
            out = sessions[who].cmd(command)
        where = "%s by %s with %s unwritable" % (command, who, target)
        assert out == TOLD.get(command, []) + ["550 Unable to write the account file of %s." % named], where
        assert snapshot(site) == before, where
        assert site.log("sysop.log") == log_before, where

    # The same commands go through once the files can be written again.
    assert sessions["boss"].cmd("SITE CHGRP anna Extra")[-2:] == [
        "200- anna added to group Extra.", "200 Command Successful."]
    assert "SLOTS 2 0 0 0" in open(site.path("ftp-data/groups/Extra")).read()
    assert sessions["gad"].cmd("SITE CHANGE anna ratio 3") == ["200 Command Successful."]
    assert "SLOTS 5 5 3 0" in open(site.path("ftp-data/groups/Staff")).read()
    assert sessions["boss"].cmd("SITE GRPADD Sales") == ["200 Group Sales added."]


def test_grpren_onto_an_unwritable_name_keeps_the_old_group(site):
    build(site)
    os.makedirs(site.path("ftp-data/groups/Buyers"))  # where the new account file would go
    r = session(site, "boss")
    before, log_before = snapshot(site), site.log("sysop.log")
    assert r.cmd("SITE GRPREN Staff Buyers") == ["550 Unable to write the account file of Buyers."]
    assert snapshot(site) == before
    assert site.log("sysop.log") == log_before
    # The counters are still there for the next slot operation.
    assert r.cmd("SITE CHGRP anna Extra")[-1] == "200 Command Successful."
    assert r.cmd("SITE CHGRP anna Staff")[-2:] == ["200- anna removed from group Staff.", "200 Command Successful."]
    assert "SLOTS 6 4 3 0" in open(site.path("ftp-data/groups/Staff")).read()

    os.rmdir(site.path("ftp-data/groups/Buyers"))
    # A member whose file cannot follow the new name is named.
    assert r.cmd("SITE CHGRP anna Staff")[-1] == "200 Command Successful."
    with unwritable(site.path("ftp-data/users/anna")):
        assert r.cmd("SITE GRPREN Staff Buyers") == ["200- Unable to write the account file of anna.",
                                                     "200 Group Staff renamed to Buyers."]
    assert not os.path.exists(site.path("ftp-data/groups/Staff"))
    assert "SLOTS 5 4 3 0" in open(site.path("ftp-data/groups/Buyers")).read()
    assert "Buyers::101:" in open(site.path("etc/group")).read()
    assert "GROUP Buyers 1" in open(site.path("ftp-data/users/gad")).read()
