"""The site lock (the semaphore at `ipc_key`) held by another program of the
site, as the site's tools take it: a session that ends meanwhile leaves the
semaphore and the online table to their holder, and a command waits for a
live holder or refuses before it changes anything, without ending the
session."""
import os
import subprocess
import sys
import time

import pytest

from kvsite import run_at_once
from test_dupes import dirlog

# Takes the semaphore (-1 with SEM_UNDO) and holds it until a line arrives
# on standard input; then gives it back and says how that went.
HOLDER = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
class sembuf(ctypes.Structure):
    _fields_ = [("num", ctypes.c_ushort), ("op", ctypes.c_short), ("flg", ctypes.c_short)]
sem = libc.semget(int(sys.argv[1], 16), 1, 0)
if sem < 0 or libc.semop(sem, ctypes.byref(sembuf(0, -1, 0x1000)), 1) != 0:
    print("take failed, errno %d" % ctypes.get_errno(), flush=True)
    sys.exit(1)
print("held", flush=True)
sys.stdin.readline()
ok = libc.semop(sem, ctypes.byref(sembuf(0, 1, 0x1000)), 1) == 0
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
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, "%x" % site.ipc_key], stdin=subprocess.PIPE,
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
    lsite.start()
    r = login(lsite, timeout=30)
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
    assert log.count("the site lock was left taken by pid %d, which is gone: taken back" % gone) == 1, log
    assert "semop() failed" not in log
    # Given back as any lock is: the next command does not wait.
    start = time.monotonic()
    assert r.cmd("RMD d")[-1].startswith("250")
    assert time.monotonic() - start < 2
    r.cmd("QUIT")
    assert lsite.wait_no_daemons(timeout=8)
    assert not ipc_exists("-s", lsite.ipc_key) and not ipc_exists("-m", lsite.ipc_key)
