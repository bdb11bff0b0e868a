#!/usr/bin/env python3
"""korvexd against vsftpd and pure-ftpd: transfers, sessions and round trips.

All three servers are started per connection by the same openbsd-inetd
instance on loopback and driven by the same clients. The servers alternate,
round after round; each measurement prints its per-round figures, then the
median of each server and korvexd's ratio to the best peer:

  RETR 1 GiB plain, STOR 1 GiB plain, RETR and STOR 1 GiB over TLS (PROT P,
  the data connection resuming the control connection's session), 200 sequential
  sessions (connect, login, PWD, LIST of a small directory, QUIT) with p50
  and p95, 50 parallel sessions of 50 distinct users and 50 parallel
  sessions of one user (wall time), bursts of 50 sessions started at once
  by a raw-socket client (login, EPSV, RETR of a 4 KB file, QUIT) of 50
  users and of one user (wall time: ftplib's own cost would hide the
  servers'), and the round trips of FEAT and of a LIST of a small directory.

Beside each transfer row's MiB/s, each server's CPU seconds per GiB: what
the processes the servers ran spent in user and system time, read around
each transfer once every session has ended (inetd's reaped children from
/proc, plus the processes that outlived their parent, which the benchmark
reaps itself as their subreaper), with each server's median and korvexd's
ratio to the best peer. CPU per byte is much steadier than time on a busy
machine.

The clients: ftplib for everything but the TLS downloads. A TLS client
decrypts what the server encrypts, and ftplib or curl (one 16 KB record per
socket read, two system calls a record) spends about as much per byte as
the server it measures, so the pair runs at neither's own speed. RETR over
TLS ("tls") is therefore measured with bench/ftps_get.cpp (built beside
korvexd), a lean OpenSSL client that reads 256 KB of records per socket
read: it spends about three quarters of a server's time per byte, and the
server runs at one full core, so the figure is the server's.
The same download through ftplib ("tlspy") and through curl ("tlscurl",
PASV, as curl reads korvexd's long EPSV answer as malformed) are measured
too: what a general client sees, bound by the client as much as by the
server. Every server gets the same client in each row.

korvexd serves a normal user with ratio 3, so every STOR pays for the upload
accounting (credits, statistics, dupe record, directory log). vsftpd serves
virtual users through pam_userdb; pure-ftpd (unpacked from its Debian package
into a scratch directory, as it conflicts with vsftpd in the package manager)
serves a PureDB with MD5-crypt hashes, so that no login is dominated by
password hashing. The tools the benchmark alone needs (vsftpd, openbsd-inetd,
db-util) are installed on first use by scripts/install-deps.sh bench.

Needs root (inetd, chroot, a PAM service file that is removed again) and a
build of korvexd and ftps_get (KORVEX_BUILD, default ./build). Not a test: it
asserts nothing.

    python3 bench/peer_bench.py [--rounds 7] [--size-mib 1024] [--sessions 200]
        [--only retr,stor,tls,tlspy,tlscurl,tlsstor,seq,par,par1,burst,burst1,rtt]
"""
import argparse
import ctypes
import ftplib
import glob
import os
import pwd
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
os.environ.setdefault("KORVEX_SRC", SRC)

import kvsite  # noqa: E402

BUF = bytearray(4 << 20)
PASSWORD = "bench123"
PARALLEL_USERS = 50
PAM_SERVICE = "kvbench-vsftpd-%d" % os.getpid()
SCRATCH = "/var/tmp/kvbench-pure-ftpd"  # pure-ftpd unpacked here once, reused by later runs
FTPS_GET = os.path.join(kvsite.BUILD, "ftps_get")  # the lean TLS client (bench/ftps_get.cpp)


# -- the peers' installation -------------------------------------------------------

def need_tools():
    if not all(shutil.which(t) for t in ("vsftpd", "inetd", "db_load")):
        # The peers are the benchmark's own needs, installed here only.
        subprocess.run(["sh", os.path.join(SRC, "scripts", "install-deps.sh"), "bench"], check=True)
    daemon = os.path.join(SCRATCH, "root/usr/sbin/pure-ftpd")
    if not os.path.exists(daemon):
        dl = os.path.join(SCRATCH, "debs")
        os.makedirs(dl, exist_ok=True)
        subprocess.run(["apt-get", "download", "pure-ftpd", "pure-ftpd-common"], cwd=dl, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for deb in glob.glob(os.path.join(dl, "*.deb")):
            subprocess.run(["dpkg", "-x", deb, os.path.join(SCRATCH, "root")], check=True)
    return daemon, os.path.join(SCRATCH, "root/usr/bin/pure-pw")


def md5_crypt(password):
    return subprocess.run(["openssl", "passwd", "-1", password], check=True, capture_output=True,
                          text=True).stdout.strip()


def users():
    return ["bench"] + ["u%02d" % i for i in range(1, PARALLEL_USERS + 1)]


BURST_FILE = "burst.bin"
BURST_SIZE = 4096


def small_dir(path):
    os.makedirs(path, exist_ok=True)
    for i in range(10):
        with open(os.path.join(path, "file%02d.txt" % i), "w") as f:
            f.write("x" * (100 * i + 1))
    # The burst's download, beside the directory.
    burst = os.path.join(os.path.dirname(path), BURST_FILE)
    with open(burst, "wb") as f:
        f.write(os.urandom(BURST_SIZE))
    os.chmod(burst, 0o644)


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)
    os.chmod(path, 0o644)
    with open(path, "rb") as f:  # warm the page cache
        while f.readinto(BUF):
            pass


def korvex_site(tmp, size):
    site = kvsite.Site(os.path.join(tmp, "korvex"), cert_dir=tmp)
    os.makedirs(site.tmp, exist_ok=True)
    site.omit.add("max_users")  # the tests' 20 slots are too few for the parallel sessions
    for line in ("ipv6_rfc_response 1", "dirlog /site/* *", "max_users 80"):
        site.conf(line)
    for i, name in enumerate(users()):
        # No session limit: the one-account parallel test logs "bench" in 50 times.
        site.add_user(name, PASSWORD, uid=200 + i, credits=1 << 40, ratio=3, extra=["LOGINS 0 0 -1 -1"])
    os.chmod(site.path("site"), 0o777)
    small_dir(site.path("site/small"))
    big = site.path("site/big.bin")
    make_file(big, size)
    site._finish()
    return site, big


def vsftpd_setup(tmp, big, cert):
    root = os.path.join(tmp, "vsftpd-root")
    empty = os.path.join(tmp, "vsftpd-empty")
    os.makedirs(root)
    os.makedirs(empty, mode=0o555)
    small_dir(os.path.join(root, "small"))
    os.link(big, os.path.join(root, "big.bin"))
    shutil.chown(root, "ftp", "ftp")
    text = os.path.join(tmp, "vusers.txt")
    with open(text, "w") as f:
        for u in users():
            f.write("%s\n%s\n" % (u, PASSWORD))
    db = os.path.join(tmp, "vusers")
    subprocess.run(["db_load", "-T", "-t", "hash", "-f", text, db + ".db"], check=True)
    with open("/etc/pam.d/" + PAM_SERVICE, "w") as f:
        f.write("auth required pam_userdb.so db=%s\naccount required pam_userdb.so db=%s\n" % (db, db))
    conf = os.path.join(tmp, "vsftpd.conf")
    lines = [
        "listen=NO", "listen_ipv6=NO", "anonymous_enable=NO", "local_enable=YES", "write_enable=YES",
        "guest_enable=YES", "guest_username=ftp", "virtual_use_local_privs=YES", "local_root=" + root,
        "chroot_local_user=YES", "allow_writeable_chroot=YES", "pam_service_name=" + PAM_SERVICE,
        "seccomp_sandbox=NO", "secure_chroot_dir=" + empty, "pasv_enable=YES", "xferlog_enable=NO",
        "use_localtime=NO", "ssl_enable=YES", "rsa_cert_file=" + cert, "ssl_ciphers=HIGH",
        "force_local_logins_ssl=NO", "force_local_data_ssl=NO", "ssl_sslv2=NO", "ssl_sslv3=NO",
        "ssl_tlsv1=YES", "require_ssl_reuse=YES", "local_umask=022", "max_clients=0", "max_per_ip=0",
    ]
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    return root, "/usr/sbin/vsftpd vsftpd " + conf


def pure_setup(tmp, big, cert, daemon, pure_pw):
    root = os.path.join(tmp, "pure-root")
    os.makedirs(root)
    small_dir(os.path.join(root, "small"))
    os.link(big, os.path.join(root, "big.bin"))
    shutil.chown(root, "ftp", "ftp")
    ftp = pwd.getpwnam("ftp")
    uid, gid = ftp.pw_uid, ftp.pw_gid
    text = os.path.join(tmp, "pureftpd.passwd")
    hashed = md5_crypt(PASSWORD)
    with open(text, "w") as f:
        for u in users():
            f.write("%s:%s:%d:%d::%s/./::::::::::::\n" % (u, hashed, uid, gid, root))
    pdb = os.path.join(tmp, "pureftpd.pdb")
    subprocess.run([pure_pw, "mkdb", pdb, "-f", text], check=True)
    args = ["-l", "puredb:" + pdb, "-A", "-E", "-H", "-Y", "1", "-2", cert, "-u", "1", "-c", "200", "-C", "200"]
    return root, "%s pure-ftpd %s" % (daemon, " ".join(args))


# -- the client --------------------------------------------------------------------

class EpsvFTP(ftplib.FTP):
    """Passive mode through EPSV, as curl does, for every server."""

    def makepasv(self):
        return ftplib.parse229(self.sendcmd("EPSV"), self.sock.getpeername())


class EpsvTLS(ftplib.FTP_TLS):
    """PROT P with the data connection resuming the control session, as
    curl, lftp and FileZilla do (vsftpd insists on it)."""

    def makepasv(self):
        return ftplib.parse229(self.sendcmd("EPSV"), self.sock.getpeername())

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def drain(conn):
    got = 0
    view = memoryview(BUF)
    while True:
        n = conn.recv_into(view)
        if not n:
            return got
        got += n


def retr(srv, tls=False):
    ftp = EpsvTLS(context=tls_context()) if tls else EpsvFTP()
    ftp.connect("127.0.0.1", srv.port, timeout=120)
    ftp.login(srv.user, PASSWORD)
    if tls:
        ftp.prot_p()
    ftp.voidcmd("TYPE I")
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    conn = ftp.transfercmd("RETR big.bin")
    got = drain(conn)
    reused = conn.session_reused if tls else True
    conn.close()
    ftp.voidresp()
    seconds = time.perf_counter() - start
    ftp.quit()
    if got != srv.size:
        sys.exit("%s sent %d bytes, expected %d" % (srv.name, got, srv.size))
    if not reused:
        print("  (%s: the data connection did not resume the control session)" % srv.name)
    return got / seconds / 2**20


def retr_lean(srv):
    """RETR over TLS through ftps_get: from RETR to the 226, in MiB/s."""
    out = subprocess.run([FTPS_GET, str(srv.port), srv.user, PASSWORD, "big.bin"], capture_output=True,
                         text=True, timeout=300)
    if out.returncode != 0:
        sys.exit("%s: ftps_get failed: %s" % (srv.name, out.stderr.strip()))
    if out.stderr.strip():
        print("  (%s: %s)" % (srv.name, out.stderr.strip()))
    got, seconds = out.stdout.split()[:2]
    if int(got) != srv.size:
        sys.exit("%s sent %s bytes, expected %d" % (srv.name, got, srv.size))
    return srv.size / float(seconds) / 2**20


def retr_curl(srv):
    """RETR over TLS through curl (PASV), in MiB/s over its whole run."""
    out = subprocess.run(["curl", "-sS", "-k", "--ssl-reqd", "--disable-epsv", "-o", "/dev/null", "-w",
                          "%{size_download} %{speed_download}",
                          "ftp://%s:%s@127.0.0.1:%d/big.bin" % (srv.user, PASSWORD, srv.port)],
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        sys.exit("%s: curl failed: %s" % (srv.name, out.stderr.strip()))
    got, speed = out.stdout.split()
    if int(got) != srv.size:
        sys.exit("%s sent %s bytes, expected %d" % (srv.name, got, srv.size))
    return float(speed) / 2**20


def stor(srv, big, r, tls=False):
    name = "up-%s-%d.bin" % (srv.name, r)
    ftp = EpsvTLS(context=tls_context()) if tls else EpsvFTP()
    ftp.connect("127.0.0.1", srv.port, timeout=120)
    ftp.login(srv.user, PASSWORD)
    if tls:
        ftp.prot_p()
    ftp.voidcmd("TYPE I")
    subprocess.run(["sync"], check=True)
    with open(big, "rb") as f:
        start = time.perf_counter()
        conn = ftp.transfercmd("STOR " + name)
        if tls:
            # Full 16 KB records; the socket's sendfile would send 8 KB ones.
            view = memoryview(BUF)
            while n := f.readinto(BUF):
                conn.sendall(view[:n])
            conn.unwrap()  # close_notify, as ftplib's storbinary sends
        else:
            conn.sendfile(f)
        conn.close()
        ftp.voidresp()
        seconds = time.perf_counter() - start
    ftp.quit()
    stored = os.path.join(srv.root, name)
    size = os.path.getsize(stored)
    os.unlink(stored)
    if size != srv.size:
        sys.exit("%s stored %d bytes, expected %d" % (srv.name, size, srv.size))
    return srv.size / seconds / 2**20


def one_session(port, user):
    start = time.perf_counter()
    ftp = EpsvFTP()
    ftp.connect("127.0.0.1", port, timeout=30)
    ftp.login(user, PASSWORD)
    ftp.pwd()
    lines = []
    ftp.retrlines("LIST small", lines.append)
    ftp.quit()
    if len(lines) < 10:
        raise RuntimeError("LIST gave %d lines" % len(lines))
    return time.perf_counter() - start


def sequential(srv, count=200):
    times = sorted(one_session(srv.port, srv.user) for _ in range(count))
    return times[len(times) // 2] * 1000, times[int(len(times) * 0.95)] * 1000


def at_once(srv, session, one_account):
    """50 sessions started at once through a barrier, of 50 distinct users
    or all of one user; the wall time in ms."""
    names = [srv.user] * PARALLEL_USERS if one_account else users()[1:]
    barrier = threading.Barrier(len(names) + 1)
    errors = []

    def run(user):
        barrier.wait()
        try:
            session(srv.port, user)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append("%s: %r" % (user, e))

    threads = [threading.Thread(target=run, args=(u,)) for u in names]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    if errors:
        print("  %s: %d sessions failed, e.g. %s" % (srv.name, len(errors), errors[0]))
    return wall * 1000


def parallel(srv, one_account=False):
    """50 ftplib sessions started at once: of 50 distinct users, or all of
    one user (as a parallel mirror or a segmented download does)."""
    return at_once(srv, one_session, one_account)


def raw_reply(f):
    """The lines of one reply up to its final "NNN " line; the last line."""
    while True:
        line = f.readline()
        if not line:
            raise RuntimeError("connection closed")
        if len(line) >= 4 and line[:3].isdigit() and line[3:4] == b" ":
            return line.decode("latin-1").rstrip()


def raw_session(port, user):
    """login, EPSV, RETR of the 4 KB file, QUIT over a bare socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = s.makefile("rb")

    def cmd(line, want):
        s.sendall(line.encode() + b"\r\n")
        answer = raw_reply(f)
        if not answer.startswith(want):
            raise RuntimeError("%s: %s" % (line.split()[0], answer))
        return answer

    try:
        raw_reply(f)
        cmd("USER " + user, "331")
        cmd("PASS " + PASSWORD, "230")
        cmd("TYPE I", "200")
        data_port = int(re.search(r"(\d+)\|\)", cmd("EPSV", "229")).group(1))
        d = socket.create_connection(("127.0.0.1", data_port), timeout=30)
        cmd("RETR " + BURST_FILE, "150")
        got = 0
        while True:
            chunk = d.recv(65536)
            if not chunk:
                break
            got += len(chunk)
        d.close()
        answer = raw_reply(f)
        if not answer.startswith("226") or got != BURST_SIZE:
            raise RuntimeError("RETR: %s, %d bytes" % (answer, got))
        cmd("QUIT", "221")
    finally:
        f.close()
        s.close()


def burst(srv, one_account=False):
    """50 raw sessions started at once, of 50 users or of one; wall time."""
    return at_once(srv, raw_session, one_account)


def round_trips(srv, count=20):
    ftp = EpsvFTP()
    ftp.connect("127.0.0.1", srv.port, timeout=30)
    ftp.login(srv.user, PASSWORD)
    feat, lst = [], []
    for _ in range(count):
        t = time.perf_counter()
        ftp.sendcmd("FEAT")
        feat.append(time.perf_counter() - t)
        t = time.perf_counter()
        ftp.retrlines("LIST small", lambda line: None)
        lst.append(time.perf_counter() - t)
    ftp.quit()
    return statistics.median(feat) * 1000, statistics.median(lst) * 1000


# -- running -----------------------------------------------------------------------

TICK = os.sysconf("SC_CLK_TCK")
TRANSFERS = ("retr", "stor", "tls", "tlspy", "tlscurl", "tlsstor")
PR_SET_CHILD_SUBREAPER = 36


def parents():
    """pid -> parent pid of every process."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        found[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    return found


class ServerCpu:
    """User plus system seconds of every process the servers ran: what inetd
    reaped (a child's times hold those of the children it reaped in turn),
    and the processes whose parent ended before reaping them. The benchmark
    is their subreaper and reaps them itself: without it, a server process
    that leaves its session's process behind (vsftpd's parent may end first)
    takes that session's time out of the figure."""

    def __init__(self):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            sys.exit("prctl(PR_SET_CHILD_SUBREAPER): %s" % os.strerror(ctypes.get_errno()))
        self.inetd = None
        self.orphans = 0.0

    def total(self):
        """The seconds so far, once every session has ended and been reaped."""
        deadline = time.time() + 30
        while True:
            busy = False
            for pid, ppid in parents().items():
                if ppid == self.inetd.pid:
                    busy = True
                elif ppid == os.getpid() and pid != self.inetd.pid:
                    try:
                        done, _, usage = os.wait4(pid, os.WNOHANG)
                    except ChildProcessError:
                        continue
                    if done:
                        self.orphans += usage.ru_utime + usage.ru_stime
                    else:
                        busy = True
            if not busy or time.time() > deadline:
                break
            time.sleep(0.01)
        with open("/proc/%d/stat" % self.inetd.pid) as f:
            stat = f.read()
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[13]) + int(fields[14])) / TICK + self.orphans  # cutime, cstime


class Server:
    def __init__(self, name, port, root, size, user="bench"):
        self.name, self.port, self.root, self.size, self.user = name, port, root, size, user


def wait_port(port):
    deadline = time.time() + 10
    while True:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        if time.time() > deadline:
            sys.exit("inetd did not start listening on %d" % port)
        time.sleep(0.05)


def report(title, unit, results, higher_better, peers_only=None, fmt="%10.2f"):
    """Median per server (unless only one peer is asked for) and korvexd's
    ratio to the best peer."""
    med = {n: statistics.median(v) for n, v in results.items() if v}
    for n, v in med.items():
        if not peers_only:
            print(("  median %-9s " + fmt + " %s") % (n, v, unit))
    peers = {n: v for n, v in med.items() if n != "korvexd" and (not peers_only or n in peers_only)}
    if "korvexd" in med and peers:
        best = max(peers, key=peers.get) if higher_better else min(peers, key=peers.get)
        print("  %s: korvexd/%s = %.3f (%s)" % (title, best, med["korvexd"] / peers[best],
                                               ">= 1 is better" if higher_better else "<= 1 is better"))
    return med


def start_inetd(conf, scratch):
    """openbsd-inetd serving `conf`, with a /run of its own (see
    kvsite.own_run): the machine's inetd keeps its /run/inetd.pid."""
    return subprocess.Popen(kvsite.own_run(scratch) + ["inetd", "-i", "-R", "100000", conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--only", default="retr,stor,tls,tlspy,tlscurl,tlsstor,seq,par,par1,burst,burst1,rtt")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: inetd, chroot and the PAM service file need it")
    daemon, pure_pw = need_tools()
    only = set(args.only.split(","))
    if "tls" in only and not os.access(FTPS_GET, os.X_OK):
        sys.exit("%s is missing: build the tree (cmake --build build)" % FTPS_GET)
    size = args.size_mib << 20

    cpu_meter = ServerCpu()
    tmp = tempfile.mkdtemp(prefix="kvbench")
    os.chmod(tmp, 0o755)
    inetd = None
    site = None
    try:
        site, big = korvex_site(tmp, size)
        vroot, vcmd = vsftpd_setup(tmp, big, site.cert)
        proot, pcmd = pure_setup(tmp, big, site.cert, daemon, pure_pw)
        vport, pport = kvsite.free_port(), kvsite.free_port()
        cmd = site.command()
        inetd_conf = os.path.join(tmp, "inetd.conf")
        with open(inetd_conf, "w") as f:
            f.write("127.0.0.1:%d stream tcp nowait root %s %s\n" % (site.port, cmd[0], " ".join(["korvexd"] + cmd[1:])))
            f.write("127.0.0.1:%d stream tcp nowait root %s\n" % (vport, vcmd))
            f.write("127.0.0.1:%d stream tcp nowait root %s\n" % (pport, pcmd))
        inetd = start_inetd(inetd_conf, os.path.join(tmp, "inetd-run"))
        site.procs.append(inetd)
        cpu_meter.inetd = inetd
        for port in (site.port, vport, pport):
            wait_port(port)
        cpu_meter.total()  # the probes' sessions end before anything is measured
        servers = [Server("korvexd", site.port, site.path("site"), size),
                   Server("vsftpd", vport, vroot, size),
                   Server("pure-ftpd", pport, proot, size)]
        print("load before: %s" % open("/proc/loadavg").read().strip())

        tests = [
            ("retr", "RETR %d MiB plain" % args.size_mib, "MiB/s", True, lambda s, r: retr(s)),
            ("stor", "STOR %d MiB plain" % args.size_mib, "MiB/s", True, lambda s, r: stor(s, big, r)),
            ("tls", "RETR %d MiB TLS PROT P (ftps_get)" % args.size_mib, "MiB/s", True, lambda s, r: retr_lean(s)),
            ("tlspy", "RETR %d MiB TLS PROT P (ftplib)" % args.size_mib, "MiB/s", True,
             lambda s, r: retr(s, tls=True)),
            ("tlscurl", "RETR %d MiB TLS PROT P (curl)" % args.size_mib, "MiB/s", True, lambda s, r: retr_curl(s)),
            ("tlsstor", "STOR %d MiB TLS PROT P" % args.size_mib, "MiB/s", True,
             lambda s, r: stor(s, big, r, tls=True)),
            ("seq", "%d sequential sessions" % args.sessions, "ms", False,
             lambda s, r: sequential(s, args.sessions)),
            ("par", "50 parallel sessions, wall", "ms", False, lambda s, r: parallel(s)),
            ("par1", "50 parallel sessions of one user, wall", "ms", False,
             lambda s, r: parallel(s, one_account=True)),
            ("burst", "burst of 50 raw sessions of 50 users, wall", "ms", False, lambda s, r: burst(s)),
            ("burst1", "burst of 50 raw sessions of one user, wall", "ms", False,
             lambda s, r: burst(s, one_account=True)),
            ("rtt", "round trips", "ms", False, lambda s, r: round_trips(s)),
        ]
        for key, title, unit, higher, fn in tests:
            if key not in only:
                continue
            print("\n== %s" % title)
            results = {s.name: [] for s in servers}
            cpu = {s.name: [] for s in servers}
            for r in range(args.rounds):
                order = servers[r % 3:] + servers[:r % 3]
                for s in order:
                    before = cpu_meter.total() if key in TRANSFERS else 0
                    v = fn(s, r)
                    results[s.name].append(v)
                    if isinstance(v, tuple):
                        print("  round %d %-9s %s" % (r + 1, s.name, "  ".join("%8.2f" % x for x in v)))
                    elif key in TRANSFERS:
                        cpu[s.name].append((cpu_meter.total() - before) / (size / 2**30))
                        print("  round %d %-9s %10.2f %s  %6.3f CPU s/GiB" % (r + 1, s.name, v, unit,
                                                                            cpu[s.name][-1]))
                    else:
                        print("  round %d %-9s %10.2f %s" % (r + 1, s.name, v, unit))
            if key == "seq":
                report(title + " p50", unit, {n: [v[0] for v in rs] for n, rs in results.items()}, False)
                report(title + " p95", unit, {n: [v[1] for v in rs] for n, rs in results.items()}, False)
                report(title + " p50 vs vsftpd", unit, {n: [v[0] for v in rs] for n, rs in results.items()},
                       False, peers_only={"vsftpd"})
            elif key == "rtt":
                report("FEAT round trip", unit, {n: [v[0] for v in rs] for n, rs in results.items()}, False)
                report("LIST round trip", unit, {n: [v[1] for v in rs] for n, rs in results.items()}, False)
            else:
                report(title, unit, results, higher)
                if key in TRANSFERS:
                    med = report(title + " server CPU", "CPU s/GiB", cpu, False, fmt="%10.3f")
                    peers = [v for n, v in med.items() if n != "korvexd"]
                    if "korvexd" in med and peers and med["korvexd"] > 0:
                        print("  %s: the best peer spends %.2fx korvexd's CPU per GiB"
                              % (title, min(peers) / med["korvexd"]))
                if key in ("tls", "tlspy", "tlscurl", "tlsstor", "par", "par1", "burst", "burst1"):
                    report(title + " vs vsftpd", unit, results, higher, peers_only={"vsftpd"})
        print("\nload after: %s" % open("/proc/loadavg").read().strip())
    finally:
        if site:
            site.stop()
        try:
            os.unlink("/etc/pam.d/" + PAM_SERVICE)
        except FileNotFoundError:
            pass
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
