"""A full disk under the logs: the record logs that sessions append to
(laston.log, oneliners.log, the nukelog, the dupefile) stay whole records. A write that
comes up short is cut back off and error.log says so; once space is free
again the next records land on the record boundary. The text logs keep
whole lines the same way: a line that could be written only in part is cut
back off and named in error.log, so the next line is never glued to it."""
import errno
import io
import os
import re
import struct
import subprocess
import time

import pytest

from kvsite import fill_file_system

LASTON, ONEL, NUKE, DUPE = 136, 216, 376, 288


class SmallDisk:
    """A 256 KiB tmpfs mounted over a directory of the site."""

    def __init__(self, path):
        self.path = path
        self.filler = os.path.join(path, "filler")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0777", "tmpfs", path],
                          capture_output=True).returncode != 0:
            pytest.skip("no tmpfs mount here")

    def fill(self):
        """Takes every free page."""
        fill_file_system(self.path)

    def free(self):
        os.unlink(self.filler)

    def unmount(self):
        subprocess.run(["umount", "-l", self.path], check=True)


@pytest.fixture
def small_disk(site):
    """small_disk(relpath) puts that directory of the site on a small disk."""
    disks = []

    def mount(rel):
        disks.append(SmallDisk(site.path(rel)))
        return disks[-1]
    yield mount
    for d in disks:
        d.unmount()


def records(site, name, size):
    data = open(site.path("ftp-data/logs/" + name), "rb").read()
    assert len(data) % size == 0, (name, len(data))
    return [data[i:i + size] for i in range(0, len(data), size)]


def name_of(rec):
    return rec[:24].split(b"\0")[0].decode()


def test_short_writes_are_cut_back_to_whole_records(site, small_disk):
    disk = small_disk("ftp-data/logs")
    site.add_user("alice", "secret", credits=5000)
    os.chmod(site.path("site"), 0o777)
    for line in ("lastonline 0", "oneliners 50", "-oneladd *", "-onel *", "nuke /* *", "-nuke *",
                 "dupe_check 7", "-predupe *"):
        site.conf(line)
    os.makedirs(site.path("site/Rel1"))
    os.makedirs(site.path("site/Rel2"))
    # Each log's last page is all but full: the next record can only be
    # written in part (30 x 136 = 4080 of 4096 bytes, and so on).
    old = {"laston.log": (LASTON, 30), "oneliners.log": (ONEL, 18), "nukelog": (NUKE, 10), "dupefile": (DUPE, 14)}
    for name, (size, count) in old.items():
        site.write("ftp-data/logs/" + name, "")
        with open(site.path("ftp-data/logs/" + name), "wb") as f:
            f.write(b"old".ljust(size, b"\0") * count)
    for name in ("error.log", "login.log", "korvex.log", "sysop.log"):
        site.write("ftp-data/logs/" + name, "\n")  # their lines fit the page they have
    site.start()
    disk.fill()

    r = site.raw_login("alice", "secret")
    assert r.cmd("SITE ONEL hello there")[-1] == "550 oneliners.log: No space left on device."
    r.cmd("SITE NUKE Rel1 1 full disk")
    assert r.cmd("SITE PREDUPE Some.Name")[-1] == "200 Some.Name: not added to the dupe database."
    assert r.cmd("QUIT")[-1].startswith("221")
    assert site.wait_no_daemons()
    for name, (size, count) in old.items():
        assert records(site, name, size) == [b"old".ljust(size, b"\0")] * count, name
    errors = site.log("error.log")
    for name, (size, count) in old.items():
        short = (4096 - size * count) % 4096
        assert "%s: a record was written short (%d of %d bytes: No space left on device): " \
               "cut back to its %d whole records" % (name, short, size, count) in errors, errors

    disk.free()
    r = site.raw_login("alice", "secret")
    assert r.cmd("SITE ONEL hello again")[-1].startswith("200")
    assert r.cmd("SITE NUKE Rel2 1 room again")[-1].startswith("200")
    assert r.cmd("SITE PREDUPE Some.Name")[-1].startswith("200")
    assert r.cmd("QUIT")[-1].startswith("221")
    assert site.wait_no_daemons()
    assert name_of(records(site, "laston.log", LASTON)[30]) == "alice"
    assert records(site, "oneliners.log", ONEL)[18][116:129] == b"hello again\0\0"
    assert records(site, "nukelog", NUKE)[10][112:122] == b"/site/Rel2"
    assert name_of(records(site, "dupefile", DUPE)[14]) == "Some.Name"
    # Nothing was cut that was not torn.
    assert "torn record" not in site.log("error.log")


def test_messages_and_notices_that_cannot_be_stored_are_not_sent(site, small_disk):
    for line in ("-msg *", "-give *", "-take *", "-request *", "-requestadd *",
                 "requests /ftp-data/requests.txt 10"):
        site.conf(line)
    site.write("ftp-data/requests.txt", "")
    site.add_user("anna", "secret")
    site.add_user("bob", "secret")
    disk = small_disk("ftp-data/msgs")
    # bob has messages: the last page of his file has room for a few bytes.
    old = ("\n!HFrom: !Ccid !H(!CMon Jan  1 00:00:00 2026!H)!0\n" + "-" * 74 + "\n!H%s!0\n") % ("x" * 3950)
    site.write("ftp-data/msgs/bob", old)
    site.start()
    bob = site.raw_login("bob", "secret")
    assert bob.cmd("SITE REQUEST some film")[-1] == "200 Request added."
    disk.fill()

    anna = site.raw_login("anna", "secret")
    full = "Cannot deliver the message: No space left on device"
    assert anna.cmd("SITE MSG bob hello") == ["200 " + full]
    # The transfers and the fill stand; their notices are missing, and anna is told.
    assert anna.cmd("SITE GIVE bob 5") == ["200- " + full, "200 Gave 5K of credits to bob."]
    assert anna.cmd("SITE TAKE bob 2") == ["200- " + full, "200 Took 2K of credits from bob."]
    assert anna.cmd("SITE REQFILLED 1") == ["200- " + full, "200- Request of bob marked as filled.",
                                            "200 Thank you for filling the request."]
    assert open(site.path("ftp-data/msgs/bob")).read() == old  # nothing half-written
    assert site.log("error.log").count(
        "Cannot write the message file /ftp-data/msgs/bob: No space left on device") == 4

    disk.free()
    assert anna.cmd("SITE MSG bob hello again") == ["200 Message sent to bob."]
    text = open(site.path("ftp-data/msgs/bob")).read()
    assert text.startswith(old)
    new = text[len(old):].split("\n")
    assert new[0] == "" and new[1].startswith("!HFrom: !Canna !H(") and new[3:] == ["!Hhello again!0", ""], new


# The text logs: each is given a last page with room for a few bytes only,
# so the next line can be written only in part. (log, a whole line of it)
DATE = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} "
PID = r"\[\d+ *\] "
TEXT_LOGS = [
    ("login.log", DATE + PID + r"LOG(IN|OUT): \S+ \(127.0.0.1\) (NONE )?\"alice\" \"users\" \"No TagLine Set\""),
    ("korvex.log", DATE + r'(NEWDIR: "/site/Rel2"|REQUEST: "film 2") "alice" "users" "No TagLine Set"'),
    ("dupelog", r"\d{6} Rel2"),
    ("xferlog", DATE + r"\d+ 127.0.0.1 2000 /site/Rel2/a.bin b _ [io] r alice users 0 \*"),
    ("sysop.log", DATE + PID + r"'alice' \(siteop\) transferred 5K to bob"),
    ("request.log", DATE + PID + r"alice requested film 2"),
]


def test_text_logs_keep_whole_lines(site, small_disk):
    site.args += ["-i", "-o", "-L"]  # transfers to xferlog, every new directory to korvex.log
    for line in ("makedir /* *", "dirlog /* *", "-give *", "-request *", "-requestadd *", "requests /ftp-data/requests.txt 10"):
        site.conf(line)
    site.write("ftp-data/requests.txt", "")
    site.add_user("alice", "secret", credits=5000)
    site.add_user("bob", "secret")
    os.chmod(site.path("site"), 0o777)
    disk = small_disk("ftp-data/logs")
    old = {}
    for name, _ in TEXT_LOGS:
        old[name] = b"an old line\n" * 340 + b"x" * 4 + b"\n"  # 4085 bytes: 11 left
        with open(site.path("ftp-data/logs/" + name), "wb") as f:
            f.write(old[name])
    dirlog = b"\0" * 288 * 14  # 4032 bytes: a record of 288 fits in part only
    with open(site.path("ftp-data/logs/dirlog"), "wb") as f:
        f.write(dirlog)
    site.write("ftp-data/logs/error.log", "\n")  # its lines fit the page it has
    site.start()
    disk.fill()

    def session(n):
        ftp = site.login("alice", "secret")
        ftp.mkd("Rel%d" % n)
        ftp.storbinary("STOR Rel%d/a.bin" % n, io.BytesIO(b"z" * 2000))
        ftp.retrbinary("RETR Rel%d/a.bin" % n, lambda b: None)
        assert ftp.sendcmd("SITE GIVE bob 5") == "200 Gave 5K of credits to bob."
        assert ftp.sendcmd("SITE REQUEST film %d" % n) == "200 Request added."
        ftp.quit()
        assert site.wait_no_daemons()

    session(1)
    errors = site.log("error.log")
    for name, _ in TEXT_LOGS:
        assert open(site.path("ftp-data/logs/" + name), "rb").read() == old[name], name
        if name != "xferlog":
            assert "] %s: a line was lost, written short, 11 of " % name in errors, (name, errors)
    assert "dupelog: a line was lost, written short, 11 of 12 bytes (No space left on device), " \
           "and cut back off: %s Rel1\n" % time.strftime("%m%d%y") in errors
    assert errors.count("Failed to append xferlog! Check permissions. Missed logdata.") == 2
    assert "dirlog: the record of /site/Rel1 was not appended: No space left on device" in errors
    assert open(site.path("ftp-data/logs/dirlog"), "rb").read() == dirlog

    disk.free()
    # A line torn by something else (a crash, an older writer) is left on a
    # line of its own.
    with open(site.path("ftp-data/logs/korvex.log"), "ab") as f:
        f.write(b"torn")
    os.utime(site.path("ftp-data/logs/korvex.log"), (time.time() - 60, time.time() - 60))
    session(2)
    for name, whole in TEXT_LOGS:
        data = open(site.path("ftp-data/logs/" + name), "rb").read().decode()
        new = data[len(old[name]):]
        if name == "korvex.log":
            assert new.startswith("torn\n"), new
            new = new[5:]
        assert new.endswith("\n"), (name, new)
        for line in new.splitlines():
            assert re.fullmatch(whole, line), (name, line)
    records = open(site.path("ftp-data/logs/dirlog"), "rb").read()[len(dirlog):]
    assert len(records) == 288 and records[24:35] == b"/site/Rel2\0", records
    assert open(site.path("ftp-data/logs/dupelog")).read().endswith("\n%s Rel2\n" % time.strftime("%m%d%y"))
    xfer = open(site.path("ftp-data/logs/xferlog")).read().splitlines()[-2:]
    assert [l.split()[8] + l.split()[11] for l in xfer] == ["/site/Rel2/a.bini", "/site/Rel2/a.bino"], xfer


def test_a_nuke_marker_that_cannot_be_made_is_named(site):
    """The unnuke reads the multiplier back from the marker directory; a site
    out of inodes gets the nuke done without it, and error.log says so."""
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=32,mode=0777", "tmpfs",
                       site.path("site")], capture_output=True).returncode != 0:
        pytest.skip("no tmpfs mount here")
    try:
        site.add_user("alice", "secret")
        for line in ("nuke /* *", "-nuke *", "-unnuke *", "nukedir_style NUKED-%N 2 0"):
            site.conf(line)
        os.makedirs(site.path("site/Rel"))
        site.write("site/Rel/a.bin", "x" * 100)
        site.start()
        n = 0
        try:
            while True:
                os.mkdir(site.path("site/fill%d" % n))
                n += 1
        except OSError as e:
            assert e.errno == errno.ENOSPC
        r = site.raw_login("alice", "secret")
        assert r.cmd("SITE NUKE Rel 3 bad")[-1] == "200 Command Successful."
        assert os.listdir(site.path("site/NUKED-Rel")) == ["a.bin"]
        assert "] NUKE marker /site/NUKED-Rel/NUKED 3x by alice - bad could not be made: " \
               "No space left on device" in site.log("error.log")
        r.cmd("QUIT")
        assert site.wait_no_daemons()
    finally:
        subprocess.run(["umount", "-l", site.path("site")], check=True)
