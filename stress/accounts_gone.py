#!/usr/bin/env python3
"""Hand-run load test: accounts that go while their sessions run.

Purge rounds: a user with SESSIONS idle sessions (logged in over a second
ago, so each has time online to book at its end) is deleted by a siteop
(DELUSER ends the sessions) and purged at once, PURGE asked again while it
answers that the user is online or busy. Afterwards no account file of the
name may be left (no ending session writes it back), the passwd entry is
gone, and ADDUSER of the name works for the next round.

Rename rounds: a siteop renames a user while that user logs in, both at
once. Either the rename is refused (the user is online) or the login is
refused; a session that logged in under a name whose account went is
served no download (refused, the session ends), and no credits leave or
arrive anywhere but through a charged download.

    sudo KORVEX_BUILD=build python3 stress/accounts_gone.py [rounds] [sessions] [renames]
"""
import os
import re
import socket
import sys
import tempfile
import time
from ftplib import all_errors

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from kvsite import Site, run_at_once  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 15
SESSIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
RENAMES = int(sys.argv[3]) if len(sys.argv) > 3 else 200
PASSWORD = "secret12"
TEMPLATE = "USER template\nFLAGS 3\nLOGINS 0 0 -1 -1\nGROUP users 0\nRATIO 3 \nCREDITS 3000 \n"
MIB = 1 << 20


def credits(site, name):
    try:
        with open(site.path("ftp-data/users/" + name)) as f:
            return next(int(l.split()[1]) for l in f if l.startswith("CREDITS "))
    except FileNotFoundError:
        return None


def purge_round(site, op, name):
    assert op.cmd("SITE ADDUSER %s %s *@127.0.0.1" % (name, PASSWORD))[-1].endswith("added."), name
    sessions = [site.raw_login(name, PASSWORD, timeout=30) for _ in range(SESSIONS)]
    time.sleep(1.1)
    op.cmd("SITE DELUSER " + name)
    deadline = time.monotonic() + 30
    answer = None
    while time.monotonic() < deadline:
        answer = op.cmd("SITE PURGE " + name)
        if answer == ["200 %s purged." % name]:
            break
        time.sleep(0.05)
    for r in sessions:
        r.closed(10)
    time.sleep(1)  # the last ending sessions
    back = os.path.exists(site.path("ftp-data/users/" + name))
    return answer == ["200 %s purged." % name], back


def download(r):
    """RETR get.bin: the replies and the bytes received."""
    reply = r.cmd("EPSV")
    if not reply[-1].startswith("229"):
        return reply, 0
    port = int(re.search(r"\|(\d+)\|\)", reply[-1]).group(1))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    first = r.cmd("RETR get.bin")
    got = 0
    if first[-1].startswith("150"):
        while chunk := d.recv(65536):
            got += len(chunk)
        first = first + r.reply()
    d.close()
    return first, got


def rename_round(site, op, i):
    old, new = "r%d" % i, "n%d" % i
    assert op.cmd("SITE ADDUSER %s %s *@127.0.0.1" % (old, PASSWORD))[-1].endswith("added.")

    r = site.raw(timeout=30)
    r.cmd("USER " + old)

    # The rename meets the login at each of its steps: one of them starts
    # up to 50 ms after the other.
    lead = 0.0005 * (i % 200) - 0.05

    def rename():
        time.sleep(max(0.0, lead))
        return op.cmd("SITE RENUSER %s %s" % (old, new))

    def login():
        time.sleep(max(0.0, -lead))
        try:
            return r.cmd("PASS " + PASSWORD)
        except all_errors as e:
            return [repr(e)]

    renamed, logged = run_at_once([rename, login])
    renamed = renamed[-1].endswith("is now %s." % new)
    logged = logged[-1].startswith("230")
    free = served = 0
    if logged:
        for _ in range(5):
            try:
                answer, got = download(r)
            except all_errors:
                break
            if got:
                served += 1
            if not answer[-1].startswith("226"):
                break
        r.close()
    left = credits(site, new if renamed else old)
    if served and left == 3000:
        free = served
    return renamed, logged, served, free, left


def main():
    site = Site(tempfile.mkdtemp(prefix="kvgone-"))
    site.omit.add("max_users")
    for line in ("max_users %d" % (SESSIONS + 10), "-deluser *", "-purge *", "-adduser *", "-renuser *",
                 "download /* *"):
        site.conf(line)
    site.add_user("op", PASSWORD, flags="1", extra=["LOGINS 0 0 -1 -1"])
    site.write("ftp-data/users/default.user", TEMPLATE)
    site.write("site/get.bin", "g" * MIB, 0o644)
    site.start()
    try:
        op = site.raw_login("op", PASSWORD, timeout=60)
        came_back = unpurged = 0
        for i in range(ROUNDS):
            purged, back = purge_round(site, op, "temp%d" % (i % 2))
            came_back += back
            unpurged += not purged
            if back:  # leave the name usable for the next rounds
                os.unlink(site.path("ftp-data/users/temp%d" % (i % 2)))
        print("purge: %d rounds of %d sessions; account file back in %d, not purged in %d"
              % (ROUNDS, SESSIONS, came_back, unpurged))
        both = free = 0
        outcomes = {}
        for i in range(RENAMES):
            renamed, logged, served, free_here, left = rename_round(site, op, i)
            key = ("renamed" if renamed else "kept") + "/" + ("logged in" if logged else "refused")
            outcomes[key] = outcomes.get(key, 0) + 1
            both += renamed and logged and served > 0
            free += free_here
        print("rename: %d rounds %s; a renamed account's old session served in %d, free downloads %d"
              % (RENAMES, outcomes, both, free))
        errors = [l for l in site.log("error.log").splitlines() if "is gone" in l or "not booked" in l]
        print("error.log lines of gone accounts: %d" % len(errors))
        return 1 if came_back or unpurged or both or free else 0
    finally:
        site.stop()


if __name__ == "__main__":
    sys.exit(main())
