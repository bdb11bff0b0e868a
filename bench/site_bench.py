#!/usr/bin/env python3
"""Site databases at scale: builds throw-away sites whose dirlog and dupefile
hold 1k, 100k or 1M records (written in the stored layouts) and whose users
directory holds 1k or 10k account files, serves each through korvexd, and
prints per size the time of each operation a busy site does all day, with
the longest time the site semaphore and the dupefile lock were held, and
the time of one dupefile compaction with the longest lock wait it caused.

A measurement, not a test: nothing in it passes or fails. Needs root (the
daemon chroots) and a build (KORVEX_BUILD, default ./build).

    python3 bench/site_bench.py [--sizes 1000:1000,100000:10000,1000000:10000] [--rounds 5] [--keep]
"""
import argparse
import ctypes
import ctypes.util
import fcntl
import multiprocessing
import os
import shutil
import statistics
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import kvsite  # noqa: E402

SECTIONS = 20
DIRLOG = struct.Struct("<H2xiHHH2xQ255s1x8x")
DUPEFILE = struct.Struct("<256si24s4x")


def write_records(path, count, make, chunk=65536):
    with open(path, "wb") as f:
        for start in range(0, count, chunk):
            f.write(b"".join(make(i) for i in range(start, min(count, start + chunk))))


class BenchSite(kvsite.Site):
    """socat listens with a backlog of 5: 50 connections at once would
    overflow it, and a handshake dropped from a full queue leaves the client
    waiting for a greeting that never comes."""

    def _start_socat(self, bind):
        import subprocess
        exec_arg = "EXEC:" + " ".join(self.command()) + ",nofork"
        return subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=%s,reuseaddr,fork,backlog=256" % (self.port, bind),
                                 exec_arg], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)


def build_site(tmp, records, users):
    site = BenchSite(tmp)
    site.conf("dirlog /site/* *")
    site.conf("dupe_check 30")
    for line in ("makedir /* *", "delete /* *", "-dirs *", "-stats *", "privpath /site/hidden -nobody"):
        site.conf(line)
    site.write("ftp-data/text/new.body", "%[%s]ND %[%s]Nu\n")
    site.write("ftp-data/text/alup.body", "%[%s]Gu %[%s]Gf\n")
    site.omit.add("max_users")
    site.conf("max_users 200")
    # The benchmark user and 50 for the parallel logins come from loopback;
    # everybody else from addresses no test connects from.
    site.add_user("bench", "bench", uid=100, extra=())
    for i in range(50):
        site.add_user("par%02d" % i, "bench", uid=200 + i)
    for i in range(users - 51):
        site.add_user("u%05d" % i, "bench", uid=1000 + i, masks=("*@10.%d.%d.%d" % (i >> 16, (i >> 8) & 255, i & 255),))
    lines = open(os.path.join(site.data, "users/bench")).read().replace("LOGINS 3 ", "LOGINS 100 ")
    open(os.path.join(site.data, "users/bench"), "w").write(lines)
    for s in range(SECTIONS):
        os.makedirs(site.path("/site/sec%d" % s), exist_ok=True)
    os.makedirs(site.path("/site/empty"), exist_ok=True)
    now = int(time.time())
    span = 20 * 86400  # inside the 30-day window: a dupe check that finds nothing walks it all

    def dirrec(i):
        name = "/site/sec%d/Some.Release.Name.%07d-GRP" % (i % SECTIONS, i)
        return DIRLOG.pack(0, now - span + i * span // max(records, 1), 100, 100, 3, 3 << 20, name.encode())

    def duperec(i):
        return DUPEFILE.pack(b"some.release.name.%07d-grp.r%02d" % (i // 50, i % 50),
                             now - span + i * span // max(records, 1), b"bench")

    write_records(os.path.join(site.data, "logs/dirlog"), records, dirrec)
    write_records(os.path.join(site.data, "logs/dupefile"), records, duperec)
    os.chmod(site.path("/site"), 0o777)
    for s in range(SECTIONS):
        os.chmod(site.path("/site/sec%d" % s), 0o777)
    site.start()
    return site


# -- lock probes: how long another process waits for each lock --------------
# A wait also counts the time the probe itself sat on a run queue, ready but
# not running (the machine is shared); /proc's run_delay says how long that
# was, and it is taken off.

class RunDelay:
    def __init__(self):
        self.fd = os.open("/proc/thread-self/schedstat", os.O_RDONLY)

    def __call__(self):
        return int(os.pread(self.fd, 128, 0).split()[1]) / 1e9


class Sembuf(ctypes.Structure):
    _fields_ = [("sem_num", ctypes.c_ushort), ("sem_op", ctypes.c_short), ("sem_flg", ctypes.c_short)]


def probe_semaphore(key, holder_path, stop, worst):
    """Takes the site lock as a tool must (README: the holder file's flock,
    then the semaphore)."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    down, up = Sembuf(0, -1, 0x1000), Sembuf(0, 1, 0x1000)  # SEM_UNDO
    sem = -1
    holder = os.open(holder_path, os.O_RDWR | os.O_CREAT, 0o600)
    queued = RunDelay()
    while not stop.is_set():
        t = time.perf_counter() - queued()
        fcntl.flock(holder, fcntl.LOCK_EX)
        if sem < 0 or libc.semop(sem, ctypes.byref(down), 1) != 0:
            fcntl.flock(holder, fcntl.LOCK_UN)
            # The last session of the site removes the semaphore; the next makes it anew.
            sem = libc.semget(key, 1, 0)
            time.sleep(0.001)
            continue
        waited = time.perf_counter() - queued() - t
        libc.semop(sem, ctypes.byref(up), 1)
        fcntl.flock(holder, fcntl.LOCK_UN)
        if waited > worst.value:
            worst.value = waited
        time.sleep(0.0002)


def probe_dupefile(path, stop, worst):
    queued = RunDelay()
    while not stop.is_set():
        try:
            fd = os.open(path, os.O_RDWR)
        except OSError:
            time.sleep(0.01)
            continue
        try:
            for _ in range(2000):
                if stop.is_set():
                    break
                t = time.perf_counter() - queued()
                fcntl.flock(fd, fcntl.LOCK_EX)
                waited = time.perf_counter() - queued() - t
                fcntl.flock(fd, fcntl.LOCK_UN)
                if waited > worst.value:
                    worst.value = waited
                time.sleep(0.0002)
        finally:
            os.close(fd)


# -- operations ----------------------------------------------------------------

class QuickRaw(kvsite.Raw):
    """A control connection that acknowledges at once: a reply sent in
    several writes would otherwise wait out the delayed ACK (40 ms) on
    Nagle's algorithm, which is no part of what is measured."""

    def _line(self):
        import socket
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return super()._line()


def login(site, name="bench"):
    r = QuickRaw(site.port, 60)
    r.reply()
    r.cmd("USER " + name)
    reply = r.cmd("PASS bench")
    assert reply[-1].startswith("230"), reply
    return r


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def stor(r, site, path, data=b"x" * 1000):
    import socket
    reply = r.cmd("PASV")
    nums = reply[-1].split("(")[1].split(")")[0].split(",")
    port = int(nums[4]) * 256 + int(nums[5])
    d = socket.create_connection(("127.0.0.1", port), timeout=60)
    r.send("STOR " + path)
    first = r.reply()
    if first[-1].startswith("150"):
        d.sendall(data)
        d.close()
        return r.reply()
    d.close()
    return first


def run_ops(site, rounds, tag, probes_stop):
    res = {}
    r = login(site)
    r.cmd("TYPE I")

    def check(reply, code):
        assert reply[-1].startswith(code), reply
        return reply

    def many(name, fn):
        print("  " + name, file=sys.stderr, flush=True)
        res[name] = statistics.median(fn(k) for k in range(rounds))

    many("MKD new directory", lambda k: timed(lambda: check(r.cmd("MKD /sec0/bench.%s.mkd.%d" % (tag, k)), "257"))[0])

    def dele(k):
        path = "/sec1/bench.%s.dele.%d" % (tag, k)
        check(stor(r, site, path), "226")
        t, _ = timed(lambda: (check(r.cmd("DELE " + path), "250"), r.cmd("NOOP")))
        return t
    many("DELE until next reply", dele)

    def first_upload(k):
        d = "/sec%d/bench.%s.first.%d" % (2 + k % (SECTIONS - 2), tag, k)
        check(r.cmd("MKD " + d), "257")
        return timed(lambda: check(stor(r, site, d + "/file.%s.%d.bin" % (tag, k)), "226"))[0]
    many("first upload into new dir", first_upload)
    many("upload dupe check (no dupe)",
         lambda k: timed(lambda: check(stor(r, site, "/sec1/unique.%s.%d.bin" % (tag, k)), "226"))[0])
    many("upload refused as dupe (oldest)",
         lambda k: timed(lambda: check(stor(r, site, "/sec1/some.release.name.0000000-grp.r%02d" % k), "553"))[0])
    check(r.cmd("CWD /empty"), "250")
    many("SITE NEW . 10 (no match)", lambda k: timed(lambda: r.cmd("SITE NEW . 10"))[0])
    many("SITE NEW 10", lambda k: timed(lambda: r.cmd("SITE NEW 10"))[0])
    many("SITE SEARCH (no match)", lambda k: timed(lambda: r.cmd("SITE SEARCH nothing.like.this"))[0])
    many("SITE ALUP", lambda k: timed(lambda: check(r.cmd("SITE ALUP"), "200"))[0])
    r.cmd("QUIT")
    probes_stop()

    def refused(k):
        t = time.perf_counter()
        x = kvsite.Raw(site.port, 60, source="127.0.0.2")
        try:
            x.reply()
        except EOFError:
            pass  # refused without a word
        x.closed(60)
        return time.perf_counter() - t
    many("connect refused (unknown address)", refused)

    def parallel(names):
        def one(n):
            c = site.raw_login(n, "bench", timeout=120)
            c.cmd("QUIT")
        ts = [threading.Thread(target=one, args=(n,)) for n in names]
        t = time.perf_counter()
        for th in ts:
            th.start()
        for th in ts:
            th.join()
        return time.perf_counter() - t
    res["50 parallel logins, one user"] = parallel(["bench"] * 50)
    res["50 parallel logins, 50 users"] = parallel(["par%02d" % i for i in range(50)])
    return res


def compact(site, worst):
    """One compaction of the site's dupefile (the daemon runs one on about
    one upload in a thousand) while the lock probe runs: its duration and the
    longest wait for the dupefile lock meanwhile."""
    import subprocess
    print("  dupefile compaction", file=sys.stderr, flush=True)
    time.sleep(0.2)
    worst.value = 0.0
    t = time.perf_counter()
    subprocess.run([os.path.join(kvsite.BUILD, "dupe_compact"), site.data, "30"], check=True)
    took = time.perf_counter() - t
    time.sleep(0.1)  # the probe's last wait
    waited = worst.value
    worst.value = 0.0
    return took, waited


def bench_size(records, users, rounds, keep):
    tmp = tempfile.mkdtemp(prefix="kvbench", dir=os.environ.get("KORVEX_BENCH_DIR"))
    site = None
    try:
        t = time.perf_counter()
        site = build_site(tmp, records, users)
        built = time.perf_counter() - t
        # Warm page cache, as on a site that is in use.
        for n in ("dirlog", "dupefile"):
            with open(os.path.join(site.data, "logs", n), "rb") as f:
                while f.read(1 << 24):
                    pass
        stop = multiprocessing.Event()
        sem_worst = multiprocessing.Value("d", 0.0)
        dupe_worst = multiprocessing.Value("d", 0.0)
        # The semaphore exists once a session has started.
        site.raw().close()
        time.sleep(0.2)
        # The daemon's lock files (its first session made their directory).
        locks = os.path.join(site.data, "locks")
        open(os.path.join(locks, "dupefile"), "a").close()
        probes = [multiprocessing.Process(target=probe_semaphore,
                                          args=(site.ipc_key, os.path.join(locks, "site"), stop, sem_worst), daemon=True),
                  multiprocessing.Process(target=probe_dupefile,
                                          args=(os.path.join(locks, "dupefile"), stop, dupe_worst), daemon=True)]
        for p in probes:
            p.start()
        def probes_stop():
            stop.set()
            for p in probes:
                p.join(10)
        compaction, compaction_worst = compact(site, dupe_worst)
        res = run_ops(site, rounds, "r%d" % records, probes_stop)
        res["dupefile compaction (whole, once)"] = compaction
        res["longest wait for the dupefile lock in it"] = compaction_worst
        res["longest wait for the site semaphore"] = sem_worst.value
        res["longest wait for the dupefile lock"] = dupe_worst.value
        return built, res
    finally:
        if site:
            site.stop()
        if not keep:
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", default="1000:1000,100000:10000,1000000:10000",
                    help="records:users pairs, comma separated")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keep", action="store_true", help="leave the built sites behind")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the daemon chroots")
    sizes = [tuple(int(x) for x in s.split(":")) for s in args.sizes.split(",")]
    table = {}
    for records, users in sizes:
        built, res = bench_size(records, users, args.rounds, args.keep)
        label = "%dk rec/%dk users" % (records // 1000, users // 1000)
        print("built %s in %.1f s" % (label, built), file=sys.stderr)
        table[label] = res
    labels = list(table)
    ops = list(table[labels[0]])
    width = max(len(o) for o in ops)
    print("%-*s  %s" % (width, "operation (median ms)", "  ".join("%20s" % l for l in labels)))
    for o in ops:
        print("%-*s  %s" % (width, o, "  ".join("%20.1f" % (table[l][o] * 1000) for l in labels)))


if __name__ == "__main__":
    main()
