"""A section's speed limit caps the section: its transfers together, in
both directions and both types, a session alone taking all of it, paced in
short steps while the control connection is answered, in large blocks."""
import os
import time

import pytest

from paced import Transfer, daemon_io, section_rate

PASSWORD = "secret12"
LIMIT = 4 * 1024 * 1024  # low enough that a loaded machine still reaches it
FILE_MB = 32


def serve(site, sessions=6, extra=(), limit=LIMIT):
    if sessions > 15:
        site.omit.add("max_users")
        site.conf("max_users %d" % (sessions + 5))
    site.conf("speed_limit /site/lim/* %d %d" % (limit, limit))
    site.add_user("anna", PASSWORD, credits=1 << 40, extra=("LOGINS %d 0 -1 -1" % (sessions + 2),) + tuple(extra))
    os.makedirs(site.path("site/lim"), exist_ok=True)
    os.chmod(site.path("site/lim"), 0o777)
    block = os.urandom(1 << 20)
    with open(site.path("site/lim/big.bin"), "wb") as f:
        for _ in range(FILE_MB):
            f.write(block)
    line = b"a line of text in a file fetched in TYPE A\n" * 1000
    with open(site.path("site/lim/big.txt"), "wb") as f:
        while f.tell() < FILE_MB << 20:
            f.write(line)
    for name in ("big.bin", "big.txt"):
        os.chmod(site.path("site/lim/" + name), 0o644)
    site.start()


def sessions(site, command, count, client_rate=None, ascii=False):
    names = ["big.txt" if ascii else "big.bin"] * count if command == "RETR" else \
        ["up%d.%s" % (i, "txt" if ascii else "bin") for i in range(count)]
    data = b"uploaded text\r\n" * 4369 if ascii else None
    return [Transfer(site.port, "anna", PASSWORD, command, "lim/" + n, client_rate, ascii, data) for n in names]


def moved_by(site, transfers):
    """The section's running total: what the clients read, or what the
    uploads wrote (what a client sent may still wait in socket buffers)."""
    if transfers[0].command == "RETR":
        return lambda: sum(t.moved for t in transfers)
    paths = [site.path("site/lim/" + t.name.split("/")[1]) for t in transfers]
    return lambda: sum(os.path.getsize(p) for p in paths if os.path.exists(p))


@pytest.mark.parametrize("command,count,client_rate,ascii", [
    ("RETR", 1, None, False),              # a session alone gets the whole limit
    ("RETR", 5, None, False),              # five share it
    ("RETR", 6, 1.5 * 1024 * 1024, False),  # slow clients together still hold to it
    ("STOR", 5, None, False),
    ("RETR", 1, None, True),               # TYPE A counts and is paced like TYPE I
    ("STOR", 2, None, True),
], ids=["retr1", "retr5", "retr6-slow-clients", "stor5", "retr-ascii", "stor-ascii"])
def test_section_limit_caps_the_section(site, command, count, client_rate, ascii):
    serve(site)
    transfers = sessions(site, command, count, client_rate, ascii)
    try:
        for t in transfers:
            t.start()
        rate = section_rate(moved_by(site, transfers), warm=1.5, window=4)
    finally:
        for t in transfers:
            t.close()
    assert [t.failed for t in transfers if t.failed] == []
    # Over a few seconds the section stays at its limit; alone or together
    # the sessions reach most of it (a loaded machine may lose a little).
    assert 0.6 * LIMIT <= rate <= 1.3 * LIMIT, rate / LIMIT


def test_sessions_that_want_more_share_what_slow_ones_leave(site):
    serve(site)
    slow = sessions(site, "RETR", 2, client_rate=256 * 1024)
    fast = sessions(site, "RETR", 2)
    everyone = slow + fast
    try:
        for t in everyone:
            t.start()
        time.sleep(3)  # the slow clients' buffers fill
        before = [t.moved for t in everyone]
        time.sleep(4)
        rates = [(t.moved - b) / 4 for t, b in zip(everyone, before)]
    finally:
        for t in everyone:
            t.close()
    total = sum(rates)
    assert 0.6 * LIMIT <= total <= 1.3 * LIMIT, total / LIMIT
    # The fast two take what the slow two leave, about equally.
    assert min(rates[2:]) >= 0.3 * LIMIT, [r / LIMIT for r in rates]


def test_paced_sessions_keep_flowing_and_answer_at_once(site):
    serve(site, sessions=10)
    first = sessions(site, "RETR", 1)[0]
    crowd = []
    try:
        first.start()
        time.sleep(1.5)  # alone: the whole limit
        crowd = sessions(site, "RETR", 9)
        for t in crowd:
            t.start()
        for t in crowd:
            assert t.started.wait(10)
        time.sleep(1)  # the section is at its limit
        start = time.monotonic() + 0.5
        for t in [first] + crowd:
            t.pause_from = start
        latencies = []
        while time.monotonic() < start + 4:
            for command, code in (("STAT", "213"), ("NOOP", "200")):
                took, answer = first.control(command)
                assert answer.startswith(code), answer
                latencies.append(took)
            time.sleep(0.3)
        took, answer = crowd[0].control("STAT")
        assert answer.startswith("213"), answer
        latencies.append(took)
        took, answer = first.control("ABOR")
        assert answer.startswith("426"), answer
        assert first.ftp.getmultiline().startswith("226")
        latencies.append(took)
    finally:
        for t in [first] + crowd:
            t.close()
    # Answered within a few of the limiter's steps; no data connection stood
    # still for more than about a second.
    assert max(latencies) < 1.0, latencies
    pauses = [round(t.max_pause, 2) for t in [first] + crowd]
    assert max(pauses) < 1.5, pauses


@pytest.mark.parametrize("limit", [16 * 1024, 512], ids=["16k", "512"])
def test_low_limit_holds_for_a_crowd(site, limit):
    """At a low limit many sessions' blocks book the section's clock far
    ahead: the backlog holds, the sessions start without a burst, and each
    one's data keeps flowing in small blocks."""
    count = 20
    serve(site, sessions=count, limit=limit)
    crowd = sessions(site, "RETR", count)
    try:
        start = time.monotonic()
        for t in crowd:
            t.start()
        for t in crowd:
            assert t.started.wait(10)
        for t in crowd:
            t.pause_from = start + 3
        time.sleep(9)
        moved = sum(t.moved for t in crowd)
        elapsed = time.monotonic() - start
    finally:
        for t in crowd:
            t.close()
    assert [t.failed for t in crowd if t.failed] == []
    # From the first byte on, the crowd together stays at the limit ...
    assert 0.5 * limit <= moved / elapsed <= 1.3 * limit, moved / elapsed / limit
    # ... and none of them stands still much longer than a block of its
    # share takes (a fraction of a second).
    pauses = [round(t.max_pause, 2) for t in crowd]
    assert max(pauses) < 2, pauses


def test_a_long_paced_wait_answers_the_control_connection(site):
    # A user limit of 512 bytes a second: the limiter lets a KB pass, then
    # holds the transfer for about two seconds.
    serve(site, extra=("GENERAL 0,0 -1 512 0",))
    t = sessions(site, "RETR", 1)[0]
    try:
        t.start()
        assert t.started.wait(10)
        time.sleep(1.5)
        latencies = []
        for _ in range(4):
            for command, code in (("STAT", "213"), ("NOOP", "200")):
                took, answer = t.control(command)
                assert answer.startswith(code), answer
                latencies.append(round(took, 2))
            time.sleep(0.3)
        moved = t.moved
    finally:
        t.close()
    # The replies come within the limiter's steps, and the blocks are
    # small at a small rate.
    assert max(latencies) < 0.6, latencies
    assert 0 < moved < 8 * 1024, moved


@pytest.mark.parametrize("command", ["RETR", "STOR"])
def test_paced_transfers_move_large_blocks(site, command):
    serve(site)
    t = sessions(site, command, 1)[0]
    pid = site.one_daemon()
    before = daemon_io(pid)
    try:
        t.start()
        time.sleep(3)
        after = daemon_io(pid)
        moved = moved_by(site, [t])()
    finally:
        t.close()
    calls = after["syscw"] - before["syscw"] if command == "RETR" else after["syscr"] - before["syscr"]
    # Blocks of 1/32 of the rate: some 32 calls a second (a few more where
    # the socket takes a block in parts), not one per 8 or 16 KB.
    assert moved > LIMIT, moved
    assert calls < moved / (32 * 1024), (calls, moved)
