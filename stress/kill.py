#!/usr/bin/env python3
"""Hand-run fault test: sessions rewrite account files (SITE GIVE, uploads)
while sessions are SIGKILLed at random moments. Afterwards no account file
may be empty or torn, no lock may hold a user up, no rewrite leftover of a
dead process may stay once its user is locked again, and no dead session may
still count as online.

    sudo KORVEX_BUILD=build python3 stress/kill.py [kills]
"""
import io
import os
import random
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from kvsite import Site  # noqa: E402

KILLS = int(sys.argv[1]) if len(sys.argv) > 1 else 250
USERS = ["u%d" % i for i in range(6)]


def main():
    site = Site(tempfile.mkdtemp(prefix="kvkill-"))
    site.omit.add("max_users")
    for line in ("max_users 40", "-give *", "upload /* *", "-who *"):
        site.conf(line)
    for u in USERS:
        site.add_user(u, "secret", flags="3", credits=1 << 30, extra=["LOGINS 0 0 -1 -1"])
    os.chmod(site.path("site"), 0o777)
    site.start()
    stop = threading.Event()
    sessions = [0]

    def worker(n):
        rnd = random.Random(n)
        while not stop.is_set():
            try:
                ftp = site.login(USERS[n % len(USERS)], "secret", timeout=20)
                sessions[0] += 1
                while not stop.is_set():
                    if rnd.random() < 0.7:
                        ftp.sendcmd("SITE GIVE %s 1" % rnd.choice(USERS))
                    else:
                        ftp.storbinary("STOR k%d-%d" % (n, rnd.randint(0, 9)), io.BytesIO(b"k" * 2048))
            except Exception:  # noqa: BLE001  (killed under us: start again)
                pass

    threads = [threading.Thread(target=worker, args=(n,), daemon=True) for n in range(12)]
    for t in threads:
        t.start()
    kills = 0
    t0 = time.time()
    while kills < KILLS and time.time() - t0 < 600:
        time.sleep(random.uniform(0.005, 0.05))
        pids = site.daemons()
        if pids:
            try:
                os.kill(random.choice(pids), signal.SIGKILL)
                kills += 1
            except ProcessLookupError:
                pass
    stop.set()
    for t in threads:
        t.join(timeout=30)
    site.wait_no_daemons(10)
    took = time.time() - t0
    users = site.path("ftp-data/users")
    problems = []
    for u in USERS:
        text = open(os.path.join(users, u)).read()
        if not text.endswith("\n") or not text.startswith("USER ") or "CREDITS " not in text or "\nIP " not in text:
            problems.append("torn or empty: " + u)
    leftovers_before = sorted(n for n in os.listdir(users) if ":" in n or n.endswith(".lock"))
    # Every user can be locked at once again, and every leftover of a dead
    # rewriter goes with that lock.
    check = site.raw_login(USERS[0], "secret")
    slow = []
    for u in USERS:
        t = time.time()
        answer = check.cmd("SITE GIVE %s 1" % u)[-1]
        if time.time() - t > 1 or "Gave" not in answer:
            slow.append((u, answer, round(time.time() - t, 2)))
    leftovers_after = sorted(n for n in os.listdir(users) if ":" in n or n.endswith(".lock"))
    who = check.cmd("SITE WHO")
    ghosts = sum(1 for line in who if any(" %s " % u in line or line.endswith(" " + u) for u in USERS)) - 1
    print("%d SIGKILLs in %.1f s across %d sessions" % (kills, took, sessions[0]))
    print("account files torn or empty: %d %s" % (len(problems), problems[:3]))
    print("locks/leftovers after the run: %d %s; after relocking: %d %s"
          % (len(leftovers_before), leftovers_before[:4], len(leftovers_after), leftovers_after[:4]))
    print("users held up by a lock: %d %s" % (len(slow), slow[:3]))
    print("SITE WHO lines beyond the checking session: %d" % max(ghosts, 0))
    print("\n".join(who))
    site.stop()
    sys.exit(1 if problems or slow or leftovers_after else 0)


if __name__ == "__main__":
    main()
