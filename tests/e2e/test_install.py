"""From the source tree to a served site, as README's "Installing on a
server" does it: cmake --install into a temporary prefix, a new site made by
the installed newsite.py, korvexd started per connection by socket
activation (systemd-socket-activate --inetd running the command of the
installed korvex@.service), the siteop's first login and first SITE ADDUSER;
and what the tool refuses."""
import ctypes
import ftplib
import grp
import io
import os
import pty
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import pytest

from kvsite import BUILD, SRC, free_port, make_cert

NAME, PASSWORD = "admin", "Fresh#Site9"
SITE_NAME, EMAIL = "Example FTP", "ftp@example.org"
SITE_ARGS = ["--site-name", SITE_NAME, "--email", EMAIL]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    p = str(tmp_path_factory.mktemp("prefix"))
    subprocess.run(["cmake", "--install", BUILD, "--strip", "--prefix", p], check=True, capture_output=True,
                   timeout=120)
    return p


@pytest.fixture
def unit_place():
    """A directory korvex@.service reaches: none below /tmp, /var/tmp, /home
    or /root, which its PrivateTmp= and ProtectHome= keep from it."""
    place = tempfile.mkdtemp(prefix="korvex-e2e-", dir="/srv")
    yield place
    shutil.rmtree(place, ignore_errors=True)


def newsite(prefix, root, conf, *args, name=NAME, password=PASSWORD, env=None):
    """The tool as a script runs it: the site's name and address as options
    (unless the case gives its own), the password on standard input."""
    tool = os.path.join(prefix, "share", "korvex", "newsite.py")
    if not {"--site-name", "--email"} & set(args):
        args = SITE_ARGS + list(args)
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
    for program in ("korvexd", "korvex-paidsweep"):
        assert os.access(os.path.join(prefix, "sbin", program), os.X_OK)
    # Installed stripped, as README's step does it.
    sections = subprocess.run(["readelf", "-S", os.path.join(prefix, "sbin", "korvexd")], capture_output=True,
                              text=True, check=True).stdout
    assert ".symtab" not in sections and ".debug_info" not in sections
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
    with open(conf, errors="surrogateescape") as f:
        return next(l.split()[1] for l in f if l.split()[:1] == [key])


class Activated:
    """The site served through socket activation, one daemon per connection."""

    def __init__(self, command, conf, everywhere=False, host="127.0.0.1"):
        """On `host` (an IPv4 loopback address), or `everywhere` on [::] as
        the installed korvex.socket listens: IPv6 clients and IPv4-mapped
        ones."""
        self.conf, self.host = conf, host
        address, table = ("0" * 32, "tcp6") if everywhere else (socket.inet_aton(host)[::-1].hex().upper(), "tcp")
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(["systemd-socket-activate", "-l",
                                          ("[::]:%d" if everywhere else host + ":%d") % self.port, "-a",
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
        ftp.connect(self.host, self.port, timeout=15)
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


def test_new_site_serves_its_siteop_through_socket_activation(prefix, unit_place, tmp_path):
    root, conf = os.path.join(unit_place, "korvex"), os.path.join(unit_place, "korvex.conf")
    # The admin's own certificate; the run's one stays where other tests
    # find it.
    cert = shutil.copy(make_cert(str(tmp_path.parent)), unit_place)
    r = newsite(prefix, root, conf, "--cert", cert)
    assert r.returncode == 0, r.stderr
    assert conf_value(conf, "rootpath") == root and conf_value(conf, "RSA_CERT_FILE") == cert
    # Exactly one account: the siteop, with the site's hash.
    assert list(passwd_ids(root)) == [NAME]
    assert listing(os.path.join(root, "ftp-data/users")) == [NAME, "default.user"]
    # Nothing the site shows or reads speaks of the demo it was drawn from.
    for path in [conf] + [os.path.join(top, f) for top, _, files in os.walk(root) for f in files]:
        with open(path, "rb") as f:
            assert b"demo" not in f.read().lower(), path

    # The launcher lines the tool wrote for --conf: the drop-in's command
    # serves the site.
    with open(conf + ".service") as f:
        drop_in = f.read()
    # Its sessions write below the site and nowhere else.
    assert drop_in.endswith("\nReadWritePaths=\nReadWritePaths=%s\n" % root), drop_in
    command = [l for l in drop_in.splitlines() if l.startswith("ExecStart=")][-1].split("=", 1)[1].split()
    assert command[:3] == exec_start(prefix)[:1] + ["-r", conf] and command[3:] == exec_start(prefix)[1:]
    with open(conf + ".inetd") as f:
        assert " korvexd -r %s -l " % conf in f.read()
    with open(conf + ".xinetd") as f:
        assert "server_args = -r %s -l" % conf in f.read()
    site = Activated(command, conf)
    try:
        admin = site.login(NAME, PASSWORD, tls=True)
        assert admin.welcome.startswith("220 %s " % SITE_NAME), admin.welcome
        assert "Contact: " + EMAIL in admin.sendcmd("SITE RULES")
        reply = admin.sendcmd("SITE ADDUSER anna anna-pw1 *@127.0.0.1")
        assert reply.endswith("200 User anna added."), reply
        # A site without errors has an empty error log, not a missing one.
        assert admin.sendcmd("SITE ERRLOG") == "200 Log error.log is empty."
        admin.quit()
        anna = site.login("anna", "anna-pw1")
        anna.storbinary("STOR incoming/first.bin", io.BytesIO(b"k" * 5000))
        anna.quit()
    finally:
        site.stop()
    ids = passwd_ids(root)
    # Neither the siteop nor the account after it is an account of this
    # machine, nor is anna's group (the site's default one, above SiteOps);
    # the upload belongs to the new user.
    for name in (NAME, "anna"):
        with pytest.raises(KeyError):
            pwd.getpwuid(ids[name][0])
    assert ids["anna"][1] == ids[NAME][1] + 100
    with pytest.raises(KeyError):
        grp.getgrgid(ids["anna"][1])
    assert os.stat(os.path.join(root, "ftp/incoming/first.bin")).st_uid == ids["anna"][0]


def open_to_others(root):
    """What the daemon writes as root (all but the file area, whose sections
    take uploads from every user) that group or others may write, and what
    others may read of the passwd."""
    found = []
    for top, dirs, files in os.walk(root):
        if os.path.relpath(top, root) == "ftp":
            dirs[:] = []
        for p in [top] + [os.path.join(top, f) for f in files]:
            mode = os.lstat(p).st_mode & 0o7777
            if mode & 0o022 or (p.endswith("etc/passwd") and mode & 0o077):
                found.append((os.path.relpath(p, root), oct(mode)))
    return sorted(set(found))


def test_what_the_site_keeps_is_root_s_alone_after_a_day_of_work(prefix, tmp_path):
    """A session that adds a user, sends a message, files a request and logs
    in and out leaves no file or directory written as root open to other
    local users, keeps the passwd from their eyes, and every reader of the
    passwd still works at 0600."""
    root, conf = str(tmp_path / "korvex"), str(tmp_path / "korvex.conf")
    assert newsite(prefix, root, conf).returncode == 0
    assert open_to_others(root) == []
    site = Activated(exec_start(prefix), conf)
    try:
        admin = site.login(NAME, PASSWORD)
        assert admin.sendcmd("SITE ADDUSER anna anna-pw1 *@127.0.0.1").endswith("200 User anna added.")
        assert "anna" in admin.sendcmd("SITE USERS")
        assert "*%s " % NAME in admin.sendcmd("SITE GINFO SiteOps")
        assert admin.sendcmd("SITE MSG anna welcome aboard").startswith("200")
        admin.quit()
        # Private: only root reads or forges a message.
        assert os.stat(os.path.join(root, "ftp-data/msgs/anna")).st_mode & 0o777 == 0o600
        anna = site.login("anna", "anna-pw1")
        assert anna.sendcmd("SITE REQUEST Some.Film-2026").startswith("200")
        assert "welcome aboard" in anna.sendcmd("SITE MSG READ")
        anna.storbinary("STOR incoming/first.bin", io.BytesIO(b"k" * 5000))
        listed = []
        anna.retrlines("LIST incoming", listed.append)
        assert [l.split()[2] for l in listed if l.endswith("first.bin")] == ["anna"], listed
        assert "anna" in anna.sendcmd("SITE WHO")
        assert anna.sendcmd("SITE PASSWD Anna-pw2").startswith("200")
        anna.quit()
        site.login("anna", "Anna-pw2").quit()
    finally:
        site.stop()
    data = os.path.join(root, "ftp-data")
    for made in ("users/anna", "misc/requests", "logs/sysop.log", "logs/login.log", "logs/xferlog"):
        assert os.path.exists(os.path.join(data, made)), made
    assert open_to_others(root) == []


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
             "exec {py} {tool} --site-name X --email x@y --conf {conf} {root} admin")


def test_ids_step_over_the_machines_accounts(prefix, tmp_path):
    """A machine account inside the first block of ids moves the siteop's uid
    and the site's group id to the next blocks (/etc/passwd and /etc/group
    replaced for the tool's run only)."""
    with open("/etc/passwd") as f:
        (tmp_path / "passwd").write_text(f.read() + "clash:x:40500:40500::/nonexistent:/bin/false\n")
    with open("/etc/group") as f:
        (tmp_path / "group").write_text(f.read() + "clash:x:40199:\n")
    root, conf = str(tmp_path / "site"), str(tmp_path / "korvex.conf")
    script = FAKE_HOST.format(d=tmp_path, py=sys.executable, tool=os.path.join(prefix, "share/korvex/newsite.py"),
                              conf=conf, root=root)
    r = subprocess.run(["unshare", "-m", "sh", "-c", script], input=PASSWORD + "\n", capture_output=True,
                       text=True, timeout=180)
    assert r.returncode == 0, r.stderr
    assert passwd_ids(root) == {NAME: (41001, 40200)}
    with open(os.path.join(root, "etc", "group")) as f:
        assert f.read() == "SiteOps:Site operators:40200:\nUsers:Users in no other group:40300:\n"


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
def test_name_address_and_password_are_asked_on_a_terminal(prefix, tmp_path, again, made):
    root, conf = str(tmp_path / "site"), str(tmp_path / "korvex.conf")
    tool = os.path.join(prefix, "share", "korvex", "newsite.py")
    status, out = run_on_terminal([sys.executable, tool, "--conf", conf, root, NAME],
                                  ["Asked Site", "asked@example.org", PASSWORD, again])
    assert "The site's name:" in out and "The site's contact address:" in out
    assert "Password of the siteop admin:" in out and PASSWORD not in out  # no echo
    assert (status == 0) == made and os.path.exists(root) == made, out
    if made:
        assert conf_value(conf, "sitename_long") == "Asked[:space:]Site"
        assert conf_value(conf, "sitename_short") == "AskedSite"
        assert conf_value(conf, "email") == "asked@example.org"
    else:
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
    ("no site name and no terminal", NAME, PASSWORD, ["--email", EMAIL], None, "give the site's name with --site-name"),
    ("no contact address", NAME, PASSWORD, ["--site-name", SITE_NAME, "--email", "nobody"], None,
     "is not of the form user@host"),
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
