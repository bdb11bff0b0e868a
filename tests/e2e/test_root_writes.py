"""What the daemon writes as root it never writes through a link: a name in
the logs or message directory that points elsewhere is refused, the file it
points at stays as it was, and error.log names the refusal. A kept file
found open to others loses those bits."""
import io
import os

import pytest

# The files one session of ordinary work appends to as root, each with the
# work that writes it.
PLANTED = ["logs/login.log", "logs/sysop.log", "logs/korvex.log", "logs/xferlog", "logs/dupelog",
           "logs/request.log", "logs/dirlog", "logs/dupefile", "logs/laston.log", "msgs/bob"]


@pytest.fixture
def busy(site):
    site.args += ["-i", "-o", "-L"]  # transfers to xferlog, every new directory to korvex.log
    for line in ("makedir /* *", "dirlog /* *", "dupe_check 7", "lastonline 0", "-msg *", "-adduser 1",
                 "-request *", "-requestadd *", "requests /ftp-data/requests.txt 10"):
        site.conf(line)
    site.write("ftp-data/requests.txt", "")
    site.write("ftp-data/users/default.user", "USER template\nFLAGS 3\nGROUP users 0\nCREDITS 100 \n")
    site.add_user("alice", "secret")
    site.add_user("bob", "secret")
    os.chmod(site.path("site"), 0o777)
    return site


def work(site, n=1):
    ftp = site.login("alice", "secret")
    ftp.mkd("Rel%d" % n)
    ftp.storbinary("STOR Rel%d/a%d.bin" % (n, n), io.BytesIO(b"z" * 2000))
    ftp.sendcmd("SITE ADDUSER carol%d carol-pw1 *@127.0.0.1" % n)
    ftp.sendcmd("SITE MSG bob hello")
    ftp.sendcmd("SITE REQUEST a film")
    ftp.quit()
    assert site.wait_no_daemons()


def test_no_root_write_goes_through_a_planted_link(busy):
    target = busy.path("ftp-data/users/bob")  # an account file: a line in it is a flag
    busy.start()
    before = open(target, "rb").read()
    for rel in PLANTED:
        path = busy.path("ftp-data/" + rel)
        if os.path.exists(path):
            os.unlink(path)
        os.symlink(os.path.relpath(target, os.path.dirname(path)), path)  # as it reads inside the root
    work(busy)
    assert open(target, "rb").read() == before
    errors = busy.log("error.log")
    for rel in PLANTED:
        assert os.path.islink(busy.path("ftp-data/" + rel)), rel
        assert "not opened for writing, /ftp-data/%s is a symbolic link" % rel in errors, (rel, errors)


def test_kept_files_found_open_to_others_are_closed(busy):
    """A site made by an older tool: logs and messages 0666. The next append
    takes the extra bits off and says so once."""
    busy.start()
    opened = {"logs/login.log": 0o644, "logs/sysop.log": 0o644, "logs/xferlog": 0o644, "msgs/bob": 0o600}
    for rel in opened:
        busy.write("ftp-data/" + rel, "old\n", mode=0o666)
    work(busy, 1)
    work(busy, 2)
    errors = busy.log("error.log")
    for rel, mode in opened.items():
        assert os.stat(busy.path("ftp-data/" + rel)).st_mode & 0o7777 == mode, rel
        assert open(busy.path("ftp-data/" + rel)).read().startswith("old\n"), rel
    assert errors.count("(mode 0666): now 0") == len(opened), errors


def test_an_account_file_open_to_others_is_closed_by_its_next_rewrite(busy):
    """Whoever may write an account file may give its user any flag. Its
    user works on (TAGLINE, an upload), and the rewrite takes the bits off."""
    busy.conf("-user *")
    busy.start()
    alice = busy.path("ftp-data/users/alice")
    os.chmod(alice, 0o666)
    ftp = busy.login("alice", "secret")
    assert ftp.sendcmd("SITE TAGLINE still here") == "200 Tagline set to: still here"
    ftp.storbinary("STOR mine.bin", io.BytesIO(b"m" * 4096))
    ftp.quit()
    assert busy.wait_no_daemons()
    assert os.stat(alice).st_mode & 0o7777 == 0o644
    text = open(alice).read()
    assert "TAGLINE still here" in text and "ALLUP 1 4 " in text, text
    said = "Permissions on userfile /ftp-data/users/alice were 666: group and others may not write it, now 644"
    assert busy.log("error.log").count(said) == 1
