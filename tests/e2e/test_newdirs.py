"""What is new on the site, read from the directory log: SITE NEW, SITE
SEARCH and CWD to the n-th newest directory."""
import re
import os
import struct
import time

import pytest


def record(name, status=0, files=0, nbytes=0, uid=40001, age=0):
    t = int(time.time()) - age
    return struct.pack("<H2xiHHH2xQ255s1x8x", status, t, uid, 100, files, nbytes, name.encode())


@pytest.fixture
def nsite(site):
    site.add_user("alice", "secret", uid=40001)
    site.add_user("carol", "secret", uid=40003, home="/site/private")
    for line in ("-dirs *", "privpath /site/hidden -nobody"):
        site.conf(line)
    site.write("ftp-data/text/new.body", "N|%[%s]ND|%[%s]Nd|%[%s]Ns|%[%s]Nm|%[%s]Na\n")
    recs = [
        ("/site/old", 0, 1, 1024000, 40001, 90061),
        ("/site/private/mine", 0, 0, 0, 40003, 0),
        ("/site/hidden/secret", 0, 0, 0, 40001, 0),
        ("/site/nuked", 1, 3, 3000, 40001, 0),
        ("/site/deleted", 3, 2, 2000, 40001, 0),
        ("/site2/elsewhere", 0, 0, 0, 40001, 0),
        ("/site/big-one", 0, 12, 2147483648, 4242, 3661),
        ("/site/bang!dir", 3, 0, 0, 40001, 0),
    ]
    for name, status, files, nbytes, uid, age in recs:
        os.makedirs(site.path(name), exist_ok=True)
    site.write("ftp-data/logs/dirlog", "")
    with open(os.path.join(site.data, "logs/dirlog"), "wb") as f:
        for name, status, files, nbytes, uid, age in recs:
            f.write(record(name, status, files, nbytes, uid, age))
    site.start()
    return site


def login(site, name="alice"):
    r = site.raw()
    r.cmd("USER " + name)
    assert r.cmd("PASS secret")[-1].startswith("230")
    return r


def rows(reply, tag="N|"):
    return [l[5:] for l in reply if l.startswith("200- " + tag)]


def test_site_new(nsite):
    r = login(nsite)
    reply = r.cmd("SITE NEW")
    assert settle(rows(reply)) == [
        "N|/site/big-one|big-one| 12F 2.000G|4242    | 1h  1m",
        "N|/site/private/mine|mine|   =Empty= |carol| 0m  0s",
        "N|/site/old|old|  1F   1.0M|alice| 1d  1h",
    ], reply
    assert reply[-1] == "200 Command Successful."
    assert len(rows(r.cmd("SITE NEW 1"))) == 1
    assert len(rows(r.cmd("SITE NEW 0"))) == 3
    assert r.cmd("CWD private")[-1].startswith("250")
    assert [x.split("|")[1] for x in rows(r.cmd("SITE NEW ."))] == ["/site/private/mine"]
    # Another user's home bounds the listing: /site2 is no part of /site.
    assert [x.split("|")[1] for x in rows(login(nsite, "carol").cmd("SITE NEW"))] == ["/site/private/mine"]


def settle(lines):
    """Ages of records made by the fixture a moment ago: a second or two may
    have passed by the time the listing is made."""
    return [re.sub(r"\b0m( +)[0-2]s", r"0m\g<1>0s", l) for l in lines]


def test_site_search(nsite):
    r = login(nsite)
    # Deleted and nuked directories too; not what the privpath rules hide
    # or what lies outside the home.
    reply = r.cmd("SITE SEARCH S")
    assert reply[0] == "200- Searching the directory database for: S"
    assert settle(reply[1:]) == [
        "200- /old (1F/1.0M/1d 1h)",
        "200- /private/mine =Empty=",
        "200- /nuked *NUKED*",
        "200- /deleted (2F/0.0M/0m 0s)",
        "200- /big-one (12F/2097.2M/1h 1m)",
        "200- /bang!dir =Empty=",
        "200 6 directories found.",
    ], reply
    assert r.cmd("SITE SEARCH ONE big")[-1] == "200 1 directories found."
    assert r.cmd("SITE SEARCH nothing")[-1] == "200 0 directories found."


def test_cwd_by_number(nsite):
    r = login(nsite)
    assert r.cmd("CWD 2") == ["250- Entered /private/mine.", "250 CWD command successful."]
    assert r.cmd("CWD 3")[-1] == "250 CWD command successful."
    assert r.cmd("PWD")[-1].startswith('257 "/old"')
    assert r.cmd("CWD 4")[-1] == "550 No such new directory."
    c = login(nsite, "carol")
    assert c.cmd("CWD 1") == ["250- Entered /mine.", "250 CWD command successful."]
    os.remove(os.path.join(nsite.data, "logs/dirlog"))
    assert c.cmd("CWD 1")[-1] == "550 The directory database cannot be opened."
    assert "Error opening dirlog database for user carol." in nsite.log("error.log")


def test_rows_keep_their_order_across_read_blocks(site):
    """Thousands of records, read in blocks: the rows come in the order of
    the records, newest first for NEW and oldest first for SEARCH, also where
    a row's record sits at the edge of a block."""
    site.add_user("alice", "secret", uid=40001)
    site.conf("-dirs *")
    site.conf("privpath /site/hidden -nobody")
    site.write("ftp-data/text/new.body", "N|%[%s]ND\n")
    n, block = 2 * 1820 + 5, 1820
    edges = {0, n - 1, n - block, n - block - 1, n - 2 * block, n - 2 * block - 1}
    names, shown = [], []
    for i in range(n):
        if i in edges or i % 97 == 0:
            name, status = "/site/match%05d" % i, 0
        elif i % 5 == 0:
            name, status = "/site/hidden/match%05d" % i, 0
        elif i % 29 == 0:
            name, status = "/site/other%05d" % i, 2
        else:
            name, status = "/site/other%05d" % i, (1, 3)[i % 2]
        names.append((name, status))
    with open(os.path.join(site.data, "logs/dirlog"), "wb") as f:
        for name, status in names:
            f.write(record(name, status))
    site.start()
    r = login(site)
    visible = [name for name, status in names if status not in (1, 3) and not name.startswith("/site/hidden/")]
    want_new = [name for name in reversed(visible)][:200]
    assert len(visible) < 200 and "/site/match00000" in visible  # every block has rows
    assert [row.split("|")[1] for row in rows(r.cmd("SITE NEW 200"))] == want_new
    want_search = [name[5:] for name, _ in names if "match" in name and not name.startswith("/site/hidden/")]
    reply = r.cmd("SITE SEARCH MATCH")
    assert [line[5:].split(" ")[0] for line in reply[1:-1]] == want_search
    assert reply[-1] == "200 %d directories found." % len(want_search)


def test_control_characters_in_new_directory_names_are_shown_not_obeyed(site):
    # alice names directories with a screen-clearing escape sequence and a
    # bell; bob's listings of new directories show them, not run them.
    site.add_user("alice", "secret", uid=40001)
    site.add_user("bob", "secret", uid=40002)
    for line in ("-dirs *", "makedir /* *", "dirlog /* *", "dupe_check 7"):
        site.conf(line)
    site.write("ftp-data/text/new.body", "N|%[%s]ND|%[%s]Nd\n")
    os.chmod(site.path("site"), 0o777)
    site.start()
    a = login(site)
    for name in ("esc\x1b[2Jx", "bel\x07x"):
        assert a.cmd("MKD " + name)[-1].startswith("257"), name
    b = login(site, "bob")
    for command, shown in [("SITE NEW", ["N|/site/esc?[2Jx|esc?[2Jx", "N|/site/bel?x|bel?x"]),
                           ("SITE SEARCH x", ["/esc?[2Jx =Empty=", "/bel?x =Empty="]),
                           ("SITE DUPE x", ["esc?[2Jx", "bel?x"])]:
        reply = b.cmd(command)
        assert not [l for l in reply if any(ord(c) < 0x20 or ord(c) == 0x7f for c in l)], (command, reply)
        for text in shown:
            assert any(l.endswith(text) for l in reply), (command, text, reply)
    assert b.cmd("NOOP") == ["200 NOOP command successful."]


def test_a_rename_onto_a_deleted_directorys_name_leaves_one_live_record(site):
    """/b was made and removed (its record stays, deleted); /a, with a file,
    is renamed to /b. With the cache emptied (the site restarted), an upload
    into /b counts into the moved record: one live record of /site/b, with
    both files, and SITE NEW lists it once."""
    from test_upload import put_raw
    site.add_user("alice", "secret", uid=40001)
    for line in ("ipv6 1", "ipv6_rfc_response 1", "-dirs *", "dirlog /* *", "makedir /* *", "deleteown /* *",
                 "renameown /* *", "rename /* *"):
        site.conf(line)
    os.chmod(site.path("site"), 0o777)
    site.write("ftp-data/text/new.body", "N|%[%s]ND|%[%s]Ns\n")
    site.start()
    r = login(site)
    r.cmd("TYPE I")
    assert r.cmd("MKD a")[-1].startswith("257")
    assert put_raw(r, "a/one.bin", b"1" * 2000)[-1].startswith("226")
    assert r.cmd("MKD b")[-1].startswith("257")
    assert r.cmd("RMD b")[-1].startswith("250")
    assert r.cmd("RNFR a")[-1].startswith("350")
    assert r.cmd("RNTO b")[-1].startswith("250")
    r.cmd("QUIT")
    assert site.wait_no_daemons()
    site._remove_ipc()  # what a reboot leaves: no cache
    r = login(site)
    r.cmd("TYPE I")
    assert put_raw(r, "b/two.bin", b"2" * 3000)[-1].startswith("226")
    with open(os.path.join(site.data, "logs/dirlog"), "rb") as f:
        data = f.read()
    live = []
    for i in range(len(data) // 288):
        status, _, _, _, files, nbytes, name = struct.unpack_from("<H2xiHHH2xQ255s", data, i * 288)
        if name.split(b"\0")[0] == b"/site/b" and status not in (1, 3):
            live.append((files, nbytes))
    assert live == [(2, 5000)]
    assert [x.split("|")[1] for x in rows(r.cmd("SITE NEW"))] == ["/site/b"]
