"""Uploads a user of a ratio site cannot turn into credits for nothing: a STOR
refused at its REST position, an ABOR before the data connection, a running
upload deleted or moved by a second session. Credits and every counter must
match what really arrived and still exists."""
import os
import socket
import subprocess
import struct
import time

import pytest

from test_download import PASSWORD, counter, credits, epsv_port, login_raw, payload
from test_upload import dirlog, mode_of, put_raw, serve, streaming_upload

CONF = ["dupe_check 7", "resume /site/* *", "deleteown /site/* *", "renameown /site/* *"]


def live_dupes(site):
    """Names of the dupefile records that still count (time not 0)."""
    path = os.path.join(site.data, "logs/dupefile")
    if not os.path.exists(path):
        return set()
    data = open(path, "rb").read()
    names = set()
    for i in range(len(data) // 288):
        name, when = struct.unpack_from("<256si", data, i * 288)
        if when:
            names.add(name.split(b"\0")[0].decode())
    return names


def dirlog_files(site):
    """Files counted in the dirlog record of /site (none without a record)."""
    if not os.path.exists(os.path.join(site.data, "logs/dirlog")):
        return 0
    return dirlog(site).get("/site", (0, 0))[0]


def figures(site):
    return credits(site), counter(site, "ALLUP"), counter(site, "DAYUP"), dirlog_files(site)


def broken_off_download(site, r, name, keep):
    """RETR name, the client reads `keep` bytes and drops the data connection."""
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    assert r.cmd("RETR " + name)[-1].startswith("150")
    got = 0
    while got < keep:
        got += len(d.recv(min(65536, keep - got)))
    d.close()
    assert r.reply()[-1][:3] in ("426", "226")  # loopback buffers may have taken it all
    assert r.cmd("NOOP")[-1].startswith("200")  # the accounting follows the reply


def test_stor_refused_at_its_rest_position_earns_nothing(site):
    serve(site, credits=1 << 20, conf=CONF)
    site.write("site/big.bin", "x" * (16 << 20), 0o644)
    site.write("site/small.txt", "abcde\n", 0o644)  # in TYPE A 7 characters long
    os.chown(site.path("site/small.txt"), 40001, 40000)
    r = login_raw(site)
    # A download broken off by the client: charged, and its byte count is
    # what a later STOR must never be paid with.
    broken_off_download(site, r, "big.bin", 768 * 1024)
    before = figures(site)
    assert before[0] < 1 << 20
    for typ, rest, name in (("A", 1000000, "small.txt"),  # far past the end
                            ("A", 9, "small.txt"),        # past the counted end: found when positioning
                            ("I", 1000000, "small.txt"),
                            ("A", 5, "new.txt"),          # a new file has no position 5
                            ("I", 5, "new.bin")):
        for _ in range(2):
            assert r.cmd("TYPE " + typ)[-1].startswith("200")
            assert r.cmd("REST %d" % rest)[-1].startswith("350")
            answer = r.cmd("STOR " + name)
            assert answer[-1].startswith("550"), (typ, rest, name, answer)
    # Inside the file a TYPE A resume still works (7 counted = the end).
    r.cmd("TYPE A")
    assert put_raw(r, "small.txt", b"fg\r\n", rest=7)[-1].startswith("226")
    r.cmd("QUIT")
    assert open(site.path("site/small.txt"), "rb").read() == b"abcde\nfg\n"
    assert not os.path.exists(site.path("site/new.txt")) and not os.path.exists(site.path("site/new.bin"))
    assert not live_dupes(site) & {"new.txt", "new.bin"}
    after = figures(site)
    # The resume earned its 4 bytes' worth: no file, 0 KB, 0 credits.
    assert after[0] == before[0]
    assert [after[1][0], after[2][0]] == [before[1][0], before[2][0]]
    assert after[1][1] == before[1][1] and after[2][1] == before[2][1]
    assert after[3] == before[3]
    assert "new.txt" not in site.log("xferlog")


@pytest.mark.parametrize("ends", ["abor", "session end"])
def test_abor_or_session_end_before_the_data_connection_counts_nothing(site, ends):
    serve(site, conf=CONF)
    r = login_raw(site)
    for i in range(3):
        epsv_port(r.cmd("EPSV"))
        name = "y%d.bin" % i
        if ends == "abor":
            if i < 2:
                r.send("STOR " + name)
                r.send("ABOR")
            else:
                # Both lines in one segment: the ABOR waits in the reader's
                # buffer, where the wait for the data connection must find it.
                r.sock.sendall(("STOR %s\r\nABOR\r\n" % name).encode())
            asked = time.monotonic()
            answers = [r.reply(), r.reply()]
            assert time.monotonic() - asked < 3, answers
            assert [a[-1][:3] for a in answers] in (["150", "426"], ["426", "226"]), answers
            if answers[0][-1].startswith("150"):
                assert r.reply()[-1].startswith("226")
            assert r.cmd("NOOP")[-1].startswith("200")
        else:
            r.send("STOR " + name)
            r.sock.shutdown(socket.SHUT_RDWR)
            r.close()
            assert site.wait_no_daemons(15)
            r = login_raw(site)
        assert not os.path.exists(site.path("site/" + name))
    r.close()
    assert credits(site) == 0
    assert counter(site, "ALLUP")[:2] == [0, 0]
    assert dirlog_files(site) == 0
    assert not live_dupes(site)
    # Nothing refuses the names later.
    r = login_raw(site)
    assert put_raw(r, "y0.bin", b"now")[-1].startswith("226")
    r.close()


@pytest.mark.parametrize("command", ["DELE junk.bin", "RNFR junk.bin"])
def test_running_upload_cannot_be_deleted_or_moved(site, command):
    serve(site, conf=CONF)
    uploader, other = login_raw(site), login_raw(site)
    with streaming_upload(uploader, "junk.bin"):
        time.sleep(0.3)
        answer = other.cmd(command)
        assert answer[-1].startswith("550") and "busy" in answer[-1], answer
        assert os.path.exists(site.path("site/junk.bin"))
    assert uploader.reply()[-1].startswith("226")
    assert uploader.cmd("NOOP")[-1].startswith("200")
    size = os.path.getsize(site.path("site/junk.bin"))
    assert credits(site) == 3 * (size // 1024)
    # Settled, it may go.
    assert other.cmd(command)[-1][:3] in ("250", "350")
    uploader.close()
    other.close()


@pytest.mark.parametrize("rnfr,command,path", [
    ("rel/junk.bin", "APPE", "rel/junk.bin"),  # RNFR before the upload began
    ("rel", "STOR", "rel/junk.bin"),           # the directory it runs in
    ("rel", "STOR", "rel/sub/junk.bin"),       # a directory further up
])
def test_rnto_does_not_take_a_running_upload_away(site, rnfr, command, path):
    os.makedirs(site.path("site/rel/sub"))
    for d in ("site/rel", "site/rel/sub"):
        os.chmod(site.path(d), 0o777)
        os.chown(site.path(d), 40001, 40000)
    serve(site, conf=CONF + ["filemove /site/* *"])
    uploader, other = login_raw(site), login_raw(site)
    prior = 1024 if command == "APPE" else 0
    if prior:
        assert put_raw(uploader, path, payload(prior))[-1].startswith("226")
    assert other.cmd("RNFR " + rnfr)[-1].startswith("350")
    with streaming_upload(uploader, path, command):
        time.sleep(0.3)
        answer = other.cmd("RNTO moved")
        assert answer[-1].startswith("550") and "busy" in answer[-1], answer
    assert uploader.reply()[-1].startswith("226")
    assert uploader.cmd("NOOP")[-1].startswith("200")
    assert mode_of(site, "site/" + path) == 0o644
    size = os.path.getsize(site.path("site/" + path))
    assert credits(site) == 3 * (size // 1024)
    # Settled, it may go.
    assert other.cmd("RNFR " + rnfr)[-1].startswith("350")
    assert other.cmd("RNTO moved")[-1].startswith("250")
    uploader.close()
    other.close()


@pytest.mark.parametrize("how", ["removed", "moved"])
def test_upload_whose_file_went_away_is_not_paid(site, how):
    """The refusal above has a window (before the slot shows the file, or a
    tool working on the site): an upload whose file is no longer under its
    name when it ends is neither accepted nor paid."""
    serve(site, conf=CONF)
    r = login_raw(site)
    with streaming_upload(r, "junk.bin"):
        time.sleep(0.5)
        if how == "removed":
            os.unlink(site.path("site/junk.bin"))
        else:
            os.rename(site.path("site/junk.bin"), site.path("site/moved.bin"))
        time.sleep(0.3)
    answer = r.reply()
    assert answer[-1].startswith("451"), answer
    assert r.cmd("NOOP")[-1].startswith("200")
    r.close()
    assert credits(site) == 0
    assert counter(site, "ALLUP")[:2] == [0, 0]
    assert dirlog_files(site) == 0
    assert "junk.bin" not in live_dupes(site)
    if how == "moved":
        assert mode_of(site, "site/moved.bin") == 0o755  # never accepted


@pytest.fixture
def full_dir(site):
    """site/full: a file system of 1 MiB, mounted for the test."""
    path = site.path("site/full")
    os.makedirs(path)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0777", "tmpfs", path]).returncode != 0:
        pytest.skip("no tmpfs mount here")
    yield path
    subprocess.run(["umount", "-l", path], check=True)


@pytest.mark.parametrize("buffered", [False, True])
def test_upload_cut_short_by_a_full_disk_counts_what_was_written(site, full_dir, buffered):
    serve(site, conf=["ul_buffered_force 1"] if buffered else [])
    r = login_raw(site)
    d = socket.create_connection(("127.0.0.1", epsv_port(r.cmd("EPSV"))), timeout=10)
    assert r.cmd("STOR full/big.bin")[-1].startswith("150")
    try:
        d.sendall(payload(3 << 20))
    except OSError:
        pass  # the daemon gave up on the data connection
    d.close()
    answer = r.reply()
    assert answer[-1].startswith("452"), answer
    assert r.cmd("NOOP")[-1].startswith("200")  # the accounting follows the reply
    r.close()
    size = os.path.getsize(os.path.join(full_dir, "big.bin"))
    assert 0 < size <= 1 << 20
    # The part stays (it may be resumed) and is paid for what it holds.
    assert " %d /site/full/big.bin b _ i r anna" % size in site.log("xferlog")
    assert counter(site, "ALLUP")[:2] == [1, size // 1024]
    assert credits(site) == 3 * size // 1024


REWRITE_CONF = CONF + ["overwrite /site/* *"]
MIB = 1 << 20


# (what the second upload does, its REST, its bytes as a slice of the first
# upload's, the size of the file afterwards)
@pytest.mark.parametrize("command,rest,part,size", [
    ("STOR", 1, slice(1, None), MIB),                  # the same bytes again, from offset 1
    ("STOR", MIB // 2, slice(0, MIB), MIB // 2 * 3),  # half over old bytes, half past the end
    ("APPE", None, slice(0, MIB // 2), MIB // 2 * 3),
    ("STOR", None, slice(0, None), MIB),               # an overwrite with the same bytes
    ("STOR", None, slice(0, 0), 0),                    # an overwrite with nothing
], ids=["rest-same-bytes", "rest-past-the-end", "appe", "overwrite", "overwrite-empty"])
def test_rewriting_a_paid_file_earns_only_what_is_new(site, command, rest, part, size):
    """A file is paid once for each byte it holds: a resume or an append is
    paid for what the file grew by and counts no second file; an overwrite
    takes back what the old file earned. Deleting the file then leaves the
    uploader where he began, however often he rewrote it."""
    serve(site, conf=REWRITE_CONF + ["makedir /site/* *"])
    data = payload(MIB)
    r = login_raw(site)
    assert r.cmd("MKD d")[-1].startswith("257")  # a directory the dirlog counts in
    assert r.cmd("CWD d")[-1].startswith("250")
    assert put_raw(r, "a.bin", data)[-1].startswith("226")
    for _ in range(1 if command == "APPE" else 3):  # each append grows the file
        assert put_raw(r, "a.bin", data[part], command=command, rest=rest)[-1].startswith("226")
        assert r.cmd("NOOP")[-1].startswith("200")  # the accounting follows the reply
        assert os.path.getsize(site.path("site/d/a.bin")) == size
    assert credits(site) == 3 * (size // 1024)
    assert counter(site, "ALLUP")[:2] == [1, size // 1024]
    assert counter(site, "DAYUP")[:2] == [1, size // 1024]
    assert dirlog(site)["/site/d"] == (1, size)
    assert r.cmd("DELE a.bin")[-1].startswith("250")
    r.close()
    assert credits(site) == 0
    assert counter(site, "ALLUP")[:2] == [0, 0]
    assert counter(site, "DAYUP")[:2] == [0, 0]
    assert dirlog(site)["/site/d"] == (0, 0)


@pytest.mark.parametrize("running,second,rest", [
    ("STOR", "STOR", None),  # an overwrite would truncate it under the upload
    ("APPE", "APPE", None),  # each append would be paid for what the other wrote
    ("APPE", "STOR", 1024),
    ("APPE", "STOR", None),
])
def test_no_second_upload_into_a_running_one(site, running, second, rest):
    serve(site, conf=REWRITE_CONF)
    uploader, other = login_raw(site), login_raw(site)
    prior = 0
    if running == "APPE":
        prior = 1024
        assert put_raw(uploader, "junk.bin", payload(prior))[-1].startswith("226")
    with streaming_upload(uploader, "junk.bin", running):
        time.sleep(0.3)
        answer = put_raw(other, "junk.bin", b"tiny", command=second, rest=rest)
        assert answer[-1].startswith("553") and "being uploaded" in answer[-1], answer
        assert os.path.getsize(site.path("site/junk.bin")) > prior + 4
    assert uploader.reply()[-1].startswith("226")
    assert uploader.cmd("NOOP")[-1].startswith("200")
    size = os.path.getsize(site.path("site/junk.bin"))
    assert credits(site) == 3 * (size // 1024)
    assert counter(site, "ALLUP")[:2] == [1, size // 1024]
    uploader.close()
    other.close()


MOVE_CONF = CONF + ["filemove /site/* *", "creditcheck /site/free/* 0", "creditcheck /site/*.jpg 0",
                    "stat_section FREE /site/free/*"]


# (directory uploaded into, the file, what is renamed to what, the file at the end)
@pytest.mark.parametrize("upload,moves,final", [
    ("paid.bin", [("paid.bin", "free/paid.bin")], "free/paid.bin"),
    ("free/free.bin", [("free/free.bin", "free.bin")], "free.bin"),
    ("paid.bin", [("paid.bin", "paid.jpg")], "paid.jpg"),            # a new name in the same directory
    ("rel/paid.bin", [("rel", "free/rel")], "free/rel/paid.bin"),    # the directory holding it
    ("paid.bin", [("paid.bin", "free/paid.bin"), ("free/paid.bin", "back.bin")], "back.bin"),
], ids=["into-free", "out-of-free", "renamed-free", "directory-into-free", "there-and-back"])
def test_a_moved_upload_is_priced_where_it_lies(site, upload, moves, final):
    """Credits and statistics follow a file to where it is moved, so that
    deleting it takes back exactly what it holds there: moving a paid file
    somewhere free before deleting it keeps nothing, moving a free upload
    somewhere paid before deleting it costs nothing."""
    for d in ("site/free", "site/rel"):
        os.makedirs(site.path(d))
        os.chmod(site.path(d), 0o777)
        os.chown(site.path(d), 40001, 40000)  # anna's
    serve(site, conf=MOVE_CONF)
    r = login_raw(site)
    assert put_raw(r, upload, payload(MIB))[-1].startswith("226")
    assert r.cmd("NOOP")[-1].startswith("200")
    for source, target in moves:
        assert r.cmd("RNFR " + source)[-1].startswith("350")
        assert r.cmd("RNTO " + target)[-1].startswith("250")
    # Worth where it lies: 3 x 1024 KB in /site, nothing in the free places.
    free_dir = final.startswith("free/")
    assert credits(site) == (0 if free_dir or final.endswith(".jpg") else 3 * 1024)
    assert counter(site, "ALLUP")[:2] == ([0, 0] if free_dir else [1, 1024])  # /site's stat section
    assert r.cmd("DELE " + final)[-1].startswith("250")
    r.close()
    assert credits(site) == 0
    assert counter(site, "ALLUP")[:2] == [0, 0]
