#!/usr/bin/env python3
"""Hand-run load test of the site databases: many sessions start each round
behind a barrier (MKD/RMD cycles, uploads into one tree, uploads of one name
into many directories) while an outside program appends dirlog and dupefile
records, some in one write and some in two with a pause between. After every
round an independent reader checks:

- the dirlog and the dupefile hold whole records only, each of them sound;
- every record written from outside is there, whole, exactly once;
- the shared cache, when it takes itself for up to date, claims no offset
  that holds another name and no "no record" for a directory that has one;
- of the uploads of one name at once, exactly one was accepted and one live
  dupe record is left;
- every upload into a logged directory is counted in its record.

    sudo KORVEX_BUILD=build /usr/bin/python3 stress/databases.py [sessions] [rounds]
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
from test_db_concurrency import (REC, UID, Upload, cache_lies, dirlog, dirrec, duperec,  # noqa: E402
                                 dupefile, logfile as logpath, shared_dir)

SESSIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 40
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 40


def outside_append(site, name, rec, split):
    fd = os.open(logpath(site, name), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        if split:
            os.write(fd, rec[:split])
            time.sleep(random.uniform(0.001, 0.05))
            os.write(fd, rec[split:])
        else:
            os.write(fd, rec)
    finally:
        os.close(fd)


def main():
    site = Site(tempfile.mkdtemp(prefix="kvdb-"))
    site.omit.add("max_users")
    site.add_user("alice", "secret", uid=UID, extra=["LOGINS 0 0 -1 -1"])
    os.chmod(site.path("site"), 0o777)
    for line in ("max_users %d" % (2 * SESSIONS + 10), "makedir /* *", "delete /* *", "dirlog /site/* *",
                 "dupe_check 7"):
        site.conf(line)
    for i in range(SESSIONS):
        shared_dir(site, "site/d%d" % i)
    for r in range(ROUNDS):
        shared_dir(site, "site/out%d" % r)
    site.start()
    ups = [Upload(site) for _ in range(SESSIONS)]
    ftps = [site.login("alice", "secret", timeout=60) for _ in range(SESSIONS)]
    ftps[0].mkd("/tree")
    outside_dirs, outside_dupes = [], []
    problems = []
    ops = 0
    tree_uploads = 0
    t0 = time.monotonic()
    for r in range(ROUNDS):
        ftps[0].storbinary("STOR /out%d/before%d" % (r, r), io.BytesIO(b"x"))
        name = "same%d.zip" % r
        replies = [None] * SESSIONS
        done = [0] * SESSIONS
        barrier = threading.Barrier(SESSIONS + 1)

        def work(i):
            nonlocal ops
            ups[i].prepare()
            barrier.wait()
            replies[i] = ups[i].stor("/d%d/%s" % (i, name))
            kind = i % 3
            for k in range(3):
                if kind == 0:
                    ftps[i].mkd("busy%d" % i)
                    ftps[i].rmd("busy%d" % i)
                elif kind == 1:
                    ftps[i].storbinary("STOR /tree/f%d-%d-%d" % (r, i, k), io.BytesIO(b"t" * 10))
                    done[i] += 1
                else:
                    try:
                        ftps[i].mkd("/tree/shared%d" % r)
                    except Exception:  # noqa: BLE001 (one of them makes it)
                        pass
            ops += 4

        def outside():
            barrier.wait()
            time.sleep(random.uniform(0, 0.02))
            d = "/site/out%d" % r
            outside_append(site, "dirlog", dirrec(d), random.choice([0, 0, 100, 200]))
            outside_dirs.append(d)
            n = "outside%d.zip" % r
            outside_append(site, "dupefile", duperec(n), random.choice([0, 0, 100]))
            outside_dupes.append(n)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(SESSIONS)]
        threads.append(threading.Thread(target=outside))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        tree_uploads += sum(done)

        data, dirs = dirlog(site)
        if len(data) % REC:
            problems.append(("dirlog not whole records",
                             "round %d: dirlog of %d bytes" % (r, len(data))))
        bad = [d for d in dirs if d[1] > 3 or not d[0].startswith("/site/")]
        if bad:
            problems.append(("broken dirlog records",
                             "round %d: broken dirlog records %r" % (r, bad[:3])))
        names = [d[0] for d in dirs]
        missing = [d for d in outside_dirs if names.count(d) != 1]
        if missing:
            problems.append(("outside dirlog record lost or broken",
                             "round %d: outside dirlog records lost or doubled %r" % (r, missing)))
        lies = cache_lies(site)
        if lies:
            problems.append(("cache claims wrongly",
                             "round %d: cache %r" % (r, lies)))
        data, dupes = dupefile(site)
        if len(data) % REC:
            problems.append(("dupefile not whole records",
                             "round %d: dupefile of %d bytes" % (r, len(data))))
        dnames = [d[0] for d in dupes]
        missing = [n for n in outside_dupes if dnames.count(n) != 1]
        if missing:
            problems.append(("outside dupe record lost or broken",
                             "round %d: outside dupe records lost %r" % (r, missing)))
        accepted = [rep for rep in replies if rep.startswith("226")]
        live = [d for d in dupes if d[0] == name and d[1]]
        if len(accepted) != 1 or len(live) != 1:
            problems.append(("one name accepted more than once",
                             "round %d: %d of one name accepted, %d live records" % (r, len(accepted), len(live))))
        # The directory given a record from outside counts what comes next.
        ftps[r % SESSIONS].storbinary("STOR /out%d/after%d" % (r, r), io.BytesIO(b"yy"))
        rec = [d for d in dirlog(site)[1] if d[0] == "/site/out%d" % r]
        if [d[2] for d in rec] != [1]:
            problems.append(("upload into outside-logged directory not counted",
                             "round %d: upload into the outside directory not counted %r" % (r, rec)))
    took = time.monotonic() - t0
    tree = [d[2] for d in dirlog(site)[1] if d[0] == "/site/tree"]
    if tree != [tree_uploads]:
        problems.append(("shared tree miscounted",
                         "uploads into the shared tree: %d, its record counts %r" % (tree_uploads, tree)))
    for f in ftps:
        f.quit()
    print("%d sessions x %d rounds in %.1f s: %d session operations, %d outside records, %d uploads into "
          "the shared tree" % (SESSIONS, ROUNDS, took, ops + SESSIONS * ROUNDS, 2 * ROUNDS, tree_uploads))
    kinds = {}
    for kind, _ in problems:
        kinds[kind] = kinds.get(kind, 0) + 1
    print("problems: %d" % len(problems))
    for kind, n in sorted(kinds.items()):
        print("  %4d x %s" % (n, kind))
    for _, text in problems[:5]:
        print("  e.g. " + text)
    print("torn tails cut: %d" % site.log("error.log").count("torn record"))
    print("cache emptied for outside changes: %d" % site.log("error.log").count("external utility modified"))
    site.stop()
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
