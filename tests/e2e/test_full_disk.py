"""A full disk under the logs: the record logs that sessions append to
(laston.log, oneliners.log, the nukelog) stay whole records. A write that
comes up short is cut back off and error.log says so; once space is free
again the next records land on the record boundary."""
import errno
import os
import struct
import subprocess

import pytest

LASTON, ONEL, NUKE = 136, 216, 376


@pytest.fixture
def full_logs(site):
    """ftp-data/logs on a small tmpfs of its own; fill() takes every free page."""
    logs = site.path("ftp-data/logs")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0777", "tmpfs", logs],
                      capture_output=True).returncode != 0:
        pytest.skip("no tmpfs mount here")
    filler = os.path.join(logs, "filler")

    def fill():
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC
        finally:
            os.close(fd)
    site.fill = fill
    site.free = lambda: os.unlink(filler)
    yield site
    subprocess.run(["umount", "-l", logs], check=True)


def records(site, name, size):
    data = open(site.path("ftp-data/logs/" + name), "rb").read()
    assert len(data) % size == 0, (name, len(data))
    return [data[i:i + size] for i in range(0, len(data), size)]


def name_of(rec):
    return rec[:24].split(b"\0")[0].decode()


def test_short_writes_are_cut_back_to_whole_records(full_logs):
    site = full_logs
    site.add_user("alice", "secret", credits=5000)
    os.chmod(site.path("site"), 0o777)
    for line in ("lastonline 0", "oneliners 50", "-oneladd *", "-onel *", "nuke /* *", "-nuke *"):
        site.conf(line)
    os.makedirs(site.path("site/Rel1"))
    os.makedirs(site.path("site/Rel2"))
    # Each log's last page is all but full: the next record can only be
    # written in part (30 x 136 = 4080 of 4096 bytes, and so on).
    old = {"laston.log": (LASTON, 30), "oneliners.log": (ONEL, 18), "nukelog": (NUKE, 10)}
    for name, (size, count) in old.items():
        site.write("ftp-data/logs/" + name, "")
        with open(site.path("ftp-data/logs/" + name), "wb") as f:
            f.write(b"old".ljust(size, b"\0") * count)
    for name in ("error.log", "login.log", "korvex.log", "sysop.log"):
        site.write("ftp-data/logs/" + name, "\n")  # their lines fit the page they have
    site.start()
    site.fill()

    r = site.raw_login("alice", "secret")
    assert r.cmd("SITE ONEL hello there")[-1] == "550 oneliners.log: No space left on device."
    r.cmd("SITE NUKE Rel1 1 full disk")
    assert r.cmd("QUIT")[-1].startswith("221")
    assert site.wait_no_daemons()
    for name, (size, count) in old.items():
        assert records(site, name, size) == [b"old".ljust(size, b"\0")] * count, name
    errors = site.log("error.log")
    for name, (size, count) in old.items():
        short = (4096 - size * count) % 4096
        assert "%s: a record was written short (%d of %d bytes: No space left on device): " \
               "cut back to its %d whole records" % (name, short, size, count) in errors, errors

    site.free()
    r = site.raw_login("alice", "secret")
    assert r.cmd("SITE ONEL hello again")[-1].startswith("200")
    assert r.cmd("SITE NUKE Rel2 1 room again")[-1].startswith("200")
    assert r.cmd("QUIT")[-1].startswith("221")
    assert site.wait_no_daemons()
    assert name_of(records(site, "laston.log", LASTON)[30]) == "alice"
    assert records(site, "oneliners.log", ONEL)[18][116:129] == b"hello again\0\0"
    assert records(site, "nukelog", NUKE)[10][112:122] == b"/site/Rel2"
    # Nothing was cut that was not torn.
    assert "torn record" not in site.log("error.log")
