"""The site lock (the semaphore at `ipc_key`) held by another program of the
site, as the site's tools take it: a session that ends meanwhile leaves the
semaphore and the online table to their holder, and a command waits for a
live holder or refuses before it changes anything, without ending the
session."""
import os
import select
import subprocess
import sys
import time

import pytest

from kvsite import Site, run_at_once
from test_local_locks import Local, open_to_locals, timed, wait_for_zero
from test_dupes import dirlog

# Takes the site lock as the README asks a tool of the site to: the holder
# file's flock first, then the semaphore (-1 with SEM_UNDO), and holds both
# until a line arrives on standard input; then gives them back and says how
# that went.
HOLDER = r"""
import ctypes, fcntl, os, sys
libc = ctypes.CDLL(None, use_errno=True)
class sembuf(ctypes.Structure):
    _fields_ = [("num", ctypes.c_ushort), ("op", ctypes.c_short), ("flg", ctypes.c_short)]
locks = os.path.join(sys.argv[2], "locks")
os.makedirs(locks, 0o700, exist_ok=True)
holder = os.open(os.path.join(locks, "site"), os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(holder, fcntl.LOCK_EX)
sem = libc.semget(int(sys.argv[1], 16), 1, 0)
if sem < 0 or libc.semop(sem, ctypes.byref(sembuf(0, -1, 0x1000)), 1) != 0:
    print("take failed, errno %d" % ctypes.get_errno(), flush=True)
    sys.exit(1)
print("held", flush=True)
sys.stdin.readline()
ok = libc.semop(sem, ctypes.byref(sembuf(0, 1, 0x1000)), 1) == 0
os.close(holder)
print("released" if ok else "release failed, errno %d" % ctypes.get_errno(), flush=True)
"""


# Takes the semaphore without undo, as a careless tool of the site would,
# and exits holding it.
DEAD_HOLDER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
class sembuf(ctypes.Structure):
    _fields_ = [("num", ctypes.c_ushort), ("op", ctypes.c_short), ("flg", ctypes.c_short)]
sem = libc.semget(int(sys.argv[1], 16), 1, 0)
ok = sem >= 0 and libc.semop(sem, ctypes.byref(sembuf(0, -1, 0)), 1) == 0
print(os.getpid() if ok else "take failed, errno %d" % ctypes.get_errno(), flush=True)
"""


def die_holding(site):
    """The pid of a program that took the site lock without undo and is gone."""
    out = subprocess.run([sys.executable, "-c", DEAD_HOLDER, "%x" % site.ipc_key], capture_output=True,
                         text=True, timeout=30).stdout.strip()
    assert out.isdigit(), out
    return int(out)


class Holder:
    def __init__(self, site):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, "%x" % site.ipc_key, site.data], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "held"

    def release(self):
        out, _ = self.proc.communicate("\n", timeout=30)
        return out.strip()


def ipc_exists(flag, key):
    out = subprocess.run(["ipcs", flag], capture_output=True, text=True).stdout
    return any(line.split()[:1] == ["0x%08x" % key] for line in out.splitlines())


@pytest.fixture
def lsite(site):
    site.add_user("alice", "secret")
    os.chmod(site.path("site"), 0o777)
    for line in ("makedir /* *", "delete /* *", "dirlog /site/* *"):
        site.conf(line)
    site.write("ftp-data/logs/dirlog", "", 0o644)  # as a new site has it
    return site


def login(site, timeout=10):
    r = site.raw(timeout=timeout)
    r.cmd("USER alice")
    assert r.cmd("PASS secret")[-1].startswith("230")
    return r


def test_the_last_session_leaves_a_held_lock_and_the_table_to_their_holder(lsite):
    lsite.start()
    r = login(lsite)
    holder = Holder(lsite)
    r.cmd("QUIT")
    assert lsite.wait_no_daemons(timeout=8)
    assert ipc_exists("-s", lsite.ipc_key) and ipc_exists("-m", lsite.ipc_key)
    assert holder.release() == "released"
    assert "the online table stays for the next session" in lsite.log("error.log")
    # The next session works under the same lock, and as the last one to
    # leave, holding the lock, removes table and semaphore.
    r = login(lsite)
    assert r.cmd("MKD d")[-1].startswith("257")
    r.cmd("QUIT")
    assert lsite.wait_no_daemons()
    assert not ipc_exists("-s", lsite.ipc_key) and not ipc_exists("-m", lsite.ipc_key)


def test_a_command_waits_for_a_live_holder(lsite):
    lsite.start()
    r = login(lsite, timeout=30)
    holder = Holder(lsite)
    r.send("MKD d")
    time.sleep(11)  # longer than a command ever held the lock itself
    assert holder.release() == "released"
    assert r.reply()[-1].startswith("257")
    assert [rec[0] for rec in dirlog(lsite)] == ["/site/d"]
    log = lsite.log("error.log")
    assert "the site lock has been held by pid %d for 10 s: waiting" % holder.proc.pid in log, log
    assert r.cmd("NOOP")[-1].startswith("200")


@pytest.mark.parametrize("command, refusal", [
    ("MKD d", "550 "),
    ("RMD e", "550 "),
    ("STOR f", "450 The site is busy just now, try again later."),
])
def test_a_lock_busy_past_the_idle_time_out_refuses_before_any_change(lsite, command, refusal):
    lsite.args += ["-t", "4", "-T", "4"]
    os.mkdir(lsite.path("site/e"))
    lsite.start()
    r = login(lsite, timeout=30)
    holder = Holder(lsite)
    try:
        answer = r.cmd(command)
        assert answer[-1].startswith(refusal), answer
        assert refusal[:3] != "550" or answer[-1].endswith("Resource temporarily unavailable."), answer
        assert not os.path.exists(lsite.path("site/d")) and os.path.isdir(lsite.path("site/e"))
        assert not os.path.exists(lsite.path("site/f"))
        assert r.cmd("NOOP")[-1].startswith("200")
    finally:
        assert holder.release() == "released"
    assert dirlog(lsite) == []
    log = lsite.log("error.log")
    assert "the site lock stayed busy for" in log and "(pid %d holds it): nothing done" % holder.proc.pid in log, log


def test_a_lock_left_by_a_program_that_died_is_taken_back_once(lsite):
    lsite.add_user("bea", "secret")
    lsite.start()
    r = login(lsite, timeout=30)
    # Open through it all, and waiting for nothing: her command after the
    # taker is gone must not wait for a lock the take-back left held.
    other = lsite.raw_login("bea", "secret")
    gone = die_holding(lsite)
    # The open session's command and new connections wait for it together;
    # one of them takes it back, and every one of them goes on.
    def mkd():
        return r.cmd("MKD d")[-1]

    def connect():
        c = login(lsite, timeout=30)
        answer = c.cmd("MKD e%d" % id(c))[-1]
        c.cmd("QUIT")
        return answer

    answers = run_at_once([mkd, connect, connect], timeout=60)
    assert [a[:3] if a else a for a in answers] == ["257"] * 3, answers
    log = lsite.log("error.log")
    assert log.count("the site lock was left taken by a holder that is gone (last changed by pid %d): taken back"
                     % gone) == 1, log
    assert "semop() failed" not in log
    # Given back as any lock is: the next command does not wait.
    start = time.monotonic()
    assert r.cmd("RMD d")[-1].startswith("250")
    assert time.monotonic() - start < 2
    r.cmd("QUIT")
    assert r.closed()
    start = time.monotonic()
    assert other.cmd("MKD f")[-1].startswith("257")
    assert time.monotonic() - start < 2
    other.cmd("QUIT")
    assert lsite.wait_no_daemons(timeout=8)
    assert not ipc_exists("-s", lsite.ipc_key) and not ipc_exists("-m", lsite.ipc_key)


def semaphore_id(site):
    for line in subprocess.run(["ipcs", "-s"], capture_output=True, text=True).stdout.splitlines():
        words = line.split()
        if words[:1] == ["0x%08x" % site.ipc_key]:
            return int(words[1])
    raise AssertionError("no semaphore at 0x%x" % site.ipc_key)


def test_a_squatted_name_keeps_no_lost_lock_from_being_taken_back(lsite):
    lsite.start()
    r = login(lsite, timeout=30)
    open_to_locals(lsite)
    # The name an older take-back claimed, bound by a local account.
    squatter = Local("bind:korvex site lock %d" % semaphore_id(lsite))
    try:
        die_holding(lsite)
        answer, took = timed(lambda: r.cmd("MKD d"))
        assert answer[-1].startswith("257"), answer
        assert took < 15, took
        c = login(lsite, timeout=30)
        assert c.cmd("MKD e")[-1].startswith("257")
        c.cmd("QUIT")
    finally:
        squatter.release()
    assert "semop() failed" not in lsite.log("error.log")


def test_a_key_squatted_before_the_first_session_is_taken_back(lsite):
    """A local account made the site's semaphore (set taken) and table
    before any session: they are not the site's, and the first connection
    removes them and goes on with its own at once."""
    lsite.start()
    open_to_locals(lsite)
    squatter = Local("squat:%x" % lsite.ipc_key)
    try:
        r, took = timed(lambda: login(lsite, timeout=30))
        assert took < 5, took
        assert r.cmd("MKD d")[-1].startswith("257")
        log = lsite.log("error.log")
        assert "the semaphore under ipc_key 0x%x belongs to uid 65534" % lsite.ipc_key in log, log
        assert "the shared memory under ipc_key 0x%x belongs to uid 65534" % lsite.ipc_key in log, log
        r.cmd("QUIT")
    finally:
        squatter.release()


def test_a_live_holder_keeps_the_lock_whoever_waits_for_zero(lsite):
    lsite.start()
    r = login(lsite, timeout=40)
    open_to_locals(lsite)
    holder = Holder(lsite)
    try:
        # A local account's wait-for-zero makes it the semaphore's last
        # changer, and exits: the holder lives on, and keeps the lock.
        exiter = wait_for_zero(lsite)
        r.send("MKD d")
        ready, _, _ = select.select([r.sock], [], [], 14)
        assert not ready, r.reply()
        assert not os.path.exists(lsite.path("site/d"))
    finally:
        assert holder.release() == "released"
    assert r.reply()[-1].startswith("257")
    assert "taken back" not in lsite.log("error.log")
    assert exiter


@pytest.mark.parametrize("shape", ["copied", "max_users"])
def test_two_sites_on_one_key_refuse_the_second(lsite, tmp_path, shape):
    lsite.start()
    a = login(lsite)
    other = Site(tmp_path / "second")
    own_key, other.ipc_key = other.ipc_key, lsite.ipc_key  # a configuration copied from the first
    other.add_user("alice", "secret")
    if shape == "max_users":
        other.omit.add("max_users")
        other.conf("max_users 5")
    other.start()
    try:
        c = other.raw(greeting=False, timeout=10)
        answer, took = timed(c.reply)
        assert answer[-1].startswith("550 "), answer
        assert took < 3, took
        log = other.log("error.log")
        assert "the online table under ipc_key 0x%x is site %s's" % (lsite.ipc_key, lsite.data) in log, log
        assert "this session is site %s's" % other.data in log, log
    finally:
        other.ipc_key = own_key  # its stop removes what is under its key: not the first site's
        other.stop()
    # The first site's session and table go on untouched.
    assert a.cmd("MKD d")[-1].startswith("257")
