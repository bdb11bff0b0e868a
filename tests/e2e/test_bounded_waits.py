"""Every wait of a session hears the end asked from outside: SIGTERM (what
SITE KICK and SITE KILL send) or the idle time-out ends a session within
a few seconds whatever it waits on, its slot in the online table is free
again, and other users are served meanwhile.

The table holds one row per wait; a row brings anna's session into its
wait and names how the end is asked for. To add a wait: write its
`prepare` (configuration, files, programs, before the site starts) and
its `stall` (returns what must stay open while the session waits), and
optionally `gone` (what must be gone once the session ended)."""
import fcntl
import ftplib
import os
import re
import signal
import socket
import ssl
import struct
import termios
import time
from typing import Callable, NamedTuple, Optional

import pytest

from kvsite import _alive
from test_online import read_table

PASSWORD = "secret12"
ENDS_WITHIN = 6  # seconds from the request to a free slot


class Row(NamedTuple):
    prepare: Callable  # (site) before the site starts
    stall: Callable  # (site) -> objects kept open while anna's session waits
    end: str  # "SIGTERM", "KICK" or "idle" (the session's own time-out)
    gone: Optional[Callable] = None  # (site) -> True once what the wait waited on is gone


def wait_until(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, "timed out after %.1f s waiting for %s" % (timeout, what)
        time.sleep(0.05)


# ---- a listing to a client that stops reading -----------------------------

ENTRIES = 40000


def big_directory(site):
    """40,000 names of 100 characters: several MB of listing, far more than
    the buffers between the daemon and a client that reads nothing hold."""
    d = site.path("site/big")
    os.mkdir(d)
    for i in range(ENTRIES):
        open(os.path.join(d, "%06d" % i + "x" * 94), "w").close()


def unread_settles(conn):
    """True once bytes wait unread at conn and their count stays put for a
    while: the daemon is past its directory walk and blocked on the write."""
    def unread():
        return struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
    before = unread()
    time.sleep(0.7)
    return before > 0 and unread() == before


def tls_client(site):
    ftp = ftplib.FTP_TLS()
    ftp.context.check_hostname = False
    ftp.context.verify_mode = ssl.CERT_NONE
    ftp.connect("127.0.0.1", site.port, timeout=10)
    ftp.login("anna", PASSWORD)
    ftp.prot_p()
    return ftp


def stalled_listing(tls=False, active=False, verb="LIST -l"):
    """LIST (or NLST) of the big directory whose data connection is open
    with a small receive window and never read."""

    def stall(site):
        ftp = tls_client(site) if tls else ftplib.FTP()
        if not tls:
            ftp.connect("127.0.0.1", site.port, timeout=10)
            ftp.login("anna", PASSWORD)
        ftp.voidcmd("TYPE A")
        small = socket.socket()
        small.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        if active:
            small.bind(("127.0.0.1", 0))
            small.listen(1)
            port = small.getsockname()[1]
            ftp.voidcmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255))
            ftp.putcmd("%s big" % verb)
            conn, _ = small.accept()
            small.close()
        else:
            port = int(re.search(r"\|(\d+)\|\)", ftp.sendcmd("EPSV")).group(1))
            small.connect(("127.0.0.1", port))
            conn = small
            ftp.putcmd("%s big" % verb)
        assert ftp.getresp().startswith("150")
        if tls:
            conn = ftp.context.wrap_socket(conn, server_hostname="127.0.0.1")
        # The daemon has filled every buffer on the way and waits to write.
        wait_until(lambda: unread_settles(conn), 30, "the listing to fill the client's window")
        return [conn, ftp.sock]

    return Row(big_directory, stall, "SIGTERM")


ROWS = {
    "plain passive listing, SIGTERM": stalled_listing(),
    "PROT P listing, KICK": stalled_listing(tls=True)._replace(end="KICK"),
    "active (PORT) NLST, SIGTERM": stalled_listing(active=True, verb="NLST"),
    "PROT P active listing, idle time-out": stalled_listing(tls=True, active=True)._replace(end="idle"),
}

IDLE_SECONDS = 4


@pytest.mark.parametrize("row", ROWS.values(), ids=list(ROWS))
def test_an_end_reaches_a_session_in_any_wait(site, row):
    site.args += ["-t", str(IDLE_SECONDS)] if row.end == "idle" else []
    site.conf("ipv6_rfc_response 1")
    site.conf("-kick 1")
    site.add_user("anna", PASSWORD, flags="3", credits=1 << 30)
    site.add_user("op", PASSWORD, flags="1")
    os.chmod(site.path("site"), 0o777)
    row.prepare(site)
    site.start()
    held = row.stall(site)
    pid = site.one_daemon()
    asked = time.monotonic()

    # Another user is served while anna's session waits.
    op = ftplib.FTP()
    op.connect("127.0.0.1", site.port, timeout=10)
    op.login("op", PASSWORD)
    assert op.sendcmd("PWD").startswith("257")
    # The configuration is reloaded while it waits (a call the signal lands
    # in starts over), then the session waits on.
    os.kill(pid, signal.SIGHUP)
    time.sleep(1)
    if row.end == "KICK":
        asked = time.monotonic()
        kicked = op.sendcmd("SITE KICK anna")
        assert kicked.startswith("200") and "not allowed" not in kicked, kicked
    elif row.end == "SIGTERM":
        asked = time.monotonic()
        os.kill(pid, signal.SIGTERM)
    limit = ENDS_WITHIN + (IDLE_SECONDS if row.end == "idle" else 0)

    wait_until(lambda: not _alive(pid), limit, "the session to end")
    took = time.monotonic() - asked
    slots = [s["procid"] for s in read_table(site.ipc_key) or [] if s["procid"]]
    assert pid not in slots, "the ended session's slot is still taken"
    if row.gone:
        wait_until(lambda: row.gone(site), 2, "what the session waited on to go")
    # The session ended through the one way out, saying why.
    errors = site.log("error.log")
    if row.end in ("SIGTERM", "KICK"):
        assert "terminated from outside" in errors, errors
    else:
        assert "timed out after being idle" in site.log("login.log")
    # And anna is served again, as before.
    again = ftplib.FTP()
    again.connect("127.0.0.1", site.port, timeout=10)
    again.login("anna", PASSWORD)
    assert again.sendcmd("PWD").startswith("257")
    again.quit()
    op.quit()
    for h in held:
        h.close()
    assert took < limit


def test_an_account_with_uid_0_is_refused_at_login(site):
    """No session runs as root: an account of the site's passwd with uid 0
    is refused after its password, the cause logged, and nothing of it is
    left running."""
    site.add_user("rooty", PASSWORD, uid=0, gid=0, credits=1 << 30)
    site.add_user("anna", PASSWORD)
    site.start()
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.port, timeout=10)
    with pytest.raises(ftplib.error_perm, match="^530"):
        ftp.login("rooty", PASSWORD)
    assert site.wait_no_daemons(timeout=5)
    assert "uid 0" in site.log("error.log")
    assert "rooty" in site.log("login.log")
    # Everyone else logs in as before.
    ok = ftplib.FTP()
    ok.connect("127.0.0.1", site.port, timeout=10)
    ok.login("anna", PASSWORD)
    ok.quit()


def test_an_end_before_login_runs_the_session_end(site):
    """SIGTERM before login only asks, as after it: the session ends through
    its one way out, which logs the cause, not from inside the handler."""
    site.add_user("anna", PASSWORD)
    site.start()
    r = site.raw()
    r.cmd("USER anna")  # and no PASS: the process is still root
    pid = site.one_daemon()
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not _alive(pid), ENDS_WITHIN, "the session to end")
    errors = site.log("error.log")
    assert "terminated from outside" in errors
    assert "skipping logout" not in errors, errors
    r.close()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "PROT P"])
def test_abor_ends_a_stalled_listing_and_the_session_goes_on(site, tls):
    """A listing whose client stopped reading waits for room where the
    control connection is heard: ABOR is answered (426, 226) at once and
    the session serves the next command."""
    site.conf("ipv6_rfc_response 1")
    site.add_user("anna", PASSWORD, flags="3")
    os.chmod(site.path("site"), 0o777)
    big_directory(site)
    site.start()
    stall = stalled_listing(tls=tls).stall
    conn, ctrl = stall(site)
    ftp = ftplib.FTP_TLS() if tls else ftplib.FTP()
    ftp.sock, ftp.file = ctrl, ctrl.makefile("r", encoding="latin-1")
    ftp.sock.settimeout(5)
    ftp.putcmd("ABOR")
    assert ftp.getline().startswith("426")
    assert ftp.getline().startswith("226")
    conn.close()  # as a client does after its ABOR
    assert ftp.sendcmd("NOOP").startswith("200")
    ftp.quit()
