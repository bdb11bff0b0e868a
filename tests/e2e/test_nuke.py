"""SITE NUKE and SITE UNNUKE through the daemon: the directory is renamed or
deleted by the nuke style, the owners of its files pay credits and lose
upload statistics, and the nuke log, directory log and korvex.log record it;
SITE NUKES and UNNUKES list the nuke log."""
import os
import re
import struct

import pytest

from kvsite import FIRST_UID, run_at_once
from test_money import fast_clock

ALICE, BOB = FIRST_UID, FIRST_UID + 1
COUNTERS = ("ALLUP", "WKUP", "DAYUP", "MONTHUP")


def nuke_site(site, *lines):
    site.add_user("alice", "secret", uid=ALICE, credits=5000, ratio=3)
    site.add_user("bob", "hunter2", uid=BOB, credits=1000, ratio=3,
                  extra=["%s 3 30 30 " % kw for kw in COUNTERS])
    os.chmod(site.path("site"), 0o777)
    for line in lines + ("nuke /* *", "-nuke *", "-unnuke *", "-dirs *", "dirlog /* *", "makedir /* *"):
        site.conf(line)
    site.write("ftp-data/text/nukes.body", "N|%[%s]Kd|%[%s]KD|%[%s]Ks|%[%s]Kn|%[%s]Kr|%[%s]KN\n")
    site.write("ftp-data/text/unnukes.body", "U|%[%s]Kd|%[%s]Kn|%[%s]Kr\n")
    site.start()
    return site


def login(site, name="alice", password="secret"):
    r = site.raw()
    r.cmd("USER " + name)
    assert r.cmd("PASS " + password)[-1].startswith("230")
    return r


def put_file(site, rel, size, uid):
    p = site.path(rel)
    with open(p, "wb") as f:
        f.truncate(size)
    os.chown(p, uid, 100)


def account(site, name):
    with open(os.path.join(site.data, "users", name)) as f:
        return {l.split()[0]: l.split()[1:] for l in f if l.strip()}


def nukelog(site):
    with open(os.path.join(site.data, "logs/nukelog"), "rb") as f:
        data = f.read()
    out = []
    for i in range(len(data) // 376):
        rec = data[i * 376:(i + 1) * 376]
        status, = struct.unpack_from("<H", rec)
        text = lambda a, b: rec[a:b].split(b"\0")[0].decode()
        mult, mib = struct.unpack_from("<Hxxf", rec, 44)
        out.append(dict(status=status, nuker=text(8, 20), unnuker=text(20, 32), nukee=text(32, 44), mult=mult,
                        mib=mib, reason=text(52, 112), dir=text(112, 367)))
    return out


def dirlog_status(site, name):
    with open(os.path.join(site.data, "logs/dirlog"), "rb") as f:
        data = f.read()
    for i in range(len(data) // 288):
        if data[i * 288 + 24:i * 288 + 279].split(b"\0")[0].decode() == name:
            return struct.unpack_from("<H", data, i * 288)[0]


def test_nuke_and_unnuke_charge_and_give_back(site):
    nuke_site(site, "nukedir_style NUKED-%N 2 0")
    r = login(site)
    assert r.cmd("MKD My Rel")[-1].startswith("257")
    put_file(site, "site/My Rel/bob.bin", 10240, BOB)
    os.makedirs(site.path("site/My Rel/Sub"))
    put_file(site, "site/My Rel/Sub/alice.bin", 2048, ALICE)
    put_file(site, "site/My Rel/stray.bin", 4096, 4242)       # no passwd entry
    os.symlink("/ftp-data/users/bob", site.path("site/My Rel/link"))  # neither followed nor counted

    reply = r.cmd("SITE NUKE {My Rel} 2 bad/files;x")
    assert reply[-1] == "200 Command Successful.", reply
    assert "200- 2 user(s) charged for 3 file(s), 12,288 bytes." in reply
    assert any(re.match(r"200- bob +0\.0M nuked, +0\.0M of credits taken\.", l) for l in reply), reply

    nuked = site.path("site/NUKED-My Rel")
    assert not os.path.exists(site.path("site/My Rel"))
    assert os.listdir(nuked) and os.stat(nuked).st_mode & 0o777 == 0o555
    assert os.path.isdir(os.path.join(nuked, "NUKED 2x by alice - bad_files_x"))
    bob = account(site, "bob")
    assert bob["CREDITS"][0] == "960"                          # (3 + 2 - 1) x 10 KiB
    assert bob["NUKE"][1:3] == ["1", "0"]
    for kw in COUNTERS:                                      # one of three files, 10 of 30 KiB
        assert bob[kw][:3] == ["2", "20", "20"], kw
    assert account(site, "alice")["CREDITS"][0] == "4992"    # (3 + 2 - 1) x 2 KiB
    assert dirlog_status(site, "/site/My Rel") == 1
    recs = nukelog(site)
    assert sorted(x["nukee"] for x in recs) == ["UNKNOWN", "alice", "bob"]
    assert {(x["status"], x["nuker"], x["mult"], x["reason"], x["dir"]) for x in recs} == \
        {(0, "alice", 2, "bad_files_x", "/site/My Rel")}
    assert 'NUKE: "/site/My Rel" "alice" "2" "bad_files_x" ' in site.log("korvex.log")
    listing = r.cmd("SITE NUKES abc")
    assert sorted(l for l in listing if l.startswith("200- N|")) == sorted(
        "200- N|My Rel|/site/My Rel| 2x%5.1fM|%s|bad_files_x|alice" % (x["mib"], x["nukee"]) for x in recs)

    reply = r.cmd("SITE UNNUKE {My Rel} my mistake")
    assert reply[-1] == "200 Command Successful.", reply
    assert os.stat(site.path("site/My Rel")).st_mode & 0o777 == 0o777
    assert sorted(os.listdir(site.path("site/My Rel"))) == ["Sub", "bob.bin", "link", "stray.bin"]
    bob = account(site, "bob")
    assert bob["CREDITS"][0] == "1000" and bob["NUKE"][1] == "0"
    for kw in COUNTERS:
        assert bob[kw][:3] == ["3", "30", "30"], kw
    assert account(site, "alice")["CREDITS"][0] == "5000"
    assert dirlog_status(site, "/site/My Rel") == 2
    assert {(x["status"], x["unnuker"], x["reason"]) for x in nukelog(site)} == {(1, "alice", "my mistake")}
    assert len([l for l in r.cmd("SITE UNNUKES") if l.startswith("200- U|My Rel|")]) == 3
    assert [l for l in r.cmd("SITE NUKES") if l.startswith("200- N|")] == []

    # Nothing nuked under that name any more: nothing to give back twice.
    assert r.cmd("SITE UNNUKE {My Rel}")[-1] == "200 My Rel: no nuked directory of that name."
    assert account(site, "bob")["CREDITS"][0] == "1000"


def test_nuked_name_taken_gets_a_number(site):
    nuke_site(site, "nukedir_style NUKED-%N 2 0")
    os.makedirs(site.path("site/rel"))
    os.makedirs(site.path("site/NUKED-rel"))
    put_file(site, "site/rel/f", 100, BOB)
    r = login(site)
    assert r.cmd("SITE NUKE rel 1 dupe")[-1] == "200 Command Successful."
    assert os.path.isdir(site.path("site/NUKED-rel.2/NUKED 1x by alice - dupe"))
    assert os.listdir(site.path("site/NUKED-rel")) == []


def test_refusals_change_nothing(site):
    nuke_site(site, "multiplier_max 10", "nuke /site/keep* !-alice *", "privpath /site/pack/priv =siteops")
    os.makedirs(site.path("site/keep"))
    os.makedirs(site.path("site/pack/priv"))  # holds a path hidden from alice
    os.makedirs(site.path("site/rel"))
    put_file(site, "site/rel/f", 100, BOB)
    os.symlink("rel", site.path("site/link"))
    r = login(site)
    cases = [
        ("SITE NUKE rel", "200 No multiplier given."),
        ("SITE NUKE rel 3x bad", "200 the nuke multiplier must be a number"),
        ("SITE NUKE rel -1 bad", "200 the nuke multiplier must be a number"),
        ("SITE NUKE rel 2", "200 A nuke needs a reason."),
        ("SITE NUKE rel 2    ", "200 A nuke needs a reason."),
        ("SITE NUKE rel 11 bad", "200 The multiplier must be between 0 and 10."),
        ("SITE NUKE rel 99999999999999999999 bad", "200 The multiplier must be between 0 and 10."),
        ("SITE NUKE rel 2 " + "x" * 129, "200 The reason is 129 characters long; 128 at most."),
        ("SITE NUKE {} 2 bad", "200 Which directory?"),
        ("SITE NUKE link 2 bad", "200 link: no such directory, or a symbolic link."),
        ("SITE NUKE gone 2 bad", "200 gone: no such directory, or a symbolic link."),
        ("SITE NUKE keep 2 bad", "200 keep: permission denied."),
        ("SITE NUKE / 2 bad", "200 /: permission denied."),
        ("SITE NUKE ../.. 2 bad", "200 ../..: permission denied."),
        ("SITE NUKE pack 2 bad", "200 pack: permission denied."),
    ]
    for line, expected in cases:
        assert r.cmd(line)[-1] == expected, line
    assert os.listdir(site.path("site/rel")) == ["f"]
    assert os.listdir(site.path("site/pack")) == ["priv"]
    assert not os.path.exists(os.path.join(site.data, "logs/nukelog"))
    assert account(site, "bob")["CREDITS"][0] == "1000"


def test_empty_nuke_and_deleting_style(site):
    nuke_site(site, "nukedir_style NUKED-%N 0 50000", "empty_nuke 100")
    for name, size in (("small", 40000), ("big", 60000)):
        os.makedirs(site.path("site/" + name))
        os.chown(site.path("site/" + name), BOB, 100)
        put_file(site, "site/%s/f" % name, size, BOB)
    r = login(site)

    reply = r.cmd("SITE NUKE small 3 empty")
    assert "200- bob is charged 0.1M nuked and 0.3M of credits." in reply, reply
    assert not os.path.exists(site.path("site/small"))
    bob = account(site, "bob")
    assert bob["CREDITS"][0] == "700" and bob["NUKE"][1] == "1"   # 3 x 100 KiB, whatever the ratio
    assert [(x["nukee"], x["mult"], round(x["mib"], 3)) for x in nukelog(site)] == [("bob", 3, 0.098)]

    assert r.cmd("SITE NUKE big 1 a/b;c")[-1] == "200 Command Successful."
    assert not os.path.exists(site.path("site/big"))
    assert account(site, "bob")["CREDITS"][0] == "526"             # 3 x 58 KiB
    assert 'NUKE: "/site/big" "alice" "1" "a/b;c" "bob 58.6"' in site.log("korvex.log")
    assert r.cmd("SITE UNNUKE big")[-1] == "200 The site's nuke style deletes nuked files: nothing to unnuke."


def test_style_one_keeps_the_renamed_directory_empty(site):
    nuke_site(site, "nukedir_style [NUKED]-%N 1")
    os.makedirs(site.path("site/rel/CD1"))
    put_file(site, "site/rel/CD1/a.bin", 20480, BOB)
    r = login(site)
    assert r.cmd("SITE NUKE rel 1 [bad]")[-1] == "200 Command Successful."
    assert os.listdir(site.path("site/[NUKED]-rel")) == ["NUKED 1x by alice - _bad_"]
    assert account(site, "bob")["CREDITS"][0] == "940"        # 3 x 20 KiB
    assert r.cmd("SITE UNNUKE rel")[-1] == "200 The site's nuke style deletes nuked files: nothing to unnuke."


def nukelog_record(status, directory, nukee="bob", reason="bad"):
    rec = bytearray(376)
    struct.pack_into("<Hxxi", rec, 0, status, 1700000000)
    rec[8:12] = b"op\0\0"
    rec[32:32 + len(nukee)] = nukee.encode()
    struct.pack_into("<Hxxf", rec, 44, 3, 12.5)
    rec[52:52 + len(reason)] = reason.encode()
    rec[112:112 + len(directory)] = directory.encode()
    return bytes(rec)


def test_nuke_listings_keep_private_paths_hidden(site):
    # A siteop nuked a release in the private area; alice, who may not see
    # it, gets neither its name nor its reason from the listings; a name
    # with an escape sequence is shown, not obeyed.
    nuke_site(site, "privpath /site/priv =siteops")
    with open(os.path.join(site.data, "logs/nukelog"), "wb") as f:
        for status, directory in [(0, "/site/priv/Secret-Rel"), (0, "/site/pub/Open-Rel"), (0, "/site/pub/esc\x1b[2J"),
                                  (1, "/site/priv/Secret-Back"), (1, "/site/pub/Open-Back")]:
            f.write(nukelog_record(status, directory))
    r = login(site)
    for command, tag, shown in [("SITE NUKES", "200- N|", ["esc?[2J", "Open-Rel"]), ("SITE UNNUKES", "200- U|", ["Open-Back"])]:
        rows = [l for l in r.cmd(command) if l.startswith(tag)]
        assert [l[len(tag):].split("|")[0] for l in rows] == shown, (command, rows)


def test_an_owner_whose_lock_is_busy_stops_the_nuke_and_the_unnuke(site):
    """bob's account lock is kept past every wait: the nuke (and later the
    unnuke) is refused before the directory moves, rather than passing bob
    over and giving him back at the unnuke what was never taken."""
    fast_clock(site)
    nuke_site(site, "nukedir_style NUKED-%N 2 0")
    os.makedirs(site.path("site/rel"))
    put_file(site, "site/rel/bob.bin", 5 * 1024 * 1024, BOB)
    put_file(site, "site/rel/alice.bin", 2048, ALICE)
    os.makedirs(site.path("site/empty"))
    os.chown(site.path("site/empty"), BOB, 100)
    r = login(site)
    busy = "450 %s: the account of bob cannot be booked just now; nothing was changed, try again later."
    with site.account_lock_held("bob"):
        assert r.cmd("SITE NUKE rel 1 bad")[-1] == busy % "rel"
        assert r.cmd("SITE NUKE empty 1 bad")[-1] == busy % "empty"  # bob pays an empty nuke
    assert os.path.isdir(site.path("site/empty"))
    assert sorted(os.listdir(site.path("site/rel"))) == ["alice.bin", "bob.bin"]
    assert not os.path.exists(site.path("site/NUKED-rel"))
    assert not os.path.exists(os.path.join(site.data, "logs/nukelog"))
    assert (account(site, "alice")["CREDITS"][0], account(site, "bob")["CREDITS"][0]) == ("5000", "1000")

    assert r.cmd("SITE NUKE rel 1 bad")[-1] == "200 Command Successful."
    assert (account(site, "alice")["CREDITS"][0], account(site, "bob")["CREDITS"][0]) == ("4994", "-14360")
    with site.account_lock_held("bob"):
        assert r.cmd("SITE UNNUKE rel")[-1] == busy % "rel"
    assert os.path.isdir(site.path("site/NUKED-rel")) and not os.path.exists(site.path("site/rel"))
    assert account(site, "alice")["CREDITS"][0] == "4994"
    assert r.cmd("SITE UNNUKE rel")[-1] == "200 Command Successful."
    assert (account(site, "alice")["CREDITS"][0], account(site, "bob")["CREDITS"][0]) == ("5000", "1000")
    assert account(site, "bob")["NUKE"][1] == "0"


@pytest.mark.parametrize("nukers", [2, 3])
def test_racing_nukes_of_one_directory_charge_once(site, nukers):
    """Siteops nuke (then unnuke) one directory at one moment, a few rounds:
    each time one of them does it and charges (or gives back) once; the
    others are answered that it did not happen, and bob's counters of his
    other uploads stay his."""
    nuke_site(site, "nukedir_style NUKED-%N 2 0")
    os.makedirs(site.path("site/rel"))
    put_file(site, "site/rel/bob.bin", 10240, BOB)
    put_file(site, "site/rel/alice.bin", 2048, ALICE)
    sessions = [login(site) for _ in range(nukers)]
    refused = ("450 rel is being nuked or unnuked just now; try again later.",
               "200 rel: no such directory, or a symbolic link.", "200 rel: no nuked directory of that name.")
    rounds = [("SITE NUKE rel 2 dupe", ("4992", "960"), ["2", "20", "20"], 0),
              ("SITE UNNUKE rel", ("5000", "1000"), ["3", "30", "30"], 1)] * 3
    for i, (command, credits, counters, status) in enumerate(rounds):
        answers = run_at_once([lambda r=r: r.cmd(command) for r in sessions])
        finals = sorted(a[-1] for a in answers)
        assert finals.count("200 Command Successful.") == 1, answers
        assert all(f in refused for f in finals if f != "200 Command Successful."), answers
        bob = account(site, "bob")
        assert (account(site, "alice")["CREDITS"][0], bob["CREDITS"][0]) == credits, command
        for kw in COUNTERS:
            assert bob[kw][:3] == counters, (command, kw)
        recs = nukelog(site)  # one record per nukee of each nuke, all of them unnuked by an unnuke
        assert len(recs) == 2 * (i // 2 + 1), command
        assert sorted((x["nukee"], x["status"]) for x in recs[-2:]) == [("alice", status), ("bob", status)]
    assert sorted(os.listdir(site.path("site/rel"))) == ["alice.bin", "bob.bin"]


def test_a_nuke_charges_what_its_owners_files_hold_once_it_holds_their_locks(site):
    """The nuke waits for alice's account lock (kept by another program);
    meanwhile bob deletes his file in the directory and gets back what it
    earned. Once the nuke has every owner's lock it charges bob nothing for
    the file that is gone, and the result and korvex.log name it no more."""
    from test_money import wait_for, watches_a_lock
    nuke_site(site, "nukedir_style NUKED-%N 2 0", "deleteown /* *")
    os.makedirs(site.path("site/rel"))
    os.chmod(site.path("site/rel"), 0o777)
    put_file(site, "site/rel/bob.bin", 3 * 1024 * 1024, BOB)
    put_file(site, "site/rel/alice.bin", 2048, ALICE)
    bob = login(site, "bob", "hunter2")
    before = set(site.daemons())
    r = login(site)
    nuker = (set(site.daemons()) - before).pop()
    with site.account_lock_held("alice"):
        r.send("SITE NUKE rel 1 bad")
        wait_for(lambda: watches_a_lock(nuker))
        assert bob.cmd("DELE rel/bob.bin")[-1] == "250 9,437,184 bytes of credits taken back from bob."
    answer = r.reply()
    assert answer[-1] == "200 Command Successful.", answer
    assert (account(site, "alice")["CREDITS"][0], account(site, "bob")["CREDITS"][0]) == ("4994", "-8216")
    assert not any(" bob " in line for line in answer), answer
    assert [x["nukee"] for x in nukelog(site)] == ["alice"]
    assert "bob" not in site.log("korvex.log").split("NUKE:")[-1]
