"""Sessions competing for the same account files: accounting waits for a
busy lock instead of dropping, crossing GIVEs never deadlock, many logins
of one user go through and all count, a killed rewriter's leftovers go
with its stale lock, and the lock of a holder that lives is never broken."""
import fcntl
import io
import os
import signal
import subprocess
import threading
import time

import pytest

from kvsite import pw_hash  # noqa: F401  (the harness is on the path)
from test_upload import put_raw


def fields(site, name, key):
    for line in open(site.path("ftp-data/users/" + name)):
        if line.startswith(key + " "):
            return [int(v, 0) for v in line.split()[1:]]
    raise AssertionError(key)


def hold_lock(site, name, seconds):
    """The user's lock held by a live process for a while, then freed."""
    held = site.account_lock_held(name)
    held.__enter__()

    def free():
        time.sleep(seconds)
        held.__exit__(None, None, None)
    t = threading.Thread(target=free)
    t.start()
    return t


def test_accounting_waits_for_a_busy_lock(site):
    site.conf("upload /* *")
    site.add_user("anna", "secret", flags="3", credits=10000, ratio=3)
    site.write("site/get.bin", "d" * 4096)
    os.chmod(site.path("site"), 0o777)
    site.start()
    ftp = site.login("anna", "secret")
    # Held longer than any command waits (4 s): accounting must wait anyway.
    t = hold_lock(site, "anna", 6)
    t0 = time.monotonic()
    ftp.storbinary("STOR up.bin", io.BytesIO(b"u" * 8192))
    assert time.monotonic() - t0 > 5
    t.join()
    assert fields(site, "anna", "ALLUP")[:2] == [1, 8]
    assert fields(site, "anna", "CREDITS")[0] == 10000 + 3 * 8
    t = hold_lock(site, "anna", 6)
    got = []
    ftp.retrbinary("RETR get.bin", got.append)
    t.join()
    assert fields(site, "anna", "ALLDN")[:2] == [1, 4]
    assert fields(site, "anna", "CREDITS")[0] == 10000 + 3 * 8 - 4
    assert "not accounted" not in site.log("error.log")
    ftp.quit()


def test_crossing_gives_all_succeed(site):
    site.conf("-give *")
    for name in ("anna", "bob"):
        site.add_user(name, "secret", flags="3", credits=1000)
    site.start()
    sessions = {n: site.raw_login(n, "secret") for n in ("anna", "bob")}
    answers = {"anna": [], "bob": []}

    def give(me, other):
        for _ in range(40):
            answers[me].append(sessions[me].cmd("SITE GIVE %s 1" % other)[-1])
    threads = [threading.Thread(target=give, args=p) for p in (("anna", "bob"), ("bob", "anna"))]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert time.monotonic() - t0 < 20
    for me, other in (("anna", "bob"), ("bob", "anna")):
        assert answers[me] == ["200 Gave 1K of credits to %s." % other] * 40
    assert fields(site, "anna", "CREDITS")[0] + fields(site, "bob", "CREDITS")[0] == 2000
    assert not [n for n in os.listdir(site.path("ftp-data/users")) if ".lock" in n]


def test_many_logins_of_one_user_at_once(site):
    site.omit.add("max_users")
    site.conf("max_users 60")
    site.add_user("anna", "secret", flags="3", extra=["LOGINS 0 0 -1 -1"])
    site.start()
    # Connected one after another; the logins themselves all at once.
    conns = [site.raw(timeout=30) for _ in range(50)]
    results = []

    def login(r):
        try:
            r.cmd("USER anna")
            results.append(r.cmd("PASS secret")[-1][:3])
            r.cmd("QUIT")
        except Exception as e:
            results.append(repr(e))
    threads = [threading.Thread(target=login, args=(r,)) for r in conns]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["230"] * 50
    assert time.monotonic() - t0 < 15
    # Each login read the file before the others wrote it: every count
    # must still land (the logouts rewrite the file too).
    assert site.wait_no_daemons(timeout=15)
    assert fields(site, "anna", "TIME")[0] == 50
    assert not [n for n in os.listdir(site.path("ftp-data/users")) if ".lock" in n]


def test_leftovers_of_a_killed_rewriter_go_with_its_stale_lock(site):
    site.conf("-give *")
    site.add_user("anna", "secret", flags="1")
    site.add_user("bob", "secret", flags="3")
    dead = subprocess.Popen(["true"])
    dead.wait()
    users = site.path("ftp-data/users")
    for leftover in ("bob:%d.lock" % dead.pid, "bob.lock:%d" % dead.pid):
        with open(os.path.join(users, leftover), "w") as f:
            f.write("half a file")
    # Killed in the middle of a rewrite: its lock is left as well.
    with open(os.path.join(users, "bob.lock"), "w") as f:
        f.write(str(dead.pid))
    live = subprocess.Popen(["sleep", "30"])
    with open(os.path.join(users, "bob:%d.lock" % live.pid), "w") as f:
        f.write("being written")
    site.start()
    r = site.raw_login("anna", "secret")
    assert r.cmd("SITE GIVE bob 5")[-1].startswith("200 Gave")
    assert sorted(n for n in os.listdir(users) if ":" in n) == ["bob:%d.lock" % live.pid]
    live.kill()
    live.wait()


F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
F_GETLEASE = getattr(fcntl, "F_GETLEASE", 1025)


def stop_inside_the_login_update(site, name, password):
    """A session of `name` stopped (SIGSTOP) while it holds the account
    lock for its login's update, before it reads the file: the test holds
    the lock until the login waits for it, and a write lease on the account
    file holds the session at its read once it has the lock. Returns the
    connection and the pid."""
    users = site.path("ftp-data/users")
    lock = os.path.join(users, name + ".lock")
    with open(lock, "w") as f:
        f.write(str(os.getpid()))
    r = site.raw()
    assert r.cmd("USER " + name)[-1].startswith("331")
    r.send("PASS " + password)
    time.sleep(0.5)  # waiting for the lock by now
    old = signal.signal(signal.SIGIO, signal.SIG_IGN)  # the kernel's "lease wanted" note
    fd = os.open(os.path.join(users, name), os.O_RDONLY)
    try:
        try:
            fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
        except OSError as e:
            os.unlink(lock)
            pytest.skip("no file leases here: %s" % e)
        os.unlink(lock)
        deadline = time.monotonic() + 10
        while fcntl.fcntl(fd, F_GETLEASE) == fcntl.F_WRLCK:
            assert time.monotonic() < deadline, "the login never read the account file"
            time.sleep(0.01)
        pid = int(open(lock).read())
        os.kill(pid, signal.SIGSTOP)
    finally:
        os.close(fd)  # gives the lease up
        signal.signal(signal.SIGIO, old)
    return r, pid


def test_a_stalled_holder_keeps_its_lock_and_the_count_stays_exact(site):
    """A holder that lives but does not run keeps its lock however old it
    looks: the other sessions' accounting waits for it, and after SIGCONT
    every upload and the login are counted exactly once."""
    site.args.append("-i")
    for line in ("ipv6 1", "ipv6_rfc_response 1", "upload /* *"):
        site.conf(line)
    site.add_user("bob", "secret", flags="3", credits=0, ratio=3, extra=["LOGINS 5 0 -1 -1"])
    os.chmod(site.path("site"), 0o777)
    site.start()
    uploaders = [site.raw_login("bob", "secret") for _ in range(3)]
    logins = fields(site, "bob", "TIME")[0]
    held, pid = stop_inside_the_login_update(site, "bob", "secret")
    lock = site.path("ftp-data/users/bob.lock")
    try:
        # Older than any real hold would be.
        os.utime(lock, (time.time() - 600, time.time() - 600))
        answers = {}

        def upload(i, r):
            r.cmd("TYPE I")
            answers[i] = put_raw(r, "up%d.bin" % i, b"x" * (100 * 1024))  # answered once accounted
        threads = [threading.Thread(target=upload, args=(i, r)) for i, r in enumerate(uploaders)]
        for t in threads:
            t.start()
        time.sleep(3)
        assert fields(site, "bob", "CREDITS")[0] == 0
        assert "Forcing unlock" not in site.log("error.log")
        assert open(lock).read() == str(pid)
    finally:
        os.kill(pid, signal.SIGCONT)
    assert held.reply()[-1].startswith("230")
    for t in threads:
        t.join(20)
    assert [a[-1][:3] for a in answers.values()] == ["226"] * 3, answers
    assert fields(site, "bob", "CREDITS")[0] == 3 * 300
    assert fields(site, "bob", "ALLUP")[:2] == [3, 300]
    assert fields(site, "bob", "TIME")[0] == logins + 1
    assert "Forcing unlock" not in site.log("error.log")
    for r in uploaders + [held]:
        r.close()
