"""Login with real clients, the refusals after the password, the session's
LOGIN and LOGOUT lines, STAT, the ident query and bouncer connections."""
import errno
import os
import random
import re
import socket
import subprocess
import threading
import time

import pytest

from kvsite import DAEMON, Raw

# Entry points a login runs through; while any of them is still a weak
# stand-in in the daemon, these tests cannot run.
NEEDED = ["yyparse()", "pw_check(", "getpwnam(", "lockload_userfile(", "update_user(", "init_shm()",
          "users_online(", "howmanytimes(", "check_user_ip_list("]


def _missing_entry_points(names):
    out = subprocess.run(["nm", "-C", DAEMON], capture_output=True, text=True).stdout
    defined = {}
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ (\w) (.*)$", line)
        if m and "[clone" not in m.group(2):
            defined.setdefault(m.group(2), set()).add(m.group(1))
    missing = []
    for name in names:
        kinds = set().union(*[k for sym, k in defined.items() if sym.startswith(name)] or [set()])
        if not kinds - {"W", "w", "V", "v"}:
            missing.append(name)
    return missing


def require(*names):
    missing = _missing_entry_points(names)
    if missing:
        pytest.fail("not linked in yet: " + ", ".join(missing))


@pytest.fixture(autouse=True)
def _login_stack():
    require(*NEEDED)


def login_raw(r, name, password):
    assert r.cmd("USER " + name)[-1].startswith("331")
    return r.cmd("PASS " + password)


def wait_for_log(site, logname, text, timeout=5):
    """The log's text once it holds `text` (sessions write it as they end)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and text not in site.log(logname):
        time.sleep(0.05)
    return site.log(logname)


def wait_for_logouts(site, count, timeout=10):
    """Waits until `count` sessions have logged out and every session of the
    site has ended. A session writes its LOGOUT line before it locks and
    writes its user file back, so the line alone (even with no lock file
    there yet) does not mean the file is written: the process's end does."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if site.log("login.log").count("LOGOUT:") >= count and not site.daemons():
            return
        time.sleep(0.05)
    raise AssertionError("%d logouts not done: login.log %r, daemons %r"
                         % (count, site.log("login.log"), site.daemons()))


def user_time_line(site, name):
    with open(site.path("ftp-data/users/" + name)) as f:
        return [l for l in f.read().splitlines() if l.startswith("TIME ")][-1].split()


# -- logging in ---------------------------------------------------------------

@pytest.mark.parametrize("client", ["ftplib", "curl", "lftp"])
def test_clients_log_in(site, client):
    site.add_user("demo", "demo123")
    site.start()
    if client == "ftplib":
        ftp = site.login("demo", "demo123")
        assert ftp.voidcmd("NOOP").startswith("200")
        ftp.quit()
    elif client == "curl":
        r = subprocess.run(["curl", "-sv", "--max-time", "20", "-Q", "NOOP",
                            "ftp://demo:demo123@127.0.0.1:%d/" % site.port],
                           capture_output=True, text=True)
        assert "< 230" in r.stderr
    else:
        # lftp takes TLS when offered: the login runs over AUTH TLS.
        r = subprocess.run(["lftp", "-d", "-c", "set net:max-retries 1; set net:timeout 10; "
                            "set ssl:verify-certificate no; open -u demo,demo123 ftp://127.0.0.1:%d; "
                            "quote NOOP" % site.port], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr[-2000:]
        assert "<--- 230" in r.stderr
    log = wait_for_log(site, "login.log", "LOGOUT:")
    assert re.search(r'LOGIN: .*NONE "demo" "users" "No TagLine Set"', log)


def test_password_kinds(site):
    site.add_user("hashed", "s3cret")
    site.add_user("star", "*")
    site.add_user("mail", "@")
    site.add_user("old", "x")
    md5 = subprocess.run(["openssl", "passwd", "-1", "-salt", "ab", "oldpass"], capture_output=True,
                         text=True, check=True).stdout.strip()
    site.users[-1] = ("old", md5) + site.users[-1][2:]
    site.start()
    for name, password in [("hashed", "s3cret"), ("star", "anything at all"), ("mail", "me@example.org"),
                           ("old", "oldpass")]:
        site.login(name, password).quit()
    # The crypt(3) hash has been replaced by the site's own hash form.
    with open(site.path("etc/passwd")) as f:
        old = [l for l in f if l.startswith("old:")][0].split(":")
    assert len(old[1]) == 50 and old[1].startswith("$")
    site.login("old", "oldpass").quit()
    log = site.log("login.log")
    assert "User 'star' logged in with password 'anything at all'" in log
    assert "User 'mail' logged in with password 'me@example.org'" in log


def test_email_account_refuses_a_non_address(site):
    site.add_user("mail", "@")
    site.start()
    r = site.raw()
    for bad in ("me@", "@example.org", "plain"):
        assert login_raw(r, "mail", bad)[-1].startswith("530")
    assert login_raw(r, "mail", "me@example.org")[-1].startswith("230")


def test_dash_password_suppresses_continuation_lines(site):
    require("show_message(")
    site.add_user("demo", "demo123")
    site.write("ftp-data/text/welcome.txt", "Hello there\n")
    site.conf("welcome_msg /ftp-data/text/welcome.txt *")
    site.start()
    full = login_raw(site.raw(), "demo", "demo123")
    assert len(full) > 1 and full[-1].startswith("230 ")
    quiet = login_raw(site.raw(), "demo", "-demo123")
    assert len(quiet) == 1 and quiet[0].startswith("230 ")


def test_pass_without_user(site):
    site.add_user("demo", "demo123")
    site.start()
    r = site.raw()
    assert r.cmd("PASS demo123")[-1].startswith("503")
    assert login_raw(r, "demo", "demo123")[-1].startswith("230")
    assert r.cmd("USER demo")[-1].startswith("530")


def test_wrong_passwords_count_to_disconnect(site):
    site.add_user("demo", "demo123")
    site.start()
    r = site.raw()
    for attempt in range(4):
        start = time.monotonic()
        assert r.cmd("USER demo")[-1].startswith("331")
        assert r.cmd("PASS wrong")[-1].startswith("530")
        # Each failure makes the daemon wait one more second after USER.
        assert time.monotonic() - start >= attempt - 0.2
    assert r.closed()
    log = site.log("login.log")
    assert log.count("demo: *@127.0.0.1 (127.0.0.1): Login failure.") == 4
    assert "demo: *@127.0.0.1 (127.0.0.1): Repeated login failures." in log


# -- refusals after the password -----------------------------------------------

def expired(site):
    site.add_user("u", "pw", extra=["EXPIRES 1000"])
    return "u: user expired."


def masked_out(site):
    site.add_user("u", "pw", masks=("*@10.0.0.1",))
    return "u: *@127.0.0.1 (127.0.0.1): Bad user@host."


def deleted(site):
    site.add_user("u", "pw", flags="36")
    site.write("ftp-data/byefiles/u.bye", "Gone for good\n")
    return "u: *@127.0.0.1 (127.0.0.1): Deleted."


def shut_down(site):
    site.add_user("u", "pw", flags="3")
    site.conf("shutdown 1")
    return None


def outside_time_frame(site):
    hour = time.localtime().tm_hour
    site.add_user("u", "pw", extra=["TIMEFRAME %d %d" % ((hour + 1) % 24, (hour + 2) % 24)])
    return None


@pytest.mark.parametrize("setup", [expired, masked_out, deleted, shut_down, outside_time_frame])
def test_refusals_end_the_session(site, setup):
    logline = setup(site)
    site.add_user("other", "pw")  # admits the connection at connect time
    site.start()
    r = site.raw()
    assert r.cmd("USER u")[-1].startswith("331")
    reply = r.cmd("PASS pw")
    assert reply[-1][:3] in ("530", "550")
    assert r.closed()
    if logline:
        assert logline in site.log("login.log")
    # The user file lock was given back.
    assert not os.path.exists(site.path("ftp-data/users/u.lock"))


def small_site(site, extra_slots):
    """One slot for users without the exempt flag, a few more for exempt ones."""
    site.omit.add("max_users")
    site.conf("max_users 1 %d" % extra_slots)
    site.add_user("u", "pw", flags="3")
    site.add_user("exempt", "pw", flags="4")
    site.start()


def test_site_full(site):
    small_site(site, 1)
    first = site.login("exempt", "pw")
    r = site.raw()
    assert login_raw(r, "u", "pw")[-1].startswith("530")
    assert r.closed()
    # Users with the exempt flag still get in.
    site.login("exempt", "pw").quit()
    first.quit()


def test_ghost_login(site):
    small_site(site, 2)
    ghost = site.raw()
    login_raw(ghost, "u", "pw")
    time.sleep(1.1)  # only a session idle since an earlier second is a ghost
    # "!" before the name removes the user's idle session first.
    r = site.raw()
    assert login_raw(r, "!u", "pw")[-1].startswith("230")
    assert ghost.closed()
    assert "'u' killed a ghost with PID" in wait_for_log(site, "login.log", "killed a ghost")
    # With the site full after the kill, the refusal is still a 530.
    exempt = site.login("exempt", "pw")
    again = site.raw()
    assert login_raw(again, "!u", "pw")[-1].startswith("530 ")
    assert again.closed()
    exempt.quit()


def test_per_user_limit_keeps_the_connection(site):
    site.add_user("limited", "pw", flags="3", extra=["LOGINS 1 0 -1 -1"])
    site.add_user("other", "pw2", flags="3")
    site.start()
    first = site.login("limited", "pw")
    r = site.raw()
    assert login_raw(r, "limited", "pw")[-1].startswith("530")
    # Still connected and not logged in; another account logs in on it.
    assert r.cmd("PWD")[-1].startswith("530")
    assert login_raw(r, "other", "pw2")[-1].startswith("230")
    assert r.cmd("NOOP")[-1].startswith("200")
    r.cmd("QUIT")
    first.quit()
    wait_for_logouts(site, 2)
    assert not os.path.exists(site.path("ftp-data/users/limited.lock"))


# -- the session's records -------------------------------------------------------

def test_login_logout_lines_and_user_file(site):
    site.add_user("demo", "demo123", groups=("staff",), extra=["TAGLINE Hello there"])
    site.start()
    ftp = site.login("demo", "demo123")
    time.sleep(1.2)
    ftp.quit()
    wait_for_logouts(site, 1)
    log = site.log("login.log")
    stamp = r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} \[\d+ *\] "
    # No ident was asked for (-I): the LOGIN line says so.
    assert re.search(stamp + r'LOGIN: <UNKNOWN>@127\.0\.0\.1 \(127\.0\.0\.1\) NONE "demo" "staff" "Hello there"$',
                     log, re.M)
    assert re.search(stamp + r'LOGOUT: \*@127\.0\.0\.1 \(127\.0\.0\.1\) "demo" "staff" "Hello there"$', log, re.M)
    time_line = user_time_line(site, "demo")
    assert time_line[1] == "1"          # login count
    assert int(time_line[2]) > 0        # last login
    assert int(time_line[4]) >= 1       # seconds online today
    site.login("demo", "demo123").quit()
    wait_for_logouts(site, 2)
    assert user_time_line(site, "demo")[1] == "2"


def test_hidden_addresses_in_login_lines(site):
    site.args.append("-x")
    site.add_user("demo", "demo123")
    site.start()
    site.login("demo", "demo123").quit()
    log = wait_for_log(site, "login.log", "LOGOUT:")
    assert 'LOGIN: disabled@disabled (disabled) NONE "demo" "users"' in log
    assert 'LOGOUT: disabled@disabled (disabled) "demo" "users"' in log
    assert "127.0.0.1" not in log


def test_stat_shows_the_session(site):
    site.add_user("demo", "demo123")
    site.conf("sitename_long Test[:space:]Site")
    site.start()
    r = site.raw()
    login_raw(r, "demo", "demo123")
    lines = r.cmd("STAT")
    assert lines[0].startswith("211-") and lines[-1].startswith("211 ")
    text = "\n".join(lines)
    assert "Test Site" in text and "Logged in as demo" in text
    assert "Image" in text and "File" in text and "Stream" in text
    assert "No data connection" in text


def test_stat_shows_the_data_connection(site):
    require("passive(")
    site.add_user("demo", "demo123")
    site.start()
    r = site.raw()
    login_raw(r, "demo", "demo123")
    # A passive socket is shown with its address in PORT form.
    assert r.cmd("PASV")[-1].startswith("227")
    text = "\n".join(r.cmd("STAT"))
    assert re.search(r"in Passive mode \(127,0,0,1,\d+,\d+\)", text)
    assert r.cmd("PORT 127,0,0,1,4,1")[-1].startswith("200")
    assert "PORT (127,0,0,1,4,1)" in "\n".join(r.cmd("STAT"))


@pytest.mark.parametrize("shutdown,flags,code", [("0", "3", "230"), ("1", "1", "230"), ("1", "3", "530")])
def test_shutdown_lets_siteops_in(site, shutdown, flags, code):
    site.conf("shutdown " + shutdown)
    site.add_user("u", "pw", flags=flags)
    site.start()
    assert login_raw(site.raw(), "u", "pw")[-1].startswith(code)


@pytest.mark.parametrize("idle,flags,timed_out", [("-1", "3", True), ("0", "3", False), ("-1", "I", False)])
def test_idle_time_after_login(site, idle, flags, timed_out):
    site.args += ["-t", "2"]
    site.add_user("u", "pw", flags=flags, extra=["GENERAL 0,0 %s 0 0" % idle])
    site.start()
    r = site.raw()
    assert login_raw(r, "u", "pw")[-1].startswith("230")
    time.sleep(3.5)
    if timed_out:
        assert r.reply()[-1].startswith("421")
    else:
        assert r.cmd("NOOP")[-1].startswith("200")


# -- ident and bouncers ------------------------------------------------------------

class FakeIdentd:
    """An ident service on port 113 of a loopback address of its own, which
    answers each query by `mode`. The port is fixed by the protocol, so each
    service takes an address no other test (of this run or a parallel one)
    holds; the client connects from that address, where the daemon asks."""

    def __init__(self, mode):
        self.mode = mode
        self.held = None  # seconds a "slow" query stayed open, once it ended
        self.query_ended = threading.Event()
        self.sock, self.addr = self._bind()
        self.sock.listen(5)
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _bind():
        rng = random.Random()
        for _ in range(50):
            addr = "127.113.%d.%d" % (rng.randrange(256), rng.randrange(1, 255))
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                sock.bind((addr, 113))
                return sock, addr
            except OSError as e:
                sock.close()
                if e.errno != errno.EADDRINUSE:
                    raise
        raise RuntimeError("no free loopback address for an ident service")

    def _serve(self):
        while self.running:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with c:
                c.settimeout(5)
                try:
                    req = c.recv(100).decode()
                    peer, local = [p.strip() for p in req.strip().split(",")]
                    if self.mode == "user":
                        c.sendall(("%s , %s : USERID : UNIX : alice\r\n" % (peer, local)).encode())
                    elif self.mode == "long":
                        # The longest user id the daemon reads.
                        c.sendall(("%s , %s : USERID : UNIX : %s\r\n" % (peer, local, "u" * 255)).encode())
                    elif self.mode == "unknown":
                        c.sendall(("%s , %s : USERID : UNIX : UnKnOwN\r\n" % (peer, local)).encode())
                    elif self.mode == "ports":
                        c.sendall(("%d , %s : USERID : UNIX : alice\r\n" % (int(peer) + 1, local)).encode())
                    elif self.mode == "slow":
                        # Never answers: the query ends when the daemon
                        # gives up and closes it.
                        start = time.monotonic()
                        c.settimeout(10)
                        if c.recv(100) == b"":
                            self.held = time.monotonic() - start
                        self.query_ended.set()
                except OSError:
                    self.query_ended.set()

    def close(self):
        self.running = False
        self.sock.close()
        self.thread.join()


@pytest.mark.parametrize("mode,ident", [("user", "alice"), ("unknown", "<UNKNOWN>"),
                                        ("ports", "<UNKNOWN>"), ("slow", "<UNKNOWN>")])
def test_ident_query(site, mode, ident):
    identd = FakeIdentd(mode)
    try:
        site.args.remove("-I")
        site.add_user("demo", "demo123", masks=("*@" + identd.addr,))
        site.start()
        r = Raw(site.port, source=identd.addr)
        assert r.reply()[-1].startswith("220")
        if mode == "slow":
            # The daemon gave up the unanswered query on its own after its
            # two seconds (timed at the ident service, so that a slow start
            # of the daemon under load does not count).
            assert identd.query_ended.wait(10)
            assert identd.held is not None and 1.0 <= identd.held < 3.5, identd.held
        assert login_raw(r, "demo", "demo123")[-1].startswith("230")
        r.cmd("QUIT")
    finally:
        identd.close()
    log = wait_for_log(site, "login.log", "LOGOUT:")
    assert "LOGIN: %s@%s (%s) NONE" % (ident, identd.addr, identd.addr) in log


def start_behind_bouncer(site, option):
    """Serves the site on 127.0.0.3 (connections to 127.0.0.1 never count as
    bouncer connections) with -b or -B."""
    site.args.append(option)
    site.start(bind="127.0.0.3")


def test_bouncer_announces_the_client(site):
    site.conf("bouncer_ip 127.0.0.1")
    site.add_user("demo", "demo123", masks=("joe@10.9.8.7",))
    start_behind_bouncer(site, "-B")
    r = Raw(site.port, host="127.0.0.3", source="127.0.0.1")
    r.send("IDNT joe@10.9.8.7:client.example")
    assert r.reply()[-1].startswith("220")
    assert login_raw(r, "demo", "demo123")[-1].startswith("230")
    r.cmd("QUIT")
    log = wait_for_log(site, "login.log", "LOGOUT:")
    assert 'LOGIN: joe@client.example (10.9.8.7) 127.0.0.1 "demo"' in log


# The refusals come before the site's data path is known, so their log lines
# go to the built-in one; the client sees the connection closed unanswered.
@pytest.mark.parametrize("source,first", [
    ("127.0.0.1", "IDNT joe10.9.8.7"),
    ("127.0.0.1", "IDNT a@b@10.9.8.7"),
    ("127.0.0.1", "IDNT joe@10.9.8.7:a:b"),
    ("127.0.0.1", "USER demo"),
    ("127.0.0.4", "IDNT joe@10.9.8.7"),  # not from a bouncer, and -B
])
def test_bouncer_refusals(site, source, first):
    site.conf("bouncer_ip 127.0.0.1")
    site.add_user("demo", "demo123", masks=("*@*",))
    start_behind_bouncer(site, "-B")
    r = Raw(site.port, host="127.0.0.3", source=source)
    r.send(first)
    assert r.closed()
    assert r.buf == b""


def test_direct_client_with_optional_bouncer(site):
    site.conf("bouncer_ip 127.0.0.1")
    site.add_user("demo", "demo123", masks=("*@127.0.0.4",))
    start_behind_bouncer(site, "-b")
    r = Raw(site.port, host="127.0.0.3", source="127.0.0.4")
    assert r.reply()[-1].startswith("220")
    assert login_raw(r, "demo", "demo123")[-1].startswith("230")
