import os
import socket
import struct
import subprocess

import pytest

from kvsite import DAEMON


def test_refuses_to_run_from_a_shell():
    r = subprocess.run([DAEMON], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert r.returncode == 1
    lines = r.stdout.split("\n")
    assert lines[0].startswith("korvex")
    assert lines[1] == ""
    assert lines[2] == "This application cannot be executed from commandline, you have to use inetd."


@pytest.mark.parametrize("conf,greeting", [
    ([], "220 FTP (korvex"),
    (["sitename_long Test[:space:]Site"], "220 Test Site (korvex"),
    (["login_prompt Welcome[:space:]to[:space:]the[:space:]site", "sitename_long X"],
     "220 Welcome to the site"),
    # What a terminal would obey is shown, not obeyed.
    (["login_prompt Hi\x1b[2J\x07there"], "220 Hi?[2J?there"),
])
def test_greeting_forms(site, conf, greeting):
    for line in conf:
        site.conf(line)
    site.add_user("anna", "secret")  # a site serves only addresses some user admits
    site.start()
    r = site.raw()
    assert r.greeting[-1].startswith(greeting)
    if "FTP (" in greeting or "Site (" in greeting:
        assert r.greeting[-1].endswith(") ready.")


class Syslog:
    """A datagram socket the daemon finds at /dev/log: the site is served
    from a mount namespace of its own whose /dev holds only that socket and
    the null device (the machine's /dev/log, if any, is not touched)."""

    SETUP = """set -e
d=$1; shift
touch "$d/null"
mount --bind /dev/null "$d/null"
mount -t tmpfs -o size=64k,mode=755 tmpfs /dev
touch /dev/null /dev/log
mount --bind "$d/null" /dev/null
mount --bind "$d/log.sock" /dev/log
exec "$@"
"""

    def __init__(self, directory):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(directory, "log.sock"))
        self.prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c", self.SETUP, "sh", directory]

    def messages(self, quiet=0.5):
        """(priority, text) of each message until none came for `quiet` s."""
        out = []
        self.sock.settimeout(quiet)
        try:
            while True:
                m = self.sock.recv(65536).decode("latin-1")
                prio = int(m[1:m.index(">")])
                out.append((prio & 7, m.split("]: ", 1)[1].rstrip("\n")))
        except socket.timeout:
            return out


@pytest.fixture
def syslog(site, tmp_path):
    log = Syslog(str(tmp_path))
    site.launcher_prefix = log.prefix
    yield log
    log.sock.close()


def empty_config(s):
    s.start()
    open(s.conf_path, "w").close()


def missing_config(s):
    s.start()
    os.unlink(s.conf_path)


def replaced(key, line):
    """The base configuration's `key` line replaced by `line`."""
    def setup(s):
        s.omit.add(key)
        s.conf(line)
    return setup


def removed(relpath, remove=os.unlink):
    """The site served, then `relpath` in it removed."""
    def setup(s):
        s.start()
        remove(s.path(relpath))
    return setup


mistyped_datapath = replaced("datapath", "datpath /ftp-data")
missing_root = replaced("rootpath", "rootpath /nonexistent/korvex-root")
missing_strings = removed("bin/kvstrings.bin")
missing_datapath_dir = replaced("datapath", "datapath /ftp-dta")
missing_logs_dir = removed("ftp-data/logs", os.rmdir)
missing_certificate = replaced("RSA_CERT_FILE", "RSA_CERT_FILE /nonexistent/ftpd.pem")


def read_only_logs_dir(s):
    # In the daemons' own mount namespace (that of the syslog trap).
    s.launcher_prefix = s.launcher_prefix + ["sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"',
                                             s.path("ftp-data/logs")]


SYSLOG_ERR = 3


# Until the site's own logs are known, what stops a start is told to syslog
# (error.log would be another site's, or none); from then on, to the site's
# error.log, and syslog hears nothing.
@pytest.mark.parametrize("setup,expect,to_syslog,to_error_log", [
    (empty_config, "530 Error reading config file",
     ["Error reading config file {conf}: the file is empty", "Error reading config file"], []),
    (missing_config, "530 Error reading config file",
     ["cannot open config file: No such file or directory",
      "Error reading config file {conf}: No such file or directory", "Error reading config file"], []),
    (mistyped_datapath, "530 Invalid DATAPATH",
     ["unknown key datpath in config file {conf} line {datpath_line}",
      "config file {conf} has no datapath line", "Invalid DATAPATH"], []),
    (missing_root, "530 Chroot failed. Bad rootpath in korvex.conf?",
     ["rootpath /nonexistent/korvex-root in config file {conf}: No such file or directory",
      "Chroot failed. Bad rootpath in korvex.conf?"], []),
    (missing_strings, "530 Couldn't load strings file {root}/bin/kvstrings.bin", [],
     ["cannot open strings file {root}/bin/kvstrings.bin: No such file or directory",
      "Couldn't load strings file {root}/bin/kvstrings.bin"]),
    # Reply text passes the colour-code expander, where "!!" is one "!".
    (lambda s: [s.conf("stat_section S%d /s%d/*" % (i, i)) for i in range(10)],
     "530 too many stat_sections in config file!!", [], []),
    # A session that cannot log would run blind: no trace of a login, a
    # transfer or an error.
    (missing_datapath_dir, "530 Invalid DATAPATH",
     ["datapath /ftp-dta in config file {conf}: {root}/ftp-dta: No such file or directory", "Invalid DATAPATH"], []),
    (missing_logs_dir, "530 Invalid DATAPATH",
     ["logs directory {root}/ftp-data/logs: No such file or directory", "Invalid DATAPATH"], []),
    (read_only_logs_dir, "530 Invalid DATAPATH",
     ["logs directory {root}/ftp-data/logs: Read-only file system", "Invalid DATAPATH"], []),
    (missing_certificate, "530 TLS subsystem failed. Check ftp-data/logs/error.log for details...", [],
     ["No certificate files found! /nonexistent/ftpd.pem: No such file or directory"]),
], ids=["empty-config", "missing-config", "mistyped-datapath", "missing-rootpath", "missing-strings",
        "eleven-stat-sections", "missing-datapath-dir", "missing-logs-dir", "read-only-logs-dir",
        "missing-certificate"])
def test_start_up_refusals_and_where_their_causes_are_logged(site, syslog, setup, expect, to_syslog, to_error_log):
    setup(site)
    if not site.procs:
        site.start()
    syslog.messages()  # the start's probe connection
    before = site.log("error.log")
    r = site.raw(greeting=False)
    conf = open(site.conf_path).read().splitlines() if os.path.exists(site.conf_path) else []
    names = dict(conf=site.conf_path, root=site.root,
                 datpath_line=conf.index("datpath /ftp-data") + 1 if "datpath /ftp-data" in conf else 0)
    assert r.reply()[-1] == expect.format(**names)
    assert r.closed()
    assert syslog.messages() == [(SYSLOG_ERR, line.format(**names)) for line in to_syslog]
    logged = [line.split("] ", 1)[1] for line in site.log("error.log")[len(before):].splitlines()]
    assert logged == [line.format(**names) for line in to_error_log]


def test_unknown_keys_are_named_at_every_start_once_and_at_most_ten(site, syslog):
    typos = ["dupe_chek 7 yes", "RSA_CERT_FLE /x.pem", "rootpth /x"] + ["junk%d 1" % i for i in range(9)]
    for line in typos:
        site.conf(line)
    site.add_user("anna", "secret")
    site.start()
    syslog.messages()
    first = len(open(site.conf_path).read().splitlines()) - len(typos) + 1
    named = ["unknown key %s in config file %s line %d" % (t.split()[0], site.conf_path, first + i)
             for i, t in enumerate(typos[:10])] + ["2 more unknown keys in config file"]
    for _ in range(2):
        before = site.log("error.log")
        r = site.raw()
        assert r.greeting[-1].startswith("220 ")
        r.send("QUIT")
        r.reply()
        assert site.wait_no_daemons()
        logged = [line.split("] ", 1)[1] for line in site.log("error.log")[len(before):].splitlines()]
        assert logged == named
    assert syslog.messages() == []


def test_process_title_names_the_session_and_its_site(site):
    site.add_user("anna", "secret")
    site.start()
    r = site.raw()

    def title():
        with open("/proc/%d/cmdline" % site.one_daemon(), "rb") as f:
            return f.read().split(b"\0")[0].decode().rstrip()

    assert title() == "korvex:127.0.0.1: connected [%s]" % site.root
    r.cmd("USER anna")
    assert r.cmd("PASS secret")[-1].startswith("230")
    assert title() == "korvex:anna [%s]" % site.root


def test_ten_stat_sections_are_accepted_and_a_pathless_line_ends_the_count(site):
    for i in range(9):
        site.conf("stat_section S%d /s%d/*" % (i, i))
    site.conf("stat_section NOPATH")
    site.conf("stat_section LATE /late/*")
    site.add_user("anna", "secret")
    site.start()
    assert site.raw().greeting[-1].startswith("220 ")


def test_refusal_is_logged_in_error_log(site):
    site.omit.add("datapath")
    site.start()
    site.raw(greeting=False).reply()
    # Without a datapath the refusal goes to the built-in log outside the site.
    assert "Invalid DATAPATH" not in site.log("error.log")


@pytest.mark.parametrize("corrupt,reason", [
    (struct.pack("<Iii", 0, 2, 1) + b"x\0", "kvstrings record #0 corrupted"),
    (struct.pack("<Iii", 7, 4, 2) + b"one\0", "kvstrings missing text: corrupted record #7"),
], ids=["number-out-of-range", "missing-line"])
def test_corrupt_strings_file_is_refused_and_logged_in_the_sites_error_log(site, corrupt, reason):
    site.add_user("anna", "secret")
    site.start()
    with open(site.path("bin/kvstrings.bin"), "wb") as f:
        f.write(corrupt)
    r = site.raw(greeting=False)
    refusal = "Couldn't load strings file " + site.path("bin/kvstrings.bin")
    assert r.reply()[-1] == "530 " + refusal
    assert r.closed()
    log = site.log("error.log")
    assert reason in log and refusal in log, log
    assert log.index(reason) < log.index(refusal)


def test_serves_under_openbsd_inetd(site):
    site.conf("sitename_long Inetd")
    site.add_user("anna", "secret")
    site.start(inetd=True)
    r = site.raw()
    assert r.greeting[-1].startswith("220 Inetd (korvex")
    r.send("QUIT")
    assert r.reply()[-1].startswith("221")
