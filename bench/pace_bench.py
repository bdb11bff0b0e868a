#!/usr/bin/env python3
"""korvexd's speed limiter under load: 1, 5 and 20 sessions downloading in a
section with a `speed_limit` of 20 MB/s, against the same sessions in a
section without one, each client reading at its share of the limit; then 16
and 50 sessions in sections limited to 16 KB/s and 64 KB/s (paced only),
where each session's share is a few hundred bytes a second.

For every run it prints the section's total rate against the limit (over
the run after a warm-up, and from the moment the transfers start, which
counts the first blocks of every session), the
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
        [--seconds 5] [--size-mib 1024] [--low-kb 16,64]
        [--low-sessions 16,50] [--low-seconds 30]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
os.environ.setdefault("KORVEX_SRC", SRC)

import kvsite  # noqa: E402
from paced import Transfer, daemon_cpu  # noqa: E402

PASSWORD = "bench123"
MB = 1024 * 1024


def section(limit):
    return "lim%d" % limit


def make_site(tmp, limits, size_mib, sessions):
    """One section per limit (`section(limit)`) and one without a limit
    ("free"), all holding the same file."""
    site = kvsite.Site(tmp)
    site.omit.add("max_users")
    site.conf("max_users %d" % (sessions + 10))
    for limit in limits:
        site.conf("speed_limit /site/%s/* %d %d" % (section(limit), limit, limit))
    site.add_user("bench", PASSWORD, credits=1 << 40, extra=("LOGINS %d 0 -1 -1" % (sessions + 5),))
    block = os.urandom(MB)
    for d in [section(limit) for limit in limits] + ["free"]:
        os.makedirs(site.path("site/" + d), exist_ok=True)
    path = site.path("site/free/big.bin")
    with open(path, "wb") as f:
        for _ in range(size_mib):
            f.write(block)
    os.chmod(path, 0o644)
    for limit in limits:
        os.link(path, site.path("site/%s/big.bin" % section(limit)))
    return site.start()


def own_cpu():
    t = os.times()
    return t.user + t.system


def run(site, paced, count, limit, seconds):
    """count downloads in the section of limit (paced) or in the free one,
    where each client reads at its share of the limit, so both runs move
    the same."""
    rate = None if paced else limit / count
    where = section(limit) if paced else "free"
    transfers = [Transfer(site.port, "bench", PASSWORD, "RETR", where + "/big.bin", rate) for _ in range(count)]
    pids = site.daemons()
    first = time.monotonic()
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
    total = sum(t.moved for t in transfers)
    moved = total - bytes0
    end = time.monotonic()
    elapsed = end - start
    cpu = sum(daemon_cpu(p) for p in pids) - cpu0
    own = own_cpu() - own0
    pause = max(t.max_pause for t in transfers)
    for t in transfers:
        t.close()
    site.wait_no_daemons(timeout=30)
    return {
        "rate": moved / elapsed,
        "from_start": total / (end - first),
        "pause": pause,
        "lat_med": statistics.median(latencies),
        "lat_max": max(latencies),
        "cpu_ms_per_mb": 1000 * cpu / (moved / MB) if moved else float("nan"),
        "both_ms_per_mb": 1000 * (cpu + own) / (moved / MB) if moved else float("nan"),
    }


def rate_text(limit):
    return "%.0f KB/s" % (limit / 1024) if limit < MB else "%.1f MB/s" % (limit / MB)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--limit-mb", type=float, default=20)
    ap.add_argument("--sessions", default="1,5,20")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--low-kb", default="16,64", help="low limits in KB/s (empty: none)")
    ap.add_argument("--low-sessions", default="16,50")
    ap.add_argument("--low-seconds", type=float, default=30)
    args = ap.parse_args()
    high = int(args.limit_mb * MB)
    lows = [int(float(k) * 1024) for k in args.low_kb.split(",") if k]
    # (limit, sessions, seconds, with an unpaced run beside it)
    rows = [(high, int(c), args.seconds, True) for c in args.sessions.split(",") if c]
    rows += [(low, int(c), args.low_seconds, False) for low in lows for c in args.low_sessions.split(",") if c]
    with tempfile.TemporaryDirectory(prefix="kvpace-") as tmp:
        site = make_site(tmp, [high] + lows, args.size_mib, max(r[1] for r in rows))
        try:
            print("%-10s %-8s %-8s %6s %10s %8s %7s %8s %14s %10s %12s" % (
                "limit", "sessions", "section", "secs", "B/s", "x limit", "x start", "pause s", "STAT/NOOP s",
                "CPU ms/MB", "+client"))
            for limit, count, seconds, unpaced in rows:
                for paced in (True, False) if unpaced else (True,):
                    r = run(site, paced, count, limit, seconds)
                    print("%-10s %-8d %-8s %6.0f %10.0f %8.2f %7.2f %8.2f %6.3f/%-7.3f %10.1f %12.1f" % (
                        rate_text(limit), count, "paced" if paced else "unpaced", seconds, r["rate"],
                        r["rate"] / limit, r["from_start"] / limit, r["pause"], r["lat_med"], r["lat_max"],
                        r["cpu_ms_per_mb"], r["both_ms_per_mb"]), flush=True)
        finally:
            site.stop()


if __name__ == "__main__":
    main()
