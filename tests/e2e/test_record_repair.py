"""The site databases survive what tools and crashes leave behind: a torn
last record is cut off before the next append, a rewrite by a tool that
keeps the file's size still reaches the shared cache, and a damaged dirlog
set aside never replaces an older one."""
import glob
import io
import os
import struct
import time

import pytest

from kvsite import FIRST_UID

UID = FIRST_UID


def dirrec(name, status=0, files=0, nbytes=0):
    return struct.pack("<H2xiHHH2xQ255s1x8x", status, int(time.time()), UID, 100, files, nbytes, name.encode())


def duperec(name, age=0):
    return struct.pack("<256si24s4x", name.encode(), int(time.time()) - age, b"bob")


@pytest.fixture
def rsite(site):
    site.add_user("alice", "secret", uid=UID)
    os.chmod(site.path("site"), 0o777)
    for line in ("makedir /* *", "dirlog /site/* *", "dupe_check 7", "-dirs *"):
        site.conf(line)
    site.start()
    return site


def logfile(site, name):
    return os.path.join(site.data, "logs", name)


def put(site, name, data):
    with open(logfile(site, name), "wb") as f:
        f.write(data)


def get(site, name):
    with open(logfile(site, name), "rb") as f:
        return f.read()


def upload(ftp, path, data=b"data"):
    ftp.storbinary("STOR " + path, io.BytesIO(data))


def test_torn_tails_are_cut_before_whole_records_are_appended(rsite):
    old_dirs = dirrec("/site/one", files=2, nbytes=7) + dirrec("/site/two")
    old_dupes = duperec("a.zip") + duperec("b.zip")
    put(rsite, "dirlog", old_dirs + b"\x01" * 100)
    put(rsite, "dupefile", old_dupes + b"junk")
    ftp = rsite.login("alice", "secret")
    ftp.mkd("new")
    ftp.mkd("newer")
    upload(ftp, "/new/c.zip")
    upload(ftp, "/new/d.zip")
    ftp.quit()

    dirlog = get(rsite, "dirlog")
    assert len(dirlog) == 4 * 288
    assert dirlog[:576] == old_dirs  # the old records, byte for byte
    names = [dirlog[i * 288 + 24:i * 288 + 279].split(b"\0")[0] for i in range(4)]
    assert names == [b"/site/one", b"/site/two", b"/site/new", b"/site/newer"]
    assert struct.unpack_from("<H", dirlog, 2 * 288)[0] == 0
    assert struct.unpack_from("<H", dirlog, 2 * 288 + 12)[0] == 2  # both uploads counted

    dupes = get(rsite, "dupefile")
    assert len(dupes) == 4 * 288
    assert dupes[:576] == old_dupes
    assert [dupes[i * 288:i * 288 + 256].split(b"\0")[0] for i in (2, 3)] == [b"c.zip", b"d.zip"]
    assert dupes[2 * 288 + 260:2 * 288 + 284].split(b"\0")[0] == b"alice"

    errors = rsite.log("error.log")
    assert errors.count("dirlog ended in a torn record: cut 100 stray bytes off after its 2 whole records") == 1
    assert errors.count("dupefile ended in a torn record: cut 4 stray bytes off after its 2 whole records") == 1
    assert errors.count("torn record") == 2


def test_a_same_size_rewrite_reaches_the_cache(rsite):
    os.makedirs(rsite.path("/site/rel"))
    os.chmod(rsite.path("/site/rel"), 0o777)
    put(rsite, "dirlog", dirrec("/site/other"))
    ftp = rsite.login("alice", "secret")
    upload(ftp, "/rel/a.bin")  # /site/rel has no record: the cache says so
    # A tool gives /site/rel the record, keeping the file's size.
    put(rsite, "dirlog", dirrec("/site/rel"))
    upload(ftp, "/rel/b.bin", b"12345")
    ftp.quit()
    dirlog = get(rsite, "dirlog")
    assert len(dirlog) == 288
    assert struct.unpack_from("<H2xiHHH2xQ", dirlog)[4:6] == (1, 5)
    assert "external utility modified dirlog" in rsite.log("error.log")


def test_two_damaged_dirlogs_in_a_row_are_both_kept(rsite):
    first = dirrec("/site/a") + dirrec("/site/b", status=9)
    second = dirrec("/site/c", status=7)
    put(rsite, "dirlog", first)
    ftp = rsite.login("alice", "secret")
    ftp.mkd("x")
    assert get(rsite, "dirlog.damaged") == first
    put(rsite, "dirlog", second)
    ftp.mkd("y")
    ftp.quit()
    assert get(rsite, "dirlog.damaged") == second
    kept = glob.glob(logfile(rsite, "dirlog.damaged.*"))
    assert len(kept) == 1, kept
    with open(kept[0], "rb") as f:
        assert f.read() == first
    # The new dirlog holds what came after.
    assert get(rsite, "dirlog")[24:34].split(b"\0")[0] == b"/site/y"
    assert rsite.log("error.log").count("your dirlog seems to be damaged") == 2
