"""Account commands whose file cannot be written: a failure reply, nothing
logged as done, and every file as it was (slot counters given back)."""
import contextlib
import ftplib
import os
import subprocess

import pytest

RIGHTS = ["-change *", "-changeratio *", "-changeallot *", "-grpchange 1", "-chgrp 1", "-chgadmin 1",
          "-group *", "-grpadd 1", "-grpren 1", "-grpnfo 1", "-addip *", "-delip *", "-adduser 1 2",
          "-gadduser 1", "-deluser 1", "-readd 1", "-user *", "-misc *",
          "-changeflags 1", "-take *", "-give *", "-changehomedir 1"]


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
    """Every account file, the group file and the passwd file, byte for byte
    (not the copies of their previous versions that each rewrite leaves:
    an entry put in and taken out again leaves one)."""
    files = {}
    for rel in ("ftp-data/users", "ftp-data/groups", "etc"):
        top = site.path(rel)
        for name in sorted(os.listdir(top)):
            if rel == "etc" and name.endswith("-"):
                continue
            path = os.path.join(top, name)
            files[os.path.join(rel, name)] = open(path, "rb").read() if os.path.isfile(path) else "dir"
    return files


def session(site, name):
    return site.raw_login(name, "secret")


def build(site):
    for line in RIGHTS + ["min_homedir /site"]:
        site.conf(line)
    site.add_group("Staff", gid=101, slots=(5, 4, 3, 0))
    site.add_group("Extra", gid=102, slots=(3, 0, 0, 0))
    site.write("ftp-data/groups/default.group", "GROUP template\nSLOTS 2 0 0 0\nGROUPNFO\nSIMULT 0\n")
    site.add_user("boss", "secret")
    site.add_user("gad", "secret", flags="23", groups=(), extra=["GROUP Staff 1"])
    site.add_user("anna", "secret", flags="3", groups=("Staff",), gid=101, ratio=0,
                  extra=["GENERAL 0,500 -1 0 0"])
    site.add_user("gone", "secret", flags="36", groups=("Staff",), gid=101)
    site.write("ftp-data/users/default.user", "USER template\nFLAGS 3\nGROUP users 0\n")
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
    ("boss", "SITE DELIP anna 7 0", "users/anna", "anna"),
    ("boss", "SITE GRPNFO Staff new words", "groups/Staff", "Staff"),
    ("boss", "SITE DELUSER anna", "users/anna", "anna"),         # the slots given back are taken again
    ("boss", "SITE DELUSER anna", "groups/Staff", "Staff"),
    ("boss", "SITE READD gone", "users/gone", "gone"),           # the slot spent goes back
    ("boss", "SITE READD gone", "groups/Staff", "Staff"),
    ("boss", "SITE GADDUSER Staff newbie pw", "users", "newbie"),  # no passwd line, the slot back
    ("boss", "SITE GADDUSER Staff newbie pw", "groups/Staff", "Staff"),
    ("gad", "SITE ADDUSER newbie pw", "groups/Staff", "Staff"),
    ("boss", "SITE ADDUSER newbie pw", "users", "newbie"),
    ("boss", "SITE CHANGE anna flags +3", "users/anna", "anna"),
    ("boss", "SITE CHGRP anna Nosuch Extra", "users/anna", "anna"),
    ("boss", "SITE GADDUSER Staff newbie 1234567890123456789012", "groups/Staff", "Staff"),
    ("anna", "SITE TAGLINE new words", "users/anna", "anna"),
    ("anna", "SITE COLOR", "users/anna", "anna"),
    ("boss", "SITE TAKE anna 5", "users/anna", "anna"),          # no notice either
    ("boss", "SITE GIVE anna 5", "users/anna", "anna"),
    ("boss", "SITE CHANGE anna homedir /site/anna", "users/anna", "anna"),  # the passwd entry stays
]
# A refusal or a warning is told whatever the outcome, under the code of the
# reply's close (a client reads a multi-line reply up to a line with the code
# it began with); no line tells of a change.
TOLD = {"SITE ADDIP anna *@10.1.1.1 *@127.0.0.1": ["550- *@127.0.0.1 is covered by a mask the user has already."],
        "SITE CHANGE anna flags +3": ["550- No flag changed."],
        "SITE DELIP anna 7 0": ["550- No mask at position 7."],
        "SITE CHGRP anna Nosuch Extra": ["550- Nosuch: no such group."],
        "SITE GADDUSER Staff newbie 1234567890123456789012": ["550- Password shortened to 20 characters."]}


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
    assert not os.path.exists(site.path("ftp-data/msgs/anna"))  # no notice of a transfer not made

    # A passwd file that cannot take a new primary gid: the membership that
    # needs it is not stored either (the user file rows above put it back).
    os.makedirs(site.path("etc/passwd+"))  # where the new passwd file would go
    for who, command in (("anna", "SITE GROUP Staff"), ("boss", "SITE CHGRP anna Staff")):
        before, log_before = snapshot(site), site.log("sysop.log")
        assert sessions[who].cmd(command) == ["550- The passwd file was not updated.",
                                              "550 Unable to write the account file of anna."], command
        assert snapshot(site) == before, command
        assert site.log("sysop.log") == log_before, command
    os.rmdir(site.path("etc/passwd+"))

    # A group file that cannot take the new description: the account file,
    # written first, gets its old one back.
    os.makedirs(site.path("etc/group+"))  # where the new group file would go
    before, log_before = snapshot(site), site.log("sysop.log")
    assert sessions["boss"].cmd("SITE GRPNFO Staff new words") == ["200 The group file could not be written."]
    assert snapshot(site) == before
    assert site.log("sysop.log") == log_before
    os.rmdir(site.path("etc/group+"))

    # The same commands go through once the files can be written again.
    assert sessions["boss"].cmd("SITE CHGRP anna Extra")[-2:] == [
        "200- anna added to group Extra.", "200 Command Successful."]
    assert "SLOTS 2 0 0 0" in open(site.path("ftp-data/groups/Extra")).read()
    assert sessions["gad"].cmd("SITE CHANGE anna ratio 3") == ["200 Command Successful."]
    assert "SLOTS 5 5 3 0" in open(site.path("ftp-data/groups/Staff")).read()
    assert sessions["boss"].cmd("SITE GRPADD Sales") == ["200 Group Sales added."]
    assert sessions["boss"].cmd("SITE GRPNFO Staff new words")[-1].startswith("200 ")
    assert "Staff:new words:101:" in open(site.path("etc/group")).read()
    assert "GROUPNFO new words" in open(site.path("ftp-data/groups/Staff")).read()
    assert sessions["boss"].cmd("SITE GADDUSER Staff newbie pw") == ["200 User newbie added to group Staff."]
    assert sessions["boss"].cmd("SITE READD gone") == ["200 gone is active again."]
    assert "SLOTS 3 5 3 0" in open(site.path("ftp-data/groups/Staff")).read()
    # The session kept its setting and its tagline when they were not stored.
    assert sessions["anna"].cmd("SITE COLOR") == ["200 Colour codes are on."]
    assert "FLAGS 35" in open(site.path("ftp-data/users/anna")).read()
    assert sessions["anna"].cmd("SITE TAGLINE new words") == ["200 Tagline set to: new words"]
    assert sessions["boss"].cmd("SITE TAKE anna 5") == ["200 Took 5K of credits from anna."]
    assert "took 5K of credits away" in open(site.path("ftp-data/msgs/anna")).read()
    assert sessions["boss"].cmd("SITE CHANGE anna homedir /site/anna") == [
        "200- Home directory of anna set to /site/anna.", "200 Command Successful."]
    assert ":/site/anna:" in open(site.path("etc/passwd")).read()


def test_a_client_reads_the_failure_that_follows_told_lines(site):
    """ftplib reads a multi-line reply up to a line with the code it began with."""
    build(site)
    ftp = site.login("boss", "secret", timeout=5)
    with unwritable(site.path("ftp-data/users/anna")):
        with pytest.raises(ftplib.error_perm, match="^550- .*covered.*\n550 Unable to write"):
            ftp.sendcmd("SITE ADDIP anna *@10.1.1.1 *@127.0.0.1")
    assert ftp.sendcmd("NOOP").startswith("200")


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


@pytest.mark.parametrize("line", ["SITE ADDIP guest *@10.0.0.1", "SITE DELIP guest *@127.0.0.1", "SITE DELUSER guest",
                                  "SITE CHGRP guest Staff", "SITE CHGADMIN guest users"])
def test_an_anonymous_sessions_own_account_is_never_answered_as_changed(site, line):
    """An anonymous session never writes its own record back: a change of
    its own account by one of the admin commands is not made, and is
    answered so, not as done; no file of the site changes."""
    for right in ("-addip *", "-delip *", "-deluser *", "-chgrp *", "-chgadmin *", "-group *"):
        site.conf(right)
    site.add_group("Staff", slots=(5, 0, 0, 0))
    site.add_user("guest", "secret", flags="8")
    site.start()
    before = snapshot(site)
    r = session(site, "guest")
    answer = r.cmd(line)
    assert answer[-1] == "200 An anonymous session never writes its own account: nothing changed.", answer
    assert not any("dded" in l or "emoved" in l or "deleted" in l for l in answer), answer
    r.cmd("QUIT")
    assert site.wait_no_daemons()
    assert snapshot(site) == before
