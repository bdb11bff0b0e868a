#!/usr/bin/env python3
"""Download throughput of korvexd against vsftpd over loopback.

Both daemons are started per connection by the same openbsd-inetd instance
(vsftpd with listen=NO), serve the same 1 GiB file (one inode, hard-linked
into both trees, warm in the page cache) and are driven by the same client:
passive mode through EPSV, binary, the data read into one reused buffer and dropped.
The servers alternate, round after round; `sync` runs before each timed
download. Prints per-round figures, the median throughput of each server,
their ratio and the server CPU time per byte (user + system time of the
session's processes, read from /proc just before QUIT).

Needs root (inetd, chroot) and a build of korvexd (KORVEX_BUILD, default
./build). Not a test: it asserts nothing.

    sudo python3 bench/download_bench.py [--size-mib 1024] [--rounds 3]
"""
import argparse
import ftplib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
os.environ.setdefault("KORVEX_SRC", SRC)

import kvsite  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
BUF = bytearray(4 << 20)


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)
    os.chmod(path, 0o644)
    with open(path, "rb") as f:  # warm the page cache
        while f.readinto(BUF):
            pass


def descendants(pid):
    """Pids of all processes below pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLK_TCK


class EpsvFTP(ftplib.FTP):
    """Passive mode through EPSV, as curl does, for both servers."""

    def makepasv(self):
        host, port = ftplib.parse229(self.sendcmd("EPSV"), self.sock.getpeername())
        return host, port


def download(port, user, password, name, inetd_pid):
    """One timed RETR: (bytes, seconds, server CPU seconds)."""
    ftp = EpsvFTP()
    ftp.connect("127.0.0.1", port, timeout=120)
    ftp.login(user, password)
    ftp.voidcmd("TYPE I")
    subprocess.run(["sync"], check=True)
    session = descendants(inetd_pid)
    cpu_before = cpu_seconds(session)
    start = time.perf_counter()
    conn = ftp.transfercmd("RETR " + name)
    got = 0
    view = memoryview(BUF)
    while True:
        n = conn.recv_into(view)
        if not n:
            break
        got += n
    conn.close()
    ftp.voidresp()
    seconds = time.perf_counter() - start
    cpu = cpu_seconds(descendants(inetd_pid)) - cpu_before
    ftp.quit()
    return got, seconds, cpu


def vsftpd_conf(path, anon_root, empty):
    lines = [
        "listen=NO", "listen_ipv6=NO", "anonymous_enable=YES", "local_enable=NO", "write_enable=NO",
        "anon_root=" + anon_root, "no_anon_password=YES", "seccomp_sandbox=NO",
        "secure_chroot_dir=" + empty, "pasv_enable=YES", "xferlog_enable=NO", "use_localtime=NO",
        "ftp_username=ftp",
    ]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: inetd and korvexd's chroot need it")
    if not shutil.which("vsftpd") or not shutil.which("inetd"):
        # The peers are the benchmark's own needs, installed here only.
        subprocess.run(["sh", os.path.join(SRC, "scripts", "install-deps.sh"), "bench"], check=True)

    tmp = tempfile.mkdtemp(prefix="kvbench")
    site = kvsite.Site(os.path.join(tmp, "korvex"))
    try:
        os.makedirs(site.tmp, exist_ok=True)
        site.conf("ipv6_rfc_response 1")
        site.add_user("bench", "bench123", credits=1 << 40)
        big = os.path.join(site.root, "site", "big.bin")
        make_file(big, args.size_mib << 20)

        anon_root = os.path.join(tmp, "vsftpd-root")
        empty = os.path.join(tmp, "vsftpd-empty")
        os.makedirs(anon_root)
        os.makedirs(empty)
        os.chmod(tmp, 0o755)
        os.chmod(anon_root, 0o555)
        os.chmod(empty, 0o555)
        os.link(big, os.path.join(anon_root, "big.bin"))
        vconf = os.path.join(tmp, "vsftpd.conf")
        vsftpd_conf(vconf, anon_root, empty)

        site._finish()
        vport = kvsite.free_port()
        inetd_conf = os.path.join(tmp, "inetd.conf")
        cmd = site.command()
        with open(inetd_conf, "w") as f:
            f.write("127.0.0.1:%d stream tcp nowait root %s %s\n" % (site.port, cmd[0], " ".join(["korvexd"] + cmd[1:])))
            f.write("127.0.0.1:%d stream tcp nowait root /usr/sbin/vsftpd vsftpd %s\n" % (vport, vconf))
        inetd = subprocess.Popen(["inetd", "-i", "-R", "100000", inetd_conf], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        site.procs.append(inetd)
        for port in (site.port, vport):
            deadline = time.time() + 10
            while True:
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", port)) == 0:
                        break
                if time.time() > deadline:
                    sys.exit("inetd did not start listening on %d" % port)
                time.sleep(0.05)

        servers = [("korvexd", site.port, "bench", "bench123", "big.bin"),
                   ("vsftpd", vport, "anonymous", "bench@", "big.bin")]
        results = {name: [] for name, *_ in servers}
        for r in range(args.rounds):
            order = servers if r % 2 == 0 else servers[::-1]
            for name, port, user, password, fname in order:
                got, secs, cpu = download(port, user, password, fname, inetd.pid)
                if got != args.size_mib << 20:
                    sys.exit("%s sent %d bytes, expected %d" % (name, got, args.size_mib << 20))
                results[name].append((got / secs, cpu / got))
                print("round %d %-8s %8.1f MiB/s  %6.3f ns CPU/byte" % (r + 1, name, got / secs / 2**20, cpu / got * 1e9))
        med = {n: (statistics.median(v[0] for v in rs), statistics.median(v[1] for v in rs)) for n, rs in results.items()}
        for n, (tput, cpb) in med.items():
            print("median   %-8s %8.1f MiB/s  %6.3f ns CPU/byte" % (n, tput / 2**20, cpb * 1e9))
        k, v = med["korvexd"], med["vsftpd"]
        print("throughput ratio korvexd/vsftpd: %.3f" % (k[0] / v[0]))
        print("CPU per byte ratio korvexd/vsftpd: %s" % ("%.3f" % (k[1] / v[1]) if v[1] else "n/a"))
    finally:
        site.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
