"""Uploads end to end: real clients in passive and active mode, plain and
with PROT P, credits by ratio, statistics, the directory log, xferlog,
existing files (dupe refusal, overwrite, resume, append), ASCII line ends,
ABOR, a client that vanishes mid-upload, and names that try to leave the
home."""
import contextlib
import os
import signal
import socket
import struct
import subprocess
import threading
import time
import zlib

import pytest

from kvsite import FIRST_UID
from test_download import PASSWORD, counter, credits, epsv_port, lftp, payload, run, tls_login

UID = FIRST_UID


def serve(site, ratio=3, credits=0, conf=(), home_mode=0o777, extra=()):
    site.args.append("-i")  # uploads go to xferlog
    for line in ("ipv6 1", "ipv6_rfc_response 1", "dirlog /site/* *") + tuple(conf):
        site.conf(line)
    site.add_user("anna", PASSWORD, uid=UID, credits=credits, ratio=ratio, extra=extra)
    os.chmod(site.path("site"), home_mode)
    site.start()
    return site


def login_raw(site):
    r = site.raw()
    r.cmd("USER anna")
    assert r.cmd("PASS " + PASSWORD)[-1].startswith("230")
    r.cmd("TYPE I")
    return r


def put_raw(r, name, content, command="STOR", rest=None):
    """One upload over a raw control connection; the transfer's last reply."""
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    if rest is not None:
        assert r.cmd("REST %d" % rest)[-1].startswith("350")
    first = r.cmd("%s %s" % (command, name))
    if not first[-1].startswith("150"):
        d.close()
        return first
    d.sendall(content)
    d.close()
    return r.reply()


def mode_of(site, rel):
    return os.stat(site.path(rel)).st_mode & 0o7777


def dirlog(site):
    with open(os.path.join(site.data, "logs/dirlog"), "rb") as f:
        data = f.read()
    recs = {}
    for i in range(len(data) // 288):
        _, _, _, _, files, nbytes = struct.unpack_from("<H2xiHHH2xQ", data, i * 288)
        recs[data[i * 288 + 24:i * 288 + 279].split(b"\0")[0].decode()] = (files, nbytes)
    return recs


def curl_put(site, name, src, tls=False, passive=True):
    return (["curl", "-s", "-S", "-T", src]
            + ([] if passive else ["--ftp-port", "127.0.0.1"])
            + (["--ssl-reqd", "-k"] if tls else [])
            + ["ftp://anna:%s@127.0.0.1:%d/%s" % (PASSWORD, site.port, name)])


@pytest.mark.parametrize("client,passive,tls", [
    ("curl", True, False), ("curl", False, False), ("curl", True, True),
    ("lftp", True, False), ("lftp", False, False), ("lftp", True, True),
])
def test_clients_upload(site, tmp_path, client, passive, tls):
    content = payload(3 * 1024 * 1024 + 7)
    (tmp_path / "in.bin").write_bytes(content)
    serve(site)
    if client == "curl":
        cmd = curl_put(site, "up.bin", "in.bin", tls, passive)
    else:
        cmd = lftp(site, ["set ftp:passive-mode %s" % ("on" if passive else "off"), "put in.bin -o up.bin"], tls)
    p = run(cmd, tmp_path)
    assert p.returncode == 0, p.stderr
    with open(site.path("site/up.bin"), "rb") as f:
        assert f.read() == content
    assert mode_of(site, "site/up.bin") == 0o644  # accepted: complete
    assert credits(site) == 3 * (len(content) // 1024)
    assert counter(site, "ALLUP")[:2] == [1, len(content) // 1024]


def test_ftplib_plain_and_prot_p_and_accounting(site):
    serve(site, conf=["ul_buffered_force 60", "makedir /* *"])  # 60 MB is taken as 4
    ftp = site.login("anna", PASSWORD)
    ftp.mkd("Rel")
    content = payload(1024 * 1024)
    ftp.storbinary("STOR Rel/a.bin", __import__("io").BytesIO(content))
    ftp.quit()
    tls = tls_login(site)
    tls.set_pasv(False)
    tls.storbinary("STOR Rel/b.bin", __import__("io").BytesIO(content[:5000]))
    tls.quit()
    for name, data in (("a.bin", content), ("b.bin", content[:5000])):
        with open(site.path("site/Rel/" + name), "rb") as f:
            assert f.read() == data
    # 1 MiB at ratio 3 earns 3072 KB.
    assert credits(site) == 3072 + 3 * 5000 // 1024  # product first, then whole KB
    assert counter(site, "ALLUP")[:2] == [2, 1024 + 4]
    assert dirlog(site)["/site/Rel"] == (2, len(content) + 5000)
    log = site.log("xferlog")
    assert "/site/Rel/a.bin b _ i r anna" in log and " %d " % len(content) in log


@pytest.mark.parametrize("ratio,conf,earned", [
    (0, (), 0),                                    # a leech earns nothing
    (3, ("creditcheck /site/* 0",), 0),            # a creditcheck line of 0
    (3, ("creditcheck /site/*.bin 5",), 5 * 100),  # and one that pays more
    (0, ("creditcheck /site/*.bin 5",), 0),        # but never a leech
    (3, ("creditcheck /site/*.bin 5 -nobody",), 3 * 100),  # whose rights do not admit anna
])
def test_credits_by_ratio(site, ratio, conf, earned):
    serve(site, ratio=ratio, conf=conf)
    r = login_raw(site)
    assert put_raw(r, "c.bin", payload(100 * 1024))[-1].startswith("226")
    r.cmd("QUIT")
    assert credits(site) == earned


def test_existing_file(site, tmp_path):
    serve(site, conf=["overwrite /site/over/* *", "dupe_check 7"])
    os.makedirs(site.path("site/over"))
    os.chmod(site.path("site/over"), 0o777)
    r = login_raw(site)
    assert put_raw(r, "x.bin", b"first")[-1].startswith("226")
    time.sleep(1.1)
    # Without the overwrite right: refused with the uploader and the age.
    refusal = put_raw(r, "x.bin", b"second")
    assert refusal[-1].startswith("553") and "anna" in refusal[-1], refusal
    assert any(l.startswith("553-") and "x.bin" in l for l in refusal)
    with open(site.path("site/x.bin"), "rb") as f:
        assert f.read() == b"first"
    # With it the file is replaced, and the dupe check does not run.
    assert put_raw(r, "over/y.bin", b"a" * 3000)[-1].startswith("226")
    assert put_raw(r, "over/y.bin", b"b" * 10)[-1].startswith("226")
    with open(site.path("site/over/y.bin"), "rb") as f:
        assert f.read() == b"b" * 10
    # A directory is never a target.
    os.makedirs(site.path("site/over/d"))
    assert put_raw(r, "over/d", b"x")[-1].startswith("550")
    r.close()


def test_resume_and_append(site):
    serve(site, conf=["resume /site/res/* *"])
    os.makedirs(site.path("site/res"))
    os.chmod(site.path("site/res"), 0o777)
    for name, mode in (("done.bin", 0o644), ("part.bin", 0o755), ("outside.bin", 0o644)):
        where = "site/res/" + name if name != "outside.bin" else "site/" + name
        site.write(where, "0123456789", mode)
        os.chown(site.path(where), UID, 100)
    r = login_raw(site)
    assert put_raw(r, "res/done.bin", b"ABC", "APPE")[-1].startswith("226")
    assert put_raw(r, "res/part.bin", b"ABC", "APPE")[-1].startswith("553")   # incomplete
    assert put_raw(r, "outside.bin", b"ABC", "APPE")[-1].startswith("553")    # no resume right
    assert put_raw(r, "res/done.bin", b"xy", rest=4)[-1].startswith("226")
    assert put_raw(r, "res/done.bin", b"zz", rest=99)[-1].startswith("550")  # past the end: no hole
    r.close()
    with open(site.path("site/res/done.bin"), "rb") as f:
        assert f.read() == b"0123xy6789ABC"
    with open(site.path("site/res/part.bin"), "rb") as f:
        assert f.read() == b"0123456789"
    # REST and APPE add to a file already counted: kilobytes and seconds
    # only, no file; 3 + 2 bytes earn no credits.
    assert counter(site, "ALLUP")[0] == 0


def test_ascii_line_ends(site):
    serve(site)
    r = login_raw(site)
    r.cmd("TYPE A")
    assert put_raw(r, "crlf.txt", b"one\r\ntwo\r\nlone\rcr\r\n")[-1].startswith("226")
    bare = put_raw(r, "lf.txt", b"one\ntwo\nthree\n")
    assert bare[-1].startswith("226") and all(l.startswith("226") for l in bare), bare
    assert any("3" in l for l in bare[:-1]), bare
    r.close()
    with open(site.path("site/crlf.txt"), "rb") as f:
        assert f.read() == b"one\ntwo\nlone\rcr\n"
    with open(site.path("site/lf.txt"), "rb") as f:
        assert f.read() == b"one\ntwo\nthree\n"


def test_dupe_check_and_exemption(site):
    serve(site, conf=["dupe_check 7", "nodupecheck /site/free/*", "makedir /* *"])
    r = login_raw(site)
    for d in ("a", "b", "free"):
        assert r.cmd("MKD " + d)[-1].startswith("257")
    assert put_raw(r, "a/Same.zip", b"zip")[-1].startswith("226")
    dupe = put_raw(r, "b/Same.zip", b"zip")
    assert dupe[-1].startswith("553") and "anna" in dupe[-1], dupe
    assert not os.path.exists(site.path("site/b/Same.zip"))
    assert put_raw(r, "free/Same.zip", b"zip")[-1].startswith("226")
    r.close()


@pytest.mark.parametrize("name", ["../../etc/evil", "/../../../tmp/evil", "up/evil", "nodir/evil", ".."])
def test_names_stay_inside_the_home(site, name):
    serve(site)
    # A link in the home that leads out of it.
    os.symlink("/ftp-data", site.path("site/up"))
    r = login_raw(site)
    reply = put_raw(r, name, b"evil")
    r.close()
    found = [os.path.join(d, f) for d, _, fs in os.walk(site.root) for f in fs if f == "evil"]
    assert all(p.startswith(site.path("site") + "/") and "/up/" not in p for p in found), (reply, found)


def test_free_space(site):
    serve(site, conf=["free_space 2000000000"])
    r = login_raw(site)
    assert put_raw(r, "f.bin", b"x")[-1].startswith("553")
    r.close()
    assert not os.path.exists(site.path("site/f.bin"))


def start_upload(site, name="big.bin"):
    r = login_raw(site)
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    assert r.cmd("STOR " + name)[-1].startswith("150")
    d.sendall(payload(200 * 1024))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and os.path.getsize(site.path("site/" + name)) < 200 * 1024:
        time.sleep(0.05)
    assert mode_of(site, "site/" + name) == 0o755  # incomplete while it runs
    return r, d


def test_abor_mid_upload(site):
    serve(site)
    r, d = start_upload(site)
    r.send("ABOR")
    first, second = r.reply(), r.reply()
    assert first[-1].startswith("426"), first
    assert second[-1].startswith("226"), second
    # No further final reply: the next command gets its own answer.
    assert r.cmd("NOOP")[-1].startswith("200")
    d.close()
    r.close()
    # The post-upload step ran once: without a hook the part is kept,
    # complete, and paid for what arrived.
    assert mode_of(site, "site/big.bin") == 0o644
    assert credits(site) == 3 * 200
    assert counter(site, "ALLUP")[:2] == [1, 200]


def test_client_vanishes_mid_upload(site):
    serve(site)
    r, d = start_upload(site, "gone.bin")
    r.sock.shutdown(socket.SHUT_RDWR)
    r.close()
    assert site.wait_no_daemons(10)
    d.close()
    # Settled by the session end: kept with exactly what arrived, paid once.
    size = os.path.getsize(site.path("site/gone.bin"))
    assert size == 200 * 1024
    assert mode_of(site, "site/gone.bin") == 0o644
    assert credits(site) == 3 * (size // 1024)


# A post-upload program as a site has one: a static binary in the site's
# /bin. It appends its arguments (name, directory, CRC) to a log.
POST_CHECK_SRC = r"""
#include <stdio.h>
int main(int argc, char **argv) {
    FILE *f = fopen("/ftp-data/hooks/post_check.args", "a");
    if (!f) return 1;
    for (int i = 1; i < argc; ++i) fprintf(f, i > 1 ? " %s" : "%s", argv[i]);
    fputc('\n', f);
    return fclose(f) != 0;
}
"""


def install_post_check(site, tmp_path):
    src = tmp_path / "post_check.c"
    src.write_text(POST_CHECK_SRC)
    subprocess.run(["cc", "-static", "-O2", "-o", site.path("bin/post_check"), str(src)], check=True)
    # It runs as the session's user; the logs directory is root's alone.
    os.makedirs(site.path("ftp-data/hooks"), mode=0o777)
    os.chmod(site.path("ftp-data/hooks"), 0o777)
    return ["post_check /bin/post_check /site/*", "calc_crc *.bin *.txt"]


def ascii_text(n_lines, bare_every):
    """Network text of varying line lengths, so that CR LF pairs fall across
    block boundaries; every bare_every-th line ends in a bare LF."""
    lines = []
    for i in range(n_lines):
        end = b"\n" if i % bare_every == 1 else b"\r\n"
        lines.append(b"x" * (i * 7919 % 251) + (b"\r" if i % 97 == 0 else b"") + end)
    text = b"".join(lines)
    return text, text.count(b"\n") - text.count(b"\r\n")


def test_large_uploads_keep_crc_conversion_and_accounting(site, tmp_path):
    serve(site, conf=install_post_check(site, tmp_path) + ["makedir /* *"])
    binary = payload(24 * 1024 * 1024 + 12345)
    text, bare = ascii_text(120000, 1000)
    r = login_raw(site)
    assert r.cmd("MKD rel")[-1].startswith("257")
    done = put_raw(r, "rel/big.bin", binary)
    assert done[-1].startswith("226"), done
    # Without a CRC to compute the bytes take the kernel's short way.
    done = put_raw(r, "rel/big.dat", binary[::-1])
    assert done[-1].startswith("226"), done
    r.cmd("TYPE A")
    done = put_raw(r, "rel/big.txt", text)
    assert done[-1].startswith("226"), done
    # The bare LFs are counted across all blocks and reported in the 226.
    assert any(str(bare) in l for l in done[:-1] if l.startswith("226-")), done
    r.cmd("QUIT")
    with open(site.path("site/rel/big.bin"), "rb") as f:
        assert f.read() == binary
    with open(site.path("site/rel/big.dat"), "rb") as f:
        assert f.read() == binary[::-1]
    with open(site.path("site/rel/big.txt"), "rb") as f:
        assert f.read() == text.replace(b"\r\n", b"\n")
    # The hook gets the CRC-32 of a binary upload; an ASCII upload has none.
    with open(os.path.join(site.data, "hooks/post_check.args")) as f:
        args = f.read().split("\n")
    assert args[:3] == ["big.bin /site/rel %08X" % zlib.crc32(binary), "big.dat /site/rel 00000000",
                        "big.txt /site/rel 00000000"], args
    # byte_count is what came over the wire, and the accounting goes by it.
    log = site.log("xferlog")
    for size, name in ((len(binary), "big.bin b"), (len(binary), "big.dat b"), (len(text), "big.txt a")):
        assert " %d /site/rel/%s " % (size, name) in log, log
    kb = 2 * (len(binary) // 1024) + len(text) // 1024
    assert counter(site, "ALLUP")[:2] == [3, kb]
    assert credits(site) == 2 * (3 * len(binary) // 1024) + 3 * len(text) // 1024
    assert dirlog(site)["/site/rel"] == (3, 2 * len(binary) + len(text))


@contextlib.contextmanager
def streaming_upload(r, name, command="STOR"):
    """STOR (or APPE) name while a thread keeps the data coming, until the block ends."""
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    assert r.cmd("%s %s" % (command, name))[-1].startswith("150")
    stop = threading.Event()
    block = payload(64 * 1024)

    def feed():
        try:
            while not stop.is_set():
                d.sendall(block)
        except OSError:
            pass  # an ABOR closed the data connection

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        yield
    finally:
        stop.set()
        d.close()
        feeder.join(5)


def test_stat_and_noop_answered_while_data_streams(site):
    serve(site)
    r = login_raw(site)
    with streaming_upload(r, "stream.bin"):
        time.sleep(0.3)
        for command, code in (("STAT", "213"), ("NOOP", "200"), ("STAT", "213")):
            start = time.monotonic()
            answer = r.cmd(command)
            assert answer[-1].startswith(code), answer
            assert time.monotonic() - start < 0.5, command
        start = time.monotonic()
        r.send("ABOR")
        assert r.reply()[-1].startswith("426")
        assert r.reply()[-1].startswith("226")
        assert time.monotonic() - start < 0.5
    r.close()


@pytest.mark.parametrize("conf,extra", [
    ((), ["GENERAL 0,0 -1 0 262144"]),               # the user's own upload limit
    (("speed_limit /site/* 0 262144",), ()),         # a section limit, looked up once
], ids=["user", "section"])
def test_upload_speed_limit_holds_the_rate(site, conf, extra):
    serve(site, conf=conf, extra=extra)
    content = payload(1024 * 1024)
    r = login_raw(site)
    start = time.monotonic()
    assert put_raw(r, "slow.bin", content)[-1].startswith("226")
    elapsed = time.monotonic() - start
    r.close()
    with open(site.path("site/slow.bin"), "rb") as f:
        assert f.read() == content
    assert elapsed >= 2.5, elapsed


def test_a_reload_brings_a_speed_limit_into_a_running_upload(site):
    # The session runs inside the site root, so the reload file lies there.
    serve(site, conf=["reload_config /etc/korvex.conf"])
    r = login_raw(site)
    with streaming_upload(r, "live.bin"):
        time.sleep(0.5)
        unlimited = os.path.getsize(site.path("site/live.bin"))
        with open(site.conf_path) as src, open(site.path("etc/korvex.conf"), "w") as dst:
            dst.write(src.read() + "speed_limit /site/* 0 65536\n")
        os.kill(site.daemons()[0], signal.SIGHUP)
        time.sleep(0.5)  # the next look at the control connection reloads
        before = os.path.getsize(site.path("site/live.bin"))
        time.sleep(2)
        grown = os.path.getsize(site.path("site/live.bin")) - before
        # Unlimited, megabytes arrive in a moment; limited, about 64 KB a
        # second (the limit counts from the reload, not from the start).
        assert unlimited > 4 * 1024 * 1024, unlimited
        assert 0 < grown < 512 * 1024, grown
        r.send("ABOR")
        assert r.reply()[-1].startswith("426")
        assert r.reply()[-1].startswith("226")
    r.close()
