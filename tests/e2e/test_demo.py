"""The demo site as the README starts it: scripts/demo.py on free ports with
the KORVEX_DEMO_* variables, the printed accounts, real output of the SITE
commands, lftp with the README's settings, implicit TLS, the rights of a
normal user, a restart that keeps the admin's changes, a taken port; and the
set-up script, which must leave running services alone."""
import ftplib
import io
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

import pytest

from kvsite import BUILD, SRC, free_port, own_run

DEMO = os.path.join(SRC, "scripts", "demo.py")
# What a missing template, help page or reply string looks like to a client.
BROKEN = ("Can't read", "No such string", "Invalid file", "Couldn't find", "%?")


class Demo:
    def __init__(self, directory):
        self.dir = directory
        self.port, self.ftps_port = free_port(), free_port()
        env = dict(os.environ, KORVEX_BUILD=BUILD, KORVEX_DEMO_DIR=directory,
                   KORVEX_DEMO_PORT=str(self.port), KORVEX_DEMO_FTPS_PORT=str(self.ftps_port))
        self.proc = subprocess.Popen([sys.executable, DEMO], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.out = self._read_until("starts it afresh", 120)
        self.accounts = dict(re.findall(r"^  (\w+) +password (\S+)", self.out, re.M))

    def _read_until(self, marker, seconds):
        out, deadline = "", time.monotonic() + seconds
        while marker not in out:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.stop()
                pytest.fail("demo did not come up:\n" + out)
            # Raw reads: a buffered reader would hide read-ahead from select.
            if select.select([self.proc.stdout], [], [], left)[0]:
                out += os.read(self.proc.stdout.fileno(), 65536).decode(errors="replace")
        return out

    def login(self, name):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=15)
        ftp.login_reply = ftp.login(name, self.accounts[name])
        return ftp

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc.stdout.close()


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    d = Demo(str(tmp_path_factory.mktemp("demo") / "site"))
    yield d
    d.stop()


def lines(ftp, command):
    """All lines of a multi-line reply."""
    ftp.putcmd(command)
    reply = ftp.getmultiline()
    assert not any(b in reply for b in BROKEN), reply
    return reply.split("\n")


def test_accounts_are_printed_with_ids_of_their_own(demo):
    assert set(demo.accounts) == {"sysop", "lead", "alice"}
    with open(os.path.join(demo.dir, "etc", "passwd")) as f:
        ids = [(int(l.split(":")[2]), int(l.split(":")[3])) for l in f if l.strip()]
    # Far above system accounts (below 1000) and the first regular users;
    # group ids end in 00, where the download counter starts.
    assert all(uid >= 40000 and gid >= 40000 and gid % 100 == 0 for uid, gid in ids)


def test_each_account_was_added_on_the_day_its_passwd_line_names(demo):
    """SITE USER shows the passwd date as "Added:"; the account file's ADDED
    line, which other readers take, names the same day."""
    with open(os.path.join(demo.dir, "etc", "passwd")) as f:
        days = {l.split(":")[0]: l.split(":")[4] for l in f if l.strip()}
    for name in ("sysop", "lead", "alice"):
        with open(os.path.join(demo.dir, "ftp-data", "users", name)) as f:
            added = int(next(l.split()[1] for l in f if l.startswith("ADDED ")))
        assert time.strftime("%m-%d-%y", time.localtime(added)) == days[name], name


@pytest.mark.parametrize("name", ["sysop", "lead", "alice"])
def test_each_account_sees_the_site_through_its_texts(demo, name):
    ftp = demo.login(name)
    try:
        assert "Welcome" in ftp.login_reply and not any(b in ftp.login_reply for b in BROKEN)
        who = lines(ftp, "SITE WHO")
        assert any(re.search(r"\| %s +\S+ +SITE WHO" % name, l) for l in who), who
        users = " ".join(lines(ftp, "SITE USER"))
        assert all(u in users for u in ("sysop", "lead", "alice"))
        me = "\n".join(lines(ftp, "SITE USER " + name))
        assert "User " + name in me and "Ratio: 1:3" in me
        # The welcome counts the logins before this one; USER counts this one too.
        before = int(re.search(r"Logins before this one: (\d+)", ftp.login_reply).group(1))
        assert "Logins: %d " % (before + 1) in me, (ftp.login_reply, me)
        new = "\n".join(lines(ftp, "SITE NEW"))
        assert "/ftp/incoming/Alice.Holiday.Photos-2026" in new and "Sysop.Site.Tools" in new
        wkup = "\n".join(lines(ftp, "SITE WKUP"))
        assert re.search(r"1 alice +Demo +3 +7 +\d+ +[\d.]+% +\|", wkup), wkup
        assert "SITE" in "\n".join(lines(ftp, "HELP"))
        assert "SITE commands of korvex demo" in "\n".join(lines(ftp, "SITE HELP"))
        # The rest of what a user reads: every listing answers from its text.
        for command in ("SITE SWHO", "SITE SEARCH Photos", "SITE NUKES", "SITE UNNUKES", "SITE LASTON",
                        "SITE ONEL", "SITE REQUEST", "SITE STATS", "SITE FLAGS", "SITE GROUPS",
                        "SITE GRP Demo", "SITE GINFO Demo", "SITE TRAFFIC", "SITE TIME", "SITE WELCOME",
                        "SITE RULES", "SITE NUKETOP", "SITE GPAL", "SITE ALDN", "SITE MONTHUP",
                        "SITE WKUP MUSIC", "SITE SEEN alice", "SITE MSG", "SITE GIVE", "SITE HELP NUKE"):
            reply = lines(ftp, command)
            assert reply[-1].startswith("200 ") or reply[-1].startswith("214 "), (command, reply)
    finally:
        ftp.quit()


def test_first_use_left_a_nuke_a_request_a_message_and_a_gift(demo):
    alice = demo.login("alice")
    try:
        nukes = "\n".join(lines(alice, "SITE NUKES"))
        assert re.search(r"Broken.Upload-2026 +\|\n.*\| +2x +2.9M +lead +sysop ", nukes), nukes
        assert "Some.Live.Album-2025 in FLAC" in "\n".join(lines(alice, "SITE REQUEST"))
        msgs = "\n".join(lines(alice, "SITE MSG READ"))
        assert "sysop gave you 10240K of credits" in msgs and "Hello alice" in msgs
        assert "first upload is in" in "\n".join(lines(alice, "SITE ONEL"))
    finally:
        alice.quit()
    sysop = demo.login("sysop")
    try:
        users = "\n".join(lines(sysop, "SITE USERS"))
        assert all(u in users for u in ("sysop", "lead", "alice")), users
        assert lines(sysop, "SITE NUKE incoming/Lead.Weekly.Report-2026 2 demo nuke")[-1].startswith("200")
        assert "Lead.Weekly.Report-2026" in "\n".join(lines(sysop, "SITE NUKES"))
        # The unnuke as the site's own notes suggest it gives everything back.
        with open(os.path.join(demo.dir, "ftp", "archive", "korvex-docs", "commands.txt")) as f:
            unnuke = re.search(r"SITE UNNUKE \S+ \S+", f.read()).group(0)
        assert "Unnuke of /incoming/Lead.Weekly.Report-2026" in "\n".join(lines(sysop, unnuke))
    finally:
        sysop.quit()


def test_uploads_in_a_section_with_credits_of_its_own_earn_those(demo):
    with open(os.path.join(demo.dir, "ftp-data", "users", "alice")) as f:
        credits = [int(v) for v in next(l for l in f if l.startswith("CREDITS ")).split()[1:]]
    # 10.6 MB into /music at ratio 3 on top of the 10 MB alice started with
    # there; 7.5 MB and a 900-byte .nfo into /incoming and the siteop's
    # 10 MB gift in DEFAULT.
    assert credits == [102400 + 3 * 7700 + 3 * 900 // 1024 + 10240, 10240 + 3 * 10900]


# SITE words that show their help page when given no argument.
HELP_PAGES = ["ADDIP", "ADDUSER", "CHANGE", "CHGADMIN", "CHGRP", "DELIP", "DELUSER", "DUPE", "FDUPE",
              "GADDUSER", "GINFO", "GIVE", "GRP", "GRPADD", "GRPCHANGE", "GRPDEL", "GRPNFO", "GRPREN", "KICK",
              "KILL", "MSG", "NUKE", "PREDUPE", "PURGE", "REQFILLED", "SEARCH", "SHOW", "TAKE", "UNDUPE",
              "UNNUKE", "WIPE"]


def test_every_help_page_is_there(demo):
    sysop = demo.login("sysop")
    try:
        for word in HELP_PAGES:
            reply = lines(sysop, "SITE " + word)
            assert len(reply) >= 2 and reply[0].startswith("200- SITE " + word), reply
        assert "SITE PURGE" in "\n".join(lines(sysop, "SITE READD"))
        # The siteop's SITE HELP holds the parts for group admins and siteops.
        assert "GADDUSER" in "\n".join(lines(sysop, "SITE HELP")) and "NUKE <dir>" in "\n".join(
            lines(sysop, "SITE HELP"))
    finally:
        sysop.quit()


def test_a_normal_user_works_with_its_own_files(demo):
    alice = demo.login("alice")
    lead = demo.login("lead")
    try:
        alice.mkd("incoming/alice-own")
        alice.storbinary("STOR incoming/alice-own/a.bin", io.BytesIO(b"a" * 50000))
        # Resume: the rest after REST, then overwrite with a shorter file.
        alice.storbinary("STOR incoming/alice-own/a.bin", io.BytesIO(b"b" * 20000), rest=50000)
        assert alice.size("incoming/alice-own/a.bin") == 70000
        alice.storbinary("STOR incoming/alice-own/a.bin", io.BytesIO(b"c" * 1000))
        assert alice.size("incoming/alice-own/a.bin") == 1000
        alice.rename("incoming/alice-own/a.bin", "incoming/alice-own/b.bin")
        # Somebody else's upload stays out of reach.
        for action in (lambda: lead.delete("incoming/alice-own/b.bin"),
                       lambda: lead.rename("incoming/alice-own/b.bin", "incoming/alice-own/c.bin"),
                       lambda: lead.storbinary("STOR incoming/alice-own/b.bin", io.BytesIO(b"x"))):
            with pytest.raises(ftplib.error_perm):
                action()
        alice.delete("incoming/alice-own/b.bin")
        alice.rmd("incoming/alice-own")
    finally:
        alice.quit()
        lead.quit()


# A frame of a box: "+---+" (with "+" where columns meet), or the
# welcome's ".---." and "'---'".
FRAME = re.compile(r"^[+.'][-+]{10,}[+.']$")
# Every listing and display of the demo (the first CWD shows the news).
LISTINGS = ["CWD /", "SITE WHO", "SITE SWHO", "SITE NEW", "SITE NUKES", "SITE UNNUKES", "SITE LASTON", "SITE ONEL",
            "SITE REQUEST", "SITE USER %(u)s", "SITE STATS %(u)s", "SITE FLAGS %(u)s", "SITE GRP %(g)s",
            "SITE GINFO %(g)s", "SITE TRAFFIC", "SITE WELCOME", "SITE RULES"] + [
    "SITE " + w for w in ("WKUP", "WKDN", "ALUP", "ALDN", "DAYUP", "DAYDN", "MONTHUP", "MONTHDN", "NUKETOP",
                          "GPAL", "GPWK", "GPWD", "GPAD", "GPMONTHUP", "GPMONTHDN", "WKUP MUSIC", "ALUP MUSIC",
                          "NUKETOP MUSIC", "GPAL MUSIC")]


def misaligned(reply):
    """What is out of line in the boxes of one reply: every row ("|...")
    has the width of the box's frames and closes with "|", every line
    between a box's frames is a row, and every row has a frame below it."""
    texts = [l[4:] for l in reply.split("\n")[:-1]]  # continuation lines without their code
    faults, width, open_box = [], None, False
    for i, t in enumerate(texts):
        if FRAME.match(t.strip()):
            width = width or len(t)
            if len(t) != width:
                faults.append("frame of %d, not %d: %r" % (len(t), width, t))
            # A box opens at its top frame and ends at a frame that no row follows.
            open_box = i + 1 < len(texts) and texts[i + 1].lstrip().startswith("|")
        elif t.lstrip().startswith("|"):
            if width is None or not open_box:
                faults.append("row outside a box: %r" % t)
            elif len(t) != width or not t.endswith("|"):
                faults.append("row of %d, not %d: %r" % (len(t), width, t))
        elif open_box:
            faults.append("not a row inside a box: %r" % t)
    if open_box:
        faults.append("box without a bottom frame")
    return faults


def test_every_listing_lines_up_with_names_at_their_longest(demo):
    """Names at their longest (23 characters for a user, 15 for a group, a
    long tagline and directory) in every listing: rows keep the frame's
    width, and no box is left open."""
    user, group, password = "Averyveryverylongname23", "LongGroupName15", "Long-pw-123"
    assert len(user) == 23 and len(group) == 15
    sysop = demo.login("sysop")
    try:
        for command in ("SITE GRPADD %s A group with the longest name there is" % group,
                        "SITE GRPCHANGE %s slots 5" % group, "SITE ADDUSER %s %s *@127.0.0.1" % (user, password),
                        "SITE CHGRP %s %s" % (user, group)):
            assert lines(sysop, command)[-1].startswith("200"), command
    finally:
        sysop.quit()
    demo.accounts[user] = password
    long_dir = "incoming/The.Longest.Directory.Name.Of.The.Whole.Demo.Site-2026"
    ftp = demo.login(user)
    try:
        ftp.sendcmd("SITE TAGLINE Uploads long names and longer taglines to every corner of it")
        ftp.mkd(long_dir)
        ftp.storbinary("STOR %s/a-file-with-a-long-name.zip" % long_dir, io.BytesIO(b"x" * 1500000))
        ftp.mkd("music/Long.Named.Live.Set-2026")
        ftp.storbinary("STOR music/Long.Named.Live.Set-2026/01.mp3", io.BytesIO(b"y" * 300000))
        ftp.retrbinary("RETR incoming/Alice.Holiday.Photos-2026/photos.part2.zip", lambda b: None)
        ftp.sendcmd("SITE ONEL a remark long enough to fill the whole row of the oneliners and then some more")
        ftp.sendcmd("SITE REQUEST A.Request.With.A.Rather.Long.Name-2026 in the best quality there is")
    finally:
        ftp.quit()
    sysop = demo.login("sysop")
    try:
        assert lines(sysop, "SITE NUKE %s 3 a reason long enough to need its own row" % long_dir)[-1][:3] == "200"
        assert not misaligned(sysop.login_reply), misaligned(sysop.login_reply)
    finally:
        sysop.quit()
    faults = {}
    for name in ("alice", user, "sysop"):
        ftp = demo.login(name)
        try:
            found = misaligned(ftp.login_reply)
            for command in LISTINGS:
                command %= {"u": user, "g": group}
                found += ["%s: %s" % (command, f) for f in misaligned("\n".join(lines(ftp, command)))]
            if found:
                faults[name] = found
        finally:
            ftp.quit()
    assert not faults, "\n".join("%s: %s" % (n, f) for n, fs in faults.items() for f in fs)


def lftp(demo, script, url=None):
    # The README's settings: the demo's certificate is self-signed.
    target = url or "127.0.0.1"
    args = ["lftp", "-u", "alice," + demo.accounts["alice"]] + ([] if url else ["-p", str(demo.port)])
    return subprocess.run(args + ["-e", "set ssl:verify-certificate no; %s; bye" % script, target],
                          capture_output=True, text=True, timeout=120)


def test_lftp_mirrors_a_tree_up_and_down(demo, tmp_path):
    up = tmp_path / "up"
    (up / "sub").mkdir(parents=True)
    (up / "tree.bin").write_bytes(os.urandom(300000))
    (up / "sub" / "b.txt").write_text("hello\n")
    r = lftp(demo, "mirror -R %s incoming/mirrored" % up)
    assert r.returncode == 0, r.stderr
    (up / "tree.bin").write_bytes(os.urandom(200000))  # the second run overwrites
    r = lftp(demo, "mirror -R %s incoming/mirrored" % up)
    assert r.returncode == 0, r.stderr
    r = lftp(demo, "mirror incoming/mirrored %s" % (tmp_path / "down"))
    assert r.returncode == 0, r.stderr
    for rel in ("tree.bin", "sub/b.txt"):
        assert (tmp_path / "down" / rel).read_bytes() == (up / rel).read_bytes()
    # The same over implicit TLS on the second port.
    r = lftp(demo, "cat incoming/mirrored/sub/b.txt", url="ftps://127.0.0.1:%d" % demo.ftps_port)
    assert r.returncode == 0 and r.stdout == "hello\n", r.stderr
    r = subprocess.run(["curl", "-sS", "-k", "--ssl-reqd", "--user", "alice:" + demo.accounts["alice"],
                        "ftp://127.0.0.1:%d/incoming/mirrored/sub/b.txt" % demo.port],
                       capture_output=True, text=True, timeout=60)
    assert r.stdout == "hello\n", r.stderr


def test_restart_keeps_what_the_admin_changed(tmp_path):
    site = str(tmp_path / "site")
    d = Demo(site)
    d.stop()
    conf = os.path.join(site, "korvex.conf")
    with open(conf, "a") as f:
        f.write("sitename_long changed[:space:]by[:space:]admin\n")
    welcome = os.path.join(site, "ftp-data", "text", "welcome")
    with open(welcome, "w") as f:
        f.write("Edited welcome for %[%s]Iu\n")
    d = Demo(site)
    try:
        assert "Laying out" not in d.out
        ftp = d.login("alice")
        assert "Edited welcome for alice" in ftp.login_reply
        ftp.quit()
        with open(conf) as f:
            assert f.read().endswith("sitename_long changed[:space:]by[:space:]admin\n")
    finally:
        d.stop()


def test_a_taken_port_is_named_with_the_way_out(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        env = dict(os.environ, KORVEX_BUILD=BUILD, KORVEX_DEMO_DIR=str(tmp_path / "site"),
                   KORVEX_DEMO_PORT=str(port), KORVEX_DEMO_FTPS_PORT="0")
        r = subprocess.run([sys.executable, DEMO], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode != 0
    assert "port %d on 127.0.0.1 is taken" % port in r.stderr and "KORVEX_DEMO_PORT" in r.stderr
    assert not os.path.exists(tmp_path / "site")


STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> {log}
{body}
"""


def test_setup_keeps_running_services_and_holds_new_ones_back(tmp_path):
    """install-deps.sh with every package missing: apt-get (a stub) runs while
    a policy-rc.d forbids starting services; nothing is stopped or disabled;
    an inetd that ran before still serves after; the site's own policy-rc.d
    is back in place afterwards. /usr/sbin is a private tmpfs for the run."""
    log = tmp_path / "calls"
    stubs = tmp_path / "bin"
    stubs.mkdir()
    bodies = {
        "dpkg": "exit 1",
        "dpkg-query": "exit 1",
        "apt-get": "[ \"$1\" = install ] && { /usr/sbin/policy-rc.d openbsd-inetd start; "
                   "echo \"policy $?\" >> %s; }; exit 0" % log,
    }
    for name in ("dpkg", "dpkg-query", "apt-get", "systemctl", "service", "invoke-rc.d", "update-rc.d",
                 "start-stop-daemon", "deb-systemd-invoke", "pkill", "killall"):
        p = stubs / name
        p.write_text(STUB.format(log=log, body=bodies.get(name, "exit 0")))
        p.chmod(0o755)

    port = free_port()
    conf = tmp_path / "inetd.conf"
    conf.write_text("127.0.0.1:%d stream tcp nowait root /bin/echo echo up\n" % port)
    inetd = subprocess.Popen(own_run(str(tmp_path / "inetd-run")) + ["inetd", "-i", str(conf)], start_new_session=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    break
            assert time.monotonic() < deadline and inetd.poll() is None
            time.sleep(0.05)
        script = ("mount -t tmpfs none /usr/sbin && printf '#!/bin/sh\\nexit 0\\n' > /usr/sbin/policy-rc.d && "
                  "chmod 755 /usr/sbin/policy-rc.d && sh %s demo && cat /usr/sbin/policy-rc.d && ls -A /usr/sbin"
                  % os.path.join(SRC, "scripts", "install-deps.sh"))
        r = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, PATH="%s:%s" % (stubs, os.environ["PATH"])))
        assert r.returncode == 0, r.stderr
        calls = log.read_text().splitlines()
        assert any(c.startswith("apt-get install") for c in calls)
        assert "policy 101" in calls  # services held back during the install
        assert not [c for c in calls if re.match(r"(systemctl|service|invoke-rc.d|update-rc.d|start-stop-daemon"
                                                 r"|deb-systemd-invoke|pkill|killall) ", c)], calls
        # The site's own policy-rc.d is back, and nothing else was left.
        assert r.stdout.endswith("#!/bin/sh\nexit 0\npolicy-rc.d\n"), r.stdout
        assert inetd.poll() is None
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            assert s.makefile().readline() == "up\n"
    finally:
        os.killpg(inetd.pid, signal.SIGTERM)
        inetd.wait(timeout=10)
