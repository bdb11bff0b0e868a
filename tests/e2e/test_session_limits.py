"""An account's limits of sessions (in all and per host) and of simultaneous
downloads and uploads hold exactly, however many sessions try at once and
whatever the client's ident service says."""
import functools
import os
import socket
import time

import pytest

from kvsite import Raw, run_at_once, strace_inject
from test_login import FakeIdentd

PASSWORD = "secret12"
AT_ONCE = 50


def serve(site, logins, extra=()):
    site.omit.add("max_users")
    site.conf("max_users %d" % (AT_ONCE + 10))
    site.add_user("anna", PASSWORD, credits=1 << 40, extra=("LOGINS " + logins,) + tuple(extra))
    os.chmod(site.path("site"), 0o777)  # an upload directory
    with open(site.path("site/big.bin"), "wb") as f:
        f.write(os.urandom(1 << 20) * 4)
    os.chmod(site.path("site/big.bin"), 0o644)
    site.start()


def at_once(sessions, step):
    """step(session) for every session, all released together: their
    results."""
    return run_at_once([functools.partial(step, r) for r in sessions], timeout=60)


def pass_reply(r):
    return r.cmd("PASS " + PASSWORD)[-1][:3]


def test_long_ident_does_not_dodge_the_per_host_limit(site):
    identd = FakeIdentd("long")
    try:
        site.args.remove("-I")
        site.add_user("anna", PASSWORD, masks=("*@" + identd.addr,), extra=("LOGINS 5 2 -1 -1",))
        site.start()
        codes = []
        held = []
        for _ in range(3):
            r = Raw(site.port, source=identd.addr, timeout=15)
            held.append(r)
            assert r.reply()[-1].startswith("220")
            r.cmd("USER anna")
            codes.append(pass_reply(r))
    finally:
        identd.close()
    for r in held:
        r.close()
    assert codes == ["230", "230", "530"]


def test_the_per_host_limit_counts_only_the_same_host(site):
    # Hosts named by a bouncer, one the end of the other's name: a session
    # from myclient.example is none from client.example.
    site.conf("bouncer_ip 127.0.0.1")
    site.add_user("anna", PASSWORD, masks=("joe@10.9.8.7",), extra=("LOGINS 5 1 -1 -1",))
    site.args.append("-B")
    site.start(bind="127.0.0.3")
    codes = []
    held = []
    for host in ("myclient.example", "client.example", "client.example"):
        r = Raw(site.port, host="127.0.0.3", source="127.0.0.1", timeout=15)
        held.append(r)
        r.send("IDNT joe@10.9.8.7:" + host)
        assert r.reply()[-1].startswith("220")
        r.cmd("USER anna")
        codes.append(pass_reply(r))
    for r in held:
        r.close()
    assert codes == ["230", "230", "530"]


def test_a_login_counts_from_its_claim_on(site):
    # The first login is held between its claim and its home (every chdir
    # it makes waits 3 s): a second login meanwhile already counts it.
    serve(site, "1 0 -1 -1")
    first = site.raw(timeout=30)
    first.cmd("USER anna")
    with strace_inject(site.one_daemon(), "chdir", "delay_exit=3000000"):
        first.send("PASS " + PASSWORD)
        time.sleep(0.5)
        second = site.raw(timeout=30)
        second.cmd("USER anna")
        assert pass_reply(second) == "530"
        assert first.reply()[-1].startswith("230")
    first.close()
    second.close()


@pytest.mark.parametrize("logins,admitted", [
    ("5 0 -1 -1", 5),    # sessions of the account
    ("60 3 -1 -1", 3),   # sessions from one host
], ids=["account", "host"])
def test_session_limits_hold_for_logins_at_once(site, logins, admitted):
    serve(site, logins)
    # The moment between a login's test and its entry in the table is
    # short: a few bursts give an overlap more chances.
    for _ in range(3):
        sessions = [site.raw(timeout=60) for _ in range(AT_ONCE)]
        for r in sessions:
            r.cmd("USER anna")
        codes = at_once(sessions, pass_reply)
        for r in sessions:
            r.close()
        assert codes.count("230") == admitted, codes
        assert codes.count("530") == AT_ONCE - admitted, codes
        site.wait_no_daemons(timeout=30)


def epsv_data(r):
    answer = r.cmd("EPSV")[-1]
    port = int(answer.rsplit("|", 2)[-2])
    return socket.create_connection(("127.0.0.1", port), timeout=30)


@pytest.mark.parametrize("logins,command", [
    ("60 0 3 -1", "RETR big.bin"),
    ("60 0 -1 3", "STOR up%d.bin"),
], ids=["downloads", "uploads"])
def test_simultaneous_transfer_limits_hold_for_transfers_at_once(site, logins, command):
    # 64 KB/s each: an admitted transfer runs on until every one was answered.
    serve(site, logins, extra=("GENERAL 0,0 -1 65536 65536",))
    sessions = []
    for i in range(AT_ONCE):
        r = site.raw(timeout=60)
        r.cmd("USER anna")
        assert pass_reply(r) == "230"
        r.cmd("TYPE I")
        sessions.append((i, r, epsv_data(r)))

    def transfer(session):
        i, r, data = session
        answer = r.cmd(command.replace("%d", str(i)) if "%d" in command else command)[-1][:3]
        if answer == "150" and command.startswith("STOR"):
            data.sendall(bytes(256 * 1024))
        return answer

    codes = at_once(sessions, transfer)
    for _, r, data in sessions:
        data.close()
        r.close()
    assert codes.count("150") == 3, codes
    assert codes.count("553") == AT_ONCE - 3, codes
