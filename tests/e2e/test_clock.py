"""The daemon's clock moved under it with libfaketime: a clock stepped back
during a session never gives negative elapsed times, keeps a dupe cache
stamped in its future nor loses an append to a file torn before the step,
and the 32-bit site times of the records still work after 2038-01-19
03:14:08 UTC."""
import os
import re
import time

from test_upload import dirlog, put_raw

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
STEP_AFTER = 4  # seconds of real time each daemon runs before its clock steps


def serve(site, **env):
    site.add_user("alice", "secret")
    site.add_user("siteop", "secret")
    os.chmod(site.path("site"), 0o777)
    for line in ("makedir /* *", "dirlog /site/* *", "dupe_check 7", "ipv6 1", "ipv6_rfc_response 1", "-dirs *",
                 "-undupe *", "-misc *", "-who *"):
        site.conf(line)
    site.write("ftp-data/text/new.body", "N|%[%s]ND|%[%s]Na\n")
    site.write("ftp-data/text/who.body", "W|%[%s]Wu|%[%s]Wa\n")
    site.env = dict(LD_PRELOAD=FAKETIME, FAKETIME_DONT_FAKE_MONOTONIC="1", **env)
    site.start()
    return site


def login(site, name):
    r = site.raw()
    r.cmd("USER " + name)
    assert r.cmd("PASS secret")[-1].startswith("230")
    return r


def user_field(site, name, key):
    with open(site.path("ftp-data/users/" + name)) as f:
        return next(l.split()[1:] for l in f if l.split()[:1] == [key])


def age_seconds(text):
    """Seconds of an age as the listings show it (" 1h  2m", " 0m  5s")."""
    units = {"d": 86400, "h": 3600, "m": 60, "s": 1}
    parts = re.findall(r"(-?\d+)([dhms])", text)
    assert parts, text
    return sum(int(n) * units[u] for n, u in parts)


def test_clock_stepped_back_an_hour(site):
    # File times as the kernel stamps them, by the real clock.
    serve(site, FAKETIME="-1h", FAKETIME_START_AFTER_SECONDS=str(STEP_AFTER), NO_FAKE_STAT="1")
    started = time.monotonic()
    alice, siteop = login(site, "alice"), login(site, "siteop")
    for d in ("a", "b", "c"):
        assert alice.cmd("MKD " + d)[-1].startswith("257")
    assert put_raw(alice, "a/x.bin", b"x")[-1].startswith("226")   # stamped before the step
    time.sleep(max(0, STEP_AFTER + 0.5 - (time.monotonic() - started)))

    dupe = put_raw(alice, "b/x.bin", b"x")
    assert dupe[-1].startswith("553"), dupe
    assert age_seconds(dupe[-1].split("alice")[1]) == 0, dupe   # not an age of -3600 s
    reply = alice.cmd("SITE TIME")
    online = [l for l in reply if "Time online" in l]
    assert online and age_seconds(online[0].split(":", 1)[1]) == 0, reply
    # The cache alice filled is an hour ahead of her clock now: another
    # session's UNDUPE is seen.
    assert siteop.cmd("SITE UNDUPE x.bin")[0] == "200- Removed x.bin from the dupe database."
    assert put_raw(alice, "c/x.bin", b"x")[-1].startswith("226")
    # A record torn by the real clock lies an hour in the future of the
    # daemon's: it is still mended, and the next record kept.
    with open(os.path.join(site.data, "logs/dirlog"), "ab") as f:
        f.write(b"torn")
    assert alice.cmd("MKD d")[-1].startswith("257")
    assert "/site/d" in dirlog(site)
    assert "dirlog ended in a torn record" in site.log("error.log")

    for r in (alice, siteop):
        r.cmd("QUIT")
    assert site.wait_no_daemons()
    assert int(user_field(site, "alice", "TIME")[3]) >= 0   # seconds online today


def test_site_times_after_2038(site):
    """Times past 2^31 are stored in the same 32 bits and read as unsigned: the
    dupe check, its age and the directory log's ages work as before."""
    serve(site, FAKETIME="@2038-02-01 00:00:00")
    alice = login(site, "alice")
    for d in ("a", "b"):
        assert alice.cmd("MKD " + d)[-1].startswith("257")
    assert put_raw(alice, "a/x.bin", b"x")[-1].startswith("226")
    dupe = put_raw(alice, "b/x.bin", b"x")
    assert dupe[-1].startswith("553"), dupe
    assert age_seconds(dupe[-1].split("alice")[1]) < 60, dupe
    new = [l for l in alice.cmd("SITE NEW") if l.startswith("200- N|")]
    assert [l.split("|")[1] for l in new] == ["/site/b", "/site/a"], new
    assert all(age_seconds(l.split("|")[2]) < 60 for l in new), new
    # The online table's command start is a site time too: an idle session
    # shows seconds of idling, not a wrapped age.
    idler = login(site, "siteop")
    time.sleep(6)  # WHO shows "IDLE for" once a session is 6 s past its last command
    idle = [l for l in alice.cmd("SITE WHO") if "IDLE for" in l]
    assert idle and all(age_seconds(l.split("IDLE for")[1]) < 60 for l in idle), idle
    idler.close()
