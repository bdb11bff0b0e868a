"""The store of what each upload was paid, as a site runs it for years: a
record costs bytes, not an inode; a store that cannot take a record refuses
the upload before anything existing is touched; a reused inode never meets
the record of the file it held before, also where the file system keeps no
birth time; the records of files removed behind the daemon's back are
swept by the tool the README names."""
import contextlib
import os
import subprocess

import pytest

from kvsite import BUILD, fill_file_system
from test_money import KIB, MIB, UIDS, account, paid_file, serve, session
from test_download import payload
from test_upload import put_raw

SWEEP = os.path.join(BUILD, "korvex-paidsweep")


@contextlib.contextmanager
def mounted(path, fstype, options, source=None):
    os.makedirs(path, exist_ok=True)
    if subprocess.run(["mount", "-t", fstype, "-o", options, source or fstype, path],
                      capture_output=True).returncode != 0:
        pytest.skip("no %s mount here" % fstype)
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path], check=True)


def test_a_store_out_of_inodes_takes_records_on(site):
    """The store's file system has inodes for its root and four files
    more: every upload is recorded, and each record is found."""
    with mounted(site.path("ftp-data/paid"), "tmpfs", "size=4m,nr_inodes=5,mode=0700"):
        serve(site, credits={"bob": 0}, users=("bob",))
        bob = session(site, "bob")
        for i in range(8):
            assert put_raw(bob, "f%d.bin" % i, payload(2 * KIB))[-1].startswith("226"), i
        bob.close()
        assert [site.paid_record(site.path("site/f%d.bin" % i))[1] for i in range(8)] == ["paid"] * 8
        assert account(site, "bob") == 8 * 3 * 2


def test_a_store_that_cannot_record_touches_nothing(site):
    """The store's file system is full. A new upload is refused and leaves
    no file; an overwrite of a complete file without a record (paid whole)
    is refused too, with the old file whole and nothing taken back from its
    owner. Once there is room again, the overwrite goes through."""
    with mounted(site.path("ftp-data/paid"), "tmpfs", "size=256k,mode=0700") as store:
        serve(site, conf=["overwrite /site/* *"], credits={"bob": 5000}, users=("bob",))
        paid_file(site, "old.bin", "bob", MIB)
        bob = session(site, "bob")
        assert put_raw(bob, "first.bin", payload(KIB))[-1].startswith("226")
        fill_file_system(store)
        assert put_raw(bob, "new.bin", payload(KIB)) == ["550 System Error- new.bin: No space left on device."]
        assert not os.path.exists(site.path("site/new.bin"))
        assert put_raw(bob, "old.bin", payload(KIB)) == ["550 System Error- old.bin: No space left on device."]
        assert os.path.getsize(site.path("site/old.bin")) == MIB
        assert account(site, "bob") == 5000 + 3
        assert "what /site/old.bin was paid could not be recorded: No space left on device" in site.log("error.log")
        os.unlink(os.path.join(store, "filler"))
        assert put_raw(bob, "old.bin", payload(KIB))[-1].startswith("226")
        assert account(site, "bob") == 5000 + 3 - 3 * 1024 + 3
        bob.close()


def test_a_reused_inode_without_birth_times_is_a_new_file(site, tmp_path):
    """On ext4 made with 128-byte inodes (no birth times) bob's two paid
    uploads are removed by a cleanup outside the daemon; files made next
    land on their inodes. A DELE of such a file takes back what that file
    is worth (complete, without a record: paid whole), never what the
    removed upload on its inode was paid."""
    image = str(tmp_path / "ext4.img")
    with open(image, "wb") as f:
        f.truncate(16 * MIB)
    subprocess.run(["mkfs.ext4", "-q", "-I", "128", "-F", image], check=True, capture_output=True)
    with mounted(site.path("site/rel"), "ext4", "loop", source=image) as rel:
        os.chmod(rel, 0o777)
        serve(site, credits={"bob": 0}, users=("bob",))
        bob = session(site, "bob")
        for name in ("a.bin", "b.bin"):
            assert put_raw(bob, "rel/" + name, payload(MIB))[-1].startswith("226")
        gone = {os.stat(os.path.join(rel, n)).st_ino for n in ("a.bin", "b.bin")}
        assert account(site, "bob") == 2 * 3 * 1024
        for n in ("a.bin", "b.bin"):
            os.unlink(os.path.join(rel, n))
        reused = None
        for i in range(20):
            paid_file(site, "rel/c%d.sfv" % i, "bob", 15)
            if os.stat(os.path.join(rel, "c%d.sfv" % i)).st_ino in gone:
                reused = "c%d.sfv" % i
                break
        assert reused, "no inode was reused"
        assert bob.cmd("DELE rel/" + reused)[-1].startswith("250")
        assert account(site, "bob") == 2 * 3 * 1024  # 15 bytes are 0 KB of credits
        bob.close()


def test_the_sweep_drops_the_records_of_files_removed_outside(site):
    """A cleanup removes a release behind the daemon's back: its records
    stay until korvex-paidsweep runs, which drops them and keeps the records
    of the files that are still there (also on another file system under
    the site, and one whose file lies there under a new name)."""
    with mounted(site.path("site/other"), "tmpfs", "size=4m,mode=0777"):
        serve(site, conf=["makedir /site/* *"], credits={"bob": 0}, users=("bob",))
        bob = session(site, "bob")
        assert bob.cmd("MKD rel")[-1].startswith("257")
        for i in range(5):
            assert put_raw(bob, "rel/f%d.bin" % i, payload(2 * KIB))[-1].startswith("226")
        for name in ("keep.bin", "other/keep.bin", "moved.bin"):
            assert put_raw(bob, name, payload(2 * KIB))[-1].startswith("226")
        bob.close()
        os.rename(site.path("site/moved.bin"), site.path("site/renamed.bin"))
        subprocess.run(["rm", "-rf", site.path("site/rel")], check=True)
        assert len(site.stray_paid_records()) == 5
        out = subprocess.run([SWEEP, "-r", site.conf_path], capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        assert out.stdout.startswith("8 records checked, 5 dropped"), out.stdout
        assert site.stray_paid_records() == []
        for name in ("keep.bin", "other/keep.bin", "renamed.bin"):
            assert site.paid_record(site.path("site/" + name))[1] == "paid", name


def legacy_entry(site, rel, text):
    """An entry of the older one-file-per-record store for the file at
    `rel`: named by its inode and birth time, 64 bytes of text."""
    import ctypes
    from kvsite import _Statx, _libc
    sx = _Statx()
    assert _libc.statx(-100, os.fsencode(site.path("site/" + rel)), 0x100, 0xfff, ctypes.byref(sx)) == 0
    assert sx.btime.sec, "no birth time here"
    shard = os.path.join(site.data, "paid", "%02x" % (sx.ino & 0xff))
    os.makedirs(shard, mode=0o700, exist_ok=True)
    with open(os.path.join(shard, "%d.%d.%d" % (sx.ino, sx.btime.sec, sx.btime.nsec)), "w") as f:
        f.write(text.ljust(63) + "\n")


def test_an_upgraded_site_keeps_what_was_paid(site):
    """A site whose store an older build kept as one file per record: the
    daemon reads those entries, and korvex-paidsweep carries the ones of
    files still there into the database and removes the rest. What was paid
    stays: a file paid for 100 KB of its 1 MiB gives back 300 KB, one kept
    unpaid nothing."""
    os.makedirs(os.path.join(site.data, "paid"), mode=0o700)
    serve(site, credits={"bob": 5000}, users=("bob",))
    for rel in ("a.bin", "b.bin", "c.bin"):
        paid_file(site, rel, "bob", MIB)
    legacy_entry(site, "a.bin", "u%d paid %d 300" % (UIDS["bob"], 100 * KIB))
    legacy_entry(site, "b.bin", "u%d unpaid" % UIDS["bob"])
    legacy_entry(site, "c.bin", "u%d unpaid" % UIDS["bob"])
    bob = session(site, "bob")
    assert bob.cmd("DELE c.bin") == ["250 DELE command successful."]  # read before the sweep
    shard_of_stray = os.path.join(site.data, "paid", "ff")
    os.makedirs(shard_of_stray, mode=0o700, exist_ok=True)
    with open(os.path.join(shard_of_stray, "255.1.1"), "w") as f:  # a file long gone
        f.write(("u%d paid 10 0" % UIDS["bob"]).ljust(63) + "\n")
    out = subprocess.run([SWEEP, "-r", site.conf_path], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.rstrip().endswith("2 carried over from the older store"), out.stdout
    assert sorted(os.listdir(os.path.join(site.data, "paid"))) == ["paid.db", "paid.db-shm", "paid.db-wal"]
    assert bob.cmd("DELE a.bin") == ["250 307,200 bytes of credits taken back from bob."]
    assert bob.cmd("DELE b.bin") == ["250 DELE command successful."]
    assert account(site, "bob") == 5000 - 300
    bob.close()
