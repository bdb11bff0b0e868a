#!/usr/bin/env python3
"""Serve the korvex demo site until Ctrl-C.

The first start copies the example site under demo/ into a working directory
(demo/site, ignored by git), makes a self-signed certificate and lets the demo
accounts use the site for a moment, so that the listings have something to
show. Later starts serve that directory as it is: what the admin changed there
stays. Remove the directory to start afresh.

Each connection gets its own korvexd through socat: plain FTP with AUTH TLS
on 127.0.0.1:2121 and implicit TLS on 127.0.0.1:9990 (KORVEX_DEMO_PORT,
KORVEX_DEMO_FTPS_PORT or --port, --ftps-port; 0 turns the TLS port off).
"""
import argparse
import errno
import ftplib
import io
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(SRC, "demo")
HOST = "127.0.0.1"

# Name, password, what the account shows. The siteop is the one account
# that tools/newsite.py makes on a new site; the others, with their ids,
# are the demo's own (demo/etc/passwd).
ACCOUNTS = [
    ("sysop", "sysop123", "siteop (flag 1), group SiteOps"),
    ("lead", "lead123", "group admin of Demo (flag 2)"),
    ("alice", "alice123", "normal user in group Demo"),
]
NEWSITE = os.path.join(SRC, "tools", "newsite.py")
KB = 1024


def fail(message):
    sys.exit("korvex demo: " + message)


def options():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=int(os.environ.get("KORVEX_DEMO_PORT", 2121)),
                   help="plain FTP port on 127.0.0.1 (KORVEX_DEMO_PORT, default 2121)")
    p.add_argument("--ftps-port", type=int, default=int(os.environ.get("KORVEX_DEMO_FTPS_PORT", 9990)),
                   help="implicit TLS port, 0 for none (KORVEX_DEMO_FTPS_PORT, default 9990)")
    p.add_argument("--dir", default=os.environ.get("KORVEX_DEMO_DIR", os.path.join(DEMO, "site")),
                   help="working directory of the site (KORVEX_DEMO_DIR, default demo/site)")
    p.add_argument("--build", default=os.environ.get("KORVEX_BUILD", os.path.join(SRC, "build")),
                   help="build directory holding korvexd")
    return p.parse_args()


def check_port(port):
    """Refuse a port that another program holds, naming it and the way out."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((HOST, port))
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
            fail("port %d on %s is taken by another program. Choose a free one, e.g.\n"
                 "  KORVEX_DEMO_PORT=2200 KORVEX_DEMO_FTPS_PORT=9991 sh scripts/demo.sh\n"
                 "or scripts/demo.py --port 2200 --ftps-port 9991." % (port, HOST))


# -- laying out the site -----------------------------------------------------
def pending_marker(site):
    """Present while a first start is unfinished. It sits beside the site,
    since newsite.py lays out only an empty or missing directory."""
    return os.path.join(os.path.dirname(site), "." + os.path.basename(site) + ".setup-incomplete")


def append(src, dest):
    with open(src) as f, open(dest, "a") as out:
        out.write(f.read())


def added_now(site, names):
    """The demo's accounts are added when the site is made, as the tool
    adds its siteop: the date in the passwd file (shown as "Added:") and the
    ADDED line of each account file name the same day."""
    now = int(time.time())
    day = time.strftime("%m-%d-%y", time.localtime(now))
    passwd = os.path.join(site, "etc", "passwd")
    with open(passwd) as f:
        lines = [l.split(":") for l in f.read().splitlines()]
    with open(passwd, "w") as f:
        f.write("".join(":".join(l[:4] + [day] + l[5:] if l[0] in names else l) + "\n" for l in lines))
    for name in names:
        path = os.path.join(site, "ftp-data", "users", name)
        with open(path) as f:
            text = f.read().splitlines()
        with open(path, "w") as f:
            f.write("".join((" ".join(["ADDED", str(now)] + l.split()[2:]) if l.startswith("ADDED ") else l) + "\n"
                            for l in text))


def lay_out(site):
    """A new site through the tool an admin uses, then the demo's own
    accounts, files and second configuration on top."""
    name, password = ACCOUNTS[0][:2]
    # The siteop is admitted from this machine, as the tool does by default.
    conf = os.path.join(site, "korvex.conf")
    r = subprocess.run([sys.executable, NEWSITE, "--site-name", "korvex demo", "--short-name", "kvdemo",
                        "--email", "root@localhost", "--conf", conf, site, name],
                       input=password + "\n", capture_output=True, text=True, timeout=180)
    if r.returncode != 0:
        fail("laying out the site failed:\n" + (r.stderr or r.stdout).strip())
    # Members of the demo's group may move files too.
    with open(conf) as f:
        text = f.read()
    with open(conf, "w") as f:
        f.write(text.replace("\nfilemove        /*                  1\n",
                             "\nfilemove        /*                  1 =Demo\n"))
    append(os.path.join(DEMO, "etc", "passwd"), os.path.join(site, "etc", "passwd"))
    append(os.path.join(DEMO, "etc", "group"), os.path.join(site, "etc", "group"))
    # The demo's siteop account file (credits to give, a tagline) replaces
    # the plain one of the tool; the password stays the tool's hash.
    # The templates stay the tool's (it names the site's default group).
    for part in ("users", "groups"):
        shutil.copytree(os.path.join(DEMO, "ftp-data", part), os.path.join(site, "ftp-data", part),
                        dirs_exist_ok=True, ignore=shutil.ignore_patterns("default.user", "default.group"))
    added_now(site, [a[0] for a in ACCOUNTS])
    # Example files of the file area belong to the owner of their directory.
    for top, dirs, files in os.walk(os.path.join(DEMO, "ftp")):
        dest = os.path.join(site, os.path.relpath(top, DEMO))
        if not os.path.isdir(dest):
            os.mkdir(dest)
            parent = os.stat(os.path.dirname(dest))
            os.chown(dest, parent.st_uid, parent.st_gid)
        owner = os.stat(dest)
        for f in files:
            shutil.copyfile(os.path.join(top, f), os.path.join(dest, f))
            os.chown(os.path.join(dest, f), owner.st_uid, owner.st_gid)
    with open(os.path.join(DEMO, "korvex-ftps.conf")) as f:
        text = f.read()
    with open(os.path.join(site, "korvex-ftps.conf"), "w") as f:
        f.write(text.replace("@SITE@", site))
    os.makedirs(os.path.join(site, "strings"))
    with open(os.path.join(site, "strings", "local.txt"), "w") as f:
        f.write("Reply strings of this site. A record here (\"@NUMBER\" and its lines, as\n"
                "in demo/strings/*.txt) replaces the default text of that number; the\n"
                "demo compiles bin/kvstrings.bin from both at every start.\n")


def ipc_key_of(site):
    """The key newsite.py chose, from the site's configuration."""
    with open(os.path.join(site, "korvex.conf")) as f:
        for line in f:
            words = line.split()
            if len(words) > 1 and words[0].lower() == "ipc_key":
                return int(words[1], 16)
    fail("%s/korvex.conf names no ipc_key" % site)


def compile_strings(site):
    sources = sorted(os.path.join(DEMO, "strings", n) for n in os.listdir(os.path.join(DEMO, "strings")))
    local = os.path.join(site, "strings")
    sources += sorted(os.path.join(local, n) for n in os.listdir(local) if n.endswith(".txt"))
    subprocess.run([sys.executable, os.path.join(SRC, "tools", "mkstrings.py"),
                    os.path.join(site, "bin", "kvstrings.bin")] + sources, check=True, timeout=60)


# -- serving -----------------------------------------------------------------
def serve(daemon, conf, port):
    cmd = "EXEC:%s -r %s -I -n 0 -l -i -o,nofork" % (daemon, conf)
    return subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=%s,reuseaddr,fork" % (port, HOST), cmd],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)


def listening(port):
    """True when a socket listens on HOST:port. Read from the kernel's table
    rather than by connecting: a probe connection would be a session (and a
    failed handshake in error.log on the implicit-TLS port)."""
    want = "%s:%04X" % ("".join("%02X" % int(b) for b in reversed(HOST.split("."))), port)
    with open("/proc/net/tcp") as f:
        return any(l.split()[1] == want and l.split()[3] == "0A" for l in list(f)[1:])


def wait_listening(proc, port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            err = proc.stderr.read().decode(errors="replace").strip()
            fail("socat could not listen on %s:%d: %s\nChoose another port with "
                 "KORVEX_DEMO_PORT / KORVEX_DEMO_FTPS_PORT (or --port / --ftps-port)." % (HOST, port, err))
        if listening(port):
            return
        time.sleep(0.05)
    fail("nothing answered on %s:%d within %d seconds" % (HOST, port, seconds))


def stop(procs, ipc_key):
    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for p in procs:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=5)
    # The directory-log cache outlives the daemons by design; the demo's key
    # is its own, so it goes with the demo.
    subprocess.run(["ipcrm", "-M", "0x%x" % (ipc_key + 1)], capture_output=True, timeout=10)


# -- a first moment of use ---------------------------------------------------
def session(port, name):
    password = dict((a[0], a[1]) for a in ACCOUNTS)[name]
    ftp = ftplib.FTP()
    ftp.connect(HOST, port, timeout=15)
    ftp.login(name, password)
    return ftp


def upload(ftp, path, size, seed):
    data = (("%s:%d\n" % (path, seed)).encode() * (size // 16 + 1))[:size]
    ftp.storbinary("STOR " + path, io.BytesIO(data))


def release(ftp, directory, files):
    ftp.mkd(directory)
    for i, (name, size) in enumerate(files):
        upload(ftp, directory + "/" + name, size, i)


def first_use(port):
    """The demo accounts use the site: directories and uploads for NEW,
    SEARCH and the top lists, a nuke, a request, a message, a gift of
    credits, oneliners, downloads (the download counter) and last-online
    records."""
    alice = session(port, "alice")
    release(alice, "incoming/Alice.Holiday.Photos-2026",
            [("alice-photos.nfo", 900), ("photos.part1.zip", 4500 * KB), ("photos.part2.zip", 3200 * KB)])
    release(alice, "music/Alice-Live.Set-2026", [("01-intro.mp3", 6100 * KB), ("02-encore.mp3", 4800 * KB)])
    alice.sendcmd("SITE REQUEST Some.Live.Album-2025 in FLAC")
    alice.sendcmd("SITE ONEL first upload is in, photos from the holidays")
    alice.quit()

    lead = session(port, "lead")
    release(lead, "incoming/Lead.Weekly.Report-2026", [("report.pdf", 2400 * KB), ("report.nfo", 700)])
    release(lead, "incoming/Broken.Upload-2026", [("broken.part1.rar", 3000 * KB)])
    lead.retrbinary("RETR incoming/Alice.Holiday.Photos-2026/photos.part1.zip", lambda b: None)
    lead.sendcmd("SITE ONEL the weekly report is up")
    lead.quit()

    sysop = session(port, "sysop")
    release(sysop, "incoming/Sysop.Site.Tools-2026", [("tools.zip", 1500 * KB)])
    sysop.sendcmd("SITE NUKE incoming/Broken.Upload-2026 2 incomplete, part2 missing")
    sysop.sendcmd("SITE GIVE alice 10M welcome to the demo")
    sysop.sendcmd("SITE MSG alice Hello alice, try SITE NEW, SITE WKUP and SITE REQUEST.")
    sysop.retrbinary("RETR music/Alice-Live.Set-2026/01-intro.mp3", lambda b: None)
    sysop.quit()


def interrupted(*_):
    raise KeyboardInterrupt()


def main():
    opt = options()
    if os.geteuid() != 0:
        fail("needs root: every session changes root into the site (chroot)")
    daemon = os.path.join(os.path.abspath(opt.build), "korvexd")
    if not os.access(daemon, os.X_OK):
        fail("%s is missing: build it with  cmake --build build --target korvexd" % daemon)
    ports = [opt.port] + ([opt.ftps_port] if opt.ftps_port else [])
    for port in ports:
        check_port(port)

    site = os.path.abspath(opt.dir)
    pending = pending_marker(site)
    if os.path.exists(pending):
        shutil.rmtree(site, ignore_errors=True)  # an unfinished first start: nothing of the admin's yet
    fresh = not os.path.exists(site)
    if fresh:
        print("Laying out the demo site in %s ..." % site, flush=True)
        os.makedirs(os.path.dirname(site), exist_ok=True)
        open(pending, "w").close()
        lay_out(site)
    ipc_key = ipc_key_of(site)
    compile_strings(site)

    signal.signal(signal.SIGTERM, interrupted)
    procs = []
    try:
        procs.append(serve(daemon, os.path.join(site, "korvex.conf"), opt.port))
        if opt.ftps_port:
            procs.append(serve(daemon, os.path.join(site, "korvex-ftps.conf"), opt.ftps_port))
        for p, port in zip(procs, ports):
            wait_listening(p, port)
        if fresh:
            try:
                first_use(opt.port)
            except (OSError, ftplib.Error, EOFError) as e:
                fail("the first use of the site failed (%s); see %s/ftp-data/logs/error.log. "
                     "The next start lays the site out again." % (e, site))
            os.remove(pending)
        print_welcome(site, opt.port, opt.ftps_port)
        while all(p.poll() is None for p in procs):
            time.sleep(0.5)
        fail("socat ended unexpectedly")
    except KeyboardInterrupt:
        pass
    finally:
        stop(procs, ipc_key)


def print_welcome(site, port, ftps_port):
    lines = ["", "korvex demo site %s" % site,
             "  ftp://%s:%d   plain FTP, AUTH TLS offered (self-signed certificate)" % (HOST, port)]
    if ftps_port:
        lines.append("  ftps://%s:%d  implicit TLS" % (HOST, ftps_port))
    lines.append("Accounts (admitted from 127.0.0.1):")
    for name, password, what in ACCOUNTS:
        lines.append("  %-6s password %-9s %s" % (name, password, what))
    lines += ["Try:  lftp -u alice,alice123 -p %d -e 'set ssl:verify-certificate no' %s" % (port, HOST),
              "      then site HELP, site WHO, site NEW, site WKUP (lftp sends them as SITE commands).",
              "Configuration: %s/korvex.conf (read by every new connection)." % site,
              "Ctrl-C stops the demo; rm -rf %s starts it afresh." % site, ""]
    print("\n".join(lines), flush=True)


if __name__ == "__main__":
    main()
