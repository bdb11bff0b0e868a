#!/usr/bin/env python3
"""Hand-run load test: many sessions move credits at once (SITE GIVE, SITE
TAKE by a siteop, uploads, downloads) on a throw-away site, and try the
moves that must earn nothing: a STOR refused at its REST position in TYPE A
and I (right after a download broken off by the client), ABOR before and
during the data connection, DELE and RNFR of a running upload from a second
session; and the ways to be paid twice for one file: REST + STOR over an
own file, APPE, an overwrite, and a move into a free directory (and back)
before the file is deleted. Afterwards the sum of all credits and every user's transfer
statistics must match exactly what really arrived and still exists: the
uploaded files on disk, and the bytes of each download as the xferlog line
of the transfer gives them.

    sudo KORVEX_BUILD=build python3 stress/credits.py [sessions] [operations]
"""
import io
import os
import random
import socket
import sys
import tempfile
import threading
import time
from ftplib import error_perm, error_temp

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from kvsite import Site  # noqa: E402

SESSIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 30
OPS = int(sys.argv[2]) if len(sys.argv) > 2 else 100
USERS = ["u%d" % i for i in range(10)]
START = 1 << 20
KB = 64
BIG = 4 << 20  # broken off after a part
MOVES = ["give", "up", "down", "broken", "rest", "abor-wait", "abor-mid", "dele-running", "rnfr-running",
         "rewrite", "move"]


def fields(site, name, key):
    for line in open(site.path("ftp-data/users/" + name)):
        if line.startswith(key + " "):
            return [int(v, 0) for v in line.split()[1:]]


def final(ftp):
    """The final reply, whatever its code."""
    try:
        return ftp.getresp()
    except (error_perm, error_temp) as e:
        return str(e)


def expected(site):
    """Per user: [files, KB] up and down, and the credits they earned or
    cost, from the files that exist and the xferlog lines of downloads."""
    up = {u: [0, 0] for u in USERS}
    down = {u: [0, 0] for u in USERS}
    earned = 0
    incomplete = []
    # Files in free/ count in the statistics but earn nothing.
    for rel, ratio in (("site", 3), ("site/free", 0)):
        for name in os.listdir(site.path(rel)):
            user = name.split("-")[0]
            if user not in up:
                continue
            st = os.stat(site.path(rel + "/" + name))
            if st.st_mode & 0o777 != 0o644:
                incomplete.append(name)
            up[user][0] += 1
            up[user][1] += st.st_size // 1024
            earned += ratio * st.st_size // 1024
    for line in site.log("xferlog").splitlines():
        f = line.split()
        nbytes, direction, user = int(f[7]), f[11], f[13]
        if direction == "o" and nbytes > 1023 and user in down:
            down[user][0] += 1
            down[user][1] += nbytes // 1024
            earned -= nbytes // 1024
    return up, down, earned, incomplete


def main():
    site = Site(tempfile.mkdtemp(prefix="kvstress-"))
    site.omit.add("max_users")
    site.args.append("-o")  # downloads go to xferlog: the daemon's own count of what it sent
    for line in ("max_users 200", "-give *", "-take *", "upload /* *", "resume /* *", "deleteown /* *",
                 "renameown /* *", "overwrite /* *", "filemove /* *", "creditcheck /site/free/* 0", "dupe_check 7"):
        site.conf(line)
    for u in USERS:
        site.add_user(u, "secret", flags="3", credits=START, ratio=3, extra=["LOGINS 0 0 -1 -1"])
    site.add_user("boss", "secret", flags="1", extra=["LOGINS 0 0 -1 -1"])
    os.chmod(site.path("site"), 0o777)
    os.makedirs(site.path("site/free"), 0o777)
    os.chmod(site.path("site/free"), 0o777)
    site.write("site/get.bin", "g" * KB * 1024, 0o644)
    site.write("site/big.bin", "b" * BIG, 0o644)
    site.start()
    lock = threading.Lock()
    taken = [0]
    failures = []
    moves = {m: 0 for m in MOVES + ["take"]}

    def worker(n):
        me = USERS[n % len(USERS)] if n % 10 else "boss"
        ftp = site.login(me, "secret", timeout=120)
        ftp.voidcmd("TYPE I")
        rnd = random.Random(n)
        for i in range(OPS):
            op = rnd.choice(MOVES) if me != "boss" else "take"
            name = "%s-%d-%d.bin" % (me, n, i)
            try:
                if op == "give":
                    r = ftp.sendcmd("SITE GIVE %s %d" % (rnd.choice(USERS), rnd.randint(1, 50)))
                    if "Gave" not in r:
                        failures.append(r)
                elif op == "take":
                    amount = rnd.randint(1, 50)
                    ftp.sendcmd("SITE TAKE %s %d" % (rnd.choice(USERS), amount))
                    with lock:
                        taken[0] += amount
                elif op == "up":
                    ftp.storbinary("STOR " + name, io.BytesIO(b"u" * KB * 1024))
                elif op == "down":
                    ftp.retrbinary("RETR get.bin", lambda b: None)
                elif op == "broken":
                    ftp.voidcmd("TYPE I")
                    d = ftp.transfercmd("RETR big.bin")
                    got = 0
                    while got < rnd.randint(1, 3) * 256 * 1024:
                        got += len(d.recv(65536))
                    d.close()
                    r = final(ftp)
                    if not r[:3] in ("426", "226"):
                        failures.append("broken RETR: " + r)
                elif op == "rest":
                    # An own file of 6 bytes, then REST past its end (and a
                    # new name, which has no position at all) in both types.
                    small = "%s-%d-%d.txt" % (me, n, i)
                    ftp.storbinary("STOR " + small, io.BytesIO(b"abcde\n"))
                    for typ, offset, target in (("A", 1000000, small), ("A", 9, small), ("I", 7, small),
                                                ("A", 5, name), ("I", 5, name)):
                        ftp.voidcmd("TYPE " + typ)
                        ftp.sendcmd("REST %d" % offset)
                        try:
                            r = ftp.sendcmd("STOR " + target)
                        except error_perm as e:
                            r = str(e)
                        if not r.startswith("550"):
                            failures.append("REST %s %d STOR %s: %s" % (typ, offset, target, r))
                    ftp.voidcmd("TYPE I")
                elif op == "abor-wait":
                    ftp.sendcmd("PASV")
                    ftp.putcmd("STOR " + name)
                    ftp.putcmd("ABOR")
                    answers = [final(ftp), final(ftp)]
                    if answers[0][:3] == "150":
                        answers.append(final(ftp))
                    if answers[-1][:3] != "226":
                        failures.append("ABOR before the data connection: %r" % answers)
                elif op == "abor-mid":
                    d = ftp.transfercmd("STOR " + name)
                    d.sendall(b"m" * rnd.randint(1, 300) * 1024)
                    time.sleep(0.05)
                    ftp.putcmd("ABOR")
                    answers = [final(ftp), final(ftp)]
                    d.close()
                    if [a[:3] for a in answers] != ["426", "226"]:
                        failures.append("ABOR during STOR: %r" % answers)
                elif op == "rewrite":
                    # Whole kilobytes, so that each part is paid exactly.
                    data = b"w" * KB * 1024
                    ftp.storbinary("STOR " + name, io.BytesIO(data))
                    ftp.storbinary("STOR " + name, io.BytesIO(data[1024:]), rest=1024)  # old bytes again
                    ftp.storbinary("STOR " + name, io.BytesIO(data), rest=KB * 512)    # half old, half new
                    ftp.storbinary("APPE " + name, io.BytesIO(data[:1024]))
                    if rnd.random() < 0.5:
                        ftp.storbinary("STOR " + name, io.BytesIO(data[:rnd.randint(0, KB) * 1024]))
                    if rnd.random() < 0.5:
                        ftp.delete(name)
                elif op == "move":
                    ftp.storbinary("STOR " + name, io.BytesIO(b"v" * KB * 1024))
                    ftp.rename(name, "free/" + name)
                    where = "free/" + name
                    if rnd.random() < 0.5:
                        ftp.rename(where, name)
                        where = name
                    if rnd.random() < 0.5:
                        ftp.delete(where)
                else:
                    other = site.raw_login(me, "secret", timeout=120)
                    d = ftp.transfercmd("STOR " + name)
                    d.sendall(b"r" * KB * 512)
                    time.sleep(0.1)
                    r = other.cmd("DELE " + name if op == "dele-running" else "RNFR " + name)
                    d.sendall(b"r" * KB * 512)
                    d.close()
                    done = final(ftp)
                    other.cmd("QUIT")
                    other.close()
                    if not r[-1].startswith("550") or not done.startswith("226"):
                        failures.append("%s: %r then %s" % (op, r, done))
                with lock:
                    moves[op] += 1
            except Exception as e:  # noqa: BLE001
                failures.append("%s %s: %r" % (me, op, e))
        ftp.quit()

    t0 = time.time()
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(SESSIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.time() - t0
    site.wait_no_daemons(30)
    up, down, earned, incomplete = expected(site)
    total = sum(fields(site, u, "CREDITS")[0] for u in USERS)
    want = len(USERS) * START + earned - taken[0]
    bad = []
    for u in USERS:
        got_up, got_dn = fields(site, u, "ALLUP")[:2], fields(site, u, "ALLDN")[:2]
        if got_up != up[u] or got_dn != down[u]:
            bad.append((u, "up", got_up, up[u], "down", got_dn, down[u]))
    lost = [l for l in site.log("error.log").splitlines() if "not accounted" in l or "refunded" in l]
    print("%d sessions x %d operations in %.1f s: %s; %d refused or failed"
          % (SESSIONS, OPS, took, ", ".join("%s %d" % kv for kv in moves.items()), len(failures)))
    print("files kept: %d (%d KB), downloads charged: %d (%d KB)"
          % (sum(v[0] for v in up.values()), sum(v[1] for v in up.values()),
             sum(v[0] for v in down.values()), sum(v[1] for v in down.values())))
    print("credits: %d, expected %d (%s)" % (total, want, "ok" if total == want else "MISMATCH"))
    print("statistics: %s" % ("ok" if not bad else bad))
    print("uploads left incomplete: %s" % (incomplete or "none"))
    print("accounting logged as lost: %d" % len(lost))
    for f in failures[:5]:
        print("  failed:", f)
    site.stop()
    sys.exit(0 if total == want and not bad and not failures and not incomplete else 1)


if __name__ == "__main__":
    main()
