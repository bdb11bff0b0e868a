"""A hung hook program keeps neither its session, nor its slot, nor the site.

One table: a program that never ends and ignores SIGTERM, run as a
post-upload check (inside the upload's settlement), as a custom SITE
command, or as the directory log's bot hook; the session is ended from
outside (SIGTERM, KICK, KILL, the idle time-out) or left alone. Each row
asserts that other users are served while the program hangs, that the
session ends within a few seconds with the program gone, and that its slot
takes a new login on a full site."""
import os
import signal
import socket
import time

import pytest

from kvsite import _alive
from test_download import PASSWORD, epsv_port
from test_hook_limits import PIDFILE, gone_within, login, program_pid
from test_hooks import UID
from test_money import account

HANG = ("pidfile " + PIDFILE, "ignore 15", "sleep 1000")
# What a row's hook is and what starts it in anna's session.
HOOKS = {
    "post_check": ("post_check {}",),
    "custom": ("site_cmd HANG EXEC {}", "custom-hang *"),
    "botscript": ("botscript_path {}", "dirlog /site/* *", "makedir /* *"),
}


def start(r, hook):
    """Sends what runs the hook, without waiting for the answer."""
    if hook == "post_check":
        r.cmd("TYPE I")
        d = socket.create_connection(("127.0.0.1", epsv_port(r.cmd("EPSV"))), timeout=10)
        assert r.cmd("STOR f.bin")[-1].startswith("150")
        d.sendall(b"u" * 100000)
        d.close()
    elif hook == "custom":
        r.send("SITE HANG")
    else:
        r.send("MKD new")


def site_full(site):
    """True while a new connection is turned away for want of a slot."""
    r = site.raw()
    full = r.greeting[-1].startswith("550")
    r.close()
    return full


@pytest.mark.parametrize("hook, ending", [
    ("post_check", "SIGTERM"),
    ("post_check", "idle"),
    ("post_check", "KICK"),
    ("post_check", "KILL"),
    ("custom", "KICK"),
    ("botscript", "SIGTERM"),
    ("botscript", None),  # nobody ends the session: the command is answered
])
def test_a_hung_program_is_ended_in_bounded_time(site, hook, ending):
    hang = site.hook("hang", *HANG)
    site.omit.add("max_users")
    for line in ("max_users 3", "-kick 1", "-kill 1", "-who *", "ipv6 1", "ipv6_rfc_response 1") + tuple(
            l.format(hang) for l in HOOKS[hook]):
        site.conf(line)
    if ending == "idle":
        site.args += ["-t", "3"]
    # Only anna meets the idle time-out, and only in its row.
    site.add_user("anna", PASSWORD, uid=UID, flags="3" if ending == "idle" else "3I")
    for n, name in enumerate(("op", "bob", "carl")):
        site.add_user(name, PASSWORD, uid=UID + 1 + n, flags="1I" if name == "op" else "3I")
    os.chmod(site.path("site"), 0o777)
    os.makedirs(site.path("ftp-data/hooks"), mode=0o777)
    os.chmod(site.path("ftp-data/hooks"), 0o777)
    site.start()

    op = login(site, "op")
    before = set(site.daemons())
    anna = login(site, "anna", timeout=30)
    victim = (set(site.daemons()) - before).pop()
    start(anna, hook)
    program = program_pid(site)

    # Others are served while it hangs; with them the site is full.
    began = time.monotonic()
    bob = login(site, "bob")
    assert bob.cmd("NOOP")[-1].startswith("200")
    assert time.monotonic() - began < 3, "another user waited for the hung program"
    assert site_full(site)

    if ending is None:
        answer = anna.reply()
        assert answer[-1].startswith("257"), answer
        assert time.monotonic() - began < 20
        assert gone_within(program, 3), "the program outlived its bound"
        assert anna.cmd("NOOP")[-1].startswith("200")
        return

    if ending == "SIGTERM":
        os.kill(victim, signal.SIGTERM)
    elif ending == "KICK":
        assert op.cmd("SITE KICK anna")[-1].startswith("200 Kicked 1")
    elif ending == "KILL":
        assert op.cmd("SITE KILL %d" % victim)[-1].startswith("200 Killed PID")
        # Ending already: no session to kill again.
        assert op.cmd("SITE KILL %d" % victim)[-1] == "200 No session with PID %d." % victim
    ended = time.monotonic()
    assert gone_within(victim, 15), "the session is still there"
    assert time.monotonic() - ended < 12, "the session took %.1f s to end" % (time.monotonic() - ended)
    assert not _alive(program)

    # Its slot is free: a new login gets in on the full site.
    carl = login(site, "carl")
    assert carl.cmd("NOOP")[-1].startswith("200")
    if hook == "post_check":
        # The check was ended: it judged nothing, and the upload earned nothing.
        assert account(site, "anna") == 0
        assert "not tested" in site.log("error.log")
