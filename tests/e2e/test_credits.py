"""Credit transfers: SITE GIVE and SITE TAKE."""
import os

import pytest

RIGHTS = ["-give *", "-take *"]


def build(site, giver_flags="3", giver_credits=100, bob_credits=0):
    for line in RIGHTS:
        site.conf(line)
    site.add_user("anna", "secret", flags=giver_flags, credits=giver_credits)
    site.add_user("bob", "secret", credits=bob_credits)


def session(site, name="anna"):
    r = site.raw()
    assert r.cmd("USER " + name)[-1].startswith("331")
    assert r.cmd("PASS secret")[-1].startswith("230")
    return r


def credits(site, name):
    for line in open(site.path("ftp-data/users/" + name)):
        if line.startswith("CREDITS "):
            return int(line.split()[1])


@pytest.mark.parametrize("amount,kb", [("5M", 5120), ("1g", 1048576), ("010", 8), ("G", 0), ("7", 7)])
def test_amount_words_as_a_siteop(site, amount, kb):
    build(site, giver_flags="1", giver_credits=50)
    site.start()
    r = session(site)
    assert r.cmd("SITE GIVE bob " + amount) == ["200 Gave %dK of credits to bob." % kb]
    assert credits(site, "bob") == kb
    assert credits(site, "anna") == 50  # a siteop creates what he gives
    assert "'anna' (siteop) transferred %dK to bob" % kb in site.log("sysop.log")


def test_refused_words_change_nothing(site):
    build(site)
    site.start()
    r = session(site)
    cases = [
        ("SITE GIVE nosuch 5", "200 User nosuch does not exist."),
        ("SITE GIVE bob", "200 Please give an amount."),
        ("SITE GIVE bob 10k", "200 Invalid amount: use a number of kilobytes, or one ending in M or G."),
        ("SITE GIVE bob 1x5", "200 Invalid amount: use a number of kilobytes, or one ending in M or G."),
        ("SITE GIVE bob 09", "200 Invalid amount: use a number of kilobytes, or one ending in M or G."),
        ("SITE GIVE bob 99999999999999G", "200 Amount out of range."),
        ("SITE GIVE bob 101", "200 You do not have that many credits."),
    ]
    for line, answer in cases:
        assert r.cmd(line) == [answer], line
    assert (credits(site, "anna"), credits(site, "bob")) == (100, 0)
    assert r.cmd("SITE GIVE bob 100 thanks a lot") == ["200 Gave 100K of credits to bob."]
    assert (credits(site, "anna"), credits(site, "bob")) == (0, 100)
    assert "'anna' (non-siteop) transferred 100K to bob" in site.log("sysop.log")
    msgs = open(site.path("ftp-data/msgs/bob")).read()
    assert "From: !CkoRveX" in msgs
    assert "!Hanna gave you 100K of credits saying: thanks a lot .!0\n" in msgs
    # No lock is left behind by the refusals or the transfer.
    assert not [n for n in os.listdir(site.path("ftp-data/users")) if n.endswith(".lock")]


def test_give_to_oneself_and_overflow(site):
    build(site, giver_flags="3", giver_credits=100, bob_credits=9223372036854775800)
    site.start()
    r = session(site)
    assert r.cmd("SITE GIVE anna 60") == ["200 Gave 60K of credits to anna."]
    assert credits(site, "anna") == 100
    assert r.cmd("SITE GIVE bob 8") == ["200 bob cannot hold that many credits."]
    assert (credits(site, "anna"), credits(site, "bob")) == (100, 9223372036854775800)


def test_take_may_go_negative_but_not_wrap(site):
    build(site, giver_flags="1", bob_credits=1048576)
    site.add_user("cid", "secret", credits=-9223372036854775000)
    site.start()
    r = session(site)
    assert r.cmd("SITE TAKE bob 2G") == ["200 Took 2097152K of credits from bob."]
    assert credits(site, "bob") == -1048576
    assert "'anna' (sysop) took 2097152K from bob" in site.log("sysop.log")
    assert "!Hanna took 2097152K of credits away from you.!0\n" in open(site.path("ftp-data/msgs/bob")).read()
    # Only the first ten characters of the amount count.
    assert r.cmd("SITE TAKE bob 99999999999") == ["200 Took 9999999999K of credits from bob."]
    assert r.cmd("SITE TAKE cid 9999999999") == ["200 cid cannot lose that many credits."]
    assert credits(site, "cid") == -9223372036854775000


BUSY = "450 The account of %s cannot be booked just now; nothing was changed, try again later."


def test_what_the_giver_lacks_is_answered_before_the_receiver_is_locked(site):
    """The giver's refusal needs only the giver's file; a busy receiver or
    giver refuses the gift itself as busy, not as unknown, and both records
    stay as they were."""
    build(site)
    site.start()
    r = session(site)
    with site.account_lock_held("bob"):
        assert r.cmd("SITE GIVE bob 101") == ["200 You do not have that many credits."]
        assert r.cmd("SITE GIVE bob 99999999999999G") == ["200 Amount out of range."]
        assert r.cmd("SITE GIVE bob 5") == [BUSY % "bob"]
        assert (credits(site, "anna"), credits(site, "bob")) == (100, 0)
    with site.account_lock_held("anna"):
        assert r.cmd("SITE GIVE bob 5") == [BUSY % "anna"]
    assert not os.path.exists(site.path("ftp-data/users/anna.lock"))
    assert r.cmd("SITE GIVE bob 5") == ["200 Gave 5K of credits to bob."]
    assert (credits(site, "anna"), credits(site, "bob")) == (95, 5)


def test_an_anonymous_session_gives_nothing(site):
    """An anonymous account's record is never written back by its own
    sessions, so a gift from it would be paid by nobody: refused, however
    often, and nobody's credits change."""
    build(site)
    site.add_user("guest", "secret", flags="8", credits=5000)
    site.start()
    r = session(site, "guest")
    for _ in range(3):
        assert r.cmd("SITE GIVE bob 1000") == ["200 An anonymous account has no credits to give."]
    assert (credits(site, "guest"), credits(site, "bob")) == (5000, 0)
    assert "transferred" not in site.log("sysop.log")


@pytest.mark.parametrize("actor,line,answer,after", [
    ("guest", "SITE TAKE guest 100", "200 An anonymous session never writes its own account: nothing changed.", 5000),
    ("guest", "SITE CHANGE guest credits 7",
     "200 An anonymous session never writes its own account: nothing changed.", 5000),
    ("anna", "SITE TAKE guest 100", "200 Took 100K of credits from guest.", 4900),
    ("anna", "SITE CHANGE guest credits 7", "200 Command Successful.", 7),
], ids=["take-own", "change-own", "siteop-take", "siteop-change"])
def test_an_anonymous_sessions_own_account_is_not_changed_as_if_written(site, actor, line, answer, after):
    """An anonymous session never writes its own record back: taking from
    it or changing its credits is refused, not answered as done. Another
    session changes the same account as any other."""
    build(site, giver_flags="1")
    site.conf("-change *")
    site.add_user("guest", "secret", flags="8", credits=5000)
    site.start()
    r = session(site, actor)
    assert r.cmd(line) == [answer]
    assert credits(site, "guest") == after
