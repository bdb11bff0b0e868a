"""The online table as other programs of the site see it: the shared-memory
segment read from outside with ctypes and struct, by byte offsets."""
import ctypes
import ftplib
import os
import signal
import struct
import time

import pytest

libc = ctypes.CDLL(None, use_errno=True)
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmat.restype = ctypes.c_void_p
libc.shmdt.argtypes = [ctypes.c_void_p]
libc.semget.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
SHM_RDONLY = 0o10000

SLOT = struct.Struct("<64s24s256sH256s256s2xiIiiIIQQI")
FIELDS = ("tagline", "username", "status", "ssl_flag", "host", "currentdir", "groupid", "login_time",
          "tstart_sec", "tstart_usec", "txfer_sec", "txfer_usec", "bytes_xfer", "bytes_txfer", "procid")
SLOTS = 20  # the harness's max_users


def key32(key):
    return ctypes.c_int(key).value  # key_t is signed


def read_table(key):
    shmid = libc.shmget(key32(key), 0, 0)
    if shmid < 0:
        return None
    addr = libc.shmat(shmid, None, SHM_RDONLY)
    assert addr not in (None, ctypes.c_void_p(-1).value)
    try:
        raw = ctypes.string_at(addr, SLOTS * SLOT.size)
    finally:
        libc.shmdt(addr)
    slots = []
    for i in range(SLOTS):
        values = SLOT.unpack_from(raw, i * SLOT.size)
        rec = dict(zip(FIELDS, values))
        for k, v in rec.items():
            if isinstance(v, bytes):
                rec[k] = v.split(b"\0", 1)[0].decode("latin-1")
        slots.append(rec)
    return slots


def exists(kind, key):
    return (libc.shmget if kind == "shm" else libc.semget)(key32(key), 0, 0) >= 0


def used_slots(site, count, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        table = read_table(site.ipc_key) or []
        used = [s for s in table if s["procid"]]
        if len(used) >= count:
            return used
        time.sleep(0.05)
    raise AssertionError("expected %d used slots, table: %r" % (count, used))


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def daemons(site):
    """Daemons started by this site's super-server (the daemon rewrites its
    command line, so it is found by its parent)."""
    parents = {p.pid for p in site.procs}
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit() and comm(int(name)) == "korvexd":
            try:
                with open("/proc/%s/stat" % name) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if ppid in parents:
                pids.append(int(name))
    return pids


def wait_for(pred, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def test_sessions_fill_slots_and_the_last_one_removes_the_table(site):
    site.start()
    assert wait_for(lambda: not daemons(site))  # the harness's probe connection has left
    a, b = site.raw(), site.raw()
    used = used_slots(site, 2)
    live = set(daemons(site))
    now = time.time()
    assert len(used) == 2
    for s in used:
        assert s["procid"] in live
        assert s["username"] == "-NEW-"
        assert s["status"] == "Connecting..."
        assert s["tagline"] == "" and s["currentdir"] == ""
        assert "@" in s["host"]
        assert s["ssl_flag"] == 0 and s["groupid"] == 0
        assert now - 30 <= s["login_time"] <= now + 1
        assert s["txfer_sec"] == s["tstart_sec"]
        assert s["bytes_xfer"] == 0 and s["bytes_txfer"] == 0

    a.cmd("QUIT")
    assert a.closed()
    assert wait_for(lambda: len([s for s in read_table(site.ipc_key) if s["procid"]]) == 1)
    assert exists("sem", site.ipc_key)

    b.cmd("QUIT")
    assert b.closed()
    assert wait_for(lambda: not exists("shm", site.ipc_key))
    assert not exists("sem", site.ipc_key)
    assert exists("shm", site.ipc_key + 1)  # the directory-log cache stays


def test_slot_of_a_killed_daemon_is_taken_by_the_next_connection(site):
    site.start()
    assert wait_for(lambda: not daemons(site))  # the harness's probe connection has left
    a = site.raw()
    b = site.raw()
    used = used_slots(site, 2)
    victim = used[0]["procid"]
    os.kill(victim, signal.SIGKILL)
    assert wait_for(lambda: comm(victim) != "korvexd")
    table = read_table(site.ipc_key)
    assert victim in [s["procid"] for s in table]  # still counted until claimed
    c = site.raw()
    assert wait_for(lambda: victim not in [s["procid"] for s in read_table(site.ipc_key)])
    assert len([s for s in read_table(site.ipc_key) if s["procid"]]) == 2
    for r in (a, b, c):
        r.close()


def login_or_skip(site, name, password):
    try:
        return site.login(name, password)
    except ftplib.all_errors as e:
        pytest.fail("login is not available: %s" % e)


def site_cmd_or_skip(ftp, line):
    try:
        return ftp.sendcmd(line)
    except ftplib.error_perm as e:
        if str(e)[:3] in ("500", "502"):
            pytest.fail("%s is not available: %s" % (line, e))
        raise


def test_kill_and_kick_between_logged_in_sessions(site):
    site.conf("-kill 1")
    site.conf("-kick 1")
    site.conf("-who *")
    site.add_user("boss", "secret", flags="1")
    site.add_user("eve", "secret", flags="3")
    site.start()
    boss = login_or_skip(site, "boss", "secret")
    eve = site.login("eve", "secret")
    slots = {s["username"]: s for s in used_slots(site, 2)}
    assert set(slots) == {"boss", "eve"}

    assert site_cmd_or_skip(boss, "SITE WHO").startswith("200")

    victim = slots["eve"]["procid"]
    reply = site_cmd_or_skip(boss, "SITE KILL %d" % victim)
    assert reply.startswith("200")
    assert wait_for(lambda: comm(victim) != "korvexd")
    assert victim not in [s["procid"] for s in read_table(site.ipc_key)]
    with pytest.raises(ftplib.all_errors):
        eve.voidcmd("NOOP")

    assert boss.sendcmd("SITE KILL 999999").startswith("200")  # refused, under the command's own code

    eve2, eve3 = site.login("eve", "secret"), site.login("eve", "secret")
    assert site_cmd_or_skip(boss, "SITE KICK eve").startswith("200")
    assert wait_for(lambda: [s["username"] for s in read_table(site.ipc_key) if s["procid"]] == ["boss"])
    for ftp in (eve, eve2, eve3):
        ftp.close()

    boss.quit()
    assert wait_for(lambda: not exists("shm", site.ipc_key))
    assert not exists("sem", site.ipc_key)


def test_a_killed_session_holds_no_login_and_is_not_shown(site):
    """A session SIGKILLed without its logout, behind a free slot that the
    next connection takes: its slot neither counts against the user's login
    limit nor shows in WHO, and the first count frees it."""
    site.conf("-who *")
    site.write("ftp-data/text/who.body", "who: %[%s]Wu pid %[%d]Wp\n")
    site.add_user("bob", "secret", extra=["LOGINS 1 0 -1 -1"])
    site.start()
    assert wait_for(lambda: not daemons(site))  # the harness's probe connection has left
    first = site.raw()
    bob = site.raw_login("bob", "secret")
    keeper = site.raw()  # keeps the table when the first one leaves
    slots = used_slots(site, 3)
    (victim,) = [s["procid"] for s in slots if s["username"] == "bob"]
    os.kill(victim, signal.SIGKILL)
    assert wait_for(lambda: comm(victim) != "korvexd")
    first.cmd("QUIT")
    assert first.closed()
    assert victim in [s["procid"] for s in read_table(site.ipc_key)]
    again = site.raw_login("bob", "secret")
    who = [l for l in again.cmd("SITE WHO") if "who: " in l]
    assert len([l for l in who if "who: bob " in l]) == 1, who
    assert not [l for l in who if "pid %d" % victim in l], who
    assert sorted(s["username"] for s in read_table(site.ipc_key) if s["procid"]) == ["-NEW-", "bob"]
    for r in (bob, again, keeper):
        r.close()


def test_a_siteops_session_is_ended_by_a_master_only(site):
    # SITE KICK refused a siteop's sessions to all but a master; SITE KILL
    # of the same session by its pid went through for any holder of -kill.
    for line in ("-kill 1 E", "-kick 1 E", "master boss"):
        site.conf(line)
    site.add_user("boss", "secret", flags="1")
    site.add_user("op", "secret", flags="1")
    site.add_user("op2", "secret", flags="1")
    site.add_user("ed", "secret", flags="3E")
    site.add_user("eve", "secret", flags="3")
    site.start()
    op = site.login("op", "secret")
    eve = site.login("eve", "secret")
    slots = {s["username"]: s["procid"] for s in used_slots(site, 2)}
    ed = site.raw_login("ed", "secret")
    refused = ["200- ", "200 Only a master may kick a siteop."]
    assert ed.cmd("SITE KICK op") == ["200 Only a master may kick a siteop."]
    assert ed.cmd("SITE KILL %d" % slots["op"]) == refused
    assert site.raw_login("op2", "secret").cmd("SITE KILL %d" % slots["op"]) == refused  # nor another siteop
    op.voidcmd("NOOP")
    assert ed.cmd("SITE KILL %d" % slots["eve"])[-1].startswith("200 ")
    assert wait_for(lambda: comm(slots["eve"]) != "korvexd")
    assert site.raw_login("boss", "secret").cmd("SITE KILL %d" % slots["op"])[-1].startswith("200 ")
    assert wait_for(lambda: comm(slots["op"]) != "korvexd")
    eve.close()
    op.close()
