"""Directory and file commands after login: CWD (with its conveniences),
PWD, MKD, RMD, DELE, RNFR and RNTO, against ftplib, raw lines, lftp and
curl. The session runs as the user's uid inside the chroot, so the home is
made writable."""
import ftplib
import io
import os
import re
import shutil
import subprocess
import time

import pytest

from kvsite import FIRST_UID, tmpfs

UID = FIRST_UID  # the first harness user


@pytest.fixture
def fs(site):
    site.add_user("alice", "secret", uid=UID, credits=100000, ratio=3)
    site.add_user("bob", "hunter2")
    home = site.path("site")
    os.chmod(home, 0o777)
    for d in ("Incoming", "archive", "archive/old", "!bang"):
        os.makedirs(os.path.join(home, d))
        os.chmod(os.path.join(home, d), 0o777)
    site.write("site/file.txt", "hello\n")
    # A link that leaves the home (absolute targets are site paths).
    os.symlink("/ftp-data", os.path.join(home, "out"))
    return site


RIGHTS = {"makedir": "/* *", "delete": "/* *", "rename": "/* *", "filemove": "/site/Incoming/* *",
          "dirlog": "/* *"}


def start(site, *lines, skip=()):
    """Serves the site with the given lines ahead of the usual rights."""
    for line in lines:
        site.conf(line)
    for key, value in RIGHTS.items():
        if key not in skip:
            site.conf(key + " " + value)
    site.start()


def login(site, name="alice", password="secret"):
    r = site.raw()
    r.cmd("USER " + name)
    assert r.cmd("PASS " + password)[-1].startswith("230")
    return r


def pwd(r):
    return re.search(r'"(.*)"', r.cmd("PWD")[-1]).group(1)


def test_cwd_and_pwd(fs):
    start(fs, "alias inc Incoming", "cdpath /archive")
    r = login(fs)
    assert pwd(r) == "/"
    cases = [
        # (command, final code, PWD afterwards)
        ("CWD Incoming", "250", "/Incoming"),
        ("CDUP", "250", "/"),
        ("CWD /archive/old/", "250", "/archive/old"),
        ("CWD ../../../../..", "250", "/"),   # never above the home
        ("CWD nosuch", "550", "/"),
        ("CWD file.txt", "550", "/"),         # not a directory
        ("CWD out", "550", "/"),              # a link out of the home
        ("CWD out/users", "550", "/"),
        ("CWD inc", "250", "/Incoming"),      # alias, any case of its name
        ("CWD /", "250", "/"),
        ("CWD old", "250", "/archive/old"),   # search path
        ("CWD /", "250", "/"),
        ("CWD 5", "550", "/"),                # no new directories to jump to
        ("CWD !bang", "250", "/!bang"),       # '!' reaches the client as it is
    ]
    for command, code, where in cases:
        assert r.cmd(command)[-1][:3] == code, command
        assert pwd(r) == where, command
    assert r.cmd("PWD")[-1].startswith('257 "/!bang"')


def test_forgiving_match(fs):
    start(fs)
    r = login(fs)
    lines = r.cmd("CWD incoming")              # case differs
    assert lines[-1].startswith("250 ") and any("Incoming" in l for l in lines[:-1])
    assert pwd(r) == "/Incoming"
    assert r.cmd("CWD /arch")[-1].startswith("250 ")  # a prefix
    assert pwd(r) == "/archive"
    assert r.cmd("CWD /archive/OL")[-1].startswith("250 ")
    assert pwd(r) == "/archive/old"
    # A search path or a forgiving match never leaves the home either.
    assert r.cmd("CWD ../../../ftp-data")[-1].startswith("550 ")
    assert r.cmd("CWD /../../ftp")[-1].startswith("550 ")
    assert pwd(r) == "/archive/old"


def test_mkd_and_rmd(fs):
    start(fs, "dir_names 1 lower [:space:]_")
    r = login(fs)
    home = fs.path("site")
    assert r.cmd("MKD New Dir")[-1] == '257 "/New_dir" created.'
    assert os.path.isdir(os.path.join(home, "New_dir"))
    assert re.search(r'NEWDIR: "/site/New_dir" "alice" "users" "No TagLine Set"', fs.log("korvex.log"))
    assert r.cmd("MKD New_dir")[-1].startswith("550 System Error- /New_dir: File exists")
    assert r.cmd("MKD nosuch/x")[-1].startswith("550 ")
    assert r.cmd("MKD ../../../top")[-1] == '257 "/Top" created.'   # floored at the home
    assert os.path.isdir(os.path.join(home, "Top"))
    assert r.cmd("MKD " + "x" * 300)[-1].startswith("550 ")        # the kernel's name limit
    assert r.cmd("MKD out/evil")[-1].startswith("550 ")            # parent outside the home
    assert not os.path.exists(fs.path("ftp-data/evil"))
    assert r.cmd("MKD /")[-1].startswith("550 ")
    # A missing parent is looked for under the name rules too.
    assert r.cmd("MKD new dir/Sub X")[-1] == '257 "/New_dir/Sub_x" created.'
    assert r.cmd("RMD New_dir/Sub_x")[-1].startswith("250 ")

    assert r.cmd("RMD New_dir")[-1] == "250 RMD command successful."
    assert not os.path.exists(os.path.join(home, "New_dir"))
    assert 'DELDIR: "/site/New_dir" "alice" "users" "No TagLine Set"' in fs.log("korvex.log")
    assert r.cmd("RMD archive")[-1].startswith("550 archive: Directory not empty")
    assert r.cmd("RMD nosuch")[-1].startswith("550 ")
    assert r.cmd("RMD /")[-1].startswith("550 ")
    assert os.path.isdir(home)


def test_mkd_refusals(fs):
    start(fs, "makedir /site/Incoming/* *", "makedir /* !*", skip=("makedir",))
    r = login(fs)
    assert r.cmd("MKD here")[-1].startswith("550 Permission denied")
    assert r.cmd("MKD Incoming/here")[-1] == '257 "/Incoming/here" created.'


def test_dele(fs):
    start(fs)
    r = login(fs)
    home = fs.path("site")
    assert r.cmd("DELE file.txt")[-1] == "250 DELE command successful."
    assert not os.path.exists(os.path.join(home, "file.txt"))
    assert r.cmd("DELE file.txt")[-1].startswith("550 file.txt: No such file")
    # A link is removed as a link; its target stays.
    os.symlink("Incoming", os.path.join(home, "lnk"))
    assert r.cmd("DELE lnk")[-1].startswith("250 ")
    assert not os.path.lexists(os.path.join(home, "lnk")) and os.path.isdir(os.path.join(home, "Incoming"))
    # Nothing outside the home through a link.
    fs.write("ftp-data/victim", "v")
    assert r.cmd("DELE out/victim")[-1].startswith("550 ")
    assert os.path.exists(fs.path("ftp-data/victim"))
    # DELE of an empty directory removes it.
    os.makedirs(os.path.join(home, "empty"))
    assert r.cmd("DELE empty")[-1] == "250 DELE command successful."


def test_dele_rights(fs):
    start(fs, "deleteown /* *", skip=("delete",))
    home = fs.path("site")
    mine = fs.write("site/mine.txt", "x")
    os.chown(mine, UID, 100)
    r = login(fs)
    assert r.cmd("DELE file.txt")[-1].startswith("550 Permission denied")   # root's file
    assert os.path.exists(os.path.join(home, "file.txt"))
    assert r.cmd("DELE mine.txt")[-1].startswith("250 ")


def counters(site, name):
    with open(os.path.join(site.data, "users", name)) as f:
        text = f.read()
    return {l.split()[0]: l.split()[1:] for l in text.splitlines() if l.strip()}


def test_dele_takes_back_the_upload(fs):
    path = os.path.join(fs.data, "users", "alice")
    with open(path) as f:
        text = f.read()
    for kw in ("ALLUP", "WKUP", "DAYUP", "MONTHUP"):
        text = re.sub(r"^%s .*$" % kw, "%s 2 20480 100 " % kw, text, flags=re.M)
    with open(path, "w") as f:
        f.write(text)
    start(fs)
    home = fs.path("site")
    # (file, modification time, counters that give the file back)
    cases = [("today.bin", time.time(), {"ALLUP", "WKUP", "DAYUP", "MONTHUP"}),
             ("old.bin", time.time() - 400 * 86400, {"ALLUP"})]
    for name, mtime, _ in cases:
        p = os.path.join(home, name)
        with open(p, "wb") as f:
            f.truncate(10 * 1024 * 1024)
        os.chown(p, UID, 100)
        os.utime(p, (mtime, mtime))
    r = login(fs)
    credits = 100000
    for name, _, taken in cases:
        before = counters(fs, "alice")
        assert r.cmd("DELE " + name)[-1] == "250 31,457,280 bytes of credits taken back from alice."
        after = counters(fs, "alice")
        credits -= 30720
        assert after["CREDITS"][0] == str(credits)
        for kw in ("ALLUP", "WKUP", "DAYUP", "MONTHUP"):
            files, kb, secs = map(int, before[kw][:3])
            if kw in taken:
                assert after[kw][:3] == [str(files - 1), str(max(kb - 10240, 0)), str(secs - secs // files)], kw
            else:
                assert after[kw][:3] == before[kw][:3], kw


def test_rename(fs):
    start(fs, "file_names 0 lower")
    r = login(fs)
    home = fs.path("site")
    assert r.cmd("RNTO x")[-1].startswith("503 ")
    assert r.cmd("RNFR nosuch")[-1].startswith("550 ")
    assert r.cmd("RNFR file.txt")[-1].startswith("350 ")
    assert r.cmd("RNTO Renamed.TXT")[-1] == "250 RNTO command successful."
    assert os.path.exists(os.path.join(home, "renamed.txt"))
    # The target must not exist; a move needs filemove on the source.
    fs.write("site/other.txt", "o")
    r.cmd("RNFR renamed.txt")
    assert r.cmd("RNTO other.txt")[-1] == "550 other.txt: destination already exists."
    r.cmd("RNFR renamed.txt")
    assert r.cmd("RNTO archive/renamed.txt")[-1] == \
        "550 Not allowed to move from renamed.txt to archive/renamed.txt"
    fs.write("site/Incoming/up.bin", "u")
    r.cmd("RNFR Incoming/up.bin")
    assert r.cmd("RNTO archive/up.bin")[-1].startswith("250 ")
    assert os.path.exists(os.path.join(home, "archive/up.bin"))
    # Never out of the home, in either direction; the home itself stays.
    os.makedirs(fs.path("ftp-data/drop"), exist_ok=True)
    os.chmod(fs.path("ftp-data/drop"), 0o777)
    fs.write("site/Incoming/up2.bin", "u")
    r.cmd("RNFR Incoming/up2.bin")
    assert r.cmd("RNTO out/drop/up2.bin")[-1] == "550 out/drop/up2.bin: permission denied."
    assert os.path.exists(os.path.join(home, "Incoming/up2.bin"))
    assert r.cmd("RNFR out/users/alice")[-1].startswith("550 ")
    assert r.cmd("RNFR /")[-1].startswith("550 ")
    # A link is renamed as a link.
    os.symlink("archive", os.path.join(home, "lnk"))
    r.cmd("RNFR lnk")
    assert r.cmd("RNTO lnk2")[-1].startswith("250 ")
    assert os.path.islink(os.path.join(home, "lnk2")) and os.path.isdir(os.path.join(home, "archive"))


def test_private_paths_stay_untouched(fs):
    start(fs, "privpath /site/private =siteops")
    priv = fs.path("site/private")
    os.makedirs(os.path.join(priv, "empty"))
    # Open to everyone: only the private-path test stands in the way.
    for d in (priv, os.path.join(priv, "empty")):
        os.chmod(d, 0o777)
    fs.write("site/private/x", "x", mode=0o666)
    os.symlink("private", fs.path("site/door"))
    before = tree_of(priv)
    r = login(fs)
    for line in ("DELE private/x", "DELE door/x", "RMD private/empty", "MKD private/new", "MKD door/new",
                 "RNFR private/x"):
        assert r.cmd(line)[-1].startswith("550 "), line
    assert r.cmd("RNFR file.txt")[-1].startswith("350 ")
    assert r.cmd("RNTO private/y")[-1].startswith("550 ")
    ftp = fs.login("alice", "secret")
    with pytest.raises(ftplib.error_perm):
        ftp.storbinary("STOR private/up.bin", io.BytesIO(b"u"))
    ftp.quit()
    assert tree_of(priv) == before
    assert os.path.exists(fs.path("site/file.txt"))


def test_real_clients(fs):
    start(fs)
    ftp = fs.login("alice", "secret")
    assert ftp.mkd("py") == "/py"
    assert ftp.cwd("py").startswith("250")
    assert ftp.pwd() == "/py"
    ftp.cwd("..")
    ftp.rename("file.txt", "py-file.txt")
    ftp.delete("py-file.txt")
    ftp.rmd("py")
    ftp.quit()
    assert not os.path.exists(fs.path("site/py"))
    fs.write("site/file.txt", "again")
    script = ("set ftp:ssl-allow no; set cmd:fail-exit yes; mkdir made; cd made; pwd; cd ..; "
              "mv file.txt moved.txt; rm moved.txt; rmdir made; quote PWD; bye")
    out = subprocess.run(["lftp", "-u", "alice,secret", "-p", str(fs.port), "-e", script, "127.0.0.1"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert "/made" in out.stdout
    home = fs.path("site")
    assert not os.path.exists(os.path.join(home, "made"))
    assert not os.path.exists(os.path.join(home, "file.txt"))
    assert not os.path.exists(os.path.join(home, "moved.txt"))
    # curl's quote commands and its directory walk (the listing itself is
    # another matter).
    subprocess.run(["curl", "-s", "-o", os.devnull, "--ftp-method", "multicwd",
                    "-Q", "MKD fromcurl", "-Q", "RNFR fromcurl", "-Q", "RNTO curled",
                    "ftp://alice:secret@127.0.0.1:%d/archive/old/" % fs.port], timeout=30)
    assert os.path.isdir(os.path.join(home, "curled"))


def tree_of(root):
    """{relative path: (mode, content or None for a directory)} under root."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            content = None
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    content = f.read()
            out[os.path.relpath(p, root)] = (os.stat(p).st_mode & 0o7777, content)
    return out


@pytest.fixture
def small_fs(fs):
    """A 1 MiB tmpfs inside the home: another file system, nearly full."""
    with tmpfs(fs.path("site/small"), "1m"):
        yield fs


def first_copied(site, target, halves="ab"):
    """Waits until a move by copying into `target` (site-relative) has gone
    on to the second of its two directories; the first one, copied whole."""
    there = lambda d: os.path.isdir(site.path("%s/%s" % (target, d)))
    deadline, first = time.monotonic() + 30, None
    while time.monotonic() < deadline and not all(there(d) for d in halves):
        first = first or next((d for d in halves if there(d)), None)
        time.sleep(0.002)
    return first


def test_move_to_another_file_system_is_whole_or_nothing(small_fs):
    site = small_fs
    home = site.path("site")
    # A tree three times the size of the target file system; its directories
    # carry modes that the copy must reproduce.
    for rel, size in (("big/a.bin", 400000), ("big/sub/b.bin", 400000), ("big/sub/deep/c.bin", 400000),
                      ("big/note.txt", 10)):
        os.makedirs(os.path.dirname(os.path.join(home, rel)), exist_ok=True)
        site.write("site/" + rel, "x" * size)
    for rel, size in (("light/one.txt", 100), ("light/ro/two.txt", 200)):
        os.makedirs(os.path.dirname(os.path.join(home, rel)), exist_ok=True)
        site.write("site/" + rel, "y" * size, mode=0o640)
    for d in ("big", "big/sub", "big/sub/deep", "light"):
        os.chmod(os.path.join(home, d), 0o777)
    os.chmod(os.path.join(home, "light/ro"), 0o750)
    for d, dirs, files in os.walk(os.path.join(home, "light")):  # the user's own tree
        for n in [d] + [os.path.join(d, f) for f in files]:
            os.chown(n, UID, 100)
    before_big, before_light = tree_of(os.path.join(home, "big")), tree_of(os.path.join(home, "light"))
    start(site, "filemove /* *", skip=("filemove",))
    r = login(site)

    assert r.cmd("RNFR big")[-1].startswith("350")
    out = r.cmd("RNTO small/big")
    assert len(out) == 1 and out[0].startswith("550 ") and "No space left on device" in out[0], out
    assert r.cmd("NOOP")[-1].startswith("200")  # one reply: the session is in step
    assert tree_of(os.path.join(home, "big")) == before_big  # the source is whole
    assert os.listdir(site.path("site/small")) == []  # and the copy taken back

    # A file the user could not remove afterwards stops the move up front.
    os.makedirs(os.path.join(home, "locked/ro"))
    site.write("site/locked/ro/f.txt", "z")
    for d, dirs, files in os.walk(os.path.join(home, "locked")):
        for n in [d] + [os.path.join(d, f) for f in files]:
            os.chown(n, UID, 100)
    os.chmod(os.path.join(home, "locked/ro"), 0o555)
    assert r.cmd("RNFR locked")[-1].startswith("350")
    assert r.cmd("RNTO small/locked") == ["550 error with unlink(/site/locked/ro/f.txt) : Permission denied"]
    assert os.path.exists(os.path.join(home, "locked/ro/f.txt"))
    assert os.listdir(site.path("site/small")) == []

    # A tree that fits moves, with its modes, and leaves nothing behind.
    assert r.cmd("RNFR light")[-1].startswith("350")
    assert r.cmd("RNTO small/light")[-1].startswith("250")
    assert not os.path.exists(os.path.join(home, "light"))
    assert tree_of(site.path("site/small/light")) == before_light


def own_tree(site, rel, files):
    """Files (path: bytes) under site/<rel>, all the user's, directories open to all."""
    home = site.path("site")
    for name, data in files.items():
        path = os.path.join(home, rel, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for d, dirs, names in os.walk(os.path.join(home, rel)):
        os.chmod(d, 0o777)
        for n in [d] + [os.path.join(d, f) for f in names]:
            os.chown(n, UID, 100)


def test_a_move_leaves_a_file_that_is_being_uploaded(small_fs):
    site = small_fs
    own_tree(site, "rel", {"a/one.txt": b"1", "b/two.txt": b"22"})
    start(site, "filemove /* *", skip=("filemove",))
    up = site.login("alice", "secret")
    up.voidcmd("TYPE I")
    data = up.transfercmd("STOR /rel/a/growing.bin")
    data.sendall(b"first half ")
    growing = site.path("site/rel/a/growing.bin")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and os.path.getsize(growing) < 11:
        time.sleep(0.01)

    r = login(site)
    assert r.cmd("RNFR rel")[-1].startswith("350")
    assert r.cmd("RNTO small/rel") == ["550- Left at the source: /rel/a/growing.bin (being uploaded)",
                                       "550 The move was incomplete: 1 entry stayed in /rel."]
    # The file itself can't even be picked up while its upload runs.
    assert r.cmd("RNFR rel/a/growing.bin") == ["550 rel/a/growing.bin: Device or resource busy."]
    data.sendall(b"second half")
    data.close()
    assert up.voidresp().startswith("226")
    # The upload is whole where its uploader put it; everything else moved.
    assert open(growing, "rb").read() == b"first half second half"
    assert tree_of(site.path("site/rel")) == {"a": (0o777, None), "a/growing.bin": (0o644, b"first half second half")}
    assert tree_of(site.path("site/small/rel")) == {"a": (0o777, None), "a/one.txt": (0o644, b"1"),
                                                    "b": (0o777, None), "b/two.txt": (0o644, b"22")}


def test_a_file_that_arrives_during_a_move_stays(small_fs):
    site = small_fs
    # Enough empty files that copying a directory takes a while.
    many = {"%s/f%05d" % (d, i): b"" for d in "ab" for i in range(15000)}
    own_tree(site, "rel", many)
    start(site, "filemove /* *", skip=("filemove",))
    up = site.login("alice", "secret")
    r = login(site)
    assert r.cmd("RNFR rel")[-1].startswith("350")
    r.send("RNTO small/rel")
    # Once the copy has gone on to its second directory, the first one is
    # done: a file uploaded there now was never copied.
    first = first_copied(site, "site/small/rel")
    up.storbinary("STOR /rel/%s/late.bin" % first, io.BytesIO(b"late"))
    with open(site.path("site/rel/%s/f00000" % first), "ab") as f:  # copied, then changed
        f.write(b"more")
    assert r.reply() == ["550- Left at the source: /rel/%s/f00000 (changed during the move)" % first,
                         "550- Left at the source: /rel/%s/late.bin (arrived during the move)" % first,
                         "550 The move was incomplete: 2 entries stayed in /rel."]
    assert os.listdir(site.path("site/rel")) == [first]
    assert sorted(os.listdir(site.path("site/rel/" + first))) == ["f00000", "late.bin"]
    assert open(site.path("site/rel/%s/late.bin" % first), "rb").read() == b"late"
    assert open(site.path("site/rel/%s/f00000" % first), "rb").read() == b"more"
    # The changed file is not left in two versions.
    moved = {d: set(os.listdir(site.path("site/small/rel/" + d))) for d in "ab"}
    assert moved[first] == {"f%05d" % i for i in range(1, 15000)}
    assert len(moved["b" if first == "a" else "a"]) == 15000


def test_show_diz_texts_are_shown_as_stored(fs):
    site = fs
    diz = ["%!/etc/passwd", "%EXEC /bin/false", "%LOGOUT and %[%s]Iu", "!b not a colour", "%WHO"]
    site.write("site/Incoming/file_id.diz", "\n".join(diz) + "\n")
    start(site, "show_diz file_id.diz")
    r = login(site)
    out = r.cmd("CWD Incoming")
    assert out[-1].startswith("250 ")
    assert [l[5:] for l in out[:-1]] == diz, out
    assert r.cmd("NOOP")[-1].startswith("200")  # %LOGOUT did not end the session
