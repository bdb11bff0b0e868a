"""A new site in its first hour, made as README's "Installing on a server"
says (cmake --install, the installed newsite.py) and served by korvexd
through socket activation: a siteop who can fetch and work from several
clients, group admins who cannot mint credits, groups that take members,
top lists that show a fast uploader whole, texts that name the site's own
siteop, refusals logged in the site's own logs, a site name cleaned for
clients, and where a site and its configuration may live."""
import io
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

import pytest

from kvsite import own_run
from test_install import (NAME, PASSWORD, SITE_ARGS, SITE_NAME, EMAIL, Activated, conf_value, exec_start,  # noqa: F401
                          newsite, no_openssl_env, prefix, unit_place)


@pytest.fixture
def made(prefix, tmp_path):
    """A new site with the configuration beside it, as the README makes it."""
    root, conf = str(tmp_path / "korvex"), str(tmp_path / "korvex.conf")
    r = newsite(prefix, root, conf)
    assert r.returncode == 0, r.stderr
    return root, conf


@pytest.fixture
def served(prefix, made):
    site = Activated(exec_start(prefix), made[1])
    yield site
    site.stop()


def account(root, name):
    with open(os.path.join(root, "ftp-data/users", name)) as f:
        return {l.split(" ", 1)[0]: l.split(" ", 1)[1] for l in f.read().splitlines() if " " in l}


def set_account_line(root, name, key, value):
    path = os.path.join(root, "ftp-data/users", name)
    with open(path) as f:
        lines = [key + " " + value if l.split(" ", 1)[0] == key else l for l in f.read().splitlines()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def test_siteop_fetches_uploads_from_three_sessions_and_later_users_keep_the_template(made, served):
    root, _ = made
    admin = served.login(NAME, PASSWORD)
    assert admin.sendcmd("SITE ADDUSER anna anna-pw1 *@127.0.0.1").endswith("User anna added.")
    anna = served.login("anna", "anna-pw1")
    anna.storbinary("STOR incoming/first.bin", io.BytesIO(b"k" * 300000))
    anna.quit()
    # lftp alone often holds two sessions; a third client still gets in
    # and fetches what a user uploaded without having earned credits.
    more = [served.login(NAME, PASSWORD) for _ in range(2)]
    got = io.BytesIO()
    more[-1].retrbinary("RETR incoming/first.bin", got.write)
    assert got.getvalue() == b"k" * 300000
    for ftp in [admin] + more:
        ftp.quit()
    siteop, user = account(root, NAME), account(root, "anna")
    assert (siteop["RATIO"].split()[0], siteop["LOGINS"].split()[0]) == ("0", "10")
    assert (user["RATIO"].split()[0], user["LOGINS"].split()[0]) == ("3", "2")


def test_a_new_group_takes_members_and_its_admin_changes_ratios_by_slots_not_credits(made, served):
    root, _ = made
    admin = served.login(NAME, PASSWORD)
    for command, answer in [("SITE GRPADD Crew The crew", "Group Crew added."),
                            ("SITE ADDUSER lead lead-pw1 *@127.0.0.1", "User lead added."),
                            ("SITE ADDUSER mira mira-pw1 *@127.0.0.1", "User mira added."),
                            ("SITE CHGRP lead Crew", "lead added to group Crew."),
                            ("SITE CHGRP mira Crew", "mira added to group Crew."),
                            ("SITE CHGADMIN lead Crew", None),
                            ("SITE GRPCHANGE Crew leech_slots 1", None)]:
        reply = admin.sendcmd(command)
        assert reply.startswith("200") and (answer is None or answer in reply), (command, reply)
    admin.quit()
    lead = served.login("lead", "lead-pw1")
    for target in ("mira", "lead"):
        for field, value in (("credits", "99999999"), ("max_sim_down", "30"), ("num_logins", "50")):
            reply = lead.sendcmd("SITE CHANGE %s %s %s" % (target, field, value))
            assert "Command Successful" not in reply, (target, field, reply)
    # What the group's slots bound stays a group admin's.
    assert lead.sendcmd("SITE CHANGE mira ratio 0").endswith("Command Successful.")
    lead.quit()
    mira = account(root, "mira")
    assert (mira["CREDITS"].split()[0], mira["RATIO"].split()[0], mira["LOGINS"].split()[0]) == ("0", "0", "2")
    assert account(root, "lead")["CREDITS"].split()[0] == "0"


def box_lines(reply):
    """The lines of the box a listing drew, colour codes off (the default)."""
    return [l[5:] for l in reply.splitlines() if l[5:].startswith(("|", "+"))]


def test_top_lists_and_stats_show_a_fast_uploader_whole_in_their_frames(made, prefix):
    """133276 KB/s on average, a plain LAN upload: whole in SITE ALUP and
    SITE STATS, and every line of each box as wide as its frame."""
    root, conf = made
    site = Activated(exec_start(prefix), conf)
    try:
        admin = site.login(NAME, PASSWORD)
        admin.sendcmd("SITE ADDUSER anna anna-pw1 *@127.0.0.1")
        admin.quit()
        # 1234 files, 133276000 KB in 1000 seconds of uploading.
        set_account_line(root, "anna", "ALLUP", "1234 133276000 1000 0 0 0")
        admin = site.login(NAME, PASSWORD)
        for command in ("SITE ALUP", "SITE STATS anna"):
            reply = admin.sendcmd(command)
            lines = box_lines(reply)
            assert re.search(r"\b133276\b", reply), reply
            assert len(lines) > 3 and {len(l) for l in lines} == {len(lines[0])}, reply
        assert re.search(r"\|  1 anna +Users +1,234 +130,152 +133276 +100\.0% +\|", admin.sendcmd("SITE ALUP"))
        admin.quit()
    finally:
        site.stop()


def test_texts_and_examples_name_the_site_s_own_siteop_and_the_header_reads_right(made, served):
    root, conf = made
    texts = [conf] + [os.path.join(top, f) for top, _, files in os.walk(os.path.join(root, "ftp-data"))
                      for f in files]
    for path in texts:
        with open(path, "rb") as f:
            text = f.read()
        assert b"sysop" not in text.lower() and b"@SITEOP@" not in text, path
    with open(conf) as f:
        lines = f.read().splitlines()
    assert "# hideuser      -%s" % NAME in lines
    assert any(l.startswith("# userrejectinsecure -%s " % NAME) for l in lines)
    # The header tells what was filled in without showing the values in
    # place of the placeholders it no longer has.
    header = "\n".join(l for l in lines[:lines.index("")] if l.startswith("#"))
    filled = [root, EMAIL, SITE_NAME.replace(" ", "[:space:]"), conf_value(conf, "ipc_key")]
    assert [v for v in filled if v in header] == [] and "@" not in header, header
    admin = served.login(NAME, PASSWORD)
    admin.sendcmd("SITE ADDUSER anna anna-pw1 *@127.0.0.1")
    admin.quit()
    anna = served.login("anna", "anna-pw1")
    refused = anna.sendcmd("SITE NUKE incoming 2 test")
    assert "Ask one with SITE MSG %s <text>." % NAME in refused, refused
    anna.quit()


def talk(host, port, line=None):
    """Connects, sends a line when given, and reads until the daemon closes."""
    with socket.create_connection((host, port), timeout=20) as s:
        if line:
            s.sendall(line)
        got = b""
        while chunk := s.recv(4096):
            got += chunk
    return got


REFUSED = [
    ("non-bouncer under -B", ["-B"], [], None,
     {"error.log": "Connection from non-bouncer (127.0.0.1): rejecting.",
      "login.log": "Connection attempt from non-bouncer with -B used : 127.0.0.1"}),
    ("IDNT without @", ["-b"], ["bouncer_ip 127.0.0.1"], b"IDNT nobody\r\n",
     {"error.log": "IDNT contains no @ (nobody)"}),
    ("another interface", [], ["valid_ip 192.0.2.1"], None,
     {"error.log": "Invalid site IP (valid_ip set to another interface)"}),
]


@pytest.mark.parametrize("case,options,conf_lines,line,logged", REFUSED, ids=[c[0] for c in REFUSED])
def test_connections_refused_before_the_site_is_entered_are_in_its_own_logs(prefix, made, case, options,
                                                                            conf_lines, line, logged):
    """Served on 127.0.0.2: on 127.0.0.1 the bouncer rules do not apply."""
    root, conf = made
    with open(conf, "a") as f:
        f.write("".join(l + "\n" for l in conf_lines))
    site = Activated(exec_start(prefix) + ["-I"] + options, conf, host="127.0.0.2")
    try:
        assert talk("127.0.0.2", site.port, line) == b""  # dropped without a word
    finally:
        site.stop()
    for log, text in logged.items():
        with open(os.path.join(root, "ftp-data/logs", log)) as f:
            assert text in f.read(), log


def shown_cleanly(data):
    """Reply bytes a terminal and a UTF-8 client take as they are."""
    text = data.decode("utf-8")  # ill-formed UTF-8 fails here
    return not re.search(r"[\x00-\x09\x0b\x0c\x0e-\x1f\x7f-\x9f]", text)


def read_reply(f):
    """One whole reply, its continuation lines too, as bytes."""
    got = b""
    while line := f.readline():
        got += line
        if re.match(rb"\d{3} ", line):
            break
    return got


def test_the_site_s_names_reach_clients_cleaned(made, prefix):
    """An admin writes bytes into the names that a terminal obeys (ESC, BEL,
    a C1 control, a stray byte): the greeting, STAT and the user list show
    them cleaned."""
    root, conf = made
    with open(conf, "rb") as f:
        text = f.read()
    text = re.sub(rb"\nsitename_long +\S+", b"\nsitename_long Evil\x1b[2J\x07Site\xc2\x9b\xff", text)
    text = re.sub(rb"\nsitename_short +\S+", b"\nsitename_short Ev\x1b]0;x\x07il", text)
    with open(conf, "wb") as f:
        f.write(text)
    site = Activated(exec_start(prefix), conf)
    try:
        with socket.create_connection(("127.0.0.1", site.port), timeout=20) as s:
            f = s.makefile("rwb")
            replies = []
            for command in (None, b"USER " + NAME.encode(), b"PASS " + PASSWORD.encode(), b"STAT", b"SITE USER",
                            b"QUIT"):
                if command:
                    f.write(command + b"\r\n")
                    f.flush()
                replies.append(read_reply(f))
        greeting, stat, users = replies[0], replies[3], replies[4]
        assert greeting.startswith(b"220 Evil?[2J?Site??") and shown_cleanly(greeting), greeting
        assert b"Evil?[2J?Site??" in stat and shown_cleanly(stat), stat
        assert b"Ev?]0;x?il" in users and shown_cleanly(users), users
    finally:
        site.stop()


@pytest.mark.parametrize("where", ["korvex.conf", "etc/korvex.conf"])
def test_a_configuration_inside_the_site_serves_it(prefix, tmp_path, where):
    root = str(tmp_path / "korvex")
    conf = os.path.join(root, where)
    r = newsite(prefix, root, conf)
    assert r.returncode == 0, r.stderr
    site = Activated(exec_start(prefix), conf)
    try:
        site.login(NAME, PASSWORD).quit()
    finally:
        site.stop()


@pytest.mark.parametrize("where,words", [("ftp/incoming/korvex.conf", "goes into"),
                                         ("ftp-data/korvex.conf", "goes into"),
                                         ("etc/passwd", "is the site's own etc/passwd")])
def test_a_configuration_where_the_site_s_own_files_go_is_refused(prefix, tmp_path, where, words):
    root = str(tmp_path / "korvex")
    r = newsite(prefix, root, os.path.join(root, where))
    assert r.returncode != 0 and words in r.stderr and not os.path.exists(root), r.stderr


@pytest.mark.parametrize("site_top,conf_top,hidden", [
    ("/tmp", None, "the site"),
    ("/var/tmp", None, "the site"),
    (None, "/tmp", "the configuration"),
    (None, None, None),
])
def test_newsite_says_where_korvex_service_cannot_serve_a_site(prefix, unit_place, site_top, conf_top, hidden):
    """korvex@.service keeps /tmp, /var/tmp, /home and /root from its
    sessions: the tool says so before anything else and writes no drop-in;
    elsewhere the drop-in confines the sessions' writes to the site."""
    made = [tempfile.mkdtemp(prefix="korvex-e2e-", dir=top) for top in (site_top, conf_top) if top]
    try:
        root = os.path.join(made[0] if site_top else unit_place, "korvex")
        conf = os.path.join(made[-1] if conf_top else unit_place, "korvex.conf")
        r = newsite(prefix, root, conf)
        assert r.returncode == 0, r.stderr
        assert os.path.exists(conf + ".inetd") and os.path.exists(conf + ".xinetd")
        if hidden:
            said = r.stderr.splitlines()[0]
            assert said.startswith("newsite: korvex.socket and korvex@.service cannot serve this site: %s " % hidden)
            assert not os.path.exists(conf + ".service"), said
        else:
            with open(conf + ".service") as f:
                assert f.read().endswith("ReadWritePaths=\nReadWritePaths=%s\n" % root)
    finally:
        for d in made:
            shutil.rmtree(d, ignore_errors=True)


def test_the_unit_writes_only_below_the_site_and_rates_no_worse(prefix):
    units = os.path.join(prefix, "lib", "systemd", "system")
    with open(os.path.join(units, "korvex@.service")) as f:
        unit = f.read().splitlines()
    assert "ProtectSystem=strict" in unit and "ReadWritePaths=-/korvex" in unit
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", "korvex@.service"], cwd=units,
                       capture_output=True, text=True, timeout=60)
    level = re.search(r"Overall exposure level for \S+: ([\d.]+)", r.stdout)
    assert level and float(level.group(1)) <= 2.9, r.stdout[-500:] + r.stderr


@pytest.mark.parametrize("systemd_runs", [True, False], ids=["systemd", "no-systemd"])
def test_the_configuration_s_directory_is_made_and_the_summary_names_the_next_steps(prefix, unit_place, tmp_path,
                                                                                   systemd_runs):
    root, conf = os.path.join(unit_place, "korvex"), os.path.join(unit_place, "etc", "korvex-b", "korvex.conf")
    # Whether systemd runs the machine is read from /run: here a /run of
    # the tool's own says it.
    marker = "mkdir -p /run/systemd/system" if systemd_runs else "rm -rf /run/systemd/system"
    tool = os.path.join(prefix, "share", "korvex", "newsite.py")
    r = subprocess.run(own_run(str(tmp_path / "run")) + ["sh", "-c", marker + ' && exec "$@"', "sh", sys.executable,
                                                         tool, "--conf", conf] + SITE_ARGS + [root, NAME],
                       input=PASSWORD + "\n", capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stderr
    assert os.stat(os.path.dirname(conf)).st_mode & 0o7777 == 0o755
    said = r.stdout
    steps = said.split("step 4):\n", 1)[1].split("\nThen", 1)[0].splitlines()
    units = ["systemd: mkdir -p /etc/systemd/system/korvex@.service.d && cp %s.service "
             "/etc/systemd/system/korvex@.service.d/conf.conf" % conf,
             "systemd: systemctl daemon-reload && systemctl enable --now korvex.socket"]
    if systemd_runs:
        expected = units + ["inetd:   cat %s.inetd >> /etc/inetd.conf, then systemctl reload inetd" % conf,
                            "xinetd:  cp %s.xinetd /etc/xinetd.d/korvex, then systemctl reload xinetd" % conf]
    else:
        # The launchers that work here first; systemd's commands would fail.
        expected = ["inetd:   cat %s.inetd >> /etc/inetd.conf, then kill -HUP $(cat /run/inetd.pid) "
                    "(/usr/sbin/inetd when none runs)" % conf,
                    "xinetd:  cp %s.xinetd /etc/xinetd.d/korvex, then kill -HUP $(cat /run/xinetd.pid) "
                    "(/usr/sbin/xinetd -pidfile /run/xinetd.pid when none runs)" % conf] + \
                   [u + " (once systemd runs the machine)" for u in units]
    assert [l.strip() for l in steps] == expected, said
    assert "lftp -u %s -e 'set ssl:verify-certificate no' 127.0.0.1" % NAME in said
    for suffix in (".service", ".inetd", ".xinetd"):
        assert os.path.exists(conf + suffix)


def test_a_failed_lay_out_removes_the_configuration_s_directory_it_made(prefix, tmp_path):
    root, conf = str(tmp_path / "korvex"), str(tmp_path / "etc" / "new" / "korvex.conf")
    r = newsite(prefix, root, conf, env=no_openssl_env(tmp_path))
    assert r.returncode != 0 and "openssl" in r.stderr, r.stderr
    assert not os.path.exists(tmp_path / "etc") and not os.path.exists(root)


def test_every_answer_missing_is_asked_for_at_once_before_anything_else(prefix, tmp_path):
    """Without a terminal the tool cannot ask: one run names every option
    it needs, before the other checks (here a site directory in use) that
    would otherwise send the admin back once more."""
    root = tmp_path / "korvex"
    (root / "etc").mkdir(parents=True)
    tool = os.path.join(prefix, "share", "korvex", "newsite.py")
    r = subprocess.run([sys.executable, tool, "--conf", str(tmp_path / "k.conf"), str(root), NAME],
                       input=PASSWORD + "\n", capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    said = r.stderr.strip().splitlines()
    assert len(said) == 1 and "--site-name" in said[0] and "--email" in said[0], said
