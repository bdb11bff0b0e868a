"""Credits exact whatever the actor and whatever other sessions do: a file is
priced by its owner's rights, whoever moves or deletes it; a file that never
earned anything gives nothing back; a directory move prices what it moved,
once; parallel downloads cannot spend the same credits twice."""
import contextlib
import errno
import os
import signal
import socket
import time

import pytest

from kvsite import FIRST_UID, USERS_GID, strace_inject, tmpfs, unit_bounding_set
from test_download import epsv_port, payload
from test_filecmds import first_copied
from test_upload import put_raw

PASSWORD = "secret12"
KIB = 1024
MIB = 1 << 20
# Users and their uids: anna and bob upload (not siteops), op is a siteop.
UIDS = {"anna": FIRST_UID, "bob": FIRST_UID + 1, "op": FIRST_UID + 2}


def account(site, name, key="CREDITS"):
    with open(site.path("ftp-data/users/" + name)) as f:
        for line in f:
            if line.startswith(key + " "):
                return [int(v, 0) for v in line.split()[1:4]] if key != "CREDITS" else int(line.split()[1])
    raise AssertionError("no %s line for %s" % (key, name))


def serve(site, conf=(), credits=None, users=("anna", "bob", "op"), extra=None):
    site.args.append("-i")
    # The test's own lines first: of two rights lines for one path the first decides.
    for line in ("ipv6 1", "ipv6_rfc_response 1", "dirlog /site/* *") + tuple(conf) + (
            "filemove /site/* *", "renameown /site/* *", "deleteown /site/* *", "rename /site/* 1", "delete /site/* 1"):
        site.conf(line)
    for name in users:
        site.add_user(name, PASSWORD, uid=UIDS[name], flags="1" if name == "op" else "3",
                      credits=(credits or {}).get(name, 0), extra=(extra or {}).get(name, ()))
    os.chmod(site.path("site"), 0o777)
    for d in ("free", "vip", "back"):
        os.makedirs(site.path("site/" + d), exist_ok=True)
        os.chmod(site.path("site/" + d), 0o777)
    site.start()


def session(site, name):
    r = site.raw_login(name, PASSWORD)
    r.cmd("TYPE I")
    return r


def paid_file(site, rel, owner, size):
    """A complete upload of `owner` put in place by hand (0644: accepted)."""
    path = site.path("site/" + rel)
    parts = rel.split("/")[:-1]
    for depth in range(1, len(parts) + 1):  # the owner's directories
        d = site.path("site/" + "/".join(parts[:depth]))
        if not os.path.isdir(d):
            os.mkdir(d)
            os.chown(d, UIDS[owner], USERS_GID)
    with open(path, "wb") as f:
        f.write(b"x" * size)
    os.chmod(path, 0o644)
    os.chown(path, UIDS[owner], USERS_GID)


# Each step: (who, command, argument); RNFR+RNTO are given as ("MOVE", "from to").
@pytest.mark.parametrize("conf,steps,expected", [
    # Free for siteops only: a siteop moving bob's file in and out of the
    # free place changes nothing of what it costs bob, and his DELE of it
    # takes back what bob earned.
    (["creditcheck /site/vip/* 0 1"],
     [("bob", "STOR", "a.bin"), ("op", "MOVE", "a.bin vip/a.bin"), ("bob", "MOVE", "vip/a.bin a.bin"),
      ("op", "MOVE", "a.bin vip/a.bin"), ("op", "DELE", "vip/a.bin")],
     {"bob": 0, "op": 0}),
    (["creditcheck /site/vip/* 0 1"],
     [("bob", "STOR", "a.bin"), ("op", "MOVE", "a.bin vip/a.bin")],
     {"bob": 300, "op": 0}),
    # A line whose rights favour the actor: op's own uploads there are free,
    # bob's are not, whoever deletes them.
    (["creditcheck /site/vip/* 0 1"],
     [("bob", "STOR", "vip/b.bin"), ("op", "DELE", "vip/b.bin")],
     {"bob": 0, "op": 0}),
    # A user with the rename right moves another's paid upload somewhere
    # free: repriced for its owner, never for the mover.
    (["creditcheck /site/free/* 0", "rename /site/* -bob"],
     [("anna", "STOR", "big.bin"), ("bob", "MOVE", "big.bin free/big.bin")],
     {"anna": 0, "bob": 0}),
    (["creditcheck /site/free/* 0", "rename /site/* -bob"],
     [("anna", "STOR", "free/big.bin"), ("bob", "MOVE", "free/big.bin big.bin")],
     {"anna": 3072, "bob": 0}),
], ids=["siteop-in-out-and-delete", "siteop-moves-into-his-free-place", "siteop-deletes-in-his-free-place",
        "mover-into-free", "mover-out-of-free"])
def test_a_file_is_priced_by_its_owners_rights(site, conf, steps, expected):
    serve(site, conf=conf)
    sessions = {}
    for who, command, arg in steps:
        r = sessions.get(who) or sessions.setdefault(who, session(site, who))
        if command == "STOR":
            size = MIB if "big" in arg else 100 * KIB
            assert put_raw(r, arg, payload(size))[-1].startswith("226")
        elif command == "MOVE":
            source, target = arg.split()
            assert r.cmd("RNFR " + source)[-1].startswith("350")
            assert r.cmd("RNTO " + target)[-1].startswith("250")
        else:
            assert r.cmd("%s %s" % (command, arg))[-1].startswith("250")
        assert r.cmd("NOOP")[-1].startswith("200")
    for r in sessions.values():
        r.close()
    assert {name: account(site, name) for name in expected} == expected


def bob_and_op(site):
    """Sessions of bob and of the siteop op, and bob's daemon's pid."""
    bob = session(site, "bob")
    before = set(site.daemons())
    op = session(site, "op")
    op_pid = (set(site.daemons()) - before).pop()
    bob_pid = [p for p in site.daemons() if p != op_pid][0]
    return bob, bob_pid, op


def kill_mid_upload(site, r, pid, command, rel, size, rest=None):
    """Starts an upload of MIB bytes in session r (its daemon: pid) and kills
    the daemon once the file has reached `size` bytes, before it can settle."""
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    if rest is not None:
        assert r.cmd("REST %d" % rest)[-1].startswith("350")
    assert r.cmd("%s %s" % (command, rel))[-1].startswith("150")
    d.sendall(payload(MIB))
    deadline = time.monotonic() + 10
    while os.path.getsize(site.path("site/" + rel)) < size and time.monotonic() < deadline:
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    d.close()
    r.close()
    time.sleep(0.2)


@pytest.mark.parametrize("then", [[], ["RNFR junk.bin", "RNTO back/junk.bin"]], ids=["in-place", "moved"])
def test_an_upload_killed_before_it_was_settled_gives_nothing_back(site, then):
    """A session killed mid-upload never pays its file: deleting what it left
    (where it was left, or after a move) takes nothing."""
    serve(site, credits={"bob": 5000})
    bob, bob_pid, op = bob_and_op(site)
    kill_mid_upload(site, bob, bob_pid, "STOR", "junk.bin", MIB)
    for line in then:
        op.cmd(line)
    name = "back/junk.bin" if then else "junk.bin"
    assert os.path.getsize(site.path("site/" + name)) == MIB
    answer = op.cmd("DELE " + name)
    assert answer == ["250 DELE command successful."], answer
    op.close()
    assert account(site, "bob") == 5000
    assert account(site, "bob", "ALLUP")[:2] == [0, 0]


@pytest.mark.parametrize("command,rest", [("STOR", 500 * KIB), ("APPE", None)], ids=["rest-stor", "appe"])
@pytest.mark.parametrize("then,name,answer", [
    ([], "f.bin", "250 1,536,000 bytes of credits taken back from bob."),
    (["RNFR f.bin", "RNTO free/f.bin"], "free/f.bin", "250 DELE command successful."),
    (["RNFR f.bin", "RNTO back/f.bin"], "back/f.bin", "250 1,536,000 bytes of credits taken back from bob."),
    (["resume"], "f.bin", "250 4,988,928 bytes of credits taken back from bob."),
    (["overwrite"], "f.bin", "250 307,200 bytes of credits taken back from bob."),
], ids=["in-place", "moved-free", "copied-away", "resumed-again", "overwritten"])
def test_a_resume_killed_before_it_was_settled_gives_back_what_was_paid(site, command, rest, then, name, answer):
    """bob's paid 500 KB file grows by 1 MiB in a resume whose session is
    killed: the growth was never paid, so a siteop's DELE takes back the 500
    KB's worth, also after a move by copying to another file system, and a
    move into a free place reprices only that, and so does an overwrite's
    take-back. A later resume that is accepted pays the whole growth, and
    then the whole file goes back."""
    with contextlib.ExitStack() as stack:
        if name.startswith("back/"):
            stack.enter_context(tmpfs(site.path("site/back"), "16m"))
        resume_killed_then(site, command, rest, then, name, answer)


def resume_killed_then(site, command, rest, then, name, answer):
    serve(site, conf=["creditcheck /site/free/* 0", "resume /site/* *", "overwrite /site/* *"], credits={"bob": 5000})
    paid_file(site, "f.bin", "bob", 500 * KIB)  # bought with 1500 KB of credits
    bob, bob_pid, op = bob_and_op(site)
    kill_mid_upload(site, bob, bob_pid, command, "f.bin", 500 * KIB + MIB, rest)
    assert os.stat(site.path("site/f.bin")).st_mode & 0o777 == 0o644
    assert account(site, "bob") == 5000
    for line in then:
        if line == "resume":
            again = session(site, "bob")
            assert put_raw(again, "f.bin", payload(100 * KIB), "APPE")[-1].startswith("226")
            again.close()
            assert account(site, "bob") == 5000 + 3 * (MIB + 100 * KIB) // KIB
        elif line == "overwrite":
            again = session(site, "bob")
            assert put_raw(again, "f.bin", payload(100 * KIB))[-1].startswith("226")
            again.close()
            assert account(site, "bob") == 5000 - 1500 + 300
        else:
            assert op.cmd(line)[-1][:3] in ("250", "350")
    if name.startswith("free/"):
        assert account(site, "bob") == 3500  # repriced for what was paid alone
    assert op.cmd("DELE " + name) == [answer]
    op.close()
    assert account(site, "bob") == 3500


@pytest.mark.parametrize("move", [None, "free/f.bin"], ids=["in-place", "moved-free"])
def test_a_file_kept_untested_gives_nothing_back(site, move):
    """The post-upload check could not run: the file is kept complete but
    earned nothing, so neither a move nor its deletion changes any credits."""
    post = site.hook("post", "kill 9")
    serve(site, conf=["creditcheck /site/free/* 0", "post_check " + post], credits={"bob": 5000}, users=("bob",))
    r = session(site, "bob")
    assert put_raw(r, "f.bin", payload(100 * KIB))[-1].startswith("226")
    assert os.stat(site.path("site/f.bin")).st_mode & 0o777 == 0o644
    name = "f.bin"
    if move:
        assert r.cmd("RNFR f.bin")[-1].startswith("350")
        assert r.cmd("RNTO " + move)[-1].startswith("250")
        name = move
    assert account(site, "bob") == 5000
    assert r.cmd("DELE " + name) == ["250 DELE command successful."]
    r.close()
    assert account(site, "bob") == 5000


def file_on(site, stack, fs):
    """Where the test's file lies: on the site's own file system, or on a
    ramfs that keeps neither extended attributes nor birth times."""
    if fs != "ramfs":
        return "f.bin"
    stack.enter_context(tmpfs(site.path("site/back"), "16m", kind="ramfs"))
    return "back/f.bin"


@pytest.mark.parametrize("fs", ["site", "ramfs"])
@pytest.mark.parametrize("command,rest", [("STOR", 500 * KIB), ("APPE", None)], ids=["rest-stor", "appe"])
def test_under_the_units_capabilities_a_killed_resume_pays_only_its_growth(site, fs, command, rest):
    """The daemons run with the capability bounding set of the project's own
    unit (no CAP_SYS_ADMIN), on the site's file system and on one that keeps
    neither extended attributes nor birth times: a resume of bob's paid 500
    KB file is accepted, and its session is killed after 1 MiB, so that
    growth earned nothing; his next APPE is accepted and pays the growth and
    itself, and a siteop's DELE takes back exactly what was paid. Nothing is
    logged as an error."""
    site.bounding_set = unit_bounding_set()
    with contextlib.ExitStack() as stack:
        rel = file_on(site, stack, fs)
        serve(site, conf=["resume /site/* *"], credits={"bob": 5000})
        paid_file(site, rel, "bob", 500 * KIB)  # bought with 1500 KB of credits
        bob, bob_pid, op = bob_and_op(site)
        kill_mid_upload(site, bob, bob_pid, command, rel, 500 * KIB + MIB, rest)
        assert account(site, "bob") == 5000
        again = session(site, "bob")
        assert put_raw(again, rel, payload(100 * KIB), "APPE")[-1].startswith("226")
        again.close()
        assert account(site, "bob") == 5000 + 3 * (MIB + 100 * KIB) // KIB
        assert op.cmd("DELE " + rel) == ["250 4,988,928 bytes of credits taken back from bob."]
        op.close()
        assert account(site, "bob") == 3500
        assert "Err" not in site.log("error.log")


@pytest.mark.parametrize("before,answer,after", [
    ("paid", "250 1,536,000 bytes of credits taken back from bob.", 3500),
    ("untested", "250 614,400 bytes of credits taken back from bob.", 5000),
], ids=["paid", "untested"])
def test_a_resume_kept_untested_gives_back_what_was_paid(site, before, answer, after):
    """A resume the check could not test keeps what was paid of the file
    before it (its growth earned nothing); a resume that is accepted pays
    the whole of a file kept untested before. A siteop's DELE takes back
    exactly what was paid."""
    post = site.hook("post", "kill 9")
    serve(site, conf=["resume /site/* *", "post_check " + post], credits={"bob": 5000}, users=("bob", "op"))
    bob = session(site, "bob")
    if before == "paid":
        paid_file(site, "f.bin", "bob", 500 * KIB)  # bought with 1500 KB of credits
    else:
        assert put_raw(bob, "f.bin", payload(100 * KIB))[-1].startswith("226")  # kept untested
        site.hook("post")  # the check runs from now on, and accepts
    assert put_raw(bob, "f.bin", payload(100 * KIB), "APPE")[-1].startswith("226")
    bob.close()
    assert account(site, "bob") == (5000 if before == "paid" else 5600)
    op = session(site, "op")
    assert op.cmd("DELE f.bin") == [answer]
    op.close()
    assert account(site, "bob") == after


@pytest.mark.parametrize("marks,unit_caps,then,after", [
    ({}, False, None, 700),
    ({"trusted.korvex.unpaid": b""}, False, None, 1000),
    ({"trusted.korvex.paid": b"10240"}, False, None, 970),
    ({"trusted.korvex.paid": b"10240"}, False, "APPE", 970),
    ({"trusted.korvex.unpaid": b""}, True, None, 700),
], ids=["unmarked", "unpaid", "paid-part", "paid-part-resumed", "unreadable"])
def test_an_older_builds_marks_decide_for_a_file_without_record(site, marks, unit_caps, then, after):
    """bob's complete 100 KB file (300 KB of credits at its price) has no
    record: an older build kept what it was paid in trusted marks. The DELE
    takes back what the marks say (nothing for an unpaid one, 30 KB for one
    paid 10 KB), and an APPE pays the growth and what was unpaid before.
    Under the unit's capabilities the marks cannot be read: the file counts
    by its mode."""
    if unit_caps:
        site.bounding_set = unit_bounding_set()
    serve(site, conf=["resume /site/* *"], credits={"bob": 1000}, users=("bob", "op"))
    paid_file(site, "f.bin", "bob", 100 * KIB)
    for name, value in marks.items():
        os.setxattr(site.path("site/f.bin"), name, value)
    if then == "APPE":
        bob = session(site, "bob")
        assert put_raw(bob, "f.bin", payload(100 * KIB), "APPE")[-1].startswith("226")
        bob.close()
        assert account(site, "bob") == 1000 + 3 * 190
    op = session(site, "op")
    assert op.cmd("DELE f.bin")[-1].startswith("250")
    op.close()
    assert account(site, "bob") == after


def test_parallel_downloads_cannot_overdraw(site):
    """Twenty sessions with 100 KB of credits between them ask for a 100 KB
    file at once: the price is held from the credit test on, so one gets it
    and the credits end at 0, not below. Every session has passed its credit
    test before any data connection is made."""
    serve(site, credits={"anna": 100}, users=("anna",), extra={"anna": ["LOGINS 30 0 -1 -1"]})
    paid_file(site, "f.bin", "anna", 100 * KIB)
    sessions = [session(site, "anna") for _ in range(20)]
    ports = [epsv_port(r.cmd("EPSV")) for r in sessions]
    for r in sessions:
        r.send("RETR f.bin")
    time.sleep(1)
    answers = []
    for r, port in zip(sessions, ports):
        try:
            d = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            d = None  # refused already: its passive socket is closed
        first = r.reply()
        if first[-1].startswith("150"):
            while d.recv(65536):
                pass
            first = r.reply()
        answers.append(first[-1][:3])
        if d:
            d.close()
    for r in sessions:
        assert r.cmd("NOOP")[-1].startswith("200")
        r.close()
    assert sorted(answers) == ["226"] + ["550"] * 19, answers
    assert account(site, "anna") == 0
    assert account(site, "anna", "ALLDN")[:2] == [1, 100]


def test_a_download_that_never_starts_gives_its_held_price_back(site):
    """ABOR while the data connection is awaited: nothing sent, nothing paid."""
    serve(site, credits={"anna": 100}, users=("anna",))
    paid_file(site, "f.bin", "anna", 100 * KIB)
    r = session(site, "anna")
    r.cmd("PASV")  # a passive port nobody connects to
    r.send("RETR f.bin")
    time.sleep(0.3)
    r.send("ABOR")
    r.reply()
    r.reply()
    assert r.cmd("NOOP")[-1].startswith("200")
    r.close()
    assert site.wait_no_daemons(10)
    assert account(site, "anna") == 100


def test_a_directory_move_prices_what_it_moved_once(site):
    """bob's paid directory moves to a free place while his second session
    moves files of it (under its new name) back to a paid place and deletes
    others: each file is priced once for where it went, so his credits end
    worth exactly the files he still has where they lie."""
    files = 20000
    serve(site, conf=["creditcheck /site/free/* 0"], credits={"bob": 3 * files}, users=("bob", "op"))
    for i in range(files):
        paid_file(site, "dir/f%05d" % i, "bob", KIB)  # 3 KB each at ratio 3
    mover, other = session(site, "bob"), session(site, "bob")
    assert mover.cmd("RNFR dir")[-1].startswith("350")
    mover.send("RNTO free/dir")
    deadline = time.monotonic() + 20
    while not os.path.isdir(site.path("site/free/dir")) and time.monotonic() < deadline:
        time.sleep(0.0005)
    # While the move's repricing walks the tree: files moved back to a paid
    # place, others deleted.
    for i in range(0, 400, 2):
        if other.cmd("RNFR free/dir/f%05d" % i)[-1].startswith("350"):
            other.cmd("RNTO back/f%05d" % i)
        other.cmd("DELE free/dir/f%05d" % (i + 1))
    assert mover.reply()[-1].startswith("250")
    for r in (mover, other):
        assert r.cmd("NOOP")[-1].startswith("200")
        r.close()
    still_paid = len(os.listdir(site.path("site/back")))
    assert still_paid > 0
    assert account(site, "bob") == 3 * still_paid


@pytest.fixture
def free_fs(site):
    """The free place on a file system of its own: moves into it copy."""
    with tmpfs(site.path("site/free"), "128m"):
        yield site


def test_a_move_by_copying_prices_what_it_moved_once(free_fs):
    """bob's paid directory is copied into the free place on another file
    system; once the copy has gone on to its second half, his second session
    deletes files of the first half at the source and at the target and
    moves copies back to a paid place. Each file is priced once, from where
    it was to where it went: his credits end worth exactly what he has where
    it lies."""
    site = free_fs
    half = 8000
    serve(site, conf=["creditcheck /site/free/* 0"], credits={"bob": 3 * 2 * half}, users=("bob",))
    for d in "ab":
        for i in range(half):
            paid_file(site, "dir/%s/f%05d" % (d, i), "bob", KIB)
    mover, other = session(site, "bob"), session(site, "bob")
    assert mover.cmd("RNFR dir")[-1].startswith("350")
    mover.send("RNTO free/dir")
    first = first_copied(site, "site/free/dir")
    done = "free/dir/%s/f%05d"
    for i in range(3):
        assert other.cmd("DELE dir/%s/f%05d" % (first, i))[-1].startswith("250")   # its copy goes too
        assert other.cmd("DELE " + done % (first, 10 + i))[-1].startswith("250")  # the copy, while it moves
        assert other.cmd("RNFR " + done % (first, 20 + i))[-1].startswith("350")
        assert other.cmd("RNTO back/f%05d" % (20 + i))[-1].startswith("250")
    answer = mover.reply()
    assert answer[-1].startswith("250"), answer
    for r in (mover, other):
        assert r.cmd("NOOP")[-1].startswith("200")
        r.close()
    assert account(site, "bob") == 3 * 3
    assert not os.path.exists(site.path("site/dir"))
    assert sorted(os.listdir(site.path("site/back"))) == ["f%05d" % (20 + i) for i in range(3)]
    # A file deleted at the source while the move ran leaves no copy behind.
    assert len(os.listdir(site.path("site/free/dir/" + first))) == half - 9


def test_a_rename_never_replaces_an_upload_that_arrived_meanwhile(site):
    """anna's upload arrives under the new name while bob's RNTO waits for
    the site lock: the rename is refused, and her file, its price and its
    record stay as they were."""
    serve(site, credits={"anna": 1000, "bob": 1000}, users=("anna", "bob"))
    bob = session(site, "bob")
    bob_pid = site.one_daemon()
    anna = session(site, "anna")
    assert put_raw(bob, "a.bin", payload(3 * KIB))[-1].startswith("226")
    assert bob.cmd("RNFR a.bin")[-1].startswith("350")
    with strace_inject(bob_pid, "flock", "delay_enter=1500000"):
        bob.send("RNTO b.bin")
        time.sleep(0.5)
        assert put_raw(anna, "b.bin", payload(2 * KIB))[-1].startswith("226")
        assert bob.reply()[-1].startswith("550")
    assert os.path.getsize(site.path("site/a.bin")) == 3 * KIB
    assert os.path.getsize(site.path("site/b.bin")) == 2 * KIB
    assert site.paid_record(site.path("site/b.bin"))[1] == "paid"
    assert (account(site, "anna"), account(site, "bob")) == (1000 + 6, 1000 + 9)


@pytest.mark.parametrize("style,removal", [
    (None, "SITE WIPE -r rel"),
    (None, "SITE WIPE rel/sub/b.bin"),
    ("0", "SITE NUKE rel 1 bad"),
    ("1", "SITE NUKE rel 1 bad"),
    ("2 1000000", "SITE NUKE rel 1 bad"),  # at or below the limit: deleted as empty
], ids=["wipe-tree", "wipe-file", "nuke-deleting", "nuke-emptying", "nuke-empty"])
def test_a_removed_file_takes_its_paid_record_along(site, style, removal):
    """Uploads removed by a wipe or by a nuke that deletes them leave no
    record in the store: a record must not outlive its file."""
    conf = ["makedir /site/* *", "-wipe *", "nuke /site/* *", "-nuke *"]
    serve(site, conf=conf + (["nukedir_style NUKED-%N " + style] if style else []),
          credits={"bob": 1000}, users=("bob", "op"))
    bob = session(site, "bob")
    for d in ("rel", "rel/sub"):
        assert bob.cmd("MKD " + d)[-1].startswith("257")
    for f in ("rel/a.bin", "rel/sub/b.bin"):
        assert put_raw(bob, f, payload(2 * KIB))[-1].startswith("226")
        assert site.paid_record(site.path("site/" + f))[1] == "paid"
    bob.close()
    op = session(site, "op")
    assert op.cmd(removal)[-1].startswith("200")
    op.close()
    assert site.stray_paid_records() == []


FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def fast_clock(site):
    """The daemons' clocks run 20 times as fast: a wait for an account lock
    that stays held (65 s) ends after some 3 s."""
    site.env.update(LD_PRELOAD=FAKETIME, FAKETIME="+0 x20")


def wait_for(what, timeout=20):
    deadline = time.monotonic() + timeout
    while not what():
        assert time.monotonic() < deadline, "never happened"
        time.sleep(0.02)


def test_a_lock_that_cannot_be_had_gives_nothing_away(site):
    """anna's account lock is kept past every wait: her download is refused
    before a byte moves, her upload is kept but not credited (and says so),
    and its DELE takes nothing back. A download whose price was held but
    whose settlement cannot be booked keeps the whole held price charged."""
    fast_clock(site)
    serve(site, credits={"anna": 20000}, users=("anna",))
    paid_file(site, "get.bin", "anna", 16 * MIB)
    r = session(site, "anna")
    with site.account_lock_held("anna"):
        r.cmd("EPSV")
        assert r.cmd("RETR get.bin") == ["450 Your credits cannot be checked just now: try the download again later."]
        up = put_raw(r, "up.bin", payload(100 * KIB))
    assert up[-1].startswith("226"), up
    assert ("226- The file was kept but not credited to anna: the account could not be booked, what is owed "
            "was logged.") in up, up
    assert "Err: userfile of anna stayed locked, upload of /site/up.bin not accounted: 1 file(s), 100K" in \
        site.log("error.log")
    assert r.cmd("DELE up.bin") == ["250 DELE command successful."]
    assert account(site, "anna") == 20000
    assert account(site, "anna", "ALLUP")[:2] == [0, 0]
    assert account(site, "anna", "ALLDN")[:2] == [0, 0]

    # The price is held with the lock free; the settlement meets it held.
    d = socket.create_connection(("127.0.0.1", epsv_port(r.cmd("EPSV"))), timeout=10)
    r.send("RETR get.bin")
    wait_for(lambda: account(site, "anna") == 20000 - 16 * 1024)
    with site.account_lock_held("anna"):
        assert r.reply()[-1].startswith("150")
        d.recv(100 * KIB)
        d.close()  # far less than the file is sent
        wait_for(lambda: "download of /site/get.bin not accounted" in site.log("error.log"))
    assert r.reply()[-1][:3] in ("226", "426")
    assert r.cmd("NOOP")[-1].startswith("200")
    r.close()
    assert account(site, "anna") == 20000 - 16 * 1024
    assert "16384K held in 0 stays charged" in site.log("error.log")


@pytest.mark.parametrize("act", ["DELE", "RNTO", "STOR"])
def test_an_owner_whose_lock_cannot_be_had_keeps_his_file(site, act):
    """op deletes, moves or overwrites bob's paid file while bob's account
    lock is kept past every wait: the act is refused (try later) and the
    file stays as it was, rather than gone or truncated with its price
    never taken back."""
    fast_clock(site)
    serve(site, conf=["overwrite /site/* *"], credits={"bob": 1000})
    paid_file(site, "f.bin", "bob", 100 * KIB)
    op = session(site, "op")
    with site.account_lock_held("bob"):
        if act == "DELE":
            answer = op.cmd("DELE f.bin")
        elif act == "RNTO":
            assert op.cmd("RNFR f.bin")[-1].startswith("350")
            answer = op.cmd("RNTO free/f.bin")
        else:
            answer = put_raw(op, "f.bin", payload(10 * KIB))
    assert answer[-1].startswith("450") and "Resource temporarily unavailable" in answer[-1], answer
    assert os.path.getsize(site.path("site/f.bin")) == 100 * KIB
    assert not os.path.exists(site.path("site/free/f.bin"))
    assert account(site, "bob") == 1000
    assert op.cmd("NOOP")[-1].startswith("200")
    op.close()


def as_uid(uid, act):
    """Runs act() in a child process with `uid` (and the users' group), as a
    program of the file's owner would; what it raises fails the test."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(USERS_GID)
            os.setuid(uid)
            act()
            os._exit(0)
        except BaseException:
            os._exit(1)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0, "the owner's program failed"


def rewrite_all_in_reach(site, rel, uid, mode):
    """What a process of the file's uid can change of what the file says it
    was paid: its mode and its user extended attributes (where the file
    system keeps them). The record store is out of its reach, even from
    inside its directory. (The directories above the site are root's only,
    so both are opened first.)"""
    fd = os.open(site.path("site/" + rel), os.O_RDONLY)
    top = site.path("ftp-data/paid")
    store = os.open(top if os.path.isdir(top) else site.data, os.O_RDONLY | os.O_DIRECTORY)
    records = os.listdir(top) if os.path.isdir(top) else []

    def rewrite():
        os.fchmod(fd, mode)
        for name, value in (("user.korvex.paid", b"0"), ("user.korvex.unpaid", b"")):
            try:
                os.setxattr(fd, name, value)
            except OSError as e:
                if e.errno != errno.EOPNOTSUPP:
                    raise
        for name in records + ["x"]:
            try:
                os.open(name, os.O_WRONLY | os.O_CREAT, dir_fd=store)
            except PermissionError:
                continue
            raise AssertionError("the record store is open to the owner")

    try:
        as_uid(uid, rewrite)
    finally:
        os.close(fd)
        os.close(store)


@pytest.mark.parametrize("then,mode", [("APPE", 0o644), ("DELE", 0o755)])
@pytest.mark.parametrize("fs", ["site", "ramfs"])
def test_what_the_owner_can_rewrite_changes_nothing(site, fs, then, mode):
    """Under the unit's capabilities, a process with bob's uid rewrites all
    it can reach of his paid upload: it marks it paid for nothing and unpaid
    in the user namespace and, for the DELE, makes it look incomplete. An
    APPE of one byte pays that byte, not the whole file again, and the DELE
    takes back what was paid."""
    site.bounding_set = unit_bounding_set()
    with contextlib.ExitStack() as stack:
        rel = file_on(site, stack, fs)
        serve(site, conf=["resume /site/* *"], credits={"bob": 1000}, users=("bob", "op"))
        bob = session(site, "bob")
        assert put_raw(bob, rel, payload(100 * KIB))[-1].startswith("226")
        assert account(site, "bob") == 1300
        rewrite_all_in_reach(site, rel, UIDS["bob"], mode)
        if then == "APPE":
            assert put_raw(bob, rel, b"x", "APPE")[-1].startswith("226")
            assert account(site, "bob") == 1300
        bob.close()
        op = session(site, "op")
        assert op.cmd("DELE " + rel)[-1].startswith("250 307,")
        op.close()
        assert account(site, "bob") == 1000
        assert account(site, "bob", "ALLUP")[:2] == [0, 0]


@pytest.mark.parametrize("then,answer,after", [
    (None, "250 DELE command successful.", 1000),
    ("APPE", "250 307,200 bytes of credits taken back from bob.", 1000),
], ids=["dele", "appe-then-dele"])
def test_an_upload_made_at_ratio_0_takes_back_no_more_than_it_earned(site, then, answer, after):
    """bob uploads 2 MiB as a leech (ratio 0: it earns nothing), then his
    ratio becomes 3. The DELE takes back nothing of those 2 MiB, and after an
    APPE of 100 KB at ratio 3, only what the APPE earned."""
    serve(site, conf=["resume /site/* *"], credits={"bob": 1000}, users=("bob", "op"))
    set_account_line(site, "bob", "RATIO", "0")
    bob = session(site, "bob")
    assert put_raw(bob, "f.bin", payload(2 * MIB))[-1].startswith("226")
    assert account(site, "bob") == 1000
    set_account_line(site, "bob", "RATIO", "3")
    if then == "APPE":
        assert put_raw(bob, "f.bin", payload(100 * KIB), "APPE")[-1].startswith("226")
        assert account(site, "bob") == 1300
    bob.close()
    op = session(site, "op")
    assert op.cmd("DELE f.bin") == [answer]
    op.close()
    assert account(site, "bob") == after
    assert account(site, "bob", "ALLUP")[:2] == [0, 0]


def test_a_nuke_charges_what_was_paid(site):
    """bob's directory holds a file kept untested (it earned nothing) and a
    paid one: the nuke's penalty and the counters it takes go by the paid
    one alone, and the unnuke gives back the same."""
    post = site.hook("post", "kill 9")
    serve(site, conf=["post_check " + post, "makedir /site/* *", "nuke /site/* *", "-nuke *", "-unnuke *",
                      "nukedir_style NUKED-%N 2 0"], credits={"bob": 1000}, users=("bob", "op"))
    bob = session(site, "bob")
    assert bob.cmd("MKD rel")[-1].startswith("257")
    assert put_raw(bob, "rel/untested.bin", payload(100 * KIB))[-1].startswith("226")
    bob.close()
    paid_file(site, "rel/paid.bin", "bob", 10 * KIB)
    op = session(site, "op")
    assert op.cmd("SITE NUKE rel 3 bad")[-1].startswith("200")
    assert account(site, "bob") == 1000 - (3 + 3 - 1) * 10
    assert op.cmd("SITE UNNUKE rel back")[-1].startswith("200")
    op.close()
    assert account(site, "bob") == 1000


def test_a_stor_and_its_appe_count_what_the_dele_takes_back(site):
    """1.5 KB stored and 1.5 KB appended count the file's 3 whole KB, as its
    deletion takes back, and its credits add up to what the deletion takes."""
    serve(site, conf=["resume /site/* *"], credits={"bob": 1000}, users=("bob",))
    bob = session(site, "bob")
    assert put_raw(bob, "f.bin", payload(1536))[-1].startswith("226")
    assert put_raw(bob, "f.bin", payload(1536), "APPE")[-1].startswith("226")
    assert account(site, "bob", "ALLUP")[:2] == [1, 3]
    assert account(site, "bob") == 1000 + 9
    assert bob.cmd("DELE f.bin") == ["250 9,216 bytes of credits taken back from bob."]
    bob.close()
    assert account(site, "bob", "ALLUP")[:2] == [0, 0]
    assert account(site, "bob") == 1000


def set_account_line(site, name, key, value):
    path = site.path("ftp-data/users/" + name)
    with open(path) as f:
        lines = [key + " " + value if l.split()[:1] == [key] else l.rstrip("\n") for l in f]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def watches_a_lock(pid):
    """Whether daemon `pid` waits for an account lock (it watches the users
    directory for the lock's removal)."""
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:inotify":
                return True
        except OSError:
            pass  # closed meanwhile
    return False


def dele_waiting(site, who, name):
    """A DELE by `who` sent while the owner's lock is kept, once it waits
    there."""
    before = set(site.daemons())
    r = session(site, who)
    pid = (set(site.daemons()) - before).pop()
    r.send("DELE " + name)
    wait_for(lambda: watches_a_lock(pid))
    return r


@pytest.mark.parametrize("meanwhile", ["another-owners-file", "appe-starts", "counters-smaller"])
def test_a_dele_waiting_for_the_owners_lock(site, meanwhile):
    """op's DELE of bob's paid file waits for bob's account lock, and
    meanwhile: the name comes to hold anna's file (the DELE must not delete
    it and take its price from bob), or bob starts an APPE to it (the DELE
    must refuse it as busy, not delete the file under the upload), or bob's
    counters come to hold less than the file (the take-back stops at 0)."""
    serve(site, conf=["resume /site/* *"], credits={"anna": 1000, "bob": 1000})
    paid_file(site, "f.bin", "bob", 100 * KIB)
    bob = session(site, "bob")
    with site.account_lock_held("bob"):
        op = dele_waiting(site, "op", "f.bin")
        if meanwhile == "another-owners-file":
            os.rename(site.path("site/f.bin"), site.path("site/back/f.bin"))
            anna = session(site, "anna")
            assert put_raw(anna, "f.bin", payload(100 * KIB))[-1].startswith("226")
            anna.close()
        elif meanwhile == "appe-starts":
            d = socket.create_connection(("127.0.0.1", epsv_port(bob.cmd("EPSV"))), timeout=10)
            assert bob.cmd("APPE f.bin")[-1].startswith("150")
            d.sendall(payload(10 * KIB))
            time.sleep(0.3)
        else:
            set_account_line(site, "bob", "ALLUP", "1 10 5")  # an admin's edit: 10 KB left of 100
    answer = op.reply()
    if meanwhile == "another-owners-file":
        assert answer[-1].startswith("550"), answer
        assert os.stat(site.path("site/f.bin")).st_uid == UIDS["anna"]
        assert {n: account(site, n) for n in ("anna", "bob")} == {"anna": 1300, "bob": 1000}
    elif meanwhile == "appe-starts":
        assert answer[-1].startswith("550"), answer
        d.close()
        assert bob.reply()[-1].startswith("226")
        assert os.path.getsize(site.path("site/f.bin")) == 110 * KIB
        assert account(site, "bob") == 1000 + 30
    else:
        assert answer == ["250 307,200 bytes of credits taken back from bob."], answer
        assert account(site, "bob", "ALLUP") == [0, 0, 0]
        assert account(site, "bob") == 700
    for r in (op, bob):
        assert r.cmd("NOOP")[-1].startswith("200")
        r.close()


def records_fail(pid, when):
    """The commits of paid records of process `pid` fail with an I/O error
    as their log is synced (fdatasync, one per record once the store is
    open and its log begun), the `when`-th (strace's when=)."""
    return strace_inject(pid, "fdatasync", "error=EIO:when=%s" % when)


@pytest.mark.parametrize("when,stored,logged,answer", [
    ("1+", "550 System Error- f.bin: Input/output error.",
     "what /site/f.bin was paid could not be recorded: Input/output error; upload refused", None),
    ("2", "226", "/site/f.bin could not be recorded as paid for 102400 bytes (Input/output error): counted as paid whole",
     "250 307,200 bytes of credits taken back from bob."),
], ids=["before-the-first-byte", "at-the-settlement"])
def test_an_upload_whose_record_fails(site, when, stored, logged, answer):
    """What a file was paid cannot be recorded (an I/O error). Before the
    first byte: the upload is refused and leaves no file. At the settlement
    of a paid upload: the file loses the record it was created with and
    counts as paid whole, so its DELE takes back what it earned."""
    serve(site, credits={"bob": 5000}, users=("bob",))
    bob = session(site, "bob")
    assert put_raw(bob, "empty.bin", b"")[-1].startswith("226")  # the store is open, its log begun
    with records_fail(site.one_daemon(), when):
        assert put_raw(bob, "f.bin", payload(100 * KIB))[-1].startswith(stored)
    assert logged in site.log("error.log")
    if answer is None:
        assert not os.path.exists(site.path("site/f.bin"))
        assert account(site, "bob") == 5000
    else:
        assert os.stat(site.path("site/f.bin")).st_mode & 0o777 == 0o644
        assert bob.cmd("DELE f.bin") == [answer]
        assert account(site, "bob") == 5000
    bob.close()


def test_a_file_that_earned_nothing_moved_into_a_free_place_costs_nothing(site):
    """bob uploads 2 MiB at ratio 0 (it earns nothing), his ratio becomes 3,
    and a siteop moves the file into a free place: its price there drops by
    more than it earned, and bob's credits stay where they were."""
    serve(site, conf=["creditcheck /site/free/* 0"], credits={"bob": 1000}, users=("bob", "op"))
    set_account_line(site, "bob", "RATIO", "0")
    bob = session(site, "bob")
    assert put_raw(bob, "f.bin", payload(2 * MIB))[-1].startswith("226")
    bob.close()
    set_account_line(site, "bob", "RATIO", "3")
    op = session(site, "op")
    assert op.cmd("RNFR f.bin")[-1].startswith("350")
    assert op.cmd("RNTO free/f.bin")[-1].startswith("250")
    op.close()
    assert account(site, "bob") == 1000


def test_a_move_whose_account_write_fails_keeps_what_the_file_earned(site):
    """bob's file (paid whole at its price, 300K) moves into a free place
    while his account file cannot be written: nothing is repriced, and the
    file still counts what it earned where it was, so its DELE in the free
    place takes those 300K back."""
    from test_account_writes import unwritable
    serve(site, conf=["creditcheck /site/free/* 0"], credits={"bob": 1300}, users=("bob", "op"))
    paid_file(site, "a.bin", "bob", 100 * KIB)
    op = session(site, "op")
    with unwritable(site.path("ftp-data/users/bob")):
        assert op.cmd("RNFR a.bin")[-1].startswith("350")
        assert op.cmd("RNTO free/a.bin")[-1].startswith("250")
    assert account(site, "bob") == 1300
    assert "move of /site/a.bin to /site/free/a.bin not repriced: 100K" in site.log("error.log")
    assert op.cmd("DELE free/a.bin") == ["250 307,200 bytes of credits taken back from bob."]
    op.close()
    assert account(site, "bob") == 1000


def test_a_moves_late_owner_is_locked_in_name_order(site):
    """anna's paid file in bob's directory was made 0600 (its owner may), so
    the move does not lock her before its rename; it meets her afterwards,
    while an outside program keeps her lock. It waits for her lock holding
    no other (bob's, which sorts after hers, is given back first), and
    reprices both once hers is free."""
    serve(site, conf=["creditcheck /site/free/* 0"], credits={"anna": 1000, "bob": 1000}, users=("anna", "bob", "op"))
    paid_file(site, "dir/b.bin", "bob", 100 * KIB)
    os.chmod(site.path("site/dir"), 0o777)
    anna = session(site, "anna")
    assert put_raw(anna, "dir/a.bin", payload(100 * KIB))[-1].startswith("226")
    anna.close()
    os.chmod(site.path("site/dir/a.bin"), 0o600)
    assert account(site, "anna") == 1300
    before = set(site.daemons())
    op = session(site, "op")
    op_pid = (set(site.daemons()) - before).pop()
    with site.account_lock_held("anna"):
        assert op.cmd("RNFR dir")[-1].startswith("350")
        op.send("RNTO free/dir")
        wait_for(lambda: watches_a_lock(op_pid))
        assert not os.path.exists(site.path("ftp-data/users/bob.lock"))
        assert account(site, "bob") == 700
    assert op.reply()[-1].startswith("250")
    op.close()
    assert (account(site, "anna"), account(site, "bob")) == (1000, 700)
