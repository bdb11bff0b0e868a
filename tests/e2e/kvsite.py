"""Throw-away korvex sites for end-to-end tests.

A Site builds a site tree under a temporary directory, serves it on a free
loopback port through a real super-server (socat, or openbsd-inetd), and
cleans up its processes and System V IPC objects afterwards.

Every deadline and measured duration in these tests uses time.monotonic():
the wall clock of a test machine can jump (by 37 s forward in one run seen),
which cut waits short and made quick answers look slow. time.time() is only
for comparing with the time stamps the daemon writes.
"""
import contextlib
import ctypes
import errno
import ftplib
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

SRC = os.environ.get("KORVEX_SRC", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("KORVEX_BUILD", os.path.join(SRC, "build"))
DAEMON = os.path.join(BUILD, "korvexd")

_cert_cache = {}


class _Timestamp(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_int64), ("nsec", ctypes.c_uint32), ("reserved", ctypes.c_int32)]


class _Statx(ctypes.Structure):
    _fields_ = [("mask", ctypes.c_uint32), ("blksize", ctypes.c_uint32), ("attributes", ctypes.c_uint64),
                ("nlink", ctypes.c_uint32), ("uid", ctypes.c_uint32), ("gid", ctypes.c_uint32),
                ("mode", ctypes.c_uint16), ("spare0", ctypes.c_uint16), ("ino", ctypes.c_uint64),
                ("size", ctypes.c_uint64), ("blocks", ctypes.c_uint64), ("attributes_mask", ctypes.c_uint64),
                ("atime", _Timestamp), ("btime", _Timestamp), ("ctime", _Timestamp), ("mtime", _Timestamp),
                ("rdev_major", ctypes.c_uint32), ("rdev_minor", ctypes.c_uint32),
                ("dev_major", ctypes.c_uint32), ("dev_minor", ctypes.c_uint32), ("spare", ctypes.c_uint64 * 14)]


_libc = ctypes.CDLL(None, use_errno=True)
_STATX_BTIME = 0x800


class _Handle(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_uint32), ("type", ctypes.c_int32), ("f_handle", ctypes.c_ubyte * 128)]


def _fs_identity(path):
    """The identity the daemon gives the file system of the directory
    `path`: its UUID, else the id statfs gives (src/accounts/paidstore.cpp)."""
    import fcntl
    import struct
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        buf = bytearray(17)
        buf[0] = 16
        try:
            fcntl.ioctl(fd, 0x80111500, buf)  # FS_IOC_GETFSUUID
            if 0 < buf[0] <= 16 and any(buf[1:1 + buf[0]]):
                return b"U" + bytes(buf[1:1 + buf[0]])
        except OSError:
            pass
        return b"F" + struct.pack("<Q", os.fstatvfs(fd).f_fsid)
    finally:
        os.close(fd)


def paid_key(path):
    """The key of the daemon's record of the regular file at `path`:
    (file system, kernel file handle, birth time in ns or 0), or None."""
    import struct
    sx = _Statx()
    if _libc.statx(-100, os.fsencode(path), 0x100, 0xfff, ctypes.byref(sx)) != 0:  # AT_FDCWD, no follow
        return None
    if sx.mode & 0o170000 != 0o100000:
        return None
    btime = sx.btime.sec * 10**9 + sx.btime.nsec if sx.mask & _STATX_BTIME else 0
    h = _Handle(128)
    mount_id = ctypes.c_int()
    if _libc.name_to_handle_at(-100, os.fsencode(path), ctypes.byref(h), ctypes.byref(mount_id), 0) != 0:
        handle = (b"I" if btime else b"N") + struct.pack("<Q", sx.ino)
        return (_fs_identity(os.path.dirname(path) or "."), handle, btime)
    handle = b"H" + struct.pack("i", h.type) + bytes(h.f_handle[:h.bytes])
    return (_fs_identity(os.path.dirname(path) or "."), handle, btime)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@contextlib.contextmanager
def tmpfs(path, size, kind="tmpfs"):
    """A tmpfs of `size` (mount's words: 1m, 128m) open to all at `path`
    for the block: another file system inside the site. kind="ramfs" makes
    one that keeps no extended attributes (and ignores the size)."""
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", kind, "-o", "size=%s,mode=0777" % size, kind, path], check=True)
    try:
        yield path
    finally:
        subprocess.run(["umount", path], check=True)


def fill_file_system(directory):
    """Takes every free page of the file system of `directory`, in the file
    `filler` there."""
    fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC
    finally:
        os.close(fd)


# openbsd-inetd writes /run/inetd.pid and removes it as it ends, whatever
# its options: the machine's own inetd would lose its pid file to a test's
# (and the README's "kill -HUP $(cat /run/inetd.pid)" with it). A test's
# inetd runs in a mount namespace of its own, where /run is the machine's
# seen through an overlay whose writes land in a tmpfs of that namespace.
_OWN_RUN = """set -e
d=$1; shift
mkdir -p "$d"
mount -t tmpfs -o size=1m,mode=700 tmpfs "$d"
mkdir "$d/upper" "$d/work"
mount -t overlay overlay -o lowerdir=/run,upperdir="$d/upper",workdir="$d/work" /run
exec "$@"
"""


def own_run(scratch):
    """The prefix that runs a command (an inetd) with a /run of its own;
    `scratch` is an empty or missing directory of the test's. The command
    keeps the prefix's pid."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", _OWN_RUN, "sh", scratch]


def unit_bounding_set():
    """The capability bounding set of the project's own systemd unit, in
    setpriv's words ("-all,+sys_chroot,..."): a daemon run under it has what
    the unit leaves it and nothing more."""
    with open(os.path.join(SRC, "packaging/korvex@.service.in")) as f:
        for line in f:
            if line.startswith("CapabilityBoundingSet="):
                caps = line.split("=", 1)[1].split()
                return "-all," + ",".join("+" + c[len("CAP_"):].lower() for c in caps)
    raise AssertionError("the unit names no CapabilityBoundingSet")


def pw_hash(password, salt=b"\x01\x02\x03\x04"):
    key = hashlib.pbkdf2_hmac("sha1", password.encode(), salt, 100, 20)
    return "$" + salt.hex() + "$" + key.hex()


def make_cert(directory):
    """A self-signed certificate and key in one PEM file (made once per run)."""
    if "pem" not in _cert_cache:
        # Runs side by side (stress scripts, two test runs) share the
        # directory: each makes its own pair and renames it into place whole,
        # so no daemon starting meanwhile reads one run's key with another's
        # certificate.
        pem = os.path.join(directory, "ftpd.pem")
        part = "%s.%d" % (pem, os.getpid())
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=korvex-test", "-keyout", part, "-out", part + ".crt"],
                       check=True, capture_output=True)
        with open(part, "a") as out, open(part + ".crt") as crt:
            out.write(crt.read())
        os.unlink(part + ".crt")
        os.replace(part, pem)
        _cert_cache["pem"] = pem
    return _cert_cache["pem"]


class Raw:
    """A raw control connection: send lines, read whole replies."""

    def __init__(self, port, timeout=10, host="127.0.0.1", source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = b""

    def send(self, line):
        data = line if isinstance(line, bytes) else line.encode("latin-1")
        if not data.endswith(b"\n"):
            data += b"\r\n"
        self.sock.sendall(data)

    def _line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError(self.buf.decode("latin-1"))
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def reply(self):
        """All lines of one reply, up to the final "NNN " line."""
        lines = [self._line()]
        while not (len(lines[-1]) >= 4 and lines[-1][:3].isdigit() and lines[-1][3] == " "):
            lines.append(self._line())
        return lines

    def cmd(self, line):
        self.send(line)
        return self.reply()

    def closed(self, timeout=5):
        """True when the server closes the connection within the time. A reset
        counts: a daemon that ends with unread input behind it resets."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


# Ids of their own, as a site made by tools/newsite.py has: no account of
# the machine (uid 101 and gid 100 are postgres and users on many hosts).
# Group ids end in 00, where the download counter starts.
FIRST_UID = 40001
USERS_GID = 40000


class Site:
    _counter = 0

    def __init__(self, tmp, cert_dir=None):
        Site._counter += 1
        self.tmp = str(tmp)
        self.root = os.path.join(self.tmp, "site")
        self.data = os.path.join(self.root, "ftp-data")
        self.conf_path = os.path.join(self.tmp, "korvex.conf")
        self.port = free_port()
        self.ipc_key = 0x4B000000 | ((os.getpid() & 0xFFFF) << 8) | (Site._counter & 0xFF)
        self.args = ["-I", "-n", "0", "-l"]
        self.procs = []
        self.conf_lines = []
        self.users = []
        self.groups = []  # lines of etc/group after the default "users" line
        self.strings_extra = []
        self.omit = set()  # keys of the base configuration to leave out
        self.env = {}  # added to the environment the daemons start with
        self.launcher_prefix = []  # runs the super-server (e.g. in a namespace of its own)
        self.bounding_set = None  # setpriv's --bounding-set for the daemons (unit_bounding_set())
        for d in ("bin", "etc", "site", "ftp-data/users", "ftp-data/groups", "ftp-data/logs",
                  "ftp-data/text", "ftp-data/help", "ftp-data/misc", "ftp-data/byefiles", "ftp-data/msgs", "tmp"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        os.chmod(os.path.join(self.root, "ftp-data/logs"), 0o755)
        self.cert = make_cert(cert_dir or os.path.dirname(self.tmp))
        # Keys come from the pid, and pids are reused: objects an earlier
        # process left under these keys would be taken for this site's own.
        self._remove_ipc()

    # -- building the site -------------------------------------------------
    def conf(self, line):
        self.conf_lines.append(line)

    def strings(self, text):
        """Extra reply-string source (same format as demo/strings/*.txt)."""
        self.strings_extra.append(text)

    def write(self, relpath, text, mode=None):
        path = os.path.join(self.root, relpath.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def add_user(self, name, password, flags="1", groups=("users",), masks=("*@127.0.0.1",),
                 uid=None, gid=USERS_GID, home="/site", extra=(), sections=1, credits=0, ratio=3):
        uid = uid if uid is not None else FIRST_UID + len(self.users)
        self.users.append((name, pw_hash(password) if password not in ("*", "@") else password,
                           uid, gid, home))
        per = lambda fmt: " ".join([fmt] * sections) + " "
        lines = [
            "USER Added by harness",
            "GENERAL 0,0 -1 0 0",
            "LOGINS 3 0 -1 -1",
            "TIMEFRAME 0 0",
            "FLAGS " + flags,
            "TAGLINE No TagLine Set",
            "DIR /",
            "ADDED 0 harness",
            "EXPIRES 0",
            "CREDITS " + per(str(credits)),
            "RATIO " + per(str(ratio)),
        ]
        for kw in ("ALLUP", "ALLDN", "WKUP", "WKDN", "DAYUP", "DAYDN", "MONTHUP", "MONTHDN"):
            lines.append(kw + " " + per("0 0 0"))
        lines.append("NUKE " + per("0 0 0"))
        lines.append("TIME 0 0 0 0")
        lines += ["GROUP %s 0" % g for g in groups]
        lines += ["IP %s" % m for m in masks]
        lines += list(extra)
        self.write("ftp-data/users/" + name, "\n".join(lines) + "\n")
        os.makedirs(os.path.join(self.root, home.lstrip("/")), exist_ok=True)

    def _finish(self):
        if not self.users:
            # Connections are admitted only for ident@ip masks of some user.
            self.add_user("kvtest", "kvtest")
        passwd = os.path.join(self.root, "etc/passwd")
        with open(passwd, "w") as f:
            for name, h, uid, gid, home in self.users:
                f.write("%s:%s:%d:%d:01-01-26:%s:/bin/false\n" % (name, h, uid, gid, home))
        os.chmod(passwd, 0o600)  # root's alone, as tools/newsite.py makes it: it holds the hashes
        with open(os.path.join(self.root, "etc/group"), "w") as f:
            if "users" not in [g[0] for g in self.groups]:
                f.write("users:Default users:%d:0\n" % USERS_GID)
                # Its account file too, as every group of a site has one.
                users_file = os.path.join(self.data, "groups/users")
                if not os.path.exists(users_file):
                    self.write("ftp-data/groups/users", "GROUP users\nSLOTS -1 0 0 0\nGROUPNFO Default users\nSIMULT 0\n")
            for _, line in self.groups:
                f.write(line + "\n")
        src = [os.path.join(SRC, "demo/strings", n) for n in sorted(os.listdir(os.path.join(SRC, "demo/strings")))]
        for i, text in enumerate(self.strings_extra):
            p = os.path.join(self.tmp, "extra%d.txt" % i)
            with open(p, "w") as f:
                f.write(text)
            src.append(p)
        subprocess.run([sys.executable, os.path.join(SRC, "tools/mkstrings.py"),
                        os.path.join(self.root, "bin/kvstrings.bin")] + src, check=True)
        base = [
            "rootpath " + self.root,
            "datapath /ftp-data",
            "pwd_path /etc/passwd",
            "grp_path /etc/group",
            "ipc_key %x" % self.ipc_key,
            "RSA_CERT_FILE " + self.cert,
            "max_users 20",
            "stat_section DEFAULT /*",
            "download /* *",
            "upload /* *",
        ]
        base = [l for l in base if l.split()[0] not in self.omit]
        with open(self.conf_path, "w") as f:
            f.write("\n".join(base + self.conf_lines) + "\n")

    def add_group(self, name, description="", gid=None, fourth=0, file=True, slots=(-1, 0, 0, 0),
                  simult=0, nfo="", comment=None):
        """A line of the site group file (etc/group) and, with `file`, the group
        account file ftp-data/groups/<name>. A group "users" replaces the default line."""
        gid = gid if gid is not None else USERS_GID + 100 * (1 + len(self.groups))
        self.groups.append((name, "%s:%s:%d:%s" % (name, description, gid, fourth or "")))
        if file:
            self.write("ftp-data/groups/" + name,
                       "GROUP %s\nSLOTS %s\nGROUPNFO %s\nSIMULT %d\n"
                       % (comment if comment is not None else name, " ".join(str(v) for v in slots), nfo, simult))
        return gid

    def hook(self, name, *steps):
        """A hook program /bin/<name> inside the root: the static test program
        (a real site holds compiled programs, no shell or /dev), following
        `steps` (see tests/e2e/kvhook.cpp). Returns its path in the root."""
        dest = self.path("bin/" + name)
        shutil.copyfile(os.path.join(BUILD, "kvhook"), dest)
        os.chmod(dest, 0o755)
        self.write("bin/%s.plan" % name, "".join(s + "\n" for s in steps), mode=0o644)
        return "/bin/" + name

    # -- serving -------------------------------------------------------------
    def command(self):
        run = ["setpriv", "--bounding-set", self.bounding_set] if self.bounding_set else []
        return run + [DAEMON, "-r", self.conf_path] + self.args

    def start(self, inetd=False, bind="127.0.0.1"):
        """Serves the site; `bind` is the loopback address socat listens on."""
        self._finish()
        # The free port may be taken by a parallel test before the
        # super-server binds it; the super-server then dies, and the site is
        # served on another port rather than talking to somebody else's.
        for _ in range(5):
            p = self._start_inetd() if inetd else self._start_socat(bind)
            self.procs.append(p)
            if self._wait_listening(p, "127.0.0.1" if inetd or bind == "::" else bind):
                # The probe's daemon is gone before the test begins, so that
                # no test counts it among its own sessions, slots or log lines.
                self.wait_no_daemons(timeout=10)
                return self
            self.procs.remove(p)
            self.port = free_port()
        raise RuntimeError("super-server did not start listening")

    def _start_socat(self, bind):
        # A comma ends socat's command line unless escaped (setpriv's lists).
        exec_arg = "EXEC:" + " ".join(a.replace(",", "\\,") for a in self.command()) + ",nofork"
        # "::" takes IPv4 clients too, as IPv4-mapped addresses.
        listen = ("TCP6-LISTEN:%d,bind=[%s],ipv6only=%d" % (self.port, bind, bind != "::") if ":" in bind
                  else "TCP-LISTEN:%d,bind=%s" % (self.port, bind))
        return subprocess.Popen(self.launcher_prefix + ["socat", listen + ",reuseaddr,fork", exec_arg],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True, env=dict(os.environ, **self.env))

    def _start_inetd(self):
        conf = os.path.join(self.tmp, "inetd.conf")
        cmd = self.command()
        with open(conf, "w") as f:
            f.write("127.0.0.1:%d stream tcp nowait root %s %s\n" % (self.port, cmd[0], " ".join(["korvexd"] + cmd[1:])))
        return subprocess.Popen(own_run(os.path.join(self.tmp, "inetd-run")) + ["inetd", "-i", "-R", "100000", conf],
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def _wait_listening(self, proc, host="127.0.0.1"):
        """True once `proc` serves the port; False when it gave up."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return False
            with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
                if s.connect_ex((host, self.port)) == 0:
                    # That probe was a real connection; its daemon ends on EOF.
                    # A super-server that lost the port to another one dies
                    # at once: give it that moment before trusting the port.
                    time.sleep(0.1)
                    return proc.poll() is None
            time.sleep(0.05)
        proc.kill()
        return False

    # -- clients -------------------------------------------------------------
    def connect(self, timeout=10):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=timeout)
        return ftp

    def login(self, name, password, timeout=10):
        ftp = self.connect(timeout)
        ftp.login(name, password)
        return ftp

    def raw(self, greeting=True, timeout=10, host="127.0.0.1"):
        r = Raw(self.port, timeout, host)
        if greeting:
            r.greeting = r.reply()
        return r

    def raw_login(self, name, password, timeout=10):
        """A raw connection logged in as name (asserts the 230)."""
        r = self.raw(timeout=timeout)
        r.cmd("USER " + name)
        reply = r.cmd("PASS " + password)
        assert reply[-1].startswith("230"), reply
        return r

    # -- inspection ----------------------------------------------------------
    @contextlib.contextmanager
    def account_lock_held(self, name):
        """`name`'s account lock as the daemon makes it, kept by another
        program of the site (a live process it names) until the block ends."""
        holder = subprocess.Popen(["sleep", "600"])
        lock = self.path("ftp-data/users/%s.lock" % name)
        with open(lock, "w") as f:
            f.write(str(holder.pid))
        try:
            yield
        finally:
            os.unlink(lock)
            holder.kill()
            holder.wait()

    def path(self, relpath):
        return os.path.join(self.root, relpath.lstrip("/"))

    def paid_store(self):
        """The daemon's record store (src/accounts/paidstore.cpp), read only."""
        import sqlite3
        db = os.path.join(self.data, "paid", "paid.db")
        if not os.path.exists(db):
            return None
        return sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=30)

    def paid_record(self, path):
        """The record of what the file at `path` was paid, in words
        ("u<uid>", "unpaid" or "paid", bytes, credits or "-"), or None."""
        key = paid_key(path)
        db = self.paid_store()
        if key is None or db is None:
            return None
        with contextlib.closing(db):
            row = db.execute("SELECT uid, unpaid, bytes, credits FROM paid WHERE fs=? AND handle=? AND btime=?",
                             key).fetchone()
        if row is None:
            return None
        uid, unpaid, size, credits = row
        if unpaid:
            return ["u%d" % uid, "unpaid"]
        return ["u%d" % uid, "paid", str(size), "-" if credits is None else
                ("m%d" % -credits if credits < 0 else str(credits))]

    def paid_records(self):
        """Every record of the store: (fs, handle, btime) keys."""
        db = self.paid_store()
        if db is None:
            return []
        with contextlib.closing(db):
            return [tuple(r) for r in db.execute("SELECT fs, handle, btime FROM paid")]

    def stray_paid_records(self):
        """Records of the paid store whose files are gone: a record must
        not outlive its file."""
        kept = {paid_key(os.path.join(d, n)) for d, _, names in os.walk(self.path("site")) for n in names}
        return sorted(r for r in self.paid_records() if r not in kept)

    def log(self, name):
        try:
            with open(os.path.join(self.data, "logs", name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def daemons(self):
        """Pids of the daemons serving this site: the super-server's children
        (the daemon rewrites its command line, so it is found by parent)."""
        pids = []
        for p in self.procs:
            out = subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True, text=True)
            pids += [int(x) for x in out.stdout.split()]
        return pids

    def wait_no_daemons(self, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.daemons():
            time.sleep(0.05)
        return not self.daemons()

    def one_daemon(self, timeout=10):
        """The pid of the one session's daemon, once the super-server has
        started it (a connection is accepted before its daemon exists)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pids = self.daemons()
            if len(pids) == 1:
                return pids[0]
            time.sleep(0.05)
        raise AssertionError("expected one daemon, found %r" % self.daemons())

    # -- teardown ------------------------------------------------------------
    def stop(self):
        # Found while the super-server lives (they are found by parent); once
        # it is gone they are waited for, so that none of them is still
        # setting up the site's IPC objects when those are removed.
        left = self.daemons()
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and any(_alive(pid) for pid in left):
            time.sleep(0.05)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._remove_ipc()

    def _remove_ipc(self):
        for key in (self.ipc_key, self.ipc_key + 1):
            for flag in ("-M", "-S"):
                subprocess.run(["ipcrm", flag, "0x%x" % key], capture_output=True)


def _alive(pid):
    """True while `pid` runs (a zombie has ended its work)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


@contextlib.contextmanager
def strace_inject(pid, calls, inject):
    """strace's fault injection on the system calls `calls` of process
    `pid` (`inject` as strace's inject= takes it, e.g. "error=EIO" or
    "delay_exit=300000"), from the moment strace is attached to the end of
    the block."""
    with _strace(pid, ["-o", "/dev/null", "-e", "trace=" + calls, "-e", "inject=%s:%s" % (calls, inject)]):
        yield


@contextlib.contextmanager
def strace_log(pid, calls, out):
    """The system calls `calls` of process `pid`, as strace writes them,
    into the file `out`, from the moment strace is attached to the end of
    the block."""
    with _strace(pid, ["-o", str(out), "-e", "trace=" + calls]):
        yield


@contextlib.contextmanager
def _strace(pid, args):
    tracer = subprocess.Popen(["strace", "-qq", "-p", str(pid)] + args, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while _tracer_of(pid) != tracer.pid:
            assert time.monotonic() < deadline and tracer.poll() is None, "strace did not attach"
            time.sleep(0.02)
        yield
    finally:
        tracer.terminate()
        tracer.wait()


def _tracer_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("TracerPid:"):
                return int(line.split()[1])
    return 0


def run_at_once(calls, timeout=120):
    """Runs every call in a thread of its own, all released together by a
    barrier (as many clients starting at one moment): their results, in
    order (None for a call still running after `timeout` seconds)."""
    barrier = threading.Barrier(len(calls))
    results = [None] * len(calls)

    def run(i):
        barrier.wait(30)
        results[i] = calls[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return results
