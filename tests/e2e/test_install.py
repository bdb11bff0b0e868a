"""From the source tree to a served site, as README's "Installing on a
server" does it: cmake --install into a temporary prefix, a new site made by
the installed newsite.py, korvexd started per connection by socket
activation (systemd-socket-activate --inetd running the command of the
installed korvex@.service), the siteop's first login and first SITE ADDUSER;
and what the tool refuses."""
import ctypes
import ftplib
import io
import os
import pty
import pwd
import shutil
import signal
import ssl
import subprocess
import sys
import time

import pytest

from kvsite import BUILD, SRC, free_port, make_cert

NAME, PASSWORD = "admin", "Fresh#Site9"


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    p = str(tmp_path_factory.mktemp("prefix"))
    subprocess.run(["cmake", "--install", BUILD, "--prefix", p], check=True, capture_output=True, timeout=120)
    return p


def newsite(prefix, root, conf, *args, name=NAME, password=PASSWORD, env=None):
    tool = os.path.join(prefix, "share", "korvex", "newsite.py")
    return subprocess.run([sys.executable, tool, "--conf", conf] + list(args) + [root, name],
                          input=password + "\n", capture_output=True, text=True, timeout=180, env=env)


def tree(path):
    """Every file below path with its bytes, to show that nothing changed."""
    out = {}
    for top, _, files in os.walk(path):
        for f in files:
            with open(os.path.join(top, f), "rb") as fh:
                out[os.path.relpath(os.path.join(top, f), path)] = fh.read()
    return out


def listing(path):
    return sorted(os.listdir(path))


def test_install_puts_daemon_tools_site_data_and_units_under_the_prefix(prefix):
    share = os.path.join(prefix, "share", "korvex")
    assert os.access(os.path.join(prefix, "sbin", "korvexd"), os.X_OK)
    for tool in ("newsite.py", "mkstrings.py"):
        assert os.access(os.path.join(share, tool), os.X_OK)
    for rel in ("strings", "ftp-data/text", "ftp-data/help", "ftp-data/misc"):
        assert listing(os.path.join(share, rel)) == listing(os.path.join(SRC, "demo", rel)), rel
    # Templates only: none of the demo's accounts, passwd or group file.
    assert listing(os.path.join(share, "ftp-data/users")) == ["default.user"]
    assert listing(os.path.join(share, "ftp-data/groups")) == ["default.group"]
    assert not os.path.exists(os.path.join(share, "etc"))
    daemon = os.path.join(prefix, "sbin", "korvexd")
    units = os.path.join(prefix, "lib", "systemd", "system")
    with open(os.path.join(units, "korvex@.service")) as f:
        assert "ExecStart=%s -l -i -o\n" % daemon in f.read()
    for launcher in ("korvex.inetd", "korvex.xinetd"):
        with open(os.path.join(share, launcher)) as f:
            assert daemon in f.read()
    # systemd's own reading of the units; it also fails a missing ExecStart.
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", "korvex.socket", "korvex@.service"],
                       cwd=units, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and not r.stderr.strip(), r.stderr


def exec_start(prefix):
    with open(os.path.join(prefix, "lib", "systemd", "system", "korvex@.service")) as f:
        return next(l for l in f if l.startswith("ExecStart=")).split("=", 1)[1].split()


def listening(port, table="tcp", address="0100007F"):
    """True once a socket listens on 127.0.0.1:port (or the address of the
    table given), read from the kernel's table: a probe connection would be
    a session of its own."""
    want = "%s:%04X" % (address, port)
    with open("/proc/net/" + table) as f:
        return any(l.split()[1] == want and l.split()[3] == "0A" for l in list(f)[1:])


def conf_value(conf, key):
    with open(conf) as f:
        return next(l.split()[1] for l in f if l.split()[:1] == [key])


class Activated:
    """The site served through socket activation, one daemon per connection."""

    def __init__(self, command, conf, everywhere=False):
        """On 127.0.0.1, or `everywhere` on [::] as the installed
        korvex.socket listens: IPv6 clients and IPv4-mapped ones."""
        self.conf = conf
        address, table = ("0" * 32, "tcp6") if everywhere else ("0100007F", "tcp")
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(["systemd-socket-activate", "-l",
                                          ("[::]:%d" if everywhere else "127.0.0.1:%d") % self.port, "-a",
                                          "--inetd"] + command + ["-r", conf],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            deadline = time.monotonic() + 10
            while (self.proc.poll() is None and time.monotonic() < deadline
                   and not listening(self.port, table, address)):
                time.sleep(0.05)
            if self.proc.poll() is None and listening(self.port, table, address):
                return
            self.stop()  # the port went to another test first
        raise RuntimeError("systemd-socket-activate did not listen")

    def login(self, name, password, tls=False):
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
            ftp = ftplib.FTP_TLS(context=ctx)
        else:
            ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=15)
        ftp.login(name, password)
        return ftp

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)
        key = int(conf_value(self.conf, "ipc_key"), 16)
        for k in (key, key + 1):
            for flag in ("-M", "-S"):
                subprocess.run(["ipcrm", flag, "0x%x" % k], capture_output=True)


def passwd_ids(root):
    with open(os.path.join(root, "etc", "passwd")) as f:
        return {l.split(":")[0]: (int(l.split(":")[2]), int(l.split(":")[3])) for l in f if l.strip()}


def test_new_site_serves_its_siteop_through_socket_activation(prefix, tmp_path):
    root, conf = str(tmp_path / "korvex"), str(tmp_path / "korvex.conf")
    cert = make_cert(str(tmp_path))  # the admin's own certificate
    r = newsite(prefix, root, conf, "--cert", cert)
    assert r.returncode == 0, r.stderr
    assert conf_value(conf, "rootpath") == root and conf_value(conf, "RSA_CERT_FILE") == cert
    # Exactly one account: the siteop, with the site's hash.
    assert list(passwd_ids(root)) == [NAME]
    assert listing(os.path.join(root, "ftp-data/users")) == [NAME, "default.user"]

    site = Activated(exec_start(prefix), conf)
    try:
        admin = site.login(NAME, PASSWORD, tls=True)
        reply = admin.sendcmd("SITE ADDUSER anna anna-pw1 *@127.0.0.1")
        assert reply.endswith("200 User anna added."), reply
        admin.quit()
        anna = site.login("anna", "anna-pw1")
        anna.storbinary("STOR incoming/first.bin", io.BytesIO(b"k" * 5000))
        anna.quit()
    finally:
        site.stop()
    ids = passwd_ids(root)
    # Neither the siteop nor the account after it is an account of this
    # machine; the upload belongs to the new user.
    for name in (NAME, "anna"):
        with pytest.raises(KeyError):
            pwd.getpwuid(ids[name][0])
    assert os.stat(os.path.join(root, "ftp/incoming/first.bin")).st_uid == ids["anna"][0]


def test_new_site_lists_for_curl_over_ipv4_and_ipv6(prefix, tmp_path):
    """Its configuration offers EPSV for IPv6 (`ipv6 1`, the short RFC 2428
    answer): the data connection has the control connection's family and
    address, for an IPv4 client (seen IPv4-mapped) and one on [::1]."""
    root, conf = str(tmp_path / "korvex"), str(tmp_path / "korvex.conf")
    r = newsite(prefix, root, conf, "--mask", "*@127.0.0.1", "--mask", "*@::1")
    assert r.returncode == 0, r.stderr
    with open(os.path.join(root, "ftp/incoming/hello.txt"), "w") as f:
        f.write("hello\n")
    site = Activated(exec_start(prefix), conf, everywhere=True)
    try:
        for host in ("127.0.0.1", "[::1]"):
            got = subprocess.run(["curl", "-sS", "--max-time", "20", "--user", "%s:%s" % (NAME, PASSWORD),
                                  "--list-only", "ftp://%s:%d/incoming/" % (host, site.port)],
                                 capture_output=True, text=True, timeout=60)
            assert (got.returncode, got.stdout.split()) == (0, ["hello.txt"]), (host, got.stderr)
    finally:
        site.stop()


FAKE_HOST = ("mount --bind {d}/passwd /etc/passwd && mount --bind {d}/group /etc/group && "
             "exec {py} {tool} --conf {conf} {root} admin")


def test_ids_step_over_the_machines_accounts(prefix, tmp_path):
    """A machine account inside the first block of ids moves the siteop's uid
    and the site's group id to the next blocks (/etc/passwd and /etc/group
    replaced for the tool's run only)."""
    with open("/etc/passwd") as f:
        (tmp_path / "passwd").write_text(f.read() + "clash:x:40500:40500::/nonexistent:/bin/false\n")
    with open("/etc/group") as f:
        (tmp_path / "group").write_text(f.read() + "clash:x:40099:\n")
    root, conf = str(tmp_path / "site"), str(tmp_path / "korvex.conf")
    script = FAKE_HOST.format(d=tmp_path, py=sys.executable, tool=os.path.join(prefix, "share/korvex/newsite.py"),
                              conf=conf, root=root)
    r = subprocess.run(["unshare", "-m", "sh", "-c", script], input=PASSWORD + "\n", capture_output=True,
                       text=True, timeout=180)
    assert r.returncode == 0, r.stderr
    assert passwd_ids(root) == {NAME: (41001, 40100)}
    with open(os.path.join(root, "etc", "group")) as f:
        assert f.read() == "SiteOps:Site operators:40100:\n"


def test_ipc_key_steps_over_one_in_use(prefix, tmp_path):
    """The same path asks for the same key; when its directory-log key is
    held by somebody else, the site gets a pair that is wholly free."""
    root, conf = str(tmp_path / "site"), str(tmp_path / "korvex.conf")
    assert newsite(prefix, root, conf).returncode == 0
    first = int(conf_value(conf, "ipc_key"), 16)
    shutil.rmtree(root)
    os.remove(conf)
    libc = ctypes.CDLL(None, use_errno=True)
    shmid = libc.shmget(ctypes.c_int32(first + 1).value, 1024, 0o1000 | 0o600)  # IPC_CREAT
    assert shmid >= 0, os.strerror(ctypes.get_errno())
    try:
        r = newsite(prefix, root, conf)
        assert r.returncode == 0, r.stderr
        second = int(conf_value(conf, "ipc_key"), 16)
        assert second != first and second % 2 == 0
    finally:
        libc.shmctl(shmid, 0, None)  # IPC_RMID


def run_on_terminal(argv, answers):
    """Runs argv with a terminal of its own (as an admin's shell gives it),
    typing each answer after the next prompt; its exit status and output."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    def read():
        try:
            return os.read(fd, 4096)
        except OSError:  # the terminal closed with the tool's end
            return b""

    out, deadline = b"", time.monotonic() + 120
    for answer in answers:
        while not out.rstrip().endswith(b":") and time.monotonic() < deadline:
            chunk = read()
            if not chunk:
                break
            out += chunk
        os.write(fd, answer.encode() + b"\n")
        out += b"|"
    while chunk := read():
        out += chunk
    return os.waitpid(pid, 0)[1], out.decode(errors="replace")


@pytest.mark.parametrize("again,made", [(PASSWORD, True), (PASSWORD + "x", False)], ids=["same", "differs"])
def test_password_is_asked_twice_on_a_terminal(prefix, tmp_path, again, made):
    root, conf = str(tmp_path / "site"), str(tmp_path / "korvex.conf")
    tool = os.path.join(prefix, "share", "korvex", "newsite.py")
    status, out = run_on_terminal([sys.executable, tool, "--conf", conf, root, NAME], [PASSWORD, again])
    assert "Password of the siteop admin:" in out and PASSWORD not in out  # no echo
    assert (status == 0) == made and os.path.exists(root) == made, out
    if not made:
        assert "the two passwords differ" in out and not os.path.exists(conf)


def no_openssl_env(tmp_path):
    """A PATH that holds everything but openssl."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    return dict(os.environ, PATH=str(bin_dir))


# Each case: what the admin gives (name, password, extra arguments), what
# stands already, and the words of the refusal.
REFUSALS = [
    ("existing site", NAME, PASSWORD, [], "root", "is not an empty directory"),
    ("existing configuration", NAME, PASSWORD, [], "conf", "exists; an existing site is left alone"),
    ("template name", "default.x", PASSWORD, [], None, "account templates"),
    ("colon in name", "a:b", PASSWORD, [], None, "no blanks"),
    ("long name", "n" * 24, PASSWORD, [], None, "1 to 23 characters"),
    ("empty password", NAME, "", [], None, "password is empty"),
    ("password PASS cannot give", NAME, "-secret", [], None, "cannot start with"),
    ("long password", NAME, "p" * 21, [], None, "at most 20"),
    ("mask without @", NAME, PASSWORD, ["--mask", "127.0.0.1"], None, "ident@address"),
    ("certificate without key", NAME, PASSWORD, ["--cert", "/etc/hostname"], None, "its private key"),
    ("no openssl: nothing is left", NAME, PASSWORD, [], "no-openssl", "openssl is needed"),
]


@pytest.mark.parametrize("case,name,password,args,before,words", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_the_tool_refuses_and_touches_nothing(prefix, tmp_path, case, name, password, args, before, words):
    root, conf = str(tmp_path / "site"), str(tmp_path / "korvex.conf")
    env = None
    if before == "root":
        os.makedirs(os.path.join(root, "etc"))
        (tmp_path / "site" / "etc" / "passwd").write_text("old:x:1:1::/:/bin/false\n")
    elif before == "conf":
        (tmp_path / "korvex.conf").write_text("rootpath /elsewhere\n")
    elif before == "no-openssl":
        env = no_openssl_env(tmp_path)
    was = tree(str(tmp_path))
    r = newsite(prefix, root, conf, *args, name=name, password=password, env=env)
    assert r.returncode != 0 and words in r.stderr, r.stderr
    assert tree(str(tmp_path)) == was
    if before != "root":
        assert not os.path.exists(root)
