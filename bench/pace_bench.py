#!/usr/bin/env python3
"""korvexd's speed limiter under load: 1, 5 and 20 sessions downloading in a
section with a `speed_limit`, against the same sessions in a section without
one, each client reading at its share of the limit.

For every run it prints the section's total rate against the limit, the
longest stand-still of any data connection, the control connection's
latency (STAT and NOOP during the transfer: median and worst) and the CPU
the session daemons spent per MB moved (user + system, from /proc), alone
and with the clients' (this process). On loopback the kernel charges the
receiving side's TCP work to whichever process pushes the data through: a
paced sender finds the client's buffer empty and pays for it, while an
unpaced sender's data waits until the client reads and the client pays. The
second figure compares the two fairly.

Needs root (the site runs under socat like the end-to-end tests) and a
build of korvexd (KORVEX_BUILD, default ./build). Not a test: it asserts
nothing.

    python3 bench/pace_bench.py [--limit-mb 20] [--sessions 1,5,20]
        [--seconds 5] [--size-mib 1024]
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
os.environ.setdefault("KORVEX_SRC", SRC)

import kvsite  # noqa: E402
from paced import Transfer, daemon_cpu  # noqa: E402

PASSWORD = "bench123"
MB = 1024 * 1024


def make_site(tmp, limit, size_mib, sessions):
    site = kvsite.Site(tmp)
    site.omit.add("max_users")
    site.conf("max_users %d" % (sessions + 10))
    site.conf("speed_limit /site/lim/* %d %d" % (limit, limit))
    site.add_user("bench", PASSWORD, credits=1 << 40, extra=("LOGINS %d 0 -1 -1" % (sessions + 5),))
    block = os.urandom(MB)
    for d in ("lim", "free"):
        os.makedirs(site.path("site/" + d), exist_ok=True)
    path = site.path("site/lim/big.bin")
    with open(path, "wb") as f:
        for _ in range(size_mib):
            f.write(block)
    os.chmod(path, 0o644)
    os.link(path, site.path("site/free/big.bin"))
    return site.start()


def own_cpu():
    t = os.times()
    return t.user + t.system


def run(site, section, count, limit, seconds):
    """count downloads of section's file; in the free section each client
    reads at its share of the limit, so both runs move the same."""
    rate = None if section == "lim" else limit / count
    transfers = [Transfer(site.port, "bench", PASSWORD, "RETR", section + "/big.bin", rate) for _ in range(count)]
    pids = site.daemons()
    for t in transfers:
        t.start()
    for t in transfers:
        t.started.wait(30)
    time.sleep(1.5)
    start = time.monotonic()
    for t in transfers:
        t.pause_from = start
    cpu0 = sum(daemon_cpu(p) for p in pids)
    own0 = own_cpu()
    bytes0 = sum(t.moved for t in transfers)
    latencies = []
    while time.monotonic() < start + seconds:
        for command in ("STAT", "NOOP"):
            took, _ = transfers[0].control(command)
            latencies.append(took)
        time.sleep(0.25)
    moved = sum(t.moved for t in transfers) - bytes0
    elapsed = time.monotonic() - start
    cpu = sum(daemon_cpu(p) for p in pids) - cpu0
    own = own_cpu() - own0
    pause = max(t.max_pause for t in transfers)
    for t in transfers:
        t.close()
    site.wait_no_daemons(timeout=30)
    return {
        "rate": moved / elapsed,
        "pause": pause,
        "lat_med": statistics.median(latencies),
        "lat_max": max(latencies),
        "cpu_ms_per_mb": 1000 * cpu / (moved / MB) if moved else float("nan"),
        "both_ms_per_mb": 1000 * (cpu + own) / (moved / MB) if moved else float("nan"),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--limit-mb", type=float, default=20)
    ap.add_argument("--sessions", default="1,5,20")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--size-mib", type=int, default=1024)
    args = ap.parse_args()
    limit = int(args.limit_mb * MB)
    counts = [int(c) for c in args.sessions.split(",")]
    with tempfile.TemporaryDirectory(prefix="kvpace-") as tmp:
        site = make_site(tmp, limit, args.size_mib, max(counts))
        try:
            print("limit %.1f MB/s, %.0f s per run" % (limit / MB, args.seconds))
            print("%-8s %-8s %8s %8s %8s %14s %10s %12s" % ("sessions", "section", "MB/s", "x limit", "pause s",
                                                               "STAT/NOOP s", "CPU ms/MB", "+client"))
            for count in counts:
                for section in ("lim", "free"):
                    r = run(site, section, count, limit, args.seconds)
                    print("%-8d %-8s %8.2f %8.2f %8.2f %6.3f/%-7.3f %10.2f %12.2f" % (
                        count, "paced" if section == "lim" else "unpaced", r["rate"] / MB, r["rate"] / limit,
                        r["pause"], r["lat_med"], r["lat_max"], r["cpu_ms_per_mb"], r["both_ms_per_mb"]),
                        flush=True)
        finally:
            site.stop()


if __name__ == "__main__":
    main()
