"""Requests: SITE REQUEST (add, list), SITE REQFILLED, request.log and the filled notices."""
import os
import re
import subprocess

import pytest

RIGHTS = ["-request *", "-requestadd *", "-msg *"]


def build(site, maximum=10, *names):
    for line in RIGHTS:
        site.conf(line)
    site.conf("requests /ftp-data/requests.txt %d" % maximum)
    site.write("ftp-data/requests.txt", "")
    site.add_user("anna", "secret")
    site.add_user("bob", "secret")


def session(site, name):
    return site.raw_login(name, "secret")


def stored(site):
    lines = open(site.path("ftp-data/requests.txt")).read().split("\n")
    assert lines[-1] == ""
    pairs = list(zip(lines[0:-1:2], lines[1:-1:2]))
    for head, text in pairs:
        assert len(head) == 48 and len(text) == 75
    return [(h[:24].strip(), t.strip()) for h, t in pairs]


def fill(site, entries):
    site.write("ftp-data/requests.txt",
               "".join("%-24.24s%-24.24s\n%-75.75s\n" % (u, "1700000000", t) for u, t in entries))


def test_add_short_and_long_texts(site):
    build(site)
    site.start()
    r = session(site, "anna")
    assert r.cmd("SITE REQUEST ab") == ["200 Request not added, the request is too short."]
    assert r.cmd("SITE REQUEST abc") == ["200 Request added."]
    assert r.cmd("SITE REQUEST " + "y" * 90) == ["200 Request added."]
    assert stored(site) == [("anna", "abc"), ("anna", "y" * 75)]
    head = open(site.path("ftp-data/requests.txt")).readline()
    assert re.fullmatch(r"anna {20}\d+ *\n", head)
    assert "anna requested abc" in site.log("request.log")
    listing = r.cmd("SITE REQUEST")
    assert listing[-1] == "200 Command Successful."
    assert " 1. anna                     abc" in [l[5:] for l in listing]


def test_full_list_drops_the_oldest(site):
    build(site, 3)
    site.start()
    fill(site, [("a", "one"), ("b", "two")])
    r = session(site, "anna")
    assert r.cmd("SITE REQUEST three")[-1] == "200 Request added."
    assert [t for _, t in stored(site)] == ["one", "two", "three"]
    assert r.cmd("SITE REQUEST four")[-1] == "200 Request added."
    assert [t for _, t in stored(site)] == ["two", "three", "four"]
    # A list longer than the limit (limit lowered) keeps the newest, not the oldest.
    fill(site, [("a", "r%d" % i) for i in range(6)])
    assert r.cmd("SITE REQUEST new")[-1] == "200 Request added."
    assert [t for _, t in stored(site)] == ["r4", "r5", "new"]


def test_filled_request_is_removed_and_the_requester_told(site):
    build(site)
    site.start()
    fill(site, [("bob", "first"), ("anna", "second one"), ("bob", "third")])
    r = session(site, "anna")
    assert r.cmd("SITE REQFILLED 9") == ["200 No such request."]
    assert r.cmd("SITE REQFILLED x") == ["200 No such request."]
    assert len(stored(site)) == 3
    assert r.cmd("SITE REQFILLED 3") == ["200- Request of bob marked as filled.",
                                         "200 Thank you for filling the request."]
    assert r.cmd("SITE REQFILLED 2") == ["200- Request of anna marked as filled.",
                                         "200 Thank you for filling the request."]
    assert stored(site) == [("bob", "first")]
    log = site.log("request.log")
    assert "anna filled: third, requested by bob" in log
    assert "anna filled: second one, requested by anna" in log
    # Only bob is told, by three system notices under one header.
    assert not os.path.exists(site.path("ftp-data/msgs/anna"))
    msgs = open(site.path("ftp-data/msgs/bob")).read()
    assert msgs.count("From: !CkoRveX") == 1
    assert "!Hbob Your request was filled by anna: !0\n" not in msgs
    assert "!HYour request was filled by anna: !0\n" in msgs
    assert "!Hthird!0\n" in msgs and "!HPlease download it asap.!0\n" in msgs


def test_requests_off(site):
    for line in RIGHTS:
        site.conf(line)
    site.add_user("anna", "secret")
    site.start()
    r = session(site, "anna")
    assert r.cmd("SITE REQUEST abcd") == ["200 Requests are disabled on this site."]
    assert r.cmd("SITE REQFILLED 1") == ["200 Requests are disabled on this site."]
    assert "200- Requests are disabled on this site." in r.cmd("SITE REQUEST")


def test_a_request_that_cannot_be_put_in_place_is_not_added(site):
    build(site)
    fill(site, [("bob", "old one")])
    site.start()
    path = site.path("ftp-data/requests.txt")
    before = open(path).read()
    if subprocess.run(["chattr", "+i", path], capture_output=True).returncode != 0:
        pytest.skip("the file system keeps no immutable flag")
    try:
        r = session(site, "anna")
        assert r.cmd("SITE REQUEST new film") == [
            "200 Cannot add the request: /ftp-data/requests.txt cannot be written."]
    finally:
        subprocess.run(["chattr", "-i", path], check=True)
    assert open(path).read() == before
    assert os.listdir(site.path("ftp-data")).count("requests.txt") == 1
    assert not [n for n in os.listdir(site.path("ftp-data")) if n.endswith(".temp")]
    assert "new film" not in site.log("request.log") + site.log("korvex.log")
    assert "Unable to rename /ftp-data/requests.txt." in site.log("error.log")
    # Once it can be written, it is.
    assert r.cmd("SITE REQUEST new film") == ["200 Request added."]
    assert stored(site) == [("bob", "old one"), ("anna", "new film")]
    assert "anna requested new film" in site.log("request.log")
