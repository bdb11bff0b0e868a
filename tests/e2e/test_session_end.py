"""A session ended from outside (KICK, KILL, the ghost login, SIGTERM) ends
at its next safe point, never in the middle of a settlement: each transfer
is settled once, a paid file is never deleted by the end, an upload's file
stays busy until its settlement is done, a site lock taken as the end
arrives is given back at once, and a file never stands without its marks."""
import os
import signal
import socket
import time

from kvsite import _alive, strace_inject
from test_download import epsv_port, payload
from test_money import account, serve, session
from test_site_lock import Holder

PASSWORD = "secret12"
KIB = 1024
MIB = 1 << 20


def wait_until(pred, timeout=10, what="the condition"):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.02)


def start_upload(r, name, data):
    """STOR name in session r with all of data sent; the data socket."""
    d = socket.create_connection(("127.0.0.1", epsv_port(r.cmd("EPSV"))), timeout=10)
    assert r.cmd("STOR " + name)[-1].startswith("150")
    d.sendall(data)
    return d


def daemon_of(site, before):
    """The pid of the daemon that appeared since `before` (a set of pids)."""
    wait_until(lambda: set(site.daemons()) - before, what="the new daemon")
    return (set(site.daemons()) - before).pop()


def ended(pid, timeout=15):
    wait_until(lambda: not _alive(pid), timeout, "pid %d to end" % pid)


def test_a_ghost_killed_upload_keeps_its_file_busy_until_it_is_settled(site):
    """bob's upload pauses after 1 MiB and bob logs in again as "!bob": the
    old session settles the partial file (its check takes 3 s), and until
    then the new session's DELE is refused as busy. Afterwards the DELE
    takes back what the file was paid: nothing is paid for a file that is
    gone."""
    post = site.hook("post", "sleep 3")
    serve(site, conf=["post_check " + post], users=("bob",))
    bob = session(site, "bob")
    old = site.one_daemon()
    d = start_upload(bob, "f.bin", payload(MIB))
    wait_until(lambda: os.path.getsize(site.path("site/f.bin")) == MIB, what="the upload's bytes")
    time.sleep(1.1)  # only a session idle since an earlier second is a ghost
    again = site.raw()
    again.cmd("USER !bob")
    assert again.cmd("PASS " + PASSWORD)[-1].startswith("230")
    again.cmd("TYPE I")
    refusal = again.cmd("DELE f.bin")[-1]
    assert refusal.startswith("550") and "busy" in refusal, refusal
    ended(old)
    d.close()
    assert account(site, "bob") == 3 * 1024  # the partial file, tested and paid
    assert again.cmd("DELE f.bin")[-1].startswith("250")
    assert account(site, "bob") == 0
    again.close()
    bob.close()


def test_an_end_during_a_paid_uploads_settlement_keeps_the_file(site):
    """The upload is paid and its settlement waits for the site lock (held
    by another program of the site) when SIGTERM arrives: the file stays,
    complete and paid, and the session ends once the settlement is done."""
    post = site.hook("post", "sleep 1.5")
    serve(site, conf=["post_check " + post], users=("bob",))
    bob = session(site, "bob")
    pid = site.one_daemon()
    d = start_upload(bob, "f.bin", payload(MIB))
    d.close()  # all sent: the post-upload check runs
    time.sleep(0.5)
    holder = Holder(site)
    wait_until(lambda: account(site, "bob") == 3 * 1024, what="the payment")
    time.sleep(0.3)  # on to the directory log, which waits for the site lock
    os.kill(pid, signal.SIGTERM)
    time.sleep(0.5)
    assert holder.release() == "released"
    ended(pid)
    assert os.stat(site.path("site/f.bin")).st_mode & 0o777 == 0o644
    assert os.path.getsize(site.path("site/f.bin")) == MIB
    assert account(site, "bob") == 3 * 1024
    bob.close()


def test_an_end_during_a_downloads_settlement_charges_it_once(site):
    """The download is sent whole and its settlement waits for the account
    lock (kept by another program) when SIGTERM arrives: it is charged once,
    its held price given back, and counted once."""
    size = 32 * MIB
    serve(site, credits={"bob": 100000}, users=("bob",))
    with open(site.path("site/big.bin"), "wb") as f:
        f.truncate(size)
    os.chmod(site.path("site/big.bin"), 0o644)
    bob = session(site, "bob")
    pid = site.one_daemon()
    d = socket.create_connection(("127.0.0.1", epsv_port(bob.cmd("EPSV"))), timeout=10)
    assert bob.cmd("RETR big.bin")[-1].startswith("150")
    with site.account_lock_held("bob"):
        got = 0
        while True:  # the whole file: the daemon goes on to settle it
            chunk = d.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        assert got == size
        time.sleep(0.5)
        os.kill(pid, signal.SIGTERM)
        time.sleep(0.5)
    ended(pid)
    assert account(site, "bob") == 100000 - size // KIB
    assert account(site, "bob", "ALLDN")[:2] == [1, size // KIB]
    d.close()
    bob.close()


def test_an_end_during_a_site_lock_wait_leaves_the_lock_free(site):
    """A STOR waits for the site lock (held by another program) when SIGTERM
    arrives: the session ends while the holder still keeps the lock (the
    wait heard the end), and once the holder gives it back the next
    connection is greeted at once: the dying session never took it."""
    serve(site, users=("bob",))
    bob = session(site, "bob")
    pid = site.one_daemon()
    bob.cmd("EPSV")
    holder = Holder(site)
    bob.send("STOR f.bin")
    time.sleep(0.5)  # waiting for the lock
    os.kill(pid, signal.SIGTERM)
    ended(pid, timeout=5)
    assert holder.release() == "released"
    started = time.monotonic()
    greeted = site.raw()
    took = time.monotonic() - started
    assert greeted.greeting[-1].startswith("220")
    assert took < 1.0, "the greeting waited %.2f s for the site lock" % took
    ended(pid)
    greeted.close()
    bob.close()


def test_an_end_between_a_files_creation_and_its_transfer_leaves_no_unmarked_file(site):
    """SIGTERM arrives just after the STOR created its file, before the file
    was marked and before any byte came: the session ends without leaving
    that file behind."""
    serve(site, users=("bob",))
    bob = session(site, "bob")
    pid = site.one_daemon()
    bob.cmd("EPSV")
    path = site.path("site/f.bin")
    with strace_inject(pid, "fchmod", "delay_exit=1500000"):
        bob.send("STOR f.bin")
        wait_until(lambda: os.path.exists(path), what="the file")
        time.sleep(0.3)  # inside the file's set-up
        os.kill(pid, signal.SIGTERM)
    ended(pid)
    assert not os.path.exists(path)
    bob.close()
