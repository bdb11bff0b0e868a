"""A local account of the machine (uid 65534, through setpriv) holds every
lock it can take on the site's files: the logs, the dupe database, the
requests files and a release directory are all open to it, as the site
tool makes them. None of it delays a session or loses a line, as the
daemon's own locks are on files only root can open; and a session that
waits for one of those (a root program holding it) still ends at once when
it is asked to."""
import io
import os
import signal
import subprocess
import sys
import time

import pytest

from kvsite import _alive
from test_nuke import BOB, nuke_site, put_file

# Holds, as the local account, what its arguments name ("flock:PATH", a
# shared flock; "fcntl:PATH", a shared record lock on the whole file;
# "bind:NAME", an abstract socket name; "squat:KEY", a semaphore, set
# taken, and a shared-memory segment of its own under KEY) until a line
# arrives on standard input; "waitzero:KEY" does one wait-for-zero on the
# semaphore at KEY and exits at once.
LOCAL = r"""
import ctypes, fcntl, os, socket, sys
kept = []
for op in sys.argv[1:]:
    kind, _, arg = op.partition(":")
    if kind == "flock":
        fd = os.open(arg, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_SH)
        kept.append(fd)
    elif kind == "fcntl":
        fd = os.open(arg, os.O_RDONLY)
        fcntl.lockf(fd, fcntl.LOCK_SH)
        kept.append(fd)
    elif kind == "bind":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind("\0" + arg)
        kept.append(s)
    elif kind == "squat":
        libc = ctypes.CDLL(None, use_errno=True)
        key = int(arg, 16)
        sem = libc.semget(key, 1, 0o1000 | 0o666)  # IPC_CREAT: the key's semaphore, set taken
        shm = libc.shmget(key, 100, 0o1000 | 0o666)  # and a table of its own
        if sem < 0 or shm < 0 or libc.semctl(sem, 0, 16, 0) != 0:  # SETVAL
            print("squat failed, errno %d" % ctypes.get_errno(), flush=True)
            sys.exit(1)
    elif kind == "waitzero":
        libc = ctypes.CDLL(None, use_errno=True)
        class sembuf(ctypes.Structure):
            _fields_ = [("num", ctypes.c_ushort), ("op", ctypes.c_short), ("flg", ctypes.c_short)]
        sem = libc.semget(int(arg, 16), 1, 0)
        ok = sem >= 0 and libc.semop(sem, ctypes.byref(sembuf(0, 0, 0)), 1) == 0
        print(os.getpid() if ok else "wait failed, errno %d" % ctypes.get_errno(), flush=True)
        sys.exit(0)
print("held", flush=True)
sys.stdin.readline()
"""

AS_LOCAL = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]


def open_to_locals(site):
    """The way down to the site tree, open to other accounts as a real
    site's is (a test's own directories are its owner's alone)."""
    d = site.tmp
    while os.stat(d).st_mode & 0o001 == 0:
        os.chmod(d, os.stat(d).st_mode | 0o711)
        d = os.path.dirname(d)


class Local:
    """The local account (or, with as_root, a program of root's) holding
    `ops` (see LOCAL) until release()."""

    def __init__(self, *ops, as_root=False):
        self.proc = subprocess.Popen(([] if as_root else AS_LOCAL) + [sys.executable, "-c", LOCAL] + list(ops),
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        assert line == "held", line

    def release(self):
        self.proc.communicate("\n", timeout=10)


def wait_for_zero(site):
    """The pid of a local account's process that did one wait-for-zero on
    the site semaphore and is gone."""
    out = subprocess.run(AS_LOCAL + [sys.executable, "-c", LOCAL, "waitzero:%x" % site.ipc_key],
                         capture_output=True, text=True, timeout=30).stdout.strip()
    assert out.isdigit(), out
    return int(out)


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


def upload(site, name, data=b"x" * 1000):
    ftp = site.login("alice", "secret")
    reply = ftp.storbinary("STOR " + name, io.BytesIO(data))
    return reply, ftp


def serve(site, *conf):
    site.add_user("alice", "secret")
    os.chmod(site.path("site"), 0o777)
    for line in conf:
        site.conf(line)
    site.start()
    open_to_locals(site)


def logs_case(site):
    for name in ("error.log", "login.log", "xferlog"):
        site.write("ftp-data/logs/" + name, "", 0o644)
    site.args.append("-i")  # uploads go to xferlog
    serve(site)
    holder = Local(*("flock:" + site.path("ftp-data/logs/" + n) for n in ("error.log", "login.log", "xferlog")))
    (reply, ftp), took = timed(lambda: upload(site, "f1"))
    ftp.quit()
    holder.release()
    assert reply.startswith("226"), reply
    assert took < 3, took
    assert "LOGIN" in site.log("login.log") and "f1" in site.log("xferlog")


def dupefile_case(kind):
    def case(site):
        site.write("ftp-data/logs/dupefile", "", 0o644)
        serve(site, "dupe_check 7", "deleteown /* *")
        holder = Local("%s:%s" % (kind, site.path("ftp-data/logs/dupefile")))
        (reply, ftp), took = timed(lambda: upload(site, "f1"))
        assert reply.startswith("226"), reply
        dele, took_dele = timed(lambda: ftp.delete("f1"))
        assert dele.startswith("250"), dele
        assert ftp.voidcmd("NOOP").startswith("200")
        ftp.quit()
        holder.release()
        assert took < 3 and took_dele < 3, (took, took_dele)
    return case


def requests_case(site):
    site.write("ftp-data/requests.txt", "", 0o644)
    site.write("ftp-data/requests.txt.lock", "", 0o644)  # as an older daemon left it
    serve(site, "-request *", "-requestadd *", "requests /ftp-data/requests.txt 10")
    holder = Local("flock:" + site.path("ftp-data/requests.txt"), "flock:" + site.path("ftp-data/requests.txt.lock"))
    r = site.raw_login("alice", "secret")
    answer, took = timed(lambda: r.cmd("SITE REQUEST something good"))
    assert r.cmd("NOOP")[-1].startswith("200")
    holder.release()
    assert answer == ["200 Request added."] and took < 3, (answer, took)
    assert "something good" in open(site.path("ftp-data/requests.txt")).read()


def release_dir_case(site):
    nuke_site(site, "nukedir_style NUKED-%N 2 0")
    open_to_locals(site)
    os.makedirs(site.path("site/Rel"))
    os.chmod(site.path("site/Rel"), 0o755)
    put_file(site, "site/Rel/bob.bin", 10240, BOB)
    holder = Local("flock:" + site.path("site/Rel"))
    r = site.raw_login("alice", "secret")
    reply, took = timed(lambda: r.cmd("SITE NUKE Rel 2 bad"))
    holder.release()
    assert reply[-1] == "200 Command Successful.", reply
    assert took < 3, took
    assert not os.path.exists(site.path("site/Rel"))


@pytest.mark.parametrize("case", [
    logs_case,
    dupefile_case("fcntl"),
    dupefile_case("flock"),
    requests_case,
    release_dir_case,
], ids=["logs", "dupefile-fcntl", "dupefile-flock", "requests", "release-dir"])
def test_a_local_accounts_locks_delay_nothing(site, case):
    case(site)
    assert "stayed busy" not in site.log("error.log"), site.log("error.log")


@pytest.mark.parametrize("what, key, old_lock, conf, command", [
    ("dupefile", "dupefile", "fcntl:ftp-data/logs/dupefile", ("dupe_check 7",), "STOR f1"),
    ("requests", "requests.%2Fftp-data%2Frequests.txt", "flock:ftp-data/requests.txt.lock",
     ("-request *", "-requestadd *", "requests /ftp-data/requests.txt 10"), "SITE REQUEST something"),
])
def test_a_session_waiting_for_a_database_lock_ends_when_asked(site, what, key, old_lock, conf, command):
    """A root program keeps the lock (the daemon's, and the one an older
    daemon took): the session waits, and SIGTERM (what KICK and KILL send)
    still ends it within moments."""
    site.write("ftp-data/logs/dupefile", "", 0o644)
    site.write("ftp-data/requests.txt", "", 0o644)
    site.write("ftp-data/requests.txt.lock", "", 0o644)
    os.makedirs(os.path.join(site.data, "locks"), 0o700, exist_ok=True)
    site.write("ftp-data/locks/" + key, "", 0o600)
    serve(site, *conf)
    kind, _, rel = old_lock.partition(":")
    holder = Local("flock:" + site.path("ftp-data/locks/" + key), "%s:%s" % (kind, site.path(rel)), as_root=True)
    try:
        r = site.raw_login("alice", "secret", timeout=30)
        pid = site.one_daemon()
        assert r.cmd("PASV")[-1].startswith("227")
        r.send(command)
        time.sleep(1.5)  # waiting for the lock by now
        os.kill(pid, signal.SIGTERM)
        start = time.monotonic()
        while _alive(pid) and time.monotonic() - start < 10:
            time.sleep(0.05)
        assert not _alive(pid), "still waiting %.1f s after SIGTERM" % (time.monotonic() - start)
        assert time.monotonic() - start < 3
    finally:
        holder.release()
