"""A hostile or careless client against a real daemon: smuggled commands,
peeks at hidden files, clients that stop reading, brace bombs, bursts of
passive transfers."""
import ftplib
import os
import random
import re
import socket
import time

import pytest

RIGHTS = ["delete /* *", "-user *", "-undupe *", "-predupe *", "-addip *", "dupe_check 7"]


def build(site, *conf, flags="1", extra=()):
    for line in RIGHTS + list(conf):
        site.conf(line)
    site.add_user("anna", "secret", flags=flags, credits=1 << 20, extra=extra)


def test_overlong_line_runs_nothing(site):
    build(site)
    site.write("site/victim.txt", "keep me")
    site.start()
    r = site.raw_login("anna", "secret")
    # 1023 bytes fill the line; what follows was once run as a command.
    line = "SITE TAGLINE " + "B" * 1010 + "DELE victim.txt"
    r.send(line)
    assert r.reply()[-1][:3] == "500"
    assert r.cmd("NOOP")[-1].startswith("200")
    assert os.path.exists(site.path("site/victim.txt"))
    assert "DELE" not in site.log("error.log")


def test_size_and_mdtm_keep_private_and_outside_paths(site):
    build(site, "privpath /site/private =siteops", flags="3")
    site.write("site/private/secret-plan.txt", "plan")
    site.write("site/open.txt", "abc")
    os.symlink("/etc/passwd", site.path("site/out"))
    site.start()
    r = site.raw_login("anna", "secret")
    assert r.cmd("TYPE I")[-1].startswith("200")
    assert r.cmd("SIZE open.txt") == ["213 3"]
    assert r.cmd("MDTM open.txt")[-1].startswith("213 ")
    refusals = {}
    for verb in ("SIZE", "MDTM", "RETR"):
        for path in ("private/secret-plan.txt", "private/nosuch", "out", "/out"):
            refusals[verb, path] = r.cmd("%s %s" % (verb, path))[-1]
    for (verb, path), answer in refusals.items():
        # The same answer for a file that exists and one that does not.
        assert answer.startswith("553 "), (verb, path, answer)
        assert path in answer, (verb, path, answer)


def free_range(count):
    """A run of `count` loopback ports that nothing listens on now."""
    for _ in range(50):
        base = random.randrange(20000, 60000 - count)
        socks = []
        try:
            for p in range(base, base + count):
                s = socket.socket()
                s.bind(("127.0.0.1", p))
                socks.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    pytest.skip("no free port range")


def test_passive_transfers_outlast_their_port_range(site):
    base = free_range(50)
    build(site, "pasv_ports %d-%d" % (base, base + 49))
    site.write("site/small.bin", "x" * 100)
    site.start()
    ftp = site.login("anna", "secret")
    ftp.set_pasv(True)
    # Each transfer leaves its port in TIME-WAIT for a minute.
    for i in range(60):
        got = []
        ftp.retrbinary("RETR small.bin", got.append)
        assert b"".join(got) == b"x" * 100, i
    ftp.quit()


def test_parallel_sessions_share_a_small_passive_range(site):
    """Sessions that draw the same port at the same moment can all bind it;
    only listen() finds the clash, and that is one more try, not a 425."""
    base = free_range(50)
    site.omit.add("max_users")
    build(site, "pasv_ports %d-%d" % (base, base + 49), "max_users 60", extra=["LOGINS 0 0 -1 -1"])
    site.write("site/small.bin", "x" * 100)
    site.start()
    sessions = [site.raw_login("anna", "secret", timeout=30) for _ in range(50)]
    for r in sessions:
        assert r.cmd("TYPE I")[-1].startswith("200")
    answers = []
    for i in range(20):
        # Half of the sessions send their PASV before any answer is read, so
        # those daemons draw their ports at one moment, and half the ports
        # stay free for them.
        burst = sessions[i % 2::2]
        for r in burst:
            r.send("PASV")
        for r in burst:
            answer = r.reply()[-1]
            answers.append(answer[:3])
            if not answer.startswith("227 "):
                continue
            n = [int(x) for x in answer[answer.index("(") + 1:answer.index(")")].split(",")]
            with socket.create_connection(("127.0.0.1", n[4] * 256 + n[5]), timeout=30) as data:
                r.send("RETR small.bin")
                got = b""
                while chunk := data.recv(4096):
                    got += chunk
            assert got == b"x" * 100
            assert r.reply()[-1].startswith("150") and r.reply()[-1].startswith("226")
    assert answers == ["227"] * 500
    assert "unsuccessful passive bind retries" not in site.log("error.log")


def test_brace_bombs_are_answered_at_once(site):
    build(site, "lslong -l 0")  # no cap on the stars of a listing
    site.add_user("bob", "secret", flags="3")
    site.start()
    r = site.raw_login("anna", "secret")
    for n in range(20):
        assert r.cmd("SITE PREDUPE rel%d.zip" % n)[-1].startswith("200 ")
    # Every branch ends in an unbalanced "{", so none yields an alternative.
    bomb = "{,}" * 40 + "x{"
    for line in ("SITE UNDUPE " + bomb, "SITE ADDIP bob " + ("{,}" * 31 + "x{")[:99],
                 "NLST " + bomb, "SITE UNDUPE *{a,b}{c,d}" + "{,}" * 30):
        t0 = time.monotonic()
        answer = r.cmd(line)
        assert time.monotonic() - t0 < 1, (line, answer)
    # "." and ".." match ".*" in every directory: 2^30 roads through the same
    # few directories.
    assert r.cmd("PASV")[-1].startswith("227 ")
    t0 = time.monotonic()
    answer = r.cmd("NLST " + ".*/" * 30 + "x*")
    assert time.monotonic() - t0 < 1 and answer == ["550 Arguments too long"], answer
    # Another session's dupe records were not held up, and nothing was lost.
    other = site.raw_login("anna", "secret")
    t0 = time.monotonic()
    assert other.cmd("SITE PREDUPE late.zip")[-1].startswith("200 ")
    assert time.monotonic() - t0 < 1
    assert other.cmd("SITE UNDUPE rel1{,0}.zip")[-2] == "200- 2 entries removed."


@pytest.mark.parametrize("tls", [False, True])
def test_client_that_stops_reading_is_gone_within_the_idle_time_out(site, tls):
    import ssl
    from test_online import read_table, wait_for
    site.args += ["-t", "4"]
    site.add_user("anna", "secret", extra=["LOGINS 1 0 -1 -1"])
    # Under inetd the daemon writes to the client's socket itself; a relay in
    # between would take the stall on itself and leave the daemon idle.
    site.start(inetd=True)
    s = socket.socket()
    # A small receive window, set before the connection is made: the replies
    # pile up on the site's side.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", site.port))
    s.settimeout(10)
    if tls:
        f = s.makefile("rb")
        f.readline()
        s.sendall(b"AUTH TLS\r\n")
        f.readline()
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    s.sendall(b"USER anna\r\nPASS secret\r\n")
    pid = site.one_daemon()
    # Its slot is claimed a moment after the daemon starts.
    assert wait_for(lambda: pid in [slot["procid"] for slot in read_table(site.ipc_key) or []])
    # HELP answers ~600 bytes to 6: 40000 of them are ~24 MB of replies, far
    # more than every buffer between the daemon and this socket holds, so the
    # daemon ends up blocked writing a reply in the middle of its commands.
    # Nothing is ever read.
    burst = b"HELP\r\n" * 1000
    s.settimeout(2)
    for _ in range(40):
        try:
            s.sendall(burst)
        except (socket.timeout, ssl.SSLWantWriteError):
            break  # it stopped taking commands too
    stalled_at = time.monotonic()
    deadline = stalled_at + 4 + 2 + 2  # the write's wait (the idle time-out), the 421's short try, slack
    while time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
        time.sleep(0.1)
    assert not os.path.exists("/proc/%d" % pid), "session still there %.1f s after the client stalled" % (
        time.monotonic() - stalled_at)
    # Its slot is free and no longer counts against the login limit of one.
    assert pid not in [slot["procid"] for slot in read_table(site.ipc_key) or []]
    site.raw_login("anna", "secret")
    s.close()


def test_names_cannot_forge_fields_in_the_main_log(site):
    build(site, "makedir /* *", "dirlog /* *", "-wipe *", "-requestadd *", "-request *", "requests /ftp-data/requests.txt 10")
    site.write("ftp-data/requests.txt", "")
    os.chmod(site.path("site"), 0o777)
    site.start()
    r = site.raw_login("anna", "secret")
    evil = 'evil" "admin" "siteops" "owned\tbell\x07\x1b[31m'
    tame = "evil' 'admin' 'siteops' 'owned_bell__[31m"
    assert r.cmd("MKD " + evil)[-1].startswith("257")
    assert r.cmd("RMD " + evil)[-1].startswith("250")
    assert r.cmd("MKD " + evil)[-1].startswith("257")
    assert r.cmd("SITE WIPE -r " + evil)[-1].startswith("200")
    assert r.cmd('SITE REQUEST film "x" "y"\x1b[2J')[-1] == "200 Request added."
    assert r.cmd("SITE REQFILLED 1")[-1] == "200 Thank you for filling the request."
    log = site.log("korvex.log")
    assert "\t" not in log and "\x1b" not in log and "\x07" not in log
    lines = [l.split(" ", 5)[5] for l in log.splitlines()]  # past the date
    fields = {l.split(":")[0]: re.findall(r'"([^"]*)"', l) for l in lines}
    for kind in ("NEWDIR", "DELDIR", "WIPE-r"):
        assert fields[kind] == ["/site/" + tame, "anna", "users", "No TagLine Set"], kind
    assert fields["REQUEST"] == ["film 'x' 'y'_[2J", "anna", "users", "No TagLine Set"]
    # Filled, the same text is logged the same way, and so is its requester.
    assert fields["REQFILLED"] == ["film 'x' 'y'_[2J", "anna", "users", "No TagLine Set", "anna"]


def test_texts_of_other_users_reach_readers_without_control_characters(site):
    # anna leaves a oneliner, a request and a message carrying a screen-clearing escape
    # sequence and a bell; bob reads them in every listing that shows them.
    for line in ("oneliners 5", "-onel *", "-oneladd *", "requests /ftp-data/requests.txt 10",
                 "-request *", "-requestadd *", "-reqlog *", "-msg *"):
        site.conf(line)
    site.write("ftp-data/text/onel.body", "[%[%s]ou|%[%s]om]\n")
    site.write("ftp-data/requests.txt", "")
    site.add_user("anna", "secret", flags="3")
    site.add_user("bob", "secret", flags="3")
    site.start()
    a = site.raw_login("anna", "secret")
    assert a.cmd("SITE ONEL clear\x1b[2Jme\x07 %n%s") == ["200 Oneliner added."]
    assert a.cmd("SITE REQUEST wanted\x1b[2Jnow\x07 %n")[-1] == "200 Request added."
    assert a.cmd("SITE MSG bob hello\x1b[2Jbob\x07 %s")[-1] == "200 Message sent to bob."
    b = site.raw_login("bob", "secret")
    for command, shown in [("SITE ONEL", "[anna|clear?[2Jme? %n%s]"),
                           ("SITE REQUEST", "wanted?[2Jnow? %n"),
                           ("SITE REQLOG", "anna requested wanted?[2Jnow? %n"),
                           ("SITE MSG READ", "hello?[2Jbob? %s")]:
        reply = b.cmd(command)
        assert not [l for l in reply if any(ord(c) < 0x20 or ord(c) == 0x7f for c in l)], (command, reply)
        assert any(l.endswith(shown) for l in reply), (command, reply)
    assert b.cmd("NOOP") == ["200 NOOP command successful."]


def test_who_shows_other_sessions_without_control_characters(site):
    site.conf("-who *")
    site.conf("makedir /* *")
    site.write("ftp-data/text/who.body", "W|%[%s]Wu|%[%s]Wa|%[%s]Wd\n")
    site.add_user("anna", "secret", flags="3")
    site.add_user("bob", "secret", flags="3")
    os.chmod(site.path("site"), 0o777)
    site.start()
    a = site.raw_login("anna", "secret")
    assert a.cmd("MKD esc\x1b[2Jx")[-1].startswith("257")
    assert a.cmd("CWD esc\x1b[2Jx")[-1].startswith("250")
    reply = site.raw_login("bob", "secret").cmd("SITE WHO")
    assert not [l for l in reply if any(ord(c) < 0x20 or ord(c) == 0x7f for c in l)], reply
    row = [l for l in reply if l.startswith("200- W|anna|")]
    assert row == ["200- W|anna|CWD esc?[2Jx|/site/esc?[2Jx"], reply


def test_a_directory_holding_a_hidden_path_is_not_moved(site):
    # Renaming /pub took /pub/priv out from under its privpath line: alice
    # read the hidden file as /pub2/priv/secret.txt.
    for line in ("privpath /site/pub/priv =siteops", "rename /* *"):
        site.conf(line)
    site.add_user("anna", "secret", flags="3")
    site.write("site/pub/priv/secret.txt", "plan")
    site.write("site/pub/open/a.txt", "a")
    for d in ("site", "site/pub"):
        os.chmod(site.path(d), 0o777)
    site.start()
    r = site.raw_login("anna", "secret")
    for path in ("/pub", "/pub/", "pub/open/../../pub", "/"):
        assert r.cmd("RNFR " + path)[-1] == "550 %s: permission denied." % path, path
    assert r.cmd("RNFR /pub/open")[-1].startswith("350")
    assert r.cmd("RNTO /pub/moved")[-1].startswith("250")
    assert os.path.exists(site.path("site/pub/priv/secret.txt"))
