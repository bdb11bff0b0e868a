"""No lock is held across the client, and a lock that can't be had refuses:
a client that stops reading keeps no account lock, SITE GROUP does not
write a record it could not lock, and a login whose account lock stays busy
answers before its own alarm ends it."""
import os
import socket
import threading
import time

from test_contention import fields
from test_upload import put_raw


def read_reply(sock, buf=b""):
    """One whole reply (up to its final line) from a plain socket."""
    while True:
        lines = buf.split(b"\r\n")
        for i, line in enumerate(lines[:-1]):
            if len(line) > 3 and line[:3].isdigit() and line[3:4] == b" ":
                return [l.decode("latin-1") for l in lines[:i + 1]], b"\r\n".join(lines[i + 1:])
        chunk = sock.recv(4096)
        assert chunk, "connection closed"
        buf += chunk


def queues(local_port, remote_port):
    """The send and receive queues of a TCP connection, from /proc."""
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            cols = line.split()
            if (int(cols[1].split(":")[1], 16), int(cols[2].split(":")[1], 16)) == (local_port, remote_port):
                tx, rx = cols[4].split(":")
                return int(tx, 16), int(rx, 16)
    return None


def wait_until_stuck(site, client, limit=40):
    """Until the daemon's end of the connection stops sending while
    commands wait unread: its session blocks in a reply write."""
    me = client.getsockname()[1]
    deadline = time.monotonic() + limit
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        q = queues(site.port, me)
        if q is None or q[1] == 0 or last is None or q[0] != last[0]:
            last, since = q, time.monotonic()
        elif time.monotonic() - since > 1.5:
            return
        time.sleep(0.25)
    raise AssertionError("the flooding session never stopped reading: %r" % (last,))


def test_a_client_that_stops_reading_keeps_no_lock(site):
    """mal floods refused SITE GIVEs to vic and reads nothing back: his
    session blocks in a reply write, which must hold neither account's
    lock. Meanwhile vic logs in and is paid for an upload, and mal's second
    session is priced for a download he cannot pay."""
    site.args.append("-i")
    for line in ("-give *", "upload /* *", "ipv6 1", "ipv6_rfc_response 1"):
        site.conf(line)
    site.add_user("mal", "secret", flags="3", credits=10)
    site.add_user("vic", "secret", flags="3", credits=0, ratio=3)
    site.write("site/big.bin", "d" * (2 * 1024 * 1024))
    # A site's refusal text of some length: the connection fills sooner.
    rules = "".join("Rule %d of this site: credits are earned by uploads, never given away.\n" % i for i in range(40))
    site.strings("@445\n" + rules + "You do not have that many credits.\n")
    os.chmod(site.path("site"), 0o777)
    site.start()
    flood = socket.socket()
    flood.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connect: the window stays small
    flood.settimeout(10)
    flood.connect(("127.0.0.1", site.port))
    rest = read_reply(flood)[1]
    for line, code in (("USER mal", "331"), ("PASS secret", "230")):
        flood.sendall(line.encode() + b"\r\n")
        answer, rest = read_reply(flood, rest)
        assert answer[-1].startswith(code), answer
    burst = b"SITE GIVE vic 99999999\r\n" * 200

    def send_and_never_read():
        try:
            while True:
                flood.sendall(burst)
        except OSError:
            pass  # the daemon stopped reading: it is stuck in a write
    sender = threading.Thread(target=send_and_never_read, daemon=True)
    sender.start()
    try:
        wait_until_stuck(site, flood)
        t0 = time.monotonic()
        vic = site.raw_login("vic", "secret", timeout=10)
        assert time.monotonic() - t0 < 10
        vic.cmd("TYPE I")
        assert put_raw(vic, "up.bin", b"u" * 8192)[-1].startswith("226")
        assert fields(site, "vic", "CREDITS")[0] == 3 * 8
        assert fields(site, "vic", "ALLUP")[:2] == [1, 8]
        mal = site.raw_login("mal", "secret", timeout=10)
        mal.cmd("TYPE I")
        answer = mal.cmd("RETR big.bin")
        assert not answer[-1].startswith(("125", "150")), answer
        assert fields(site, "mal", "CREDITS")[0] == 10
        assert fields(site, "mal", "ALLDN")[:2] == [0, 0]
        for r in (vic, mal):
            r.close()
    finally:
        flood.close()
        sender.join(15)


def test_site_group_without_its_lock_writes_nothing(site):
    site.conf("-group *")
    site.add_group("Staff", "The staff", gid=101)
    site.add_user("anna", "secret", flags="3", groups=())
    site.start()
    r = site.raw_login("anna", "secret")
    with site.account_lock_held("anna"):
        before = open(site.path("ftp-data/users/anna")).read()
        assert r.cmd("SITE GROUP Staff") == ["550 Unable to write the account file of anna."]
        assert open(site.path("ftp-data/users/anna")).read() == before
    assert "SITE GROUP of anna refused" in site.log("error.log")
    # With its lock free the same command goes through.
    assert r.cmd("SITE GROUP Staff") == ["200 You joined group Staff."]
    r.close()


def test_a_login_whose_lock_stays_busy_answers_before_its_alarm(site):
    """The login waits for its account lock, but not past its own 60 s
    alarm: the client is told the account can't be read, not cut off."""
    site.add_user("vic", "secret", flags="3")
    site.start()
    with site.account_lock_held("vic"):
        r = site.raw(timeout=90)
        assert r.cmd("USER vic")[-1].startswith("331")
        t0 = time.monotonic()
        answer = r.cmd("PASS secret")
        assert answer[-1] == "550 vic: no such user.", answer
        assert 40 < time.monotonic() - t0 < 62
        r.close()
