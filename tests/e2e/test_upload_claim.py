"""The file a running upload writes is its own from before the file is
touched until the upload is settled: a second upload, a DELE or a move of it
is refused as busy, of two sessions starting together only one gets it, and
nothing else is busy (not a file or directory sharing the first 255
characters of its path, not a sibling directory)."""
import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
import threading
import time

import pytest

from kvsite import FIRST_UID, USERS_GID, strace_inject
from test_download import credits, counter, login_raw, payload
from test_upload import put_raw, serve, streaming_upload

CONF = ["dupe_check 7", "resume /site/* *", "overwrite /site/* *", "deleteown /site/* *",
        "renameown /site/* *", "filemove /site/* *"]
KB = 1024
F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
F_GETLEASE = getattr(fcntl, "F_GETLEASE", 1025)


@contextlib.contextmanager
def opening_held(path):
    """Holds every open of path for writing until the block ends: a read
    lease makes such an open wait for the lease to be given up. Yields a
    function that waits until an open is held."""
    old = signal.signal(signal.SIGIO, signal.SIG_IGN)  # the kernel's "lease wanted" note
    fd = os.open(path, os.O_RDONLY)
    try:
        try:
            fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
        except OSError as e:
            pytest.skip("no file leases here: %s" % e)

        def wait_held():
            deadline = time.monotonic() + 10
            while fcntl.fcntl(fd, F_GETLEASE) != fcntl.F_UNLCK:
                assert time.monotonic() < deadline, "nothing opened the file for writing"
                time.sleep(0.01)
        yield wait_held
    finally:
        os.close(fd)  # gives the lease up
        signal.signal(signal.SIGIO, old)


def in_thread(fn, *args, **kw):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("answer", fn(*args, **kw)), daemon=True)
    t.start()
    return t, out


UPLOADS = {  # what an upload does to a file of 500 KB: command, REST, bytes
    "overwrite": ("STOR", None, 2000 * KB),
    "append": ("APPE", None, 1000 * KB),
    "rest": ("STOR", 500 * KB, 1000 * KB),
}


def second_command(r, what):
    """DELE or RNFR+RNTO of the file; the last answer."""
    if what == "dele":
        return r.cmd("DELE f.bin")
    answer = r.cmd("RNFR f.bin")
    return answer if not answer[-1].startswith("350") else r.cmd("RNTO g.bin")


@pytest.mark.parametrize("first,second", [
    ("overwrite", "overwrite"), ("overwrite", "append"), ("overwrite", "rest"), ("rest", "rest"),
    ("overwrite", "dele"), ("overwrite", "rnfr"), ("append", "dele"), ("rest", "rnfr"),
])
def test_of_two_sessions_starting_on_one_file_only_one_gets_it(site, first, second):
    """The first session is held between its look at the file and its open
    (the open waits on a lease the test holds): a second upload, DELE or
    move arriving then is refused at once, and credits and statistics end
    exactly at what the file on disk is worth."""
    serve(site, conf=CONF)
    a, b = login_raw(site), login_raw(site)
    old = payload(500 * KB)
    assert put_raw(a, "f.bin", old)[-1].startswith("226")
    assert a.cmd("NOOP")[-1].startswith("200")
    assert credits(site) == 1500
    command, rest, size = UPLOADS[first]
    data = payload(size)
    with opening_held(site.path("site/f.bin")) as wait_held:
        ta, out_a = in_thread(put_raw, a, "f.bin", data, command=command, rest=rest)
        wait_held()
        if second in UPLOADS:
            c2, rest2, size2 = UPLOADS[second]
            tb, out_b = in_thread(put_raw, b, "f.bin", payload(size2), command=c2, rest=rest2)
        else:
            tb, out_b = in_thread(second_command, b, second)
        tb.join(1)
        answered_at_once = not tb.is_alive()
    ta.join(20)
    tb.join(20)
    assert out_a["answer"][-1].startswith("226"), out_a
    refusal = out_b["answer"][-1]
    assert refusal[:3] in ("553", "550") and ("busy" in refusal or "being uploaded" in refusal), out_b
    assert a.cmd("NOOP")[-1].startswith("200") and b.cmd("NOOP")[-1].startswith("200")
    on_disk = open(site.path("site/f.bin"), "rb").read()
    assert on_disk == {"overwrite": data, "append": old + data, "rest": old + data}[first]
    assert not os.path.exists(site.path("site/g.bin"))
    assert credits(site) == 3 * (len(on_disk) // KB)
    assert counter(site, "ALLUP")[:2] == [1, len(on_disk) // KB]
    assert answered_at_once, "the second session waited for the first"
    a.close()
    b.close()


def long_names():
    """Three files and a directory whose paths share their first 255
    characters: /site/<d>/<upload|other|third|dir>."""
    d = "d" * 200
    stem = "x" * (255 - len("/site/%s/" % d))
    return d, stem + "upload", stem + "other", stem + "third", stem + "dirname"


def test_busy_tests_compare_whole_paths(site):
    d, upload, other, third, subdir = long_names()
    serve(site, conf=CONF)
    os.mkdir(site.path("site/" + d))
    os.chmod(site.path("site/" + d), 0o777)
    for name in (other, third):
        site.write("site/%s/%s" % (d, name), "old", 0o644)
        os.chown(site.path("site/%s/%s" % (d, name)), FIRST_UID, USERS_GID)
    os.mkdir(site.path("site/%s/%s" % (d, subdir)))
    os.chown(site.path("site/%s/%s" % (d, subdir)), FIRST_UID, USERS_GID)
    uploader, r = login_raw(site), login_raw(site)
    assert r.cmd("CWD " + d)[-1].startswith("250")
    with streaming_upload(uploader, "%s/%s" % (d, upload)):
        time.sleep(0.3)
        assert r.cmd("DELE " + other)[-1].startswith("250")
        assert r.cmd("RNFR " + third)[-1].startswith("350")
        assert r.cmd("RNTO moved")[-1].startswith("250")
        assert r.cmd("RNFR " + subdir)[-1].startswith("350")
        assert r.cmd("RNTO moved-dir")[-1].startswith("250")
        # The upload itself is still held.
        answer = r.cmd("DELE " + upload)
        assert answer[-1].startswith("550") and "busy" in answer[-1], answer
        answer = r.cmd("RNFR " + upload)
        assert answer[-1].startswith("550") and "busy" in answer[-1], answer
        answer = put_raw(r, upload, b"tiny")  # an overwrite
        assert answer[-1].startswith("553") and "being uploaded" in answer[-1], answer
    assert uploader.reply()[-1].startswith("226")
    assert uploader.cmd("NOOP")[-1].startswith("200")
    # Settled, it may go; and the record of its whole path with it.
    assert r.cmd("DELE " + upload)[-1].startswith("250")
    assert not os.listdir(site.path("ftp-data/uploads"))
    uploader.close()
    r.close()


@pytest.mark.parametrize("length", [254, 255, 256])
def test_a_running_upload_is_busy_at_every_path_length(site, length):
    """Around the length the slot holds whole (255 characters): shorter
    paths are read from the slot, longer ones from the side record."""
    d = "d" * 200
    name = "x" * (length - len("/site/%s/" % d))
    serve(site, conf=CONF)
    os.mkdir(site.path("site/" + d))
    os.chmod(site.path("site/" + d), 0o777)
    uploader, r = login_raw(site), login_raw(site)
    with streaming_upload(uploader, "%s/%s" % (d, name)):
        time.sleep(0.3)
        answer = r.cmd("DELE %s/%s" % (d, name))
        assert answer[-1].startswith("550") and "busy" in answer[-1], answer
    assert uploader.reply()[-1].startswith("226")
    uploader.close()
    r.close()


@pytest.mark.parametrize("upload", ["done", "refused"])
def test_an_answered_upload_in_a_long_directory_holds_nothing(site, upload):
    """anna's slot shows her STOR and her directory of 255 characters (cut
    to what a slot keeps) until her next command, and PORT lines set no
    status: her upload answered (226, or refused as a dupe), nothing there is
    busy for another session, and the record of the whole path is gone."""
    serve(site, conf=["dupe_check 0", "deleteown /site/* *", "renameown /site/* *"])
    top = "t" * 100
    d = "%s/%s" % (top, "d" * (255 - len("/site/%s/" % top)))
    os.makedirs(site.path("site/" + d))
    for rel in (top, d):
        os.chmod(site.path("site/" + rel), 0o777)
        os.chown(site.path("site/" + rel), FIRST_UID, USERS_GID)
    site.write("site/%s/old.bin" % d, "old", 0o644)
    os.chown(site.path("site/%s/old.bin" % d), FIRST_UID, USERS_GID)
    a, b = login_raw(site), login_raw(site)
    assert a.cmd("CWD " + d)[-1].startswith("250")
    answer = put_raw(a, "new.bin" if upload == "done" else "old.bin", b"x" * 1000)
    assert answer[-1].startswith("226" if upload == "done" else "553"), answer
    assert a.cmd("PORT 127,0,0,1,4,1")[-1].startswith("200")
    assert not os.listdir(site.path("ftp-data/uploads"))
    answer = put_raw(b, d + "/other.bin", b"y" * 1000)
    assert answer[-1].startswith("226"), answer
    answer = b.cmd("DELE %s/%s" % (d, "new.bin" if upload == "done" else "old.bin"))
    assert answer[-1].startswith("250"), answer
    for old, new in ((d, top + "/moved"), (top, "top")):
        assert b.cmd("RNFR " + old)[-1].startswith("350")
        answer = b.cmd("RNTO " + new)
        assert answer[-1].startswith("250"), answer
    assert os.path.isfile(site.path("site/top/moved/other.bin"))
    a.close()
    b.close()


def test_an_upload_whose_whole_path_cant_be_kept_is_refused(site):
    """Where the record of a long path can't be written (the uploads
    directory open to others), an upload into the long path is refused
    before any file is made: no other session could tell it runs."""
    serve(site, conf=CONF)
    d = "d" * 250
    os.mkdir(site.path("site/" + d))
    os.chmod(site.path("site/" + d), 0o777)
    os.makedirs(site.path("ftp-data/uploads"), exist_ok=True)
    os.chmod(site.path("ftp-data/uploads"), 0o777)
    r = login_raw(site)
    answer = put_raw(r, d + "/f.bin", b"x")
    assert answer[-1].startswith("550"), answer
    assert os.listdir(site.path("site/" + d)) == []
    assert "can't keep the whole path of an upload" in site.log("error.log")
    assert put_raw(r, "short.bin", b"x")[-1].startswith("226")
    r.close()


@pytest.mark.parametrize("sibling", ["oth", "others", "zz"])
def test_a_running_upload_holds_only_the_directories_above_it(site, sibling):
    """While anna uploads other/junk.bin, a sibling of `other` moves freely
    (also one whose name begins like it); `other` itself does not."""
    for name in ("other", sibling):
        os.makedirs(site.path("site/" + name))
        os.chmod(site.path("site/" + name), 0o777)
        os.chown(site.path("site/" + name), FIRST_UID, USERS_GID)
    serve(site, conf=CONF)
    uploader, r = login_raw(site), login_raw(site)
    with streaming_upload(uploader, "other/junk.bin"):
        time.sleep(0.3)
        assert r.cmd("RNFR " + sibling)[-1].startswith("350")
        answer = r.cmd("RNTO moved")
        assert answer[-1].startswith("250"), answer
        assert r.cmd("RNFR other")[-1].startswith("350")
        answer = r.cmd("RNTO elsewhere")
        assert answer[-1].startswith("550") and "busy" in answer[-1], answer
    assert uploader.reply()[-1].startswith("226")
    assert os.path.isdir(site.path("site/moved"))
    uploader.close()
    r.close()



def writes_slowed(pid, seconds=0.3):
    """Every write of process `pid` returns `seconds` late: what the daemon
    does between sending an answer and its next step is then seen by a
    client that has the answer."""
    return strace_inject(pid, "write", "delay_exit=%d" % int(seconds * 1e6))


def test_a_client_answered_finds_the_file_free(site):
    """An upload gives its claim up before its answer goes out, a refusal
    (an existing file without the overwrite right) or a 226: another
    session's DELE sent the moment that answer arrives never finds the file
    busy, even when the uploading daemon is slow to go on after writing."""
    if not shutil.which("strace"):
        pytest.skip("no strace here")
    serve(site, conf=["dupe_check 0", "deleteown /site/* *"])
    a = login_raw(site)
    uploader = site.one_daemon()
    b = login_raw(site)
    assert put_raw(a, "g.bin", b"x" * 1000)[-1].startswith("226")
    with writes_slowed(uploader):
        refused = put_raw(a, "g.bin", b"y" * 1000)
        gone = b.cmd("DELE g.bin")
        assert refused[-1].startswith("553") and gone[-1].startswith("250"), (refused, gone)
        done = put_raw(a, "f.bin", b"x" * 1000)
        gone = b.cmd("DELE f.bin")
        assert done[-1].startswith("226") and gone[-1].startswith("250"), (done, gone)
    a.close()
    b.close()
