#!/usr/bin/env python3
"""Lay out a new, empty korvex site with one siteop account.

    newsite.py [--conf FILE] [--cert PEM] [--mask MASK]... ROOT NAME

ROOT must not exist or must be an empty directory, and the configuration file
(--conf, default /etc/korvex.conf, the file korvexd reads without -r) must
not exist: an existing site is never touched. The tool makes the directory
tree with its owners and modes, writes the configuration from the example
with ROOT and a free ipc key filled in, compiles the default reply strings
into ROOT/bin/kvstrings.bin, makes a self-signed certificate (unless --cert
names the admin's own PEM file holding certificate and key), copies the
texts, help pages and account templates, and adds the siteop NAME in group
SiteOps. The password is asked twice on a terminal, or read as one line of
standard input. User and group ids are chosen so that they, and the ids
SITE ADDUSER gives after them, are no accounts of this machine.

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
# The siteop takes the first uid of a block that no account of the machine
# uses: SITE ADDUSER numbers new accounts on from the highest uid of the
# site. Group ids end in 00 because each download adds one to a file's group
# id (up to 99 more).
UID_FIRST, UID_BLOCK = 40001, 1000
GID_FIRST, GID_BLOCK = 40000, 100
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
DEFAULT_MASKS = ["*@127.0.0.1", "*@::1"]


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


def check_free(root, conf):
    if os.path.lexists(root) and (not os.path.isdir(root) or os.path.islink(root) or os.listdir(root)):
        raise Refused("%s exists and is not an empty directory; an existing site is left alone" % root)
    if os.path.lexists(conf):
        raise Refused("%s exists; an existing site is left alone (choose another with --conf)" % conf)
    if os.path.dirname(conf) != root and not os.path.isdir(os.path.dirname(conf)):
        raise Refused("the directory of %s does not exist" % conf)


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


def siteop_file(lines, masks):
    """The account file from default.user: siteop flag, group SiteOps, the
    masks; the template's HOMEDIR line went into the passwd entry."""
    out = []
    for line in lines:
        word = line.split(" ", 1)[0]
        if word == "USER":
            line = "USER Siteop of the site"
        elif word == "FLAGS":
            line = "FLAGS 1"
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


def write_conf(data, conf, root, ipc_key, cert):
    with open(os.path.join(data, "korvex.conf")) as f:
        lines = f.read().replace("@SITE@", root).replace("@IPC_KEY@", "%X" % ipc_key).splitlines()
    lines = ["RSA_CERT_FILE     " + cert if l.startswith("RSA_CERT_FILE") else l for l in lines]
    write(conf, "\n".join(lines) + "\n", 0o644)


def lay_out(root, conf, name, secret, masks, cert):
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
    for rel in TEMPLATES:
        shutil.copyfile(os.path.join(data, rel), os.path.join(root, rel))
    write(os.path.join(root, "ftp-data/logs/dirlog"), "", 0o644)  # no directory logged yet

    added = time.strftime("%m-%d-%y")
    write(os.path.join(root, "etc/passwd"),
          "%s:%s:%d:%d:%s:%s:/bin/false\n" % (name, pw_hash(secret), uid, gid, added, home), 0o600)
    write(os.path.join(root, "etc/group"), "%s:Site operators:%d:\n" % (SITEOP_GROUP, gid), 0o644)
    write(os.path.join(root, "ftp-data/groups", SITEOP_GROUP),
          "GROUP %s\nSLOTS -1 0 0 0\nGROUPNFO Site operators\nSIMULT 0\n" % SITEOP_GROUP, 0o644)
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
    write_conf(data, conf, root, ipc_key, cert)
    return uid, gid, ipc_key, cert, self_signed


# -- the command ------------------------------------------------------------------
def options(argv):
    p = argparse.ArgumentParser(prog="newsite.py", description=__doc__.split("\n\n")[0])
    p.add_argument("root", help="directory of the new site (korvexd changes root here), e.g. /korvex")
    p.add_argument("name", help="user name of the siteop")
    p.add_argument("--conf", default="/etc/korvex.conf",
                   help="configuration file to write (default /etc/korvex.conf; another one is "
                        "given to korvexd with -r)")
    p.add_argument("--cert", help="your own PEM file with certificate and private key "
                                  "(default: a self-signed one in ROOT/ftpd.pem)")
    p.add_argument("--mask", action="append",
                   help="ident@address mask the siteop may log in from; repeat for more "
                        "(default *@127.0.0.1 and *@::1: the machine itself)")
    return p.parse_args(argv)


def undo(root, conf, root_existed):
    """Removes what a failed lay-out made: the checks found neither the
    configuration nor anything in the root."""
    if os.path.lexists(conf):
        os.remove(conf)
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
        if os.geteuid() != 0:
            raise Refused("needs root: the site's directories belong to its accounts")
        check_name(opt.name)
        check_word("the site path", root)
        check_masks(masks)
        if cert:
            check_word("the certificate path", cert)
            check_cert(cert)
        check_free(root, conf)
        secret = read_password(opt.name)
        check_password(secret)
    except Refused as e:
        sys.exit("newsite: %s" % e)

    # A failed or interrupted lay-out leaves nothing behind.
    root_existed = os.path.isdir(root)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("newsite: stopped"))
    old_umask = os.umask(0o022)
    try:
        uid, gid, ipc_key, cert, self_signed = lay_out(root, conf, opt.name, secret, masks, cert)
    except BaseException as e:
        undo(root, conf, root_existed)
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


if __name__ == "__main__":
    main()
