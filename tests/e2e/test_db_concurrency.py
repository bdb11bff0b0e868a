"""The site databases with many sessions at once and outside programs
writing beside them: an outside append is never hidden from the shared
dirlog cache, of simultaneous uploads of one name only one passes the dupe
check, and a record another program is still writing is never cut.

The sessions start each round behind a barrier; the dirlog, the dupefile
and the cache segment are read by the test itself after every round."""
import ctypes
import io
import os
import random
import socket
import struct
import threading
import time

import pytest

from kvsite import FIRST_UID
from test_record_repair import dirrec, duperec, logfile

UID = FIRST_UID
REC = 288
SLOT = 4104
SLOTS = 512

libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmdt.argtypes = [ctypes.c_void_p]
SHM_RDONLY = 0o10000


def shared_dir(site, path):
    os.makedirs(site.path(path))
    os.chmod(site.path(path), 0o777)


def records(site, name, fmt):
    """(name, counts) of every whole record; counts per the format."""
    try:
        with open(logfile(site, name), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return b"", []
    out = []
    for i in range(len(data) // REC):
        rec = data[i * REC:(i + 1) * REC]
        out.append(fmt(rec))
    return data, out


def dirlog(site):
    return records(site, "dirlog", lambda r: (r[24:279].split(b"\0")[0].decode("latin-1"),)
                   + struct.unpack_from("<H2xiHHH", r)[:1] + struct.unpack_from("<H", r, 12))


def dupefile(site):
    return records(site, "dupefile", lambda r: (r[:256].split(b"\0")[0].decode("latin-1"),
                                                struct.unpack_from("<i", r, 256)[0]))


def cache(site):
    """The dirlog cache segment as another program of the site sees it:
    (remembered size, [(dirpath, filepos, state)] of the used slots)."""
    shmid = libc.shmget(site.ipc_key + 1, 0, 0)
    assert shmid >= 0, os.strerror(ctypes.get_errno())
    addr = libc.shmat(shmid, None, SHM_RDONLY)
    assert addr not in (None, ctypes.c_void_p(-1).value)
    try:
        raw = ctypes.string_at(addr, SLOTS * SLOT + 4)
    finally:
        libc.shmdt(ctypes.c_void_p(addr))
    slots = []
    for i in range(SLOTS):
        path = raw[i * SLOT:i * SLOT + 4096].split(b"\0")[0].decode("latin-1")
        filepos, state = struct.unpack_from("<ii", raw, i * SLOT + 4096)
        if state == 0:
            break
        slots.append((path, filepos, state))
    return struct.unpack_from("<I", raw, SLOTS * SLOT)[0], slots


def cache_lies(site):
    """What the cache claims wrongly while it still takes itself for up to
    date (its remembered size is the file's). A cache that will be emptied
    at the next look claims nothing."""
    data, recs = dirlog(site)
    size, slots = cache(site)
    if size != len(data):
        return []
    names = [r[0] for r in recs]
    lies = []
    for path, filepos, state in slots:
        if state == -1 and path in names:
            lies.append("%s cached as having no record" % path)
        elif state == 1 and (filepos % REC or filepos // REC >= len(names) or names[filepos // REC] != path):
            lies.append("%s cached at %d, which holds %r" % (path, filepos,
                                                             names[filepos // REC] if filepos // REC < len(names)
                                                             else None))
    return lies


def in_threads(n, work):
    """work(i, barrier) in n threads at once; the first failure is raised."""
    barrier = threading.Barrier(n)
    errors = []

    def run(i):
        try:
            work(i, barrier)
        except Exception as e:  # noqa: BLE001
            errors.append(e)
            barrier.abort()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


class Upload:
    """A raw session that uploads with the data connection made before the
    STOR, so that STOR lines of many sessions reach their daemons at once."""

    def __init__(self, site):
        self.r = site.raw_login("alice", "secret", timeout=30)
        assert self.r.cmd("TYPE I")[-1].startswith("200")

    def prepare(self):
        reply = self.r.cmd("PASV")[-1]
        nums = [int(n) for n in reply[reply.index("(") + 1:reply.index(")")].split(",")]
        self.data = socket.create_connection((".".join(map(str, nums[:4])), nums[4] * 256 + nums[5]), timeout=30)

    def stor(self, path, body=b"data"):
        """The final reply of STOR path."""
        self.r.send("STOR " + path)
        first = self.r.reply()
        if first[-1].startswith("150"):
            self.data.sendall(body)
        self.data.close()
        return first[-1] if not first[-1].startswith("150") else self.r.reply()[-1]


@pytest.fixture
def csite(site):
    site.omit.add("max_users")
    site.add_user("alice", "secret", uid=UID, extra=["LOGINS 0 0 -1 -1"])
    os.chmod(site.path("site"), 0o777)
    for line in ("max_users 60", "makedir /* *", "delete /* *", "dirlog /site/* *", "dupe_check 7"):
        site.conf(line)
    return site


def test_an_outside_append_racing_the_sessions_reaches_the_cache(csite):
    sessions, rounds = 12, 50
    for r in range(rounds):
        shared_dir(csite, "site/out%d" % r)
    csite.start()
    ftps = [csite.login("alice", "secret", timeout=30) for _ in range(sessions)]
    for r in range(rounds):
        # The directory is known to have no record, then gets one from
        # outside while every session writes the dirlog.
        ftps[0].storbinary("STOR /out%d/before%d" % (r, r), io.BytesIO(b"x"))
        stop = threading.Event()

        def work(i, barrier):
            barrier.wait()
            if i == sessions:
                time.sleep(random.uniform(0.005, 0.03))
                fd = os.open(logfile(csite, "dirlog"), os.O_WRONLY | os.O_APPEND)
                os.write(fd, dirrec("/site/out%d" % r))
                os.close(fd)
                stop.set()
                return
            n = 0
            while not stop.is_set() or n < 2:
                ftps[i].mkd("busy%d" % i)
                ftps[i].rmd("busy%d" % i)
                n += 1
        in_threads(sessions + 1, work)
        assert cache_lies(csite) == [], "round %d" % r
        ftps[r % sessions].storbinary("STOR /out%d/after%d" % (r, r), io.BytesIO(b"yy"))
        counted = [rec for rec in dirlog(csite)[1] if rec[0] == "/site/out%d" % r]
        assert [rec[2] for rec in counted] == [1], "round %d: %r" % (r, counted)
    for f in ftps:
        f.quit()


def test_one_name_uploaded_at_once_into_many_directories_passes_once(csite):
    sessions, rounds = 30, 12
    for i in range(sessions):
        shared_dir(csite, "site/d%d" % i)
    csite.start()
    ups = [Upload(csite) for _ in range(sessions)]
    for r in range(rounds):
        name = "same%d.zip" % r
        replies = [None] * sessions

        def work(i, barrier):
            ups[i].prepare()
            barrier.wait()
            replies[i] = ups[i].stor("/d%d/%s" % (i, name))
        in_threads(sessions, work)
        accepted = [i for i, rep in enumerate(replies) if rep.startswith("226")]
        assert len(accepted) == 1, "round %d: %r" % (r, replies)
        assert all(rep.startswith("553") for i, rep in enumerate(replies) if i not in accepted), replies
        on_disk = [i for i in range(sessions) if os.path.exists(csite.path("site/d%d/%s" % (i, name)))]
        assert on_disk == accepted
        live = [rec for rec in dupefile(csite)[1] if rec[0] == name and rec[1]]
        assert len(live) == 1, "round %d: %r" % (r, live)


def test_a_record_written_in_two_steps_is_kept_whole(csite):
    csite.start()
    ftp = csite.login("alice", "secret", timeout=30)
    ftp.mkd("first")
    ftp.storbinary("STOR /first/a.zip", io.BytesIO(b"a"))
    for r in range(4):
        for name, rec in (("dirlog", dirrec("/site/outside%d" % r)), ("dupefile", duperec("outside%d.zip" % r))):
            fd = os.open(logfile(csite, name), os.O_WRONLY | os.O_APPEND)
            try:
                # Half a record now, the rest after a pause in which a
                # session appends a record of its own.
                os.write(fd, rec[:100])
                done = threading.Event()

                def finish():
                    time.sleep(0.06)
                    os.write(fd, rec[100:])
                    done.set()
                t = threading.Thread(target=finish)
                t.start()
                if name == "dirlog":
                    ftp.mkd("new%d" % r)
                else:
                    ftp.storbinary("STOR /first/own%d.zip" % r, io.BytesIO(b"b"))
                t.join()
            finally:
                os.close(fd)
    ftp.quit()
    data, dirs = dirlog(csite)
    assert len(data) % REC == 0
    names = [d[0] for d in dirs]
    for r in range(4):
        assert names.index("/site/outside%d" % r) < names.index("/site/new%d" % r)
    assert all(d[1] == 0 and d[0].startswith("/site/") for d in dirs), dirs
    data, dupes = dupefile(csite)
    assert len(data) % REC == 0
    names = [d[0] for d in dupes]
    for r in range(4):
        assert names.index("outside%d.zip" % r) < names.index("own%d.zip" % r)
    assert "torn record" not in csite.log("error.log")
