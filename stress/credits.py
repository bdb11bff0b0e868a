#!/usr/bin/env python3
"""Hand-run load test: many sessions move credits at once (SITE GIVE, SITE
TAKE by a siteop, uploads, downloads) on a throw-away site, then the sum of
all credits and every user's transfer statistics must match exactly what the
clients saw succeed.

    sudo KORVEX_BUILD=build python3 stress/credits.py [sessions] [operations]
"""
import io
import os
import random
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from kvsite import Site  # noqa: E402

SESSIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 30
OPS = int(sys.argv[2]) if len(sys.argv) > 2 else 100
USERS = ["u%d" % i for i in range(10)]
START = 1 << 20
KB = 64


def fields(site, name, key):
    for line in open(site.path("ftp-data/users/" + name)):
        if line.startswith(key + " "):
            return [int(v, 0) for v in line.split()[1:]]


def main():
    site = Site(tempfile.mkdtemp(prefix="kvstress-"))
    site.omit.add("max_users")
    for line in ("max_users 200", "-give *", "-take *", "upload /* *"):
        site.conf(line)
    for u in USERS:
        site.add_user(u, "secret", flags="3", credits=START, ratio=3, extra=["LOGINS 0 0 -1 -1"])
    site.add_user("boss", "secret", flags="1", extra=["LOGINS 0 0 -1 -1"])
    os.chmod(site.path("site"), 0o777)
    site.write("site/get.bin", "g" * KB * 1024)
    site.start()
    lock = threading.Lock()
    ups = {u: 0 for u in USERS}
    downs = {u: 0 for u in USERS}
    taken = [0]
    failures = []

    def worker(n):
        me = USERS[n % len(USERS)] if n % 10 else "boss"
        ftp = site.login(me, "secret", timeout=120)
        rnd = random.Random(n)
        for i in range(OPS):
            op = rnd.choice(["give", "up", "down"] if me != "boss" else ["take"])
            try:
                if op == "give":
                    r = ftp.sendcmd("SITE GIVE %s %d" % (rnd.choice(USERS), rnd.randint(1, 50)))
                    if "Gave" not in r:
                        failures.append(r)
                elif op == "take":
                    amount = rnd.randint(1, 50)
                    r = ftp.sendcmd("SITE TAKE %s %d" % (rnd.choice(USERS), amount))
                    with lock:
                        taken[0] += amount
                elif op == "up":
                    ftp.storbinary("STOR %s-%d-%d.bin" % (me, n, i), io.BytesIO(b"u" * KB * 1024))
                    with lock:
                        ups[me] += 1
                else:
                    ftp.retrbinary("RETR get.bin", lambda b: None)
                    with lock:
                        downs[me] += 1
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
    total = sum(fields(site, u, "CREDITS")[0] for u in USERS)
    want = len(USERS) * START + 3 * KB * sum(ups.values()) - KB * sum(downs.values()) - taken[0]
    bad = []
    for u in USERS:
        up, dn = fields(site, u, "ALLUP")[:2], fields(site, u, "ALLDN")[:2]
        if up != [ups[u], ups[u] * KB] or dn != [downs[u], downs[u] * KB]:
            bad.append((u, up, dn, ups[u], downs[u]))
    lost = [l for l in site.log("error.log").splitlines() if "not accounted" in l or "refunded" in l]
    print("%d sessions x %d operations in %.1f s: %d uploads, %d downloads, %d refused or failed"
          % (SESSIONS, OPS, took, sum(ups.values()), sum(downs.values()), len(failures)))
    print("credits: %d, expected %d (%s)" % (total, want, "ok" if total == want else "MISMATCH"))
    print("statistics: %s" % ("ok" if not bad else bad))
    print("accounting logged as lost: %d" % len(lost))
    for f in failures[:5]:
        print("  failed:", f)
    site.stop()
    sys.exit(0 if total == want and not bad and not failures else 1)


if __name__ == "__main__":
    main()
