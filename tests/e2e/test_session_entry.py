"""The way into a session under bad settings and hostile peers: an unusable
IPC key, a site lock nobody gives back, a NUL in the configuration, a
configuration or strings path that is no file, a bouncer that never finishes its IDNT line or
puts control characters in it, and a PROT P data connection that never
starts its handshake. Each must end in a bounded time with the right answer,
and never leave the site hanging or running with settings missing."""
import ctypes
import ftplib
import os
import socket
import time

import pytest

from kvsite import Raw
from test_login import wait_for_log
from test_online import read_table

libc = ctypes.CDLL(None, use_errno=True)
IPC_CREAT = 0o1000
SETVAL = 16


def private_ipc():
    """Semaphore sets and segments made with the private key 0."""
    found = set()
    for kind in ("sem", "shm"):
        with open("/proc/sysvipc/" + kind) as f:
            rows = [line.split() for line in f.readlines()[1:]]
        found |= {(kind, row[1]) for row in rows if row and int(row[0]) == 0}
    return found


# -- the online table's key and lock -------------------------------------------

@pytest.mark.parametrize("key,value", [
    ("ipc_key", "KV01"),
    ("ipc_key", "0"),
    ("ipc_key", "zz"),
    ("ipc_key_dirlog", "0"),
])
def test_unusable_ipc_key_is_refused_at_once_and_makes_nothing(site, key, value):
    before = private_ipc()
    if key == "ipc_key":
        site.omit.add("ipc_key")
    site.omit.add("max_users")
    site.conf("%s %s" % (key, value))
    site.conf("max_users 1")
    site.start()
    # Three at once, more than max_users: none of them may wait for another.
    clients = [Raw(site.port) for _ in range(3)]
    for r in clients:
        assert r.reply() == ["550 Unable to get the online-users table, please tell the siteops."]
        assert r.closed()
    assert site.wait_no_daemons()
    assert private_ipc() <= before
    assert "%s %s can't name the online table" % (key, value) in site.log("error.log")


def test_a_site_lock_never_given_back_is_taken_back(site):
    site.start()
    # Somebody set the site lock taken and is gone without giving it back
    # (no SEM_UNDO): a live holder would be waited for up to the idle
    # time-out; a gone one is waited for once, then the lock is taken back.
    semid = libc.semget(ctypes.c_int(site.ipc_key).value, 1, IPC_CREAT | 0o644)
    assert semid >= 0
    pid = os.fork()
    if pid == 0:
        os._exit(0 if libc.semctl(semid, 0, SETVAL, 0) == 0 else 1)
    assert os.waitpid(pid, 0)[1] == 0
    started = time.monotonic()
    r = Raw(site.port, timeout=30)
    assert r.reply()[-1].startswith("220 ")
    assert 8 < time.monotonic() - started < 25
    assert "the site lock was left taken by a holder that is gone (last changed by pid %d): taken back" % pid \
        in site.log("error.log")
    # The next connection finds it free.
    started = time.monotonic()
    assert Raw(site.port, timeout=30).reply()[-1].startswith("220 ")
    assert time.monotonic() - started < 5


# -- configuration and strings files -------------------------------------------

def test_a_nul_in_the_configuration_hides_no_later_line(site):
    site.conf("sitename_short K\0V")
    site.conf("userrejectinsecure -alice")
    site.conf("shutdown 1")
    site.add_user("alice", "secret", flags="3")
    site.add_user("bob", "secret", flags="3")
    site.start()
    r = site.raw()
    assert r.cmd("USER alice")[-1].startswith("530")
    r = site.raw()
    assert r.cmd("USER bob")[-1].startswith("331")
    assert not r.cmd("PASS secret")[-1].startswith("230")


def test_a_fifo_as_configuration_is_refused_at_once(site):
    site.start()
    os.remove(site.conf_path)
    os.mkfifo(site.conf_path)  # nobody ever writes to it
    r = site.raw(greeting=False)
    assert r.reply() == ["530 Error reading config file"]
    assert r.closed()


@pytest.mark.parametrize("name", ["bin", "bin/fifo"], ids=["directory", "fifo"])
def test_a_strings_path_that_is_no_file_is_refused(site, name):
    os.mkfifo(site.path("bin/fifo"))  # nobody ever writes to it
    site.args += ["-s", site.path(name)]
    site.start()
    r = site.raw(greeting=False)
    refusal = "Couldn't load strings file " + site.path(name)
    assert r.reply() == ["530 " + refusal]
    assert r.closed()
    assert refusal in site.log("error.log")


# -- the bouncer's IDNT line ----------------------------------------------------

def start_behind_bouncer(site, *args):
    """-B on 127.0.0.3 (a connection to 127.0.0.1 is never a bouncer's) with
    the bouncer on 127.0.0.1."""
    site.conf("bouncer_ip 127.0.0.1")
    site.args += ["-B"] + list(args)
    site.start(bind="127.0.0.3")


@pytest.mark.parametrize("first", [b"", b"IDNT bob", b"IDNT bob@10.9.8.7"], ids=["silent", "no-at", "no-line-end"])
def test_a_bouncer_that_never_ends_its_idnt_line_is_dropped_within_the_limit(site, first):
    # -t 2: the site's idle limit, shorter than the 60 seconds before login.
    start_behind_bouncer(site, "-t", "2")
    started = time.monotonic()
    r = Raw(site.port, host="127.0.0.3", source="127.0.0.1", timeout=30)
    if first:
        r.sock.sendall(first)
    assert r.closed(timeout=20)
    assert time.monotonic() - started < 10
    assert r.buf == b""


def test_control_characters_from_idnt_never_reach_the_logs_raw(site):
    site.add_user("demo", "demo123", masks=("*@10.9.8.7",))
    start_behind_bouncer(site)
    r = Raw(site.port, host="127.0.0.3", source="127.0.0.1")
    r.send(b"IDNT jo\x1b[31m\x07e\rx@10.9.8.7:client\x1b.example\r\n")
    assert r.reply()[-1].startswith("220")
    assert r.cmd("USER demo")[-1].startswith("331")
    assert r.cmd("PASS demo123")[-1].startswith("230")
    hosts = [s["host"] for s in read_table(site.ipc_key) if s["procid"]]
    assert hosts == ["jo?[31m?e?x@client?.example"]
    r.cmd("QUIT")
    log = wait_for_log(site, "login.log", "LOGOUT:")
    assert "LOGIN: jo?[31m?e?x@client?.example (10.9.8.7)" in log
    assert not any(c in log for c in "\x1b\x07\r")


# -- PROT P: a data connection that never starts TLS ---------------------------

def prot_p_retr_without_handshake(site, tls_control=True):
    """A PROT P session whose client connects to the passive port and then
    says nothing; returns the control connection after the 150 and the
    silent data socket. PROT P needs no protected control connection."""
    site.add_user("anna", "secret")
    with open(site.path("site/f.bin"), "wb") as f:
        f.write(b"x" * 1000)
    site.start()
    ftp = ftplib.FTP_TLS() if tls_control else ftplib.FTP()
    if tls_control:
        ftp.context.check_hostname = False
        ftp.context.verify_mode = 0
    ftp.connect("127.0.0.1", site.port, timeout=30)
    ftp.login("anna", "secret")
    assert ftp.sendcmd("PROT P").startswith("200")
    host, port = ftp.makepasv()
    silent = socket.create_connection((host, port), timeout=30)
    ftp.putcmd("RETR f.bin")
    assert ftp.getmultiline().startswith("150")
    return ftp, silent


def data_closed(sock):
    try:
        return sock.recv(100) == b""
    except ConnectionResetError:
        return True


def test_a_silent_prot_p_data_connection_gets_435_and_the_session_goes_on(site):
    ftp, silent = prot_p_retr_without_handshake(site)
    started = time.monotonic()
    # Commands are answered while the handshake waits.
    ftp.putcmd("NOOP")
    assert ftp.getmultiline().startswith("200")
    answer = ftp.getmultiline()
    assert answer.startswith("435 Failed TLS negotiation on data channel (using SSL_accept()), disconnected")
    assert 8 < time.monotonic() - started < 20
    assert data_closed(silent)
    assert ftp.voidcmd("NOOP").startswith("200")


@pytest.mark.parametrize("tls_control", [True, False], ids=["abor-in-tls", "urgent-abor"])
def test_abor_ends_a_waiting_prot_p_handshake(site, tls_control):
    ftp, silent = prot_p_retr_without_handshake(site, tls_control)
    started = time.monotonic()
    if tls_control:
        ftp.putcmd("ABOR")
        assert ftp.getmultiline().startswith("426")
    else:
        assert ftp.abort().startswith("426")  # ABOR sent as urgent data
    assert ftp.getmultiline().startswith("226")
    assert time.monotonic() - started < 5
    assert data_closed(silent)
    assert ftp.voidcmd("NOOP").startswith("200")
