#!/usr/bin/env python3
"""Hand-run load test: many sessions move credits at once (SITE GIVE, SITE
TAKE by a siteop, uploads, downloads) on a throw-away site, and try the
moves that must earn nothing: a STOR refused at its REST position in TYPE A
and I (right after a download broken off by the client), ABOR before and
during the data connection, DELE and RNFR of a running upload from a second
session; and the ways to be paid twice for one file: REST + STOR over an
own file, APPE, an overwrite, and a move into a free directory (and back)
before the file is deleted.

Same-file contention from two sessions of one user: overwrite, resume and
append pairs on one file at once; DELE and moves racing an upload's start;
parallel downloads by a user whose credits pay for two of them; a whole
directory of the user's uploads moved between a paid and a free place while
another session of his moves files out of it and deletes others; and a
session stopped (SIGSTOP, STRESS_STOP seconds, default 2) while it holds an
account lock. STRESS_MOVES=a,b,... runs only the moves named.

Two hostile neighbours run all along: a client with a 4 KB receive window
floods SITE GIVEs its user cannot pay and reads nothing back (its session
ends up blocked in a reply write, which must hold no lock), while a second
session of that user tries a download he cannot pay; and an outside process
keeps one account's lock for HOLD seconds (default 70), during which that
account's session uploads, downloads and gives, and must be refused or wait
rather than be served or paid without booking.

Afterwards the sum of all credits and every user's transfer statistics must
match exactly what really arrived and still exists: the complete uploaded
files on disk (an incomplete one earned nothing), and the bytes of each
download as the xferlog line of the transfer gives them; the user at the
edge of his credits must not be below 0; and no paid record may outlive its
file.

    sudo KORVEX_BUILD=build python3 stress/credits.py [sessions] [operations]
"""
import functools
import io
import os
import random
import signal
import socket
import sys
import tempfile
import threading
import time
from ftplib import error_perm, error_temp

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from kvsite import Site, run_at_once  # noqa: E402

SESSIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 30
OPS = int(sys.argv[2]) if len(sys.argv) > 2 else 100
USERS = ["u%d" % i for i in range(10)]
START = 1 << 20
KB = 64
BIG = 4 << 20  # broken off after a part
MOVES = ["give", "up", "down", "broken", "rest", "abor-wait", "abor-mid", "dele-running", "rnfr-running",
         "rewrite", "move", "same-file", "race-start", "edge-downloads", "tree-move"]
EDGE = "edge"  # a user whose credits pay for two downloads of get.bin
EDGE_START = 2 * KB + 10
TREE = 40      # files of 1 KB in each user's directory that moves whole
STOP = float(os.environ.get("STRESS_STOP", "2"))
MAL = "mal"    # floods refused gives without reading; cannot pay a download
MAL_START = 10
HELD = "held"  # an outside process keeps this account's lock for HOLD seconds
HOLD = float(os.environ.get("STRESS_HOLD", "70"))
ACCOUNTS = USERS + [EDGE, MAL, HELD]  # whose credits and statistics are checked
# STRESS_MOVES=a,b,... runs only those moves (the siteop still takes).
if os.environ.get("STRESS_MOVES"):
    MOVES = os.environ["STRESS_MOVES"].split(",")


def session_of(site, user, timeout=120):
    ftp = site.login(user, "secret", timeout=timeout)
    ftp.voidcmd("TYPE I")
    return ftp


def answer_of(call):
    """Runs one ftplib call; its reply text, an error's text included."""
    try:
        r = call()
        return r if isinstance(r, str) else "200"
    except (error_perm, error_temp) as e:
        return str(e)
    except (EOFError, OSError) as e:
        return "lost: %r" % e


def at_once(*calls):
    """Runs the calls in threads started together; their answers."""
    return run_at_once([functools.partial(answer_of, c) for c in calls])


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


def paid_size(site, path, st):
    """What of a file was paid: what its record says (None for one that
    earned nothing), or for a file without a record all of it when
    complete. Nothing its owner can set counts."""
    record = site.paid_record(path)
    if record and record[1] == "unpaid":
        return None
    if record and record[1] == "paid":
        return int(record[2])
    return st.st_size if st.st_mode & 0o777 == 0o644 else None


def expected(site):
    """Per user: [files, KB] up and down, and the credits they earned or
    cost, from the complete files that exist and the xferlog lines of
    downloads."""
    up = {u: [0, 0] for u in ACCOUNTS}
    earned = 0
    incomplete = []
    # Files below free/ count in the statistics but earn nothing.
    top = site.path("site")
    for where, _, names in os.walk(top):
        ratio = 0 if os.path.relpath(where, top).split(os.sep)[0] == "free" else 3
        for name in names:
            user = name.split("-")[0]
            if user not in up:
                continue
            path = os.path.join(where, name)
            st = os.stat(path)
            size = paid_size(site, path, st)
            if st.st_mode & 0o777 != 0o644 and size is None:
                incomplete.append(os.path.join(os.path.relpath(where, top), name))
                continue  # never accepted: it earned nothing
            if size is None:
                continue  # kept without test: it earned nothing
            up[user][0] += 1
            up[user][1] += size // 1024
            earned += ratio * size // 1024
    down = downloads_logged(site, ACCOUNTS)
    earned -= sum(kb for _, kb in down.values())
    return up, down, earned, incomplete


def downloads_logged(site, users):
    """Per user: [files, KB] of the downloads the xferlog names (those of
    more than 1023 bytes are charged and counted)."""
    down = {u: [0, 0] for u in users}
    for line in site.log("xferlog").splitlines():
        f = line.split()
        nbytes, direction, user = int(f[7]), f[11], f[13]
        if direction == "o" and nbytes > 1023 and user in down:
            down[user][0] += 1
            down[user][1] += nbytes // 1024
    return down


def same_file(site, ftp, me, name, rnd):
    """Two sessions of one user write one paid file at once: overwrite
    against overwrite, resume or append. Any of them may be refused."""
    data = b"s" * KB * 1024
    ftp.storbinary("STOR " + name, io.BytesIO(data))
    other = session_of(site, me)
    second = rnd.choice(["overwrite", "rest", "appe"])
    first_call = lambda: ftp.storbinary("STOR " + name, io.BytesIO(data * 2))
    if second == "overwrite":
        second_call = lambda: other.storbinary("STOR " + name, io.BytesIO(data[:KB * 512]))
    elif second == "rest":
        second_call = lambda: other.storbinary("STOR " + name, io.BytesIO(data), rest=KB * 512)
    else:
        second_call = lambda: other.storbinary("APPE " + name, io.BytesIO(data[:KB * 256]))
    at_once(first_call, second_call)
    other.quit()


def race_start(site, ftp, me, name, rnd):
    """DELE or a move from a second session racing an upload's start."""
    other = session_of(site, me)
    if rnd.random() < 0.5:
        ftp.storbinary("STOR " + name, io.BytesIO(b"o" * KB * 1024))  # then overwritten
    act = rnd.choice(["dele", "move"])
    upload = lambda: ftp.storbinary("STOR " + name, io.BytesIO(b"n" * KB * 1024))
    if act == "dele":
        racer = lambda: other.delete(name)
    else:
        racer = lambda: other.rename(name, "free/" + name)
    at_once(upload, racer)
    other.quit()


def edge_downloads(site, parallel=5):
    """Several sessions of the edge user download get.bin at once."""
    sessions = [session_of(site, EDGE) for _ in range(parallel)]
    answers = at_once(*[(lambda f: lambda: f.retrbinary("RETR get.bin", lambda b: None))(f) for f in sessions])
    for f in sessions:
        answer_of(f.quit)
    return answers


def tree_move(site, ftp, me, n, i, rnd):
    """The user's directory moves between a paid and a free place while a
    second session of his moves files out of it and deletes others."""
    here = "%s-tree" % me
    paid, free = here, "free/" + here
    other = session_of(site, me)
    source = paid if os.path.isdir(site.path("site/" + paid)) else free
    target = free if source == paid else paid
    names = ["%s-t-%d" % (me, k) for k in range(TREE)]
    picks = rnd.sample(names, 6)

    def mover():
        ftp.sendcmd("RNFR " + source)
        return ftp.sendcmd("RNTO " + target)

    def meddler():
        for k, pick in enumerate(picks):
            where = target if k % 2 else source
            if k < 3:
                answer_of(lambda: other.rename("%s/%s" % (where, pick), "%s-%d-%d-out%d" % (me, n, i, k)))
            else:
                answer_of(lambda: other.delete("%s/%s" % (where, pick)))
        return "200"

    at_once(mover, meddler)
    other.quit()


def stopper(site, stop_flag, counts):
    """Stops a session that holds an account lock, for STOP seconds."""
    rnd = random.Random(7)
    while not stop_flag.is_set():
        user = rnd.choice(USERS)
        lock = site.path("ftp-data/users/%s.lock" % user)
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline and not stop_flag.is_set():
            try:
                pid = int(open(lock).read().strip() or 0)
            except (OSError, ValueError):
                pid = 0
            if pid and pid in site.daemons():
                try:
                    os.kill(pid, signal.SIGSTOP)
                except OSError:
                    break
                time.sleep(STOP)
                os.kill(pid, signal.SIGCONT)
                counts["stopped"] += 1
                break
            time.sleep(0.001)
        time.sleep(0.5)


def read_reply(sock, buf):
    """One whole reply from a plain socket: (final line, what follows)."""
    while True:
        lines = buf.split(b"\r\n")
        for i, line in enumerate(lines[:-1]):
            if len(line) > 3 and line[:3].isdigit() and line[3:4] == b" ":
                return line.decode("latin-1"), b"\r\n".join(lines[i + 1:])
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError("connection closed")
        buf += chunk


def flooder(site, stop_flag, notes, failures):
    """MAL floods SITE GIVEs he cannot pay from a connection with a small
    receive window that reads nothing back; every few seconds a second
    session of his tries a download he cannot pay either."""
    flood = socket.socket()
    flood.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connect
    flood.settimeout(5)
    flood.connect(("127.0.0.1", site.port))
    rest = read_reply(flood, b"")[1]
    for line in ("USER " + MAL, "PASS secret"):
        flood.sendall(line.encode() + b"\r\n")
        answer, rest = read_reply(flood, rest)
    if not answer.startswith("230"):
        failures.append("flooder login: " + answer)
        return
    burst = ("SITE GIVE %s 99999999\r\n" % USERS[1]).encode() * 200
    next_try = time.monotonic() + 5
    while not stop_flag.is_set():
        try:
            flood.sendall(burst)
            notes["flood gives sent"] += 200
        except OSError:
            notes["flood stalled"] = 1  # the daemon stopped reading: blocked in a write
        if time.monotonic() >= next_try:
            next_try = time.monotonic() + 5
            ftp = session_of(site, MAL)
            r = answer_of(lambda: ftp.retrbinary("RETR get.bin", lambda b: None))
            notes["unpayable downloads tried"] += 1
            if r.startswith("226"):
                failures.append("%s was served a download he cannot pay: %s" % (MAL, r))
            answer_of(ftp.quit)
    flood.close()


def outside_holder(site, notes, failures):
    """An outside process keeps HELD's lock for HOLD seconds; meanwhile the
    session of HELD, logged in before, uploads, downloads and gives. Each
    must wait or be refused: nothing is served, paid or kept unbooked."""
    ftp = session_of(site, HELD, timeout=HOLD + 60)
    ftp.storbinary("STOR %s-before.bin" % HELD, io.BytesIO(b"h" * KB * 1024))
    # One session a step, all at once: each waits its own while for the lock.
    giver, uploader, downloader = (session_of(site, HELD, timeout=HOLD + 60) for _ in range(3))
    with site.account_lock_held(HELD):
        t0 = time.monotonic()
        give, stor, retr = at_once(
            lambda: giver.sendcmd("SITE GIVE %s 5" % USERS[0]),
            lambda: uploader.storbinary("STOR %s-held.bin" % HELD, io.BytesIO(b"h" * KB * 1024)),
            lambda: downloader.retrbinary("RETR get.bin", lambda b: None))
        for what, answer in (("GIVE", give), ("STOR", stor), ("RETR", retr)):
            notes["answers while held"].append("%s: %s" % (what, answer.splitlines()[-1][:60]))
        if time.monotonic() - t0 < HOLD:
            if retr.startswith(("150", "226")):
                failures.append("%s was served a download while his lock was held: %s" % (HELD, retr))
            if stor.startswith("226") and "not credited" not in stor:
                failures.append("%s's upload was answered as credited while his lock was held: %s" % (HELD, stor))
        time.sleep(max(0.0, HOLD - (time.monotonic() - t0)))
    ftp.storbinary("STOR %s-after.bin" % HELD, io.BytesIO(b"h" * KB * 1024))
    ftp.retrbinary("RETR get.bin", lambda b: None)
    for f in (ftp, giver, uploader, downloader):
        answer_of(f.quit)


def prepare_trees(site):
    """Each user's directory of TREE complete uploads, uploaded through the
    daemon so that credits and statistics hold them."""
    def one(u):
        ftp = session_of(site, u)
        ftp.mkd("%s-tree" % u)
        for k in range(TREE):
            ftp.storbinary("STOR %s-tree/%s-t-%d" % (u, u, k), io.BytesIO(b"t" * 1024))
        ftp.quit()
    threads = [threading.Thread(target=one, args=(u,)) for u in USERS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    site = Site(tempfile.mkdtemp(prefix="kvstress-"))
    site.omit.add("max_users")
    site.args.append("-o")  # downloads go to xferlog: the daemon's own count of what it sent
    for line in ("max_users 200", "-give *", "-take *", "upload /* *", "resume /* *", "deleteown /* *",
                 "renameown /* *", "overwrite /* *", "filemove /* *", "makedir /* *", "creditcheck /site/free/* 0", "dupe_check 7"):
        site.conf(line)
    for u in USERS:
        site.add_user(u, "secret", flags="3", credits=START, ratio=3, extra=["LOGINS 0 0 -1 -1"])
    site.add_user("boss", "secret", flags="1", extra=["LOGINS 0 0 -1 -1"])
    site.add_user(EDGE, "secret", flags="3", credits=EDGE_START, ratio=3, extra=["LOGINS 0 0 -1 -1"])
    site.add_user(MAL, "secret", flags="3", credits=MAL_START, ratio=3, extra=["LOGINS 0 0 -1 -1"])
    site.add_user(HELD, "secret", flags="3", credits=START, ratio=3, extra=["LOGINS 0 0 -1 -1"])
    os.chmod(site.path("site"), 0o777)
    os.makedirs(site.path("site/free"), 0o777)
    os.chmod(site.path("site/free"), 0o777)
    site.write("site/get.bin", "g" * KB * 1024, 0o644)
    site.write("site/big.bin", "b" * BIG, 0o644)
    site.start()
    prepare_trees(site)
    lock = threading.Lock()
    taken = [0]
    failures = []
    moves = {m: 0 for m in MOVES + ["take"]}
    counts = {"stopped": 0}
    stop_flag = threading.Event()
    stopping = threading.Thread(target=stopper, args=(site, stop_flag, counts))
    stopping.start()
    notes = {"flood gives sent": 0, "flood stalled": 0, "unpayable downloads tried": 0, "answers while held": []}
    neighbours = [threading.Thread(target=flooder, args=(site, stop_flag, notes, failures)),
                  threading.Thread(target=outside_holder, args=(site, notes, failures))]
    for t in neighbours:
        t.start()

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
                elif op == "same-file":
                    same_file(site, ftp, me, name, rnd)
                elif op == "race-start":
                    race_start(site, ftp, me, name, rnd)
                elif op == "edge-downloads":
                    edge_downloads(site)
                elif op == "tree-move":
                    tree_move(site, ftp, me, n, i, rnd)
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
    neighbours[1].join()  # the hold lasts its time whatever the workers do
    took = time.time() - t0
    stop_flag.set()
    stopping.join()
    neighbours[0].join()
    site.wait_no_daemons(30)
    up, down, earned, incomplete = expected(site)
    total = sum(fields(site, u, "CREDITS")[0] for u in ACCOUNTS)
    want = (len(USERS) + 1) * START + EDGE_START + MAL_START + earned - taken[0]
    edge = fields(site, EDGE, "CREDITS")[0]
    bad = []
    for u in ACCOUNTS:
        got_up, got_dn = fields(site, u, "ALLUP")[:2], fields(site, u, "ALLDN")[:2]
        if got_up != up[u] or got_dn != down[u]:
            bad.append((u, "up", got_up, up[u], "down", got_dn, down[u]))
    lost = [l for l in site.log("error.log").splitlines() if "not accounted" in l or "refunded" in l]
    stray = site.stray_paid_records()
    print("%d sessions x %d operations in %.1f s: %s; %d refused or failed"
          % (SESSIONS, OPS, took, ", ".join("%s %d" % kv for kv in moves.items()), len(failures)))
    print("files kept: %d (%d KB), downloads charged: %d (%d KB)"
          % (sum(v[0] for v in up.values()), sum(v[1] for v in up.values()),
             sum(v[0] for v in down.values()), sum(v[1] for v in down.values())))
    print("credits: %d, expected %d (%s); %s at %d KB (%s); sessions stopped holding a lock: %d"
          % (total, want, "ok" if total == want else "MISMATCH", EDGE, edge, "ok" if edge >= 0 else "OVERDRAWN",
             counts["stopped"]))
    print("statistics: %s" % ("ok" if not bad else bad))
    print("uploads left incomplete: %s" % (incomplete or "none"))
    print("paid records of files that are gone: %d %s" % (len(stray), stray[:3]))
    print("accounting logged as lost: %d" % len(lost))
    for line in lost[:5]:
        print("  lost:", line)
    print("flood: %d refused gives sent, daemon stalled in a write: %s; %d downloads %s could not pay tried"
          % (notes["flood gives sent"], "yes" if notes["flood stalled"] else "no", notes["unpayable downloads tried"],
             MAL))
    print("while %s's lock was held outside (%g s): %s" % (HELD, HOLD, "; ".join(notes["answers while held"])))
    for f in failures[:5]:
        print("  failed:", f)
    site.stop()
    sys.exit(0 if total == want and edge >= 0 and not bad and not failures and not incomplete
             and not stray else 1)


if __name__ == "__main__":
    main()
