"""A session whose account went while it was logged in (renamed, purged) is
served nothing on the record it remembers; RENUSER never renames an account
that logged in while it waited; PURGE removes an account under its lock,
so that a user whose sessions are ending is left with no account behind,
and the name can be added again."""
import contextlib
import os
import socket
import time

import pytest

from kvsite import strace_inject
from test_download import epsv_port, payload
from test_money import MIB, PASSWORD, UIDS, account, paid_file, serve, session
from test_upload import put_raw
from test_useradmin import TEMPLATE, passwd_line


def get_raw(r, name):
    """One download over a raw control connection: the replies to RETR (the
    last one after the data, when it started) and the bytes received."""
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    first = r.cmd("RETR " + name)
    got = 0
    if first[-1].startswith("150"):
        while True:
            chunk = d.recv(65536)
            if not chunk:
                break
            got += len(chunk)
        first = first + r.reply()
    d.close()
    return first, got


def new_daemon(site, before):
    """The pid of the daemon that started since `before` was taken."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        fresh = set(site.daemons()) - set(before)
        if len(fresh) == 1:
            return fresh.pop()
        time.sleep(0.02)
    raise AssertionError("no new daemon")


def rename_behind(site, old, new):
    """What a rename by another program of the site (or RENUSER in the race
    it lost) leaves: the passwd entry and the account file under the new name."""
    os.rename(site.path("ftp-data/users/" + old), site.path("ftp-data/users/" + new))
    with open(site.path("etc/passwd")) as f:
        lines = [new + l[len(old):] if l.startswith(old + ":") else l for l in f]
    with open(site.path("etc/passwd"), "w") as f:
        f.write("".join(lines))


@pytest.mark.parametrize("how,act", [("renamed", "RETR"), ("removed", "RETR"), ("renamed", "STOR"),
                                     ("removed", "SITE GIVE op 100"), ("renamed", "SITE TAGLINE mine")])
def test_a_session_whose_account_went_is_served_nothing(site, how, act):
    """bob is logged in with 3,000 KB of credits when his account goes. What
    needs the account (a download, an upload, a gift from it, a change of
    it) is refused, the client told why, the session ends and error.log says
    so; no data moves, nothing is free, nothing is given, and the end of the
    session writes no account back."""
    serve(site, conf=["-give *", "-user *", "-tagline *"], credits={"bob": 3000}, users=("bob", "op"))
    paid_file(site, "f.bin", "op", MIB)
    bob = session(site, "bob")
    time.sleep(1.1)  # a session with time online to book at its end
    if how == "renamed":
        rename_behind(site, "bob", "robert")
    else:
        os.unlink(site.path("ftp-data/users/bob"))
    if act == "RETR":
        answer, got = get_raw(bob, "f.bin")
        assert got == 0
    elif act == "STOR":
        answer = put_raw(bob, "up.bin", payload(MIB))
        assert not os.path.exists(site.path("site/up.bin"))
    else:
        answer = bob.cmd(act)
    assert answer == ["421 Your account bob no longer exists; the session ends."]
    assert bob.closed()
    assert site.wait_no_daemons()
    assert "Err: the account file of bob is gone (renamed or purged) while it was logged in" in site.log("error.log")
    assert not os.path.exists(site.path("ftp-data/users/bob"))
    assert account(site, "op") == 0
    if how == "renamed":
        assert account(site, "robert") == 3000
        assert account(site, "robert", "ALLDN") == [0, 0, 0]


def test_renuser_refuses_a_login_that_came_in_while_it_waited(site):
    """RENUSER has found bob offline and is about to take his account lock
    (the step is held back 1.5 s) when bob logs in. Asked again under the
    lock, bob is online: the rename is refused, and bob's session keeps its
    account, whose downloads are charged."""
    serve(site, conf=["-renuser 1"], credits={"bob": 3000}, users=("bob", "op"))
    paid_file(site, "f.bin", "op", MIB)
    op = session(site, "op")
    with strace_inject(site.one_daemon(), "linkat,link", "delay_enter=1500000"):
        op.send("SITE RENUSER bob robert")
        time.sleep(0.3)
        bob = session(site, "bob")
        assert op.reply() == ["200 bob is online; the name cannot be changed now."]
    assert passwd_line(site, "bob") and not os.path.exists(site.path("ftp-data/users/robert"))
    answer, got = get_raw(bob, "f.bin")
    assert answer[-1].startswith("226") and got == MIB
    assert account(site, "bob") == 3000 - 1024
    for r in (bob, op):
        r.cmd("QUIT")


def test_purge_of_a_user_whose_sessions_are_ending_leaves_no_account(site):
    """temp has three idle sessions. DELUSER ends them; each books its time
    online at its end, and its write is held back a second (as a slow disk
    would) while PURGE runs. PURGE removes the account under its lock, so
    no ending session writes it back: no users/temp is left, and ADDUSER
    of the name works."""
    site.write("ftp-data/users/default.user", TEMPLATE)
    site.add_user("temp", PASSWORD, flags="3", extra=["LOGINS 5 0 -1 -1"])
    serve(site, conf=["-deluser 1", "-purge 1", "-adduser 1"], users=("op",))
    op = session(site, "op")
    pids = []
    temps = []
    for _ in range(3):
        before = site.daemons()
        temps.append(session(site, "temp"))
        pids.append(new_daemon(site, before))
    time.sleep(1.1)  # time online to book
    with contextlib.ExitStack() as slow:
        for pid in pids:
            slow.enter_context(strace_inject(pid, "rename,renameat,renameat2", "delay_enter=1000000"))
        out = op.cmd("SITE DELUSER temp")
        assert out[-1].startswith("200"), out
        time.sleep(0.3)  # the ended sessions are booking their time
        deadline = time.monotonic() + 20
        while True:
            answer = op.cmd("SITE PURGE temp")
            if answer == ["200 temp purged."] or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert answer == ["200 temp purged."]
        for r in temps:
            assert r.closed()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and set(pids) & set(site.daemons()):
            time.sleep(0.05)
    assert not set(pids) & set(site.daemons())
    assert not os.path.exists(site.path("ftp-data/users/temp"))
    assert passwd_line(site, "temp") is None
    assert op.cmd("SITE ADDUSER temp pw1234") == ["200 User temp added."]
    op.cmd("QUIT")


@pytest.mark.parametrize("line", ["SITE PURGE gone", "SITE PURGE *"])
def test_purge_refuses_while_the_account_lock_is_kept(site, line):
    """Another program of the site keeps the deleted user's account lock
    through PURGE's wait: the purge is refused, try-later, and nothing of
    the account (file, passwd entry) is removed; once the lock is given
    back the purge goes through."""
    site.add_user("gone", PASSWORD, flags="36")
    serve(site, conf=["-purge 1"], users=("op",))
    op = session(site, "op")
    busy = "The account file of gone is in use; try the purge again later."
    with site.account_lock_held("gone"):
        answer = op.cmd(line)
    assert answer == (["200 " + busy] if line.endswith("gone") else ["200- " + busy, "200 0 users purged."])
    assert os.path.exists(site.path("ftp-data/users/gone")) and passwd_line(site, "gone")
    assert op.cmd(line)[-1] in ("200 gone purged.", "200 1 users purged.")
    assert not os.path.exists(site.path("ftp-data/users/gone")) and passwd_line(site, "gone") is None
    op.cmd("QUIT")


def upload_into_check(r):
    """200 KB stored as up.bin in session r, left in its post-upload check."""
    d = socket.create_connection(("127.0.0.1", epsv_port(r.cmd("EPSV"))), timeout=10)
    assert r.cmd("STOR up.bin")[-1].startswith("150")
    d.sendall(payload(200 * 1024))
    d.close()
    time.sleep(0.5)  # the check runs now


@pytest.mark.parametrize("first,blocked,answer,then", [
    ("SITE KICK bob", "SITE RENUSER bob robert", "200 bob is online; the name cannot be changed now.",
     "SITE RENUSER bob robert"),
    ("SITE DELUSER bob", "SITE PURGE bob", "200 That user is online; try again later.", "SITE PURGE bob"),
], ids=["kick-renuser", "deluser-purge"])
def test_an_ended_sessions_upload_pays_the_account_that_made_it(site, first, blocked, answer, then):
    """bob's 200 KB upload is in its post-upload check (4 s) when a siteop
    ends his session, then tries to rename (or purge) bob and add a new bob:
    refused while the ended session still settles, so when the check ends
    bob's own account is paid, and no new account of the name is. Once the
    session is gone the command goes through."""
    post = site.hook("post", "sleep 4")
    site.write("ftp-data/users/default.user", TEMPLATE)
    serve(site, conf=["post_check " + post, "-kick 1", "-renuser 1", "-deluser 1", "-purge 1", "-adduser 1"],
          credits={"bob": 1000}, users=("bob", "op"))
    before = site.daemons()
    bob = session(site, "bob")
    pid = new_daemon(site, before)
    op = session(site, "op")
    upload_into_check(bob)
    assert op.cmd(first)[-1].startswith("200")
    assert op.cmd(blocked) == [answer]
    assert op.cmd("SITE ADDUSER bob pw1234 *@127.0.0.1")[-1] != "200 User bob added."
    assert "1 of its sessions is still ending." in site.log("sysop.log")
    deadline = time.monotonic() + 15
    while pid in site.daemons() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert pid not in site.daemons()
    assert account(site, "bob") == 1000 + 600
    assert op.cmd(then)[-1].startswith("200")
    assert op.cmd("SITE ADDUSER bob pw1234 *@127.0.0.1")[-1] == "200 User bob added."
    assert account(site, "bob") == 100  # the template's
    if first == "SITE KICK bob":
        assert account(site, "robert") == 1600
    op.cmd("QUIT")


@pytest.mark.parametrize("renamed", [True, False], ids=["renamed", "purged"])
def test_a_settlement_never_pays_a_new_account_of_the_name(site, renamed):
    """While bob's upload is in its post-upload check, another program of
    the site renames bob to robert (or removes him) and makes a new bob with
    another uid: the upload pays robert (or nobody), never the new bob, and
    error.log says so."""
    post = site.hook("post", "sleep 2")
    serve(site, conf=["post_check " + post], credits={"bob": 1000}, users=("bob", "op"))
    bob = session(site, "bob")
    upload_into_check(bob)
    if renamed:
        rename_behind(site, "bob", "robert")
    else:
        os.unlink(site.path("ftp-data/users/bob"))
    with open(site.path("etc/passwd")) as f:
        lines = [l for l in f if not l.startswith("bob:")]
    with open(site.path("etc/passwd"), "w") as f:
        f.write("".join(lines) + "bob:*:4321:100:01-01-26:/site:/bin/false\n")
    with open(site.path("ftp-data/users/bob"), "w") as f:
        f.write("USER new\nFLAGS 3\nCREDITS 0\nRATIO 3\n")
    assert bob.reply()[-1].startswith("226")
    bob.close()
    assert account(site, "bob") == 0
    log = site.log("error.log")
    if renamed:
        assert account(site, "robert") == 1600
        assert "the account bob that made the upload of /site/up.bin is robert now: booked to robert" in log, log
    else:
        assert "the account bob (uid %d) that made the upload of /site/up.bin is gone" % UIDS["bob"] in log, log
        assert "Err: userfile of bob is missing, upload of /site/up.bin not accounted" in log, log
