#!/usr/bin/env python3
"""Lay out a new, empty korvex site with one siteop account.

    newsite.py [--site-name TEXT] [--short-name WORD] [--email ADDRESS]
               [--conf FILE] [--cert PEM] [--mask MASK]... ROOT NAME

ROOT must not exist or must be an empty directory, and the configuration file
(--conf, default /etc/korvex.conf, the file korvexd reads without -r) must
not exist: an existing site is never touched. A configuration inside the
site goes into ROOT or ROOT/etc. The tool makes the directory
tree with its owners and modes, writes the configuration from the example
with ROOT, a free ipc key and the site's name and contact address filled
in (asked on a terminal when not given; without a terminal every missing
option is named at once, before anything else), compiles the default reply strings
into ROOT/bin/kvstrings.bin, makes a self-signed certificate (unless --cert
names the admin's own PEM file holding certificate and key), copies the
texts, help pages and account templates (naming NAME where they name the
siteop), and adds the siteop NAME in group SiteOps: a leech with room for
several clients at once. The password is asked twice on a terminal, or read as one line of
standard input. With --conf FILE it also writes the launcher lines that give
korvexd "-r FILE" next to the configuration (FILE.inetd, FILE.xinetd and the
systemd drop-in FILE.service), making FILE's directory when it is missing. The drop-in also names the site as the one
place its sessions write; it is written for the default configuration too
when the site is not /korvex, and for no site that korvex@.service cannot
reach (below /tmp, /var/tmp, /home, /root, /run/user), which the tool says
before it makes anything. User and group ids are chosen so that they,
and the ids SITE ADDUSER gives after them, are no accounts of this machine. The closing summary names the next steps:
the commands that start a launcher with these lines, and the siteop's login.

Needs root (the file area belongs to the site's accounts), Python's standard
library and, for the certificate, openssl. Installed with korvexd into
share/korvex next to its data; in the source tree it reads the example site
under demo/ (its accounts left out).
"""
import argparse
import getpass
import grp
import hashlib
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in share/korvex
import mkstrings  # noqa: E402  (installed and kept next to this tool)

SITEOP_GROUP = "SiteOps"
SITEOP_SESSIONS = 10
# Stands in the example's texts and configuration where the siteop's name
# goes (a refusal text that says whom to ask, commented rights lines).
SITEOP_PLACEHOLDER = "@SITEOP@"
# The group of users SITE ADDUSER makes without one: the site's template
# names it, so that their gid is the site's own (a template without a group
# gives the host's "users" gid 100).
DEFAULT_GROUP = "Users"
# The siteop takes the first uid of a block that no account of the machine
# uses: SITE ADDUSER numbers new accounts on from the highest uid of the
# site. Group ids end in 00 because each download adds one to a file's group
# id (up to 99 more): SiteOps takes the block's first hundred, the default
# group the second.
UID_FIRST, UID_BLOCK = 40001, 1000
GID_FIRST, GID_BLOCK = 40000, 200
ID_LIMIT = 60000  # Debian keeps 60000 and up for itself; site ids are 16-bit
# Accounts, texts and the online table live under the site; the file area
# is the one the example configuration describes. Owner None is root; the
# sections take uploads from every user. The daemon writes the data
# directories as root, so nobody else may write them: a name planted there
# would be written through.
DATA_DIRS = [
    ("bin", 0o755), ("etc", 0o755), ("ftp-data", 0o755), ("ftp-data/users", 0o755),
    ("ftp-data/groups", 0o755), ("ftp-data/logs", 0o755), ("ftp-data/msgs", 0o755),
    ("ftp-data/byefiles", 0o755),
]
AREA = [
    ("ftp", None, 0o755),
    ("ftp/incoming", None, 0o777),
    ("ftp/music", None, 0o777),
    ("ftp/requests", None, 0o777),
    ("ftp/archive", "siteop", 0o755),
    ("ftp/private", "siteop", 0o755),
]
TEXT_DIRS = ["ftp-data/text", "ftp-data/help", "ftp-data/misc"]
TEMPLATES = ["ftp-data/users/default.user", "ftp-data/groups/default.group"]
MAX_NAME = 23       # longest user name the passwd and account files keep
MAX_PASSWORD = 20   # SITE PASSWD and ADDUSER keep no more
MAX_MASK = 40
MAX_SITE_NAME = 60   # one line of a text's title with room to spare
MAX_SHORT_NAME = 15
DEFAULT_CONF = "/etc/korvex.conf"
# Logs the SITE log viewers show: present from the start, so that a site
# without errors answers "empty", not "cannot open".
EMPTY_LOGS = ["error.log", "sysop.log", "login.log", "request.log"]
DEFAULT_MASKS = ["*@127.0.0.1", "*@::1"]


# What korvex@.service keeps from the sessions it starts: PrivateTmp= gives
# them a /tmp and /var/tmp of their own and ProtectHome= an empty /home,
# /root and /run/user. A site, configuration or certificate there is out of
# the unit's reach.
SYSTEMD_HIDDEN = [("/tmp", "PrivateTmp="), ("/var/tmp", "PrivateTmp="), ("/home", "ProtectHome="),
                  ("/root", "ProtectHome="), ("/run/user", "ProtectHome=")]
# The one site the installed unit may write without a drop-in (its
# ReadWritePaths=, with ProtectSystem=strict everything else is read-only).
UNIT_SITE = "/korvex"
# What the tool makes at the top of a site and in its etc/: a configuration
# inside the site takes none of these names.
SITE_OWN = ["bin", "etc", "ftp", "ftp-data", "ftpd.pem", "etc/passwd", "etc/group"]


class Refused(Exception):
    pass


def data_dir():
    """Installed, the example site sits next to the tool; in the source tree
    it is demo/."""
    for d in (HERE, os.path.join(os.path.dirname(HERE), "demo")):
        if os.path.isfile(os.path.join(d, "korvex.conf")):
            return d
    raise Refused("the example configuration korvex.conf is neither in %s nor in ../demo" % HERE)


# -- checking what the admin gave -----------------------------------------------
def check_name(name):
    """The rules SITE ADDUSER applies to a new user name."""
    raw = name.encode("utf-8", "surrogateescape")
    if not raw or name in (".", "..") or len(raw) > MAX_NAME:
        raise Refused("a user name has 1 to %d characters and is not . or .." % MAX_NAME)
    if any(b <= 0x20 or b == 0x7F or chr(b) in "/:\\'%#" for b in raw):
        raise Refused("a user name has no blanks, control characters or any of / : \\ ' % #")
    if name.lower().startswith("default.") or name.lower().endswith(".lock"):
        raise Refused("default.* names account templates and *.lock lock files")


def check_word(what, text):
    """A configuration argument ends at a blank and a "#" starts a comment."""
    if any(c.isspace() or c == "#" for c in text):
        raise Refused("%s %r holds a blank or a \"#\", which the configuration cannot carry" % (what, text))


def check_site_name(text):
    """The name stands in the greeting and the texts: printable, one line;
    the configuration writes its blanks as [:space:]."""
    if not text.strip() or len(text) > MAX_SITE_NAME or not text.isprintable() or "#" in text:
        raise Refused("the site name has 1 to %d printable characters and no \"#\"" % MAX_SITE_NAME)


def short_name(text):
    """The site name's letters and digits, as a one-word short name."""
    return "".join(c for c in text if c.isalnum())[:MAX_SHORT_NAME] or "site"


def check_email(text):
    check_word("the contact address", text)
    if text.count("@") != 1 or text.startswith("@") or text.endswith("@"):
        raise Refused("the contact address %r is not of the form user@host" % text)


# What the tool asks on a terminal when no option gives it.
ASKED = [("The site's name", "--site-name", "site_name"), ("The site's contact address", "--email", "email")]


def check_answers_given(opt):
    """Without a terminal to ask on, every answer missing is named at once,
    before anything else is checked: one run to learn them all."""
    missing = [(prompt, option) for prompt, option, attr in ASKED if getattr(opt, attr) is None]
    if missing and not sys.stdin.isatty():
        raise Refused("no terminal to ask on: give " + ", ".join(
            "%s with %s" % (prompt.lower(), option) for prompt, option in missing))


def ask(prompt, given):
    """An answer given as an option, else one asked on the terminal."""
    return given if given is not None else input(prompt + ": ").strip()


def check_masks(masks):
    for m in masks:
        if "@" not in m or len(m) > MAX_MASK or any(c.isspace() for c in m):
            raise Refused("mask %r: ident@address, at most %d characters, no blanks" % (m, MAX_MASK))


def check_cert(path):
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError as e:
        raise Refused("certificate %s: %s" % (path, e.strerror))
    if "CERTIFICATE-----" not in text or "PRIVATE KEY-----" not in text:
        raise Refused("%s must hold the certificate and its private key in PEM form" % path)


def below(path, top):
    """True when path is top or lies below it, links resolved as far as
    they exist."""
    path, top = os.path.realpath(path), os.path.realpath(top)
    return path == top or path.startswith(top.rstrip("/") + "/")


def check_free(root, conf):
    inside = below(conf, root)
    if os.path.lexists(root) and (not os.path.isdir(root) or os.path.islink(root) or os.listdir(root)):
        raise Refused("%s exists and is not an empty directory; an existing site is left alone%s"
                      % (root, " (newsite makes the directory of a configuration inside the site itself)"
                         if inside else ""))
    if os.path.lexists(conf):
        raise Refused("%s exists; an existing site is left alone (choose another with --conf)" % conf)
    if not inside:
        top = missing_top(os.path.dirname(conf))
        if top is None and not os.path.isdir(os.path.dirname(conf)):
            raise Refused("the directory of %s cannot be made: a file stands in its path" % conf)
        return
    # Inside the site only where nobody but root writes and the site keeps
    # nothing of that name: the file area takes users' uploads and
    # ftp-data the daemon's own files.
    rel = os.path.relpath(os.path.realpath(conf), os.path.realpath(root))
    if rel == "." or os.path.dirname(rel) not in ("", "etc"):
        raise Refused("a configuration inside the site goes into %s or %s/etc, not %s: below them stand "
                      "the file area and the site's data" % (root, root, conf))
    if rel in SITE_OWN:
        raise Refused("%s is the site's own %s; give the configuration another name" % (conf, rel))


def missing_top(directory):
    """The uppermost directory of `directory` that does not exist yet (the
    one to make, and to remove again after a failed lay-out), or None."""
    top = None
    while not os.path.lexists(directory):
        top, directory = directory, os.path.dirname(directory)
    return top if top is not None and os.path.isdir(directory) else None


def systemd_refusal(places):
    """Why korvex@.service cannot serve the site, or None: the first of
    (what, path) that the unit keeps from its sessions."""
    for what, path in places:
        for top, setting in SYSTEMD_HIDDEN:
            if path and below(path, top):
                return ("korvex.socket and korvex@.service cannot serve this site: %s %s lies in %s, which the "
                        "unit's %s keeps from korvexd. Serve it through inetd or xinetd, or lay it out outside "
                        "%s for systemd" % (what, path, top, setting,
                                            ", ".join(t for t, _ in SYSTEMD_HIDDEN)))
    return None


def check_password(secret):
    if not secret:
        raise Refused("the password is empty")
    if len(secret) > MAX_PASSWORD:
        raise Refused("a password has at most %d characters" % MAX_PASSWORD)
    if any(b < 0x20 or b == 0x7F for b in secret):
        raise Refused("a password has no control characters")
    if secret.startswith(b"-"):
        # PASS takes a leading "-" as the switch that turns off the
        # continuation lines, so such a password could never be given.
        raise Refused("a password cannot start with \"-\"")


def read_password(name):
    if sys.stdin.isatty():
        first = getpass.getpass("Password of the siteop %s: " % name)
        if getpass.getpass("The same again: ") != first:
            raise Refused("the two passwords differ")
        return first.encode("utf-8", "surrogateescape")
    return sys.stdin.buffer.readline().rstrip(b"\r\n")


# -- choosing ids and keys -------------------------------------------------------
def free_block(first, block, taken, what):
    for start in range(first, ID_LIMIT - block + 1, block):
        if not any(start <= t < start + block for t in taken):
            return start
    raise Refused("no block of %d free %s below %d on this machine" % (block, what, ID_LIMIT))


def ipc_keys_in_use():
    keys = set()
    for kind in ("shm", "sem", "msg"):
        try:
            with open("/proc/sysvipc/" + kind) as f:
                next(f, None)
                keys |= {int(line.split()[0]) & 0xFFFFFFFF for line in f if line.strip()}
        except OSError:
            pass
    return keys


def free_ipc_key(root):
    """An even key taken from the site's path, so that the same path gets
    the same key; the next key is the directory-log cache's."""
    used = ipc_keys_in_use()
    low = zlib.crc32(root.encode()) & 0xFFFFFE
    for step in range(0x800000):
        key = 0x6B000000 | ((low + 2 * step) & 0xFFFFFE)
        if key not in used and key + 1 not in used:
            return key
    raise Refused("no free System V IPC key")


def pw_hash(secret):
    """The site's password hash: PBKDF2-HMAC-SHA1, 4 random salt bytes,
    100 rounds, written $<salt hex>$<key hex>."""
    salt = os.urandom(4)
    return "$%s$%s" % (salt.hex(), hashlib.pbkdf2_hmac("sha1", secret, salt, 100, 20).hex())


# -- laying out -------------------------------------------------------------------
def write(path, text, mode):
    # Never wider than mode, not even for the moment before the chmod.
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, mode), "w") as f:
        f.write(text)
    os.chown(path, 0, 0)
    os.chmod(path, mode)


def template(data, rel):
    with open(os.path.join(data, rel)) as f:
        return f.read().splitlines()


def with_first(line, value):
    """An account file line with its first value replaced."""
    words = line.split(" ")
    return " ".join(words[:1] + [value] + words[2:])


def siteop_file(lines, masks):
    """The account file from default.user: siteop flag, group SiteOps, the
    masks; the template's HOMEDIR line went into the passwd entry. The
    siteop runs the site from the first hour: a leech (ratio 0 in the
    default section, which the other sections' -1 follow), so that it can
    fetch what users uploaded without first earning credits, and more
    sessions than a user's two, since a client such as lftp alone often
    holds two. Users made later keep the template's limits."""
    out = []
    for line in lines:
        word = line.split(" ", 1)[0]
        if word == "USER":
            line = "USER Siteop of the site"
        elif word == "FLAGS":
            line = "FLAGS 1"
        elif word == "RATIO":
            line = with_first(line, "0")
        elif word == "LOGINS":
            line = with_first(line, str(SITEOP_SESSIONS))
        elif word in ("HOMEDIR", "ADDED", "GROUP", "IP", "DNS"):
            continue
        out.append(line)
        if word == "DIR":
            out.append("ADDED %d newsite" % int(time.time()))
    out.append("GROUP %s 0" % SITEOP_GROUP)
    out += ["IP " + m for m in masks]
    return "\n".join(out) + "\n"


def homedir(lines, name):
    """The template's HOMEDIR as SITE ADDUSER reads it: $kvuser and what
    follows up to the next "/" stand for the new name."""
    for line in lines:
        words = line.split()
        if words[:1] == ["HOMEDIR"] and len(words) > 1:
            value = words[1]
            at = value.find("$kvuser")
            if at < 0:
                return value
            slash = value.find("/", at)
            return value[:at] + name + (value[slash:] if slash >= 0 else "")
    return "/"


def name_the_siteop(top, name):
    """The copied texts name this site's siteop where the example's name
    for it stands."""
    for where, _, files in os.walk(top):
        for f in files:
            path = os.path.join(where, f)
            with open(path, "rb") as fh:
                text = fh.read()
            if SITEOP_PLACEHOLDER.encode() in text:
                with open(path, "wb") as fh:
                    fh.write(text.replace(SITEOP_PLACEHOLDER.encode(), name.encode()))


def make_cert(root):
    pem = os.path.join(root, "ftpd.pem")
    host = socket.gethostname() or "localhost"
    old = os.umask(0o077)
    try:
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                            "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host,
                            "-keyout", pem, "-out", pem + ".crt"],
                           capture_output=True, text=True, timeout=120)
    except FileNotFoundError:
        raise Refused("openssl is needed for a self-signed certificate (apt-get install openssl), "
                      "or give your own with --cert")
    finally:
        os.umask(old)
    if r.returncode != 0:
        raise Refused("openssl failed: " + r.stderr.strip())
    with open(pem, "a") as out, open(pem + ".crt") as crt:
        out.write(crt.read())
    os.remove(pem + ".crt")
    os.chmod(pem, 0o600)
    return pem


def write_conf(data, conf, root, ipc_key, cert, names):
    with open(os.path.join(data, "korvex.conf")) as f:
        text = f.read().replace("@SITE@", root).replace("@IPC_KEY@", "%X" % ipc_key)
    for key, value in names.items():
        text = text.replace("@%s@" % key, value.replace(" ", "[:space:]"))
    lines = text.splitlines()
    lines = ["RSA_CERT_FILE     " + cert if l.startswith("RSA_CERT_FILE") else l for l in lines]
    write(conf, "\n".join(lines) + "\n", 0o644)


def launchers(conf, root, systemd):
    """The installed launcher lines with "-r CONF" added, by the file name
    each is written to next to the configuration; none outside an
    installation (the launchers are made at install time). The systemd
    drop-in, when the unit can serve the site at all (`systemd`), also
    names the site as the one place its sessions write; for the default
    configuration it is written only for a site the unit does not name
    itself."""
    unit = os.path.join(HERE, "..", "..", "lib", "systemd", "system", "korvex@.service")
    try:
        with open(os.path.join(HERE, "korvex.inetd")) as f:
            inetd = f.read().splitlines()
        with open(os.path.join(HERE, "korvex.xinetd")) as f:
            xinetd = f.read().splitlines()
        with open(unit) as f:
            start = next(l for l in f if l.startswith("ExecStart="))
    except (OSError, StopIteration):
        return {}
    option = "-r " + conf
    out = {}
    if systemd and (conf != DEFAULT_CONF or root != UNIT_SITE):
        program, _, args = start.split("=", 1)[1].strip().partition(" ")
        lines = ["# Drop-in for korvex@.service: korvexd reads %s and writes only below %s." % (conf, root),
                 "[Service]"]
        if conf != DEFAULT_CONF:
            lines += ["ExecStart=", "ExecStart=%s %s %s" % (program, option, args)]
        lines += ["ReadWritePaths=", "ReadWritePaths=" + root]
        out[conf + ".service"] = "\n".join(lines) + "\n"
    if conf == DEFAULT_CONF:
        return out  # the installed inetd and xinetd lines serve it as they are
    # inetd: the program's path, then its argv from argv[0] on.
    lines = []
    for line in inetd:
        words = line.split()
        if len(words) > 6 and not line.lstrip().startswith("#"):
            words.insert(7, option)
            line = "  ".join(words[:6]) + "  " + " ".join(words[6:])
        lines.append(line)
    out[conf + ".inetd"] = "\n".join(lines) + "\n"
    out[conf + ".xinetd"] = "\n".join(
        l.replace("server_args = ", "server_args = %s " % option, 1) for l in xinetd) + "\n"
    return out


UNIT_DROPINS = "/etc/systemd/system/korvex@.service.d"


def next_steps(conf, written, systemd, name, self_signed):
    """What the admin does next: start one launcher with the lines written
    (or installed) for this configuration, then log in as the siteop."""
    def launcher_file(suffix, installed):
        mine = conf + suffix
        if mine in written:
            return mine
        path = os.path.join(HERE, installed)
        return path if conf == DEFAULT_CONF and os.path.exists(path) else None

    inetd, xinetd = launcher_file(".inetd", "korvex.inetd"), launcher_file(".xinetd", "korvex.xinetd")
    unit = os.path.exists(os.path.join(HERE, "..", "..", "lib", "systemd", "system", "korvex@.service"))
    # systemd runs the machine when this directory exists (sd_booted): on a
    # machine it does not run, its commands would only fail, so the
    # launchers that work there come first.
    booted = os.path.isdir("/run/systemd/system")
    units = []
    if systemd and unit:
        if conf + ".service" in written:
            units.append("systemd: mkdir -p %s && cp %s.service %s/conf.conf" % (UNIT_DROPINS, conf, UNIT_DROPINS))
        units.append("systemd: systemctl daemon-reload && systemctl enable --now korvex.socket")
        if not booted:
            units = [u + " (once systemd runs the machine)" for u in units]
    others = []
    if inetd:
        others.append("inetd:   cat %s >> /etc/inetd.conf, then %s" % (inetd, (
            "systemctl reload inetd" if booted else "kill -HUP $(cat /run/inetd.pid) (/usr/sbin/inetd when none runs)")))
    if xinetd:
        others.append("xinetd:  cp %s /etc/xinetd.d/korvex, then %s" % (xinetd, (
            "systemctl reload xinetd" if booted
            else "kill -HUP $(cat /run/xinetd.pid) (/usr/sbin/xinetd -pidfile /run/xinetd.pid when none runs)")))
    steps = units + others if booted else others + units
    lines = ["Next, start one launcher for port 21 (README, \"Installing on a server\", step 4):"]
    lines += ["  " + s for s in steps] or ["  korvexd -r %s under inetd, xinetd, systemd or socat" % conf]
    lines.append("Then log in as the siteop from an address its masks admit, e.g. on this machine:")
    lines.append("  lftp -u %s %s127.0.0.1" % (name, "-e 'set ssl:verify-certificate no' " if self_signed else ""))
    return "\n".join(lines)


def lay_out(root, conf, name, secret, masks, cert, names, systemd):
    data = data_dir()
    taken_uids = [p.pw_uid for p in pwd.getpwall()]
    taken_gids = [g.gr_gid for g in grp.getgrall()]
    uid = free_block(UID_FIRST, UID_BLOCK, taken_uids, "user ids")
    gid = free_block(GID_FIRST, GID_BLOCK, taken_gids, "group ids")
    ipc_key = free_ipc_key(root)
    user_template = template(data, TEMPLATES[0])
    home = homedir(user_template, name)

    os.makedirs(root, exist_ok=True)
    os.chown(root, 0, 0)
    os.chmod(root, 0o755)
    for rel, mode in DATA_DIRS:
        os.mkdir(os.path.join(root, rel))
        os.chmod(os.path.join(root, rel), mode)
    for rel, owner, mode in AREA:
        path = os.path.join(root, rel)
        os.mkdir(path)
        if owner:
            os.chown(path, uid, gid)
        os.chmod(path, mode)
    os.makedirs(os.path.join(root, home.lstrip("/")), exist_ok=True)
    for rel in TEXT_DIRS:
        shutil.copytree(os.path.join(data, rel), os.path.join(root, rel))
        os.chmod(os.path.join(root, rel), 0o755)
        name_the_siteop(os.path.join(root, rel), name)
    for rel in TEMPLATES:
        shutil.copyfile(os.path.join(data, rel), os.path.join(root, rel))
    with open(os.path.join(root, TEMPLATES[0]), "a") as f:
        f.write("GROUP %s 0\n" % DEFAULT_GROUP)
    write(os.path.join(root, "ftp-data/logs/dirlog"), "", 0o644)  # no directory logged yet
    for log in EMPTY_LOGS:
        write(os.path.join(root, "ftp-data/logs", log), "", 0o644)

    added = time.strftime("%m-%d-%y")
    write(os.path.join(root, "etc/passwd"),
          "%s:%s:%d:%d:%s:%s:/bin/false\n" % (name, pw_hash(secret), uid, gid, added, home), 0o600)
    groups = [(SITEOP_GROUP, "Site operators", gid), (DEFAULT_GROUP, "Users in no other group", gid + 100)]
    write(os.path.join(root, "etc/group"), "".join("%s:%s:%d:\n" % g for g in groups), 0o644)
    for group, description, _ in groups:
        write(os.path.join(root, "ftp-data/groups", group),
              "GROUP %s\nSLOTS -1 0 0 0\nGROUPNFO %s\nSIMULT 0\n" % (group, description), 0o644)
    write(os.path.join(root, "ftp-data/users", name), siteop_file(user_template, masks), 0o644)

    sources = sorted(os.path.join(data, "strings", n) for n in os.listdir(os.path.join(data, "strings"))
                     if n.endswith(".txt"))
    try:
        strings = mkstrings.encode(mkstrings.parse(sources))
    except ValueError as e:
        raise Refused("reply strings: %s" % e)
    with open(os.path.join(root, "bin/kvstrings.bin"), "wb") as f:
        f.write(strings)

    self_signed = cert is None
    cert = make_cert(root) if self_signed else cert
    write_conf(data, conf, root, ipc_key, cert, names)
    written = []
    for path, text in launchers(conf, root, systemd).items():
        write(path, text, 0o644)
        written.append(path)
    return uid, gid, ipc_key, cert, self_signed, written


# -- the command ------------------------------------------------------------------
def options(argv):
    p = argparse.ArgumentParser(prog="newsite.py", description=__doc__.split("\n\n")[0])
    p.add_argument("root", help="directory of the new site (korvexd changes root here), e.g. /korvex")
    p.add_argument("name", help="user name of the siteop")
    p.add_argument("--site-name", help="the site's name, shown in the greeting and the texts "
                                       "(asked when not given)")
    p.add_argument("--short-name", help="a one-word short name (default: the site name's letters "
                                        "and digits)")
    p.add_argument("--email", help="the site's contact address, shown in its texts (asked when not given)")
    p.add_argument("--conf", default=DEFAULT_CONF,
                   help="configuration file to write (default %s; another one is given to korvexd "
                        "with -r: the tool writes the launcher lines with it next to the file)" % DEFAULT_CONF)
    p.add_argument("--cert", help="your own PEM file with certificate and private key "
                                  "(default: a self-signed one in ROOT/ftpd.pem)")
    p.add_argument("--mask", action="append",
                   help="ident@address mask the siteop may log in from; repeat for more "
                        "(default *@127.0.0.1 and *@::1: the machine itself)")
    return p.parse_args(argv)


def undo(root, conf, root_existed, conf_top):
    """Removes what a failed lay-out made: the checks found neither the
    configuration nor anything in the root, and `conf_top` (the directories
    made for the configuration) did not exist."""
    if os.path.lexists(conf):
        os.remove(conf)
    if conf_top and os.path.isdir(conf_top):
        shutil.rmtree(conf_top)
    if root_existed:
        for entry in os.listdir(root):
            path = os.path.join(root, entry)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    elif os.path.exists(root):
        shutil.rmtree(root)


def main(argv=None):
    opt = options(argv)
    root, conf = os.path.abspath(opt.root), os.path.abspath(opt.conf)
    cert = os.path.abspath(opt.cert) if opt.cert else None
    masks = opt.mask or DEFAULT_MASKS
    try:
        check_answers_given(opt)
        if os.geteuid() != 0:
            raise Refused("needs root: the site's directories belong to its accounts")
        check_name(opt.name)
        check_word("the site path", root)
        check_masks(masks)
        if cert:
            check_word("the certificate path", cert)
            check_cert(cert)
        check_free(root, conf)
        site_name = ask("The site's name", opt.site_name)
        check_site_name(site_name)
        email = ask("The site's contact address", opt.email)
        check_email(email)
        short = opt.short_name if opt.short_name is not None else short_name(site_name)
        check_word("the short name", short)
        if not short or len(short) > MAX_SHORT_NAME:
            raise Refused("the short name has 1 to %d characters" % MAX_SHORT_NAME)
        names = {"SITENAME": site_name, "SITENAME_SHORT": short, "EMAIL": email, "SITEOP": opt.name}
        secret = read_password(opt.name)
        check_password(secret)
    except Refused as e:
        sys.exit("newsite: %s" % e)
    # Said before anything is made, and no drop-in is written for it: the
    # inetd and xinetd lines serve such a site.
    no_systemd = systemd_refusal([("the site", root), ("the configuration", conf), ("the certificate", cert)])
    if no_systemd:
        print("newsite: %s." % no_systemd, file=sys.stderr)

    # A failed or interrupted lay-out leaves nothing behind.
    root_existed = os.path.isdir(root)
    conf_top = None if below(conf, root) else missing_top(os.path.dirname(conf))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("newsite: stopped"))
    old_umask = os.umask(0o022)
    try:
        if conf_top:
            os.makedirs(os.path.dirname(conf), 0o755)
        uid, gid, ipc_key, cert, self_signed, written = lay_out(root, conf, opt.name, secret, masks, cert, names,
                                                              not no_systemd)
    except BaseException as e:
        undo(root, conf, root_existed, conf_top)
        if isinstance(e, Refused):
            sys.exit("newsite: %s" % e)
        raise
    finally:
        os.umask(old_umask)
    print("New korvex site in %s, configuration %s\n"
          "  siteop %s: uid %d, group %s (gid %d), logs in from %s\n"
          "  ipc key %X (the directory-log cache takes %X)\n"
          "  certificate %s%s"
          % (root, conf, opt.name, uid, SITEOP_GROUP, gid, " ".join(masks), ipc_key, ipc_key + 1,
             cert, " (self-signed)" if self_signed else ""))
    if written:
        print("  launchers: %s" % " ".join(written))
    if no_systemd:
        print("  no systemd drop-in: %s" % no_systemd)
    print(next_steps(conf, written, not no_systemd, opt.name, self_signed))


if __name__ == "__main__":
    main()
