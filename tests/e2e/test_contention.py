"""Sessions competing for the same account files: accounting waits for a
busy lock instead of dropping, crossing GIVEs never deadlock, many logins
of one user go through and all count, and a killed rewriter's leftovers go
with its stale lock."""
import io
import os
import subprocess
import threading
import time

from kvsite import pw_hash  # noqa: F401  (the harness is on the path)


def fields(site, name, key):
    for line in open(site.path("ftp-data/users/" + name)):
        if line.startswith(key + " "):
            return [int(v, 0) for v in line.split()[1:]]
    raise AssertionError(key)


def hold_lock(site, name, seconds):
    """The user's lock held by a live process for a while, then freed."""
    holder = subprocess.Popen(["sleep", str(seconds + 5)])
    lock = site.path("ftp-data/users/%s.lock" % name)
    with open(lock, "w") as f:
        f.write(str(holder.pid))

    def free():
        time.sleep(seconds)
        os.unlink(lock)
        holder.kill()
        holder.wait()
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
