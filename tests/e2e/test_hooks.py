"""Hook programs on a site root like a real one: no /dev, no shell, only the
site's own (static) programs. Every kind of hook runs and its exit status
decides; relayed output keeps one code per reply; a post_check killed by a
signal neither holds the session nor costs the file; a program that cannot
start is named in error.log with the reason."""
import ftplib
import io
import os
import socket
import time

from kvsite import FIRST_UID
from test_download import PASSWORD, epsv_port, login_raw

UID = FIRST_UID
# The programs record their arguments here. They run as the session's
# user: the logs directory is root's alone, so the site gives them a
# directory of their own.
HOOKLOG = "/ftp-data/hooks/hooks.log"


def serve(site, *conf):
    assert not os.path.exists(site.path("dev"))  # nothing but what a site holds
    site.add_user("anna", PASSWORD, uid=UID, ratio=3)
    os.chmod(site.path("site"), 0o777)
    os.makedirs(site.path("ftp-data/hooks"), mode=0o777)
    os.chmod(site.path("ftp-data/hooks"), 0o777)
    for line in ("ipv6 1", "ipv6_rfc_response 1", "makedir /* *", "delete /* *", "dirlog /site/* *") + conf:
        site.conf(line)
    site.start()
    return site


def recorded(site):
    try:
        with open(site.path(HOOKLOG)) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def put_raw(r, name, content=b"data"):
    """STOR over a raw connection: (the replies to STOR, the closing reply)."""
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    first = r.cmd("STOR " + name)
    if not first[-1].startswith("150"):
        d.close()
        return first, None
    d.sendall(content)
    d.close()
    return first, r.reply()


def codes_agree(reply):
    """Every line of a multi-line reply carries the code of its final line."""
    return all(l[:3] == reply[-1][:3] for l in reply)


def test_every_kind_of_hook_runs_and_its_status_decides(site):
    # Each program records its arguments, says whether its standard input is
    # at its end, and exits with the status its argument asks for.
    common = ("record " + HOOKLOG, "stdin")
    predir = site.hook("predir", *common, "exit-if 1 deny 2")
    predel = site.hook("predel", *common, "exit-if 1 deny 2")
    pre = site.hook("pre", *common, "exit-if 1 deny 1")
    post = site.hook("post", "record " + HOOKLOG, "exit-if 1 reject 2")
    cpre = site.hook("cpre", "say 553 refused by the pre hook", "exit-if 1 deny 1")
    cpost = site.hook("cpost", "record " + HOOKLOG)
    bot = site.hook("bot", "record " + HOOKLOG)
    execme = site.hook("execme", "say from a program")
    site.write("ftp-data/text/welcome", "hello\n%EXEC " + execme + "\n")
    serve(site, "pre_dir_check " + predir, "pre_del_check " + predel, "pre_check " + pre,
          "post_check " + post, "cscript SIZE pre " + cpre, "cscript MDTM post " + cpost,
          "botscript_path " + bot, "welcome_msg /ftp-data/text/welcome *")
    r = site.raw()
    r.cmd("USER anna")
    welcome = r.cmd("PASS " + PASSWORD)
    assert "230- from a program" in welcome and welcome[-1].startswith("230")

    # pre_dir_check: its lines come before the reply, under its code.
    out = r.cmd("MKD made")
    assert out[-1].startswith("257") and "257- stdin: eof" in out, out
    assert os.path.isdir(site.path("site/made"))
    assert "NEWDIR|/site/made" in recorded(site)  # the bot script ran
    out = r.cmd("MKD deny")
    assert out[-1].startswith("550") and codes_agree(out), out
    assert not os.path.exists(site.path("site/deny"))

    # pre_check and post_check.
    r.cmd("TYPE I")
    first, last = put_raw(r, "kept.bin")
    assert first[-1].startswith("150") and codes_agree(first), first
    assert last[-1].startswith("226"), last
    assert os.stat(site.path("site/kept.bin")).st_mode & 0o777 == 0o644
    first, _ = put_raw(r, "deny.bin")
    assert first[-1].startswith("553") and codes_agree(first), first
    assert not os.path.exists(site.path("site/deny.bin"))
    first, last = put_raw(r, "reject.bin")
    assert first[-1].startswith("150") and last[-1].startswith("226")
    assert not os.path.exists(site.path("site/reject.bin"))

    # pre_del_check.
    site.write("site/deny.txt", "x")
    assert r.cmd("DELE deny.txt") == ["550- stdin: eof", "550 Denied by delscript."]
    assert r.cmd("DELE kept.bin")[-1].startswith("250")
    assert not os.path.exists(site.path("site/kept.bin"))

    # cscript: a pre hook refuses with its own line; its lines before an
    # allowed command take that command's code; a post hook runs after.
    assert r.cmd("SIZE deny") == ["553 refused by the pre hook"]
    site.write("site/sized", "12345")
    out = r.cmd("SIZE sized")
    assert out == ["213- refused by the pre hook", "213 5"], out
    assert r.cmd("MDTM sized")[-1].startswith("213")
    r.cmd("NOOP")  # the post hook runs when the next line is awaited

    log = recorded(site)
    for want in ("made|/site", "kept.bin|/site", "deny.txt|/site", "kept.bin|/site|00000000",
                 "MDTM sized|anna|users"):
        assert want in log, (want, log)


def test_a_program_that_cannot_start_is_named_with_the_reason(site):
    site.write("bin/notexec", "not a program\n", mode=0o644)
    serve(site, "pre_check /bin/notexec")
    r = login_raw(site)
    first, _ = put_raw(r, "a.bin")
    assert first[-1].startswith("553"), first  # exit status 1: refused
    assert ("Unable to start hook program '/bin/notexec': could not execute it: Permission denied"
            in site.log("error.log"))


def test_pre_check_lines_before_the_upload_do_not_stall_ftplib(site):
    pre = site.hook("pre", "say #0 looks fine", "say a note")
    serve(site, "pre_check " + pre)
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.port, timeout=5)
    ftp.login("anna", PASSWORD)
    reply = ftp.storbinary("STOR f.bin", io.BytesIO(b"x" * 100))
    assert reply.startswith("226")
    ftp.quit()
    assert os.path.getsize(site.path("site/f.bin")) == 100


def test_killed_post_check_answers_at_once_and_keeps_the_file_untested(site):
    post = site.hook("post", "say checking", "kill 9")
    serve(site, "post_check " + post)
    r = login_raw(site)
    start = time.monotonic()
    first, last = put_raw(r, "f.bin", b"y" * 5000)
    assert time.monotonic() - start < 5, "the session waited for the killed check"
    assert first[-1].startswith("150") and last[-1].startswith("226"), last
    assert os.stat(site.path("site/f.bin")).st_mode & 0o777 == 0o644
    with open(site.path("ftp-data/users/anna")) as f:
        assert "CREDITS 0 " in f.read()  # kept, but earns nothing
    log = site.log("error.log")
    assert "post_check script '/bin/post' was killed by signal 9" in log
    assert "zipscript could not be executed, file /site/f.bin not tested" in log


def test_post_check_after_abor_gets_no_crc(site):
    post = site.hook("post", "record " + HOOKLOG)
    serve(site, "post_check " + post, "calc_crc *")
    r = login_raw(site)
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    assert r.cmd("STOR part.bin")[-1].startswith("150")
    d.sendall(b"z" * 100000)
    time.sleep(0.3)
    r.send("ABOR")
    assert r.reply()[-1].startswith("426")
    assert r.reply()[-1].startswith("226")
    d.close()
    r.cmd("NOOP")
    # A complete upload gets its CRC; the aborted one 0.
    put_raw(r, "whole.bin", b"abc")
    assert recorded(site) == ["part.bin|/site|00000000", "whole.bin|/site|352441C2"]
