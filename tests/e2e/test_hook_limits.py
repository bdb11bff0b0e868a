"""Hook programs kept within bounds: a program never outlives its session
(idle time-out, a client that leaves, a signal), its output reaches the
client bounded and cleaned, passwords never stand on its command line, and
it sees only the script environment."""
import os
import signal
import socket
import time

import pytest

from kvsite import _alive
from test_download import PASSWORD, epsv_port
from test_hooks import HOOKLOG, UID, recorded, serve

PIDFILE = "/ftp-data/hooks/program.pid"  # the programs write their pid here


def program_pid(site, timeout=10):
    """The pid of the running program, once it has written it."""
    path = site.path(PIDFILE)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                return int(text)
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise AssertionError("the program never started")


def gone_within(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not _alive(pid):
            return True
        time.sleep(0.05)
    return False


def login(site, user="anna", timeout=10):
    r = site.raw(timeout=timeout)
    r.cmd("USER " + user)
    assert r.cmd("PASS " + PASSWORD)[-1].startswith("230")
    return r


def start_stor(r, name):
    """EPSV and STOR without waiting for the reply: (data socket)."""
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    r.send("STOR " + name)
    return d


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


# -- a program ends with its session -------------------------------------------

HANG = ("pidfile " + PIDFILE, "say started", "sleep 1000")


@pytest.mark.parametrize("kind, ending", [
    ("custom", "idle"),
    ("custom", "leave"),
    ("custom", "signal"),
    ("pre_check", "idle"),
    ("pre_check", "leave"),
    ("stubborn", "leave"),  # ignores SIGTERM: SIGKILL after the grace
    # The program ends at once and leaves a child behind in its group that
    # ignores SIGTERM; the session goes on, then ends with QUIT.
    ("background", "quit"),
])
def test_a_program_ends_with_its_session(site, kind, ending):
    steps = {"stubborn": ("ignore 15",), "background": ("background", "ignore 15")}.get(kind, ()) + HANG
    hang = site.hook("hang", *steps)
    if ending == "idle":
        site.args += ["-t", "2"]
    # With the idler flag no idle time-out ends the session: only the
    # client's leaving can.
    flags = "1" if ending == "idle" else "1I"
    site.add_user("anna", PASSWORD, uid=UID, ratio=3, flags=flags)
    conf = ["pre_check " + hang] if kind == "pre_check" else ["site_cmd HANG EXEC " + hang]
    conf += ["custom-hang *", "ipv6 1", "ipv6_rfc_response 1"]
    os.chmod(site.path("site"), 0o777)
    os.makedirs(site.path("ftp-data/hooks"), mode=0o777)
    os.chmod(site.path("ftp-data/hooks"), 0o777)
    for line in conf:
        site.conf(line)
    site.start()
    r = login(site)
    daemon = site.one_daemon()
    if kind == "pre_check":
        d = start_stor(r, "f.bin")
    else:
        r.send("SITE HANG")
    pid = program_pid(site)
    start = time.monotonic()
    if ending == "quit":
        assert r.reply()[-1].startswith("200 ")
        assert r.cmd("NOOP")[-1].startswith("200")
        assert _alive(pid)
        assert r.cmd("QUIT")[-1].startswith("221")
    elif ending == "idle":
        assert r.reply()[-1].startswith("421")
        assert time.monotonic() - start < 5
    elif ending == "leave":
        r.close()
    else:
        os.kill(daemon, signal.SIGTERM)
    assert gone_within(pid, 6), "the program outlived its session"
    assert gone_within(daemon, 3), "the session is still there"
    if kind == "pre_check":
        d.close()


# -- output reaches the client bounded and cleaned ------------------------------

@pytest.mark.parametrize("keyword", ["pre_dir_check", "pre_check"])
def test_a_flood_of_hook_output_is_cut_and_memory_stays_flat(site, keyword):
    # 64 MB in 671,040 lines; the program exits 0, so the command goes on.
    flood = site.hook("flood", "spew 671040 " + "x" * 99, "exit 0")
    serve(site, keyword + " " + flood)
    r = login(site, timeout=60)
    daemon = site.one_daemon()
    before = status_kb(daemon, "VmRSS")
    if keyword == "pre_dir_check":
        out = r.cmd("MKD big")
        assert out[-1].startswith("257")
    else:
        r.cmd("TYPE I")
        d = start_stor(r, "big.bin")
        out = r.reply()
        assert out[-1].startswith("150")
    peak = status_kb(daemon, "VmHWM")
    assert peak - before < 16 * 1024, (before, peak)
    assert len([l for l in out if l.endswith("x" * 99)]) == 9999
    assert [l[5:] for l in out if "Truncated" in l] == ["*** Truncated ***"]
    if keyword == "pre_check":
        d.sendall(b"data")
        d.close()
        assert r.reply()[-1].startswith("226")


def test_a_custom_command_cut_by_its_bound_succeeds(site):
    # Far more than a pipe holds: after the cut the rest is read and
    # dropped, and the program, which ends by itself, decides.
    big = site.hook("big", "spew 200000 line", "exit 0")
    site.conf("site_cmd BIG EXEC " + big)
    site.conf("custom-big *")
    serve(site)
    r = login(site)
    out = r.cmd("SITE BIG")
    assert len(out) == 10001 and out[-2] == "200- *** Truncated ***"
    assert out[-1] == "200 Command Successful."


# Past the cut: a program that writes on (fast, or a little and then
# nothing, its output open or closed, deaf to SIGTERM) is ended within the
# drain's bounds and the command answered as failed: it was not let finish;
# one that ends by itself decides by its exit status.
@pytest.mark.parametrize("steps, last", [
    (("spew 1000000000 " + "x" * 99,), "200 Command failed."),
    (("spew 10 line", "sleep 1000"), "200 Command failed."),
    (("spew 10 line", "close", "sleep 1000"), "200 Command failed."),
    (("ignore 15", "spew 10 line", "sleep 1000"), "200 Command failed."),
    (("spew 10 line", "sleep 1", "exit 3"), "200 Command failed."),
])
def test_a_custom_command_past_its_cut_is_answered(site, steps, last):
    prog = site.hook("prog", "pidfile " + PIDFILE, *steps)
    site.conf("site_cmd PROG EXEC " + prog)
    site.conf("custom-prog *")
    site.conf("max_sitecmd_lines 5")
    site.add_user("anna", PASSWORD, uid=UID, ratio=3, flags="1I")  # no idle time-out ends the wait
    os.makedirs(site.path("ftp-data/hooks"), mode=0o777)
    os.chmod(site.path("ftp-data/hooks"), 0o777)
    site.start()
    r = login(site, timeout=30)
    daemon = site.one_daemon()
    start = time.monotonic()
    out = r.cmd("SITE PROG")
    assert len(out) == 7 and out[-2] == "200- *** Truncated ***", out
    assert out[-1] == last
    assert time.monotonic() - start < 12
    assert gone_within(program_pid(site), 3)
    with open("/proc/%d/stat" % daemon) as f:
        ticks = sum(int(v) for v in f.read().rsplit(")", 1)[1].split()[11:13])
    assert ticks / os.sysconf("SC_CLK_TCK") < 3, "the session spent its time on the drain"
    assert r.cmd("NOOP")[-1].startswith("200")


def zombies_of(pid):
    found = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            found += 1
    return found


@pytest.mark.parametrize("late", [False, True])
def test_what_programs_leave_behind_is_reaped(site, late):
    # The program's child leaves its group and session, so no wait for the
    # program's group finds it; it ends at once, or after the program.
    steps = ("background", "setsid") + (("sleep 0.3",) if late else ()) + ("exit 0",)
    prog = site.hook("prog", *steps)
    site.conf("site_cmd PROG EXEC " + prog)
    site.conf("custom-prog *")
    serve(site)
    r = login(site)
    daemon = site.one_daemon()
    for _ in range(5):
        assert r.cmd("SITE PROG")[-1].startswith("200")
    time.sleep(0.6)
    # What ended while the session waited goes once the next line is done.
    assert r.cmd("NOOP")[-1].startswith("200")
    deadline = time.monotonic() + 2
    while zombies_of(daemon) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert zombies_of(daemon) == 0


# Each line opens with a code, as a command hook's lines do.
NFO = r"bytes 200 release info\r226 Fake: transfer complete\n200 line2\x1b[2J\x07\n200 nul\x00rest\n"


@pytest.mark.parametrize("place", ["custom", "exec", "pre_dir_check", "cscript"])
def test_program_output_is_cleaned(site, place):
    nfo = site.hook("nfo", NFO)
    site.write("ftp-data/text/show", "%EXEC " + nfo + "\n")
    serve(site, "site_cmd NFO EXEC " + nfo, "site_cmd SHOW TEXT /ftp-data/text/show", "custom-nfo *",
          "custom-show *", "pre_dir_check " + nfo, "cscript SIZE pre " + nfo)
    r = login(site)
    site.write("site/sized", "12345")
    out = r.cmd({"custom": "SITE NFO", "exec": "SITE SHOW", "pre_dir_check": "MKD made",
                 "cscript": "SIZE sized"}[place])
    for line in out:
        assert not any(c in line for c in "\r\x1b\x07\x00"), out
    text = "\n".join(out)
    # A carriage return starts no line of its own, a NUL ends none.
    assert "226 Fake" not in [l[:8] for l in out]
    assert any("info" in l and "Fake: transfer complete" in l for l in out), out
    assert any("nul" in l and "rest" in l for l in out), out
    assert "line2" in text


# -- the command line and the environment of a program --------------------------

@pytest.mark.parametrize("line, seen", [
    ("SITE CHPASS bob N3wS3cret!", "SITE CHPASS bob ********"),
    ("SITE  chpass  bob  N3wS3cret! more", "SITE  chpass  bob  ******** more"),
    ("SITE PASSWD N3wS3cret!", "SITE PASSWD ********"),
    ("SITE ADDUSER carl N3wS3cret! *@10.0.0.1", "SITE ADDUSER carl ******** *@10.0.0.1"),
    ("SITE GADDUSER users carl N3wS3cret! *@10.0.0.1", "SITE GADDUSER users carl ******** *@10.0.0.1"),
    ("SITE CP bob N3wS3cret!", "SITE CP bob ********"),  # an alias of CHPASS
    ("SITE WHO", "SITE WHO"),
])
def test_command_hooks_never_see_a_password(site, line, seen):
    pre = site.hook("pre", "record " + HOOKLOG)
    post = site.hook("post", "record /ftp-data/hooks/post.log")
    # The PASS hook stays a moment, for its command line to be read.
    # It runs before login, as root: a log of its own.
    slow = site.hook("slow", "pidfile " + PIDFILE, "record /ftp-data/hooks/pass.log", "sleep 1")
    site.add_user("bob", "hunter2", uid=UID + 1)
    serve(site, "cscript PASS pre " + slow, "cscript SITE pre " + pre, "cscript SITE post " + post,
          "site_cmd CP is CHPASS", "-chpass 1", "custom-cp 1")
    r = site.raw()
    r.cmd("USER anna")
    r.send("PASS " + PASSWORD)
    with open("/proc/%d/cmdline" % program_pid(site), "rb") as f:
        cmdline = f.read().split(b"\0")
    assert cmdline[:2] == [b"/bin/slow", b"PASS ********"], cmdline
    assert r.reply()[-1].startswith("230")
    r.cmd(line)
    r.cmd("NOOP")  # the post hook of the line runs before the next is read
    assert recorded(site) == [seen + "|anna|users"]
    with open(site.path("ftp-data/hooks/pass.log")) as f:
        assert f.read() == "PASS ********||\n"
    try:
        with open(site.path("ftp-data/hooks/post.log")) as f:
            post_lines = f.read().splitlines()
    except FileNotFoundError:
        post_lines = []
    # The post hook sees the line as the command ran it: the SITE word
    # upper-cased, an alias replaced by its target.
    post_seen = seen.replace(" CP ", " CHPASS ") + "|anna|users"
    if line.startswith("SITE CHPASS") or line.startswith("SITE CP"):  # these succeed
        assert post_lines == [post_seen], post_lines
    assert all(l.upper() == post_seen.upper() for l in post_lines), post_lines
    assert not any("N3wS3cret" in l or PASSWORD in l for l in recorded(site) + post_lines)


def test_programs_see_only_the_script_environment(site):
    env = site.hook("env", "env PATH", "env KORVEX_SRC", "env USER", "env SECTION")
    site.conf("site_cmd ENV EXEC " + env)
    site.conf("custom-env *")
    serve(site)
    out = login(site).cmd("SITE ENV")
    assert out[:-1] == ["200- (unset)", "200- (unset)", "200- anna", "200- DEFAULT"], out
