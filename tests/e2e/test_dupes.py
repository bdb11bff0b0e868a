"""The site databases through the daemon: MKD and RMD keep the directory log
and the dupe log, and the SITE dupe commands search and edit the dupe
databases."""
import io
import os
import struct
import time

import pytest

from kvsite import FIRST_UID

UID = FIRST_UID


@pytest.fixture
def dsite(site):
    site.add_user("alice", "secret", uid=UID)
    os.chmod(site.path("site"), 0o777)
    for line in ("makedir /* *", "delete /* *", "rename /* *", "dirlog /site/* *", "dupe_check 7",
                 "ignore_type *.nfo", "-dirs *", "-undupe *", "-predupe *"):
        site.conf(line)
    site.start()
    return site


def login(site):
    r = site.raw()
    r.cmd("USER alice")
    assert r.cmd("PASS secret")[-1].startswith("230")
    return r


def dirlog(site):
    with open(os.path.join(site.data, "logs/dirlog"), "rb") as f:
        data = f.read()
    recs = []
    for i in range(len(data) // 288):
        status, t, uid, gid, files, nbytes = struct.unpack_from("<H2xiHHH2xQ", data, i * 288)
        name = data[i * 288 + 24:i * 288 + 279].split(b"\0")[0].decode()
        recs.append((name, status, uid, files, nbytes))
    return recs


def test_directories_are_logged_and_found_again(dsite):
    r = login(dsite)
    assert r.cmd("MKD Some.Release-GRP")[-1].startswith("257")
    assert r.cmd("MKD Other.Thing")[-1].startswith("257")
    assert dirlog(dsite) == [("/site/Some.Release-GRP", 0, UID, 0, 0), ("/site/Other.Thing", 0, UID, 0, 0)]
    today = time.strftime("%m%d%y")
    assert dsite.log("dupelog") == "%s Some.Release-GRP\n%s Other.Thing\n" % (today, today)

    assert r.cmd("RMD Some.Release-GRP")[-1].startswith("250")
    assert dirlog(dsite)[0][1] == 3
    assert r.cmd("MKD Some.Release-GRP")[-1].startswith("257")
    assert [rec[1] for rec in dirlog(dsite)] == [0, 0]    # the old record again, no third one
    assert r.cmd("RNFR Other.Thing")[-1].startswith("350")
    assert r.cmd("RNTO Renamed.Thing")[-1].startswith("250")
    assert dirlog(dsite)[1][0] == "/site/Renamed.Thing"
    # Another session works on the same records through the shared cache.
    other = login(dsite)
    assert other.cmd("RMD Renamed.Thing")[-1].startswith("250")
    assert dirlog(dsite)[1][1] == 3
    assert "damaged" not in dsite.log("error.log")

    reply = r.cmd("SITE DUPE release")
    assert reply[:3] == ["200- %s Some.Release-GRP" % today, "200- %s Some.Release-GRP" % today,
                         "200- 2 shown, 2 matched, 3 lines searched."], reply
    assert reply[-1].startswith("200 ")
    assert r.cmd("SITE DUPE -max 0 x")[0].startswith("200- -max must be 1 or more.")


def test_paths_too_long_for_a_record_are_not_logged(dsite):
    """A directory whose path does not fit a record's 254 characters (255 and
    more) has no record: none cut short that RMD could never find again (a ghost in SITE
    NEW), none shared by two paths with the same first 254 characters."""
    dsite.write("ftp-data/text/new.body", "N|%[%s]ND\n")
    r = login(dsite)
    parent = "p" * 120
    assert r.cmd("MKD " + parent)[-1].startswith("257")
    fits = parent + "/" + "f" * (254 - len("/site/") - len(parent) - 1)  # exactly 254
    edge = fits + "e"  # 255: cut to a record's 254, it would name `fits`
    long1 = parent + "/" + "b" * 130 + "-one"
    long2 = parent + "/" + "b" * 130 + "-two"
    for name in (fits, edge, long1, long2):
        assert r.cmd("MKD " + name)[-1].startswith("257"), name
    assert [rec[0] for rec in dirlog(dsite)] == ["/site/" + parent, "/site/" + fits]
    # An upload into a long one counts in the directories above it only.
    ftp = dsite.login("alice", "secret")
    ftp.storbinary("STOR %s/up.bin" % long1, io.BytesIO(b"12345"))
    ftp.quit()
    assert dirlog(dsite)[0][3:] == (1, 5)
    assert r.cmd("RMD " + long2)[-1].startswith("250")
    # Moved onto a path too long for it, a directory's record is closed.
    assert r.cmd("RNFR " + fits)[-1].startswith("350")
    assert r.cmd("RNTO " + long2)[-1].startswith("250")
    assert [(rec[0], rec[1]) for rec in dirlog(dsite)] == [("/site/" + parent, 0), ("/site/" + fits, 3)]
    new = [l for l in r.cmd("SITE NEW") if l.startswith("200- N|")]
    assert new == ["200- N|/site/" + parent], new
    assert "damaged" not in dsite.log("error.log")


def test_dupe_commands(dsite):
    r = login(dsite)
    assert r.cmd("SITE PREDUPE /site/rel/Rel-GRP.zip")[-1].startswith("200 ")
    assert r.cmd("SITE PREDUPE info.nfo")[-1] == "200 info.nfo: not added to the dupe database."
    assert r.cmd("SITE PREDUPE other.zip")[-1].startswith("200 ")
    fdupe = r.cmd("SITE FDUPE rel-grp")
    assert fdupe[0] == "200- %s Rel-GRP.zip" % time.strftime("%m%d%y")
    assert fdupe[1].startswith("200- 1 shown, 1 matched, 2 ")
    assert r.cmd("SITE FDUPE nomatch")[0].startswith("200 ")     # nothing before the end
    undupe = r.cmd("SITE UNDUPE *.zip")
    assert undupe[:3] == ["200- Removed Rel-GRP.zip from the dupe database.",
                          "200- Removed other.zip from the dupe database.", "200- 2 entries removed."], undupe
    assert r.cmd("SITE FDUPE zip")[0].startswith("200 ")

    assert r.cmd("SITE XDUPE")[-1] == "200 X-DUPE is off."
    assert r.cmd("SITE XDUPE 9")[-1] == "200 X-DUPE mode set to 3."
    assert r.cmd("SITE XDUPE")[-1] == "200 X-DUPE mode is 3."
    assert r.cmd("SITE XDUPE 0")[-1] == "200 X-DUPE turned off."


def test_undupe_is_seen_by_a_session_whose_cache_holds_the_name(dsite):
    """A session's dupe cache answers only for the dupefile as it was filled:
    a SITE UNDUPE in another session is seen at alice's next upload, also
    when it rewrites the file in the second of its change before the fill
    (and a tick of the clock after it): then only the nanoseconds of the
    change time tell the files apart."""
    from test_upload import put_raw
    alice, siteop = login(dsite), login(dsite)
    alice.cmd("EPSV NORMAL")  # the short EPSV answer put_raw reads
    for d in ("d1", "d2"):
        assert alice.cmd("MKD " + d)[-1].startswith("257")
    dupefile = os.path.join(dsite.data, "logs/dupefile")
    for n in range(5):  # until the three steps fall within one second
        name = "f%d.bin" % n
        assert siteop.cmd("SITE PREDUPE " + name)[-1].startswith("200 ")
        time.sleep(1.02 - time.time() % 1)
        assert put_raw(alice, "d1/g%d.bin" % n, b"g")[-1].startswith("226")  # its record: the last change
        changed = os.stat(dupefile).st_ctime_ns
        time.sleep(0.03)  # past the coarse clock's tick
        assert put_raw(alice, "d1/" + name, b"f")[-1].startswith("553")  # fills the cache, finds the name
        size = os.path.getsize(dupefile)
        assert siteop.cmd("SITE UNDUPE " + name)[0] == "200- Removed %s from the dupe database." % name
        undone = os.stat(dupefile).st_ctime_ns
        assert os.path.getsize(dupefile) == size  # rewritten in place
        assert put_raw(alice, "d2/" + name, b"f")[-1].startswith("226")
        if changed // 10**9 == undone // 10**9:
            break
