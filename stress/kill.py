#!/usr/bin/env python3
"""Hand-run fault tests.

Without "storm": sessions rewrite account files (SITE GIVE, uploads) while
sessions are SIGKILLed at random moments. Afterwards no account file may be
empty or torn, no lock may hold a user up, no rewrite leftover of a dead
process may stay once its user is locked again, and no dead session may
still count as online.

With "storm": 10 sessions upload and 10 download (a post-upload check that
takes a moment, the directory log, both directions in the xferlog) and 4
sit in a stalled listing (a big LIST whose data connection they open and
never read) while a siteop ends sessions from outside: SIGTERM, SITE KICK
and SITE KILL, about KILLS of them in SECONDS. Now and then an upload's
check hangs (it never ends and ignores SIGTERM; its client leaves after a
moment): only the end of its session ends it. At the end every session
left, the stalled listings among them, is sent SIGTERM at once and must be
gone within 15 s (a hung check's settlement takes its 5 s and the grace). Afterwards every user's credits and counters must
equal what the files on disk and the xferlog justify, no answered upload
may be missing, no file may be paid and gone, none may stand incomplete
without a record, no record may outlive its file, and no check may be left
running.

    sudo KORVEX_BUILD=build python3 stress/kill.py [kills]
    sudo KORVEX_BUILD=build python3 stress/kill.py storm [kills] [seconds]
"""
import io
import os
import random
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from kvsite import Site  # noqa: E402

STORM = len(sys.argv) > 1 and sys.argv[1] == "storm"
ARGS = sys.argv[2:] if STORM else sys.argv[1:]
KILLS = int(ARGS[0]) if ARGS else (75 if STORM else 250)
SECONDS = float(ARGS[1]) if len(ARGS) > 1 else 30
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


UPLOADERS = ["up%d" % i for i in range(10)]
DOWNLOADERS = ["dn%d" % i for i in range(10)]
LISTERS = ["ls%d" % i for i in range(4)]
BIG_DIR = 20000  # entries of the directory the listers list
DOWN_START = 1 << 30
GET = 256 * 1024  # the file every downloader fetches


def storm():
    from ftplib import all_errors
    saved, sys.argv = sys.argv, sys.argv[:1]  # credits.py reads its own arguments
    # An account's field, what the xferlog says was sent, what a file's record says it was paid.
    from credits import downloads_logged, fields, paid_size
    sys.argv = saved

    site = Site(tempfile.mkdtemp(prefix="kvstorm-"))
    site.omit.add("max_users")
    site.args += ["-i", "-o"]  # uploads and downloads in the xferlog
    post = site.hook("post", "sleep 0.2")  # a check takes a moment, as real ones do
    hang = site.hook("hang", "ignore 15", "sleep 1000")  # one that never ends
    for line in ("max_users 60", "-kick 1", "-kill 1", "-who *", "upload /* *", "download /* *",
                 "dirlog /site/* *", "post_check %s /site/*.hung" % hang, "post_check %s /site/*" % post):
        site.conf(line)
    site.add_user("op", "secret", flags="1", extra=["LOGINS 0 0 -1 -1"])
    for u in UPLOADERS:
        site.add_user(u, "secret", flags="3", credits=0, extra=["LOGINS 0 0 -1 -1"])
    for u in DOWNLOADERS:
        site.add_user(u, "secret", flags="3", credits=DOWN_START, extra=["LOGINS 0 0 -1 -1"])
    for u in LISTERS:
        site.add_user(u, "secret", flags="3", extra=["LOGINS 0 0 -1 -1"])
    os.chmod(site.path("site"), 0o777)
    os.mkdir(site.path("site/big"))
    for i in range(BIG_DIR):
        open(site.path("site/big/%06d%s" % (i, "x" * 94)), "w").close()
    with open(site.path("site/get.bin"), "wb") as f:
        f.write(os.urandom(GET))
    os.chmod(site.path("site/get.bin"), 0o644)
    site.start()
    stop = threading.Event()
    lock = threading.Lock()
    answered_up = []  # (user, name, size) of uploads answered 226
    answered_down = {u: 0 for u in DOWNLOADERS}
    counts = {"sessions": 0, "uploads tried": 0, "downloads tried": 0, "hung checks": 0}
    stalled = {"opened": 0, "ended": 0}  # stalled listings, and those ended from outside

    def logged_in(user, kind):
        ftp = site.login(user, "secret", timeout=20)
        counts["sessions"] += 1
        ftp.voidcmd("TYPE " + kind)
        return ftp

    def uploader(n):
        user = UPLOADERS[n]
        rnd = random.Random(n)
        i = 0
        while not stop.is_set():
            try:
                ftp = site.login(user, "secret", timeout=20)
                counts["sessions"] += 1
                while not stop.is_set():
                    i += 1
                    hung = rnd.random() < 0.02
                    name = "%s-%d.%s" % (user, i, "hung" if hung else "bin")
                    size = rnd.randint(1, 512) * 1024
                    counts["uploads tried"] += 1
                    if hung:
                        counts["hung checks"] += 1
                        ftp.sock.settimeout(1)  # no answer comes: the client leaves
                    answer = ftp.storbinary("STOR " + name, io.BytesIO(b"u" * size))
                    if answer.startswith("226"):
                        with lock:
                            answered_up.append((user, name, size))
            except all_errors:
                pass  # ended under us: start again

    def downloader(n):
        user = DOWNLOADERS[n]
        while not stop.is_set():
            try:
                ftp = logged_in(user, "I")
                while not stop.is_set():
                    counts["downloads tried"] += 1
                    got = []
                    answer = ftp.retrbinary("RETR get.bin", lambda b: got.append(len(b)))
                    if answer.startswith("226") and sum(got) == GET:
                        with lock:
                            answered_down[user] += 1
            except all_errors:
                pass

    def lister(n):
        user = LISTERS[n]
        while not stop.is_set():
            try:
                ftp = logged_in(user, "A")
                host, port = ftp.makepasv()
                data = socket.socket()
                data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                data.connect((host, port))
                ftp.putcmd("LIST -l big")
                if not ftp.getresp().startswith("150"):
                    continue
                with lock:
                    stalled["opened"] += 1
                # Nothing is read from the data connection: the session
                # stays in its listing until it is ended from outside.
                ftp.sock.settimeout(1)
                while not stop.is_set():
                    try:
                        if not ftp.sock.recv(4096):
                            break
                    except socket.timeout:
                        continue
                    except OSError:
                        break
                if not stop.is_set():
                    with lock:
                        stalled["ended"] += 1
                data.close()
                ftp.close()
            except all_errors:
                pass

    op = site.login("op", "secret", timeout=30)
    op_pid = site.one_daemon()
    threads = [threading.Thread(target=uploader, args=(n,), daemon=True) for n in range(len(UPLOADERS))]
    threads += [threading.Thread(target=downloader, args=(n,), daemon=True) for n in range(len(DOWNLOADERS))]
    threads += [threading.Thread(target=lister, args=(n,), daemon=True) for n in range(len(LISTERS))]
    for t in threads:
        t.start()
    time.sleep(1)
    kinds = {"SIGTERM": 0, "KICK": 0, "KILL": 0}
    t0 = time.time()
    pause = SECONDS / max(KILLS, 1)
    while sum(kinds.values()) < KILLS and time.time() - t0 < SECONDS * 2:
        time.sleep(random.uniform(0.5, 1.5) * pause)
        pids = [p for p in site.daemons() if p != op_pid]
        if not pids:
            continue
        kind = random.choice(list(kinds))
        try:
            victim = random.choice(pids)
            if kind == "SIGTERM":
                os.kill(victim, signal.SIGTERM)
            elif kind == "KICK":
                if not op.sendcmd("SITE KICK %s" % random.choice(UPLOADERS + DOWNLOADERS + LISTERS)).startswith("200"):
                    continue
            else:
                op.sendcmd("SITE KILL %d" % victim)
            kinds[kind] += 1
        except ProcessLookupError:
            pass
    took = time.time() - t0
    # The last end: every session at once, the stalled listings among them
    # (their clients still read nothing). All must be gone within moments.
    last = [p for p in site.daemons() if p != op_pid]
    last_start = time.time()
    for p in last:
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    while time.time() - last_start < 30 and any(p in site.daemons() for p in last):
        time.sleep(0.05)
    last_took = time.time() - last_start
    left = [p for p in last if p in site.daemons()]
    stop.set()
    for t in threads:
        t.join(timeout=60)
    # What is left (sessions whose check hangs among them) is ended.
    ending = time.time()
    for pid in site.daemons():
        if pid != op_pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    op.quit()
    site.wait_no_daemons(30)
    last_gone = time.time() - ending
    checks_left = checks_running(site)

    problems = []
    top = site.path("site")
    on_disk = {}
    unmarked = []
    for name in os.listdir(top):
        user = name.split("-")[0]
        if user not in UPLOADERS:
            continue
        path = os.path.join(top, name)
        st = os.stat(path)
        if site.paid_record(path) is None and st.st_mode & 0o777 != 0o644:
            unmarked.append(name)
        on_disk[name] = (user, paid_size(site, path, st))
    stray = site.stray_paid_records()
    lost = [(u, n) for u, n, size in answered_up
            if n not in on_disk or on_disk[n][1] != size]
    for u in UPLOADERS:
        paid = [size for user, size in on_disk.values() if user == u and size is not None]
        # Ratio 3 of the bytes, in whole KB: a file cut short pays its
        # bytes, not only its whole kilobytes.
        want_credits = sum(3 * s // 1024 for s in paid)
        got_credits = fields(site, u, "CREDITS")[0]
        got_up = fields(site, u, "ALLUP")[:2]
        want_up = [len(paid), sum(s // 1024 for s in paid)]
        if got_credits != want_credits or got_up != want_up:
            problems.append("%s: credits %d, files justify %d; ALLUP %s, files justify %s"
                            % (u, got_credits, want_credits, got_up, want_up))
    sent = downloads_logged(site, DOWNLOADERS)
    charged_wrong = 0
    for u in DOWNLOADERS:
        got_credits = fields(site, u, "CREDITS")[0]
        got_dn = fields(site, u, "ALLDN")[:2]
        if got_credits != DOWN_START - sent[u][1] or got_dn != sent[u] or answered_down[u] > sent[u][0]:
            charged_wrong += 1
            problems.append("%s: credits %d, xferlog justifies %d; ALLDN %s, xferlog %s; answered %d"
                            % (u, got_credits, DOWN_START - sent[u][1], got_dn, sent[u], answered_down[u]))
    print("%s in %.1f s: %s; %d sessions" % (sum(kinds.values()), took, kinds, counts["sessions"]))
    print("hung checks: %d started, %d ended by the daemon; the last sessions gone %.1f s after SIGTERM; "
          "checks left running: %d" % (counts["hung checks"], site.log("error.log").count("did not end in time"),
                                       last_gone, checks_left))
    print("uploads: %d tried, %d answered, %d files on disk, %d paid; answered but lost: %d %s"
          % (counts["uploads tried"], len(answered_up), len(on_disk),
             sum(1 for _, s in on_disk.values() if s is not None), len(lost), lost[:3]))
    print("downloads: %d tried, %d answered whole, %d in the xferlog; users charged wrong: %d"
          % (counts["downloads tried"], sum(answered_down.values()), sum(v[0] for v in sent.values()),
             charged_wrong))
    print("stalled listings: %d opened, %d ended from outside while stalled" % (stalled["opened"], stalled["ended"]))
    print("last end: %d sessions SIGTERMed at once, gone in %.1f s, %d left" % (len(last), last_took, len(left)))
    print("files incomplete without a record: %d %s" % (len(unmarked), unmarked[:3]))
    print("paid records of files that are gone: %d %s" % (len(stray), stray[:3]))
    print("accounts that do not add up: %d" % len(problems))
    for p in problems[:10]:
        print("  " + p)
    site.stop()
    sys.exit(1 if problems or lost or unmarked or stray or checks_left or left or last_took > 15 else 0)


def checks_running(site):
    """The storm's hung check programs still running (inside its root)."""
    found = 0
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/comm" % entry) as f:
                if f.read().strip() == "hang" and os.readlink("/proc/%s/root" % entry) == site.root:
                    found += 1
        except (OSError, ValueError):
            pass
    return found


if __name__ == "__main__":
    storm() if STORM else main()
