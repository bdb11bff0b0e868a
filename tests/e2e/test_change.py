"""SITE CHANGE, SITE GRPCHANGE and the group commands GRPADD, GRPNFO, GRPREN, GRPDEL."""
import os


def session(site, name="boss"):
    r = site.raw()
    assert r.cmd("USER " + name)[-1].startswith("331")
    assert r.cmd("PASS secret")[-1].startswith("230")
    return r


def user_file(site, name):
    return open(site.path("ftp-data/users/" + name)).read()


def lines_of(site, name, keyword):
    return [l for l in user_file(site, name).splitlines() if l.startswith(keyword + " ")]


def test_change_checks_each_fields_right(site):
    site.conf("-change *")
    site.conf("-changeflags =staff")
    site.conf("-changeratio *")
    site.add_user("boss", "secret")
    site.add_user("anna", "secret", flags="3")
    site.start()
    r = session(site)
    assert r.cmd("SITE CHANGE anna tagline  a   hostile  tagline " + "x" * 300) == ["200 Command Successful."]
    assert lines_of(site, "anna", "TAGLINE") == ["TAGLINE a hostile tagline " + "x" * 46]
    assert r.cmd("SITE CHANGE anna max_dlspeed 0x10")[-1] == "200 Command Successful."
    assert lines_of(site, "anna", "GENERAL") == ["GENERAL 0,0 -1 16384 0"]
    # A right the session user lacks refuses that field only.
    refused = r.cmd("SITE CHANGE anna flags +3")
    assert refused == ["200 You are not allowed to do that."]
    assert lines_of(site, "anna", "FLAGS") == ["FLAGS 3"]
    assert r.cmd("SITE CHANGE anna ratio 10") == ["200 Ratio out of range (lowest allowed: 0)."]
    assert r.cmd("SITE CHANGE ../boss ratio 1") == ["200 User ../boss does not exist."]
    assert r.cmd("SITE CHANGE anna ratio 0") == ["200 Command Successful."]
    assert lines_of(site, "anna", "RATIO") == ["RATIO 0 "]
    assert "'boss' changed ratio for 'anna' from '3' to '0'" in site.log("sysop.log")
    assert not os.path.exists(site.path("ftp-data/users/anna.lock"))


def test_change_batch_forms_through_the_grammar(site):
    site.conf("-change *")
    site.add_group("Staff")
    site.add_user("boss", "secret")
    site.add_user("anna", "secret", flags="3", groups=("Staff",))
    site.add_user("bob", "secret", flags="3")
    site.start()
    r = session(site)
    assert r.cmd("SITE CHANGE { anna bob } comment both") == [
        "200- bob: changed.", "200- anna: changed.", "200 Done."]
    assert r.cmd("SITE CHANGE { anna bob comment x") == ["530 Give the names between { and }, at most 30."]
    assert r.cmd("SITE CHANGE =Staff comment staff") == ["200 1 users changed."]
    assert lines_of(site, "anna", "USER") == ["USER staff"]
    assert lines_of(site, "bob", "USER") == ["USER both"]
    assert r.cmd("SITE CHANGE * time_limit 5") == ["200 3 users changed."]


def test_group_lifecycle(site):
    for right in ("-grpadd", "-grpnfo", "-grpren", "-grpdel", "-grpchange", "-group"):
        site.conf(right + " *")
    site.write("ftp-data/groups/default.group", "GROUP template\nSLOTS 2 0 0 0\nGROUPNFO\nSIMULT 0\n")
    site.add_user("boss", "secret")
    site.add_user("anna", "secret", flags="3", groups=())
    site.start()
    r = session(site)
    assert r.cmd("SITE GRPADD Sa:les Big Team") == ["200 Group Sales added."]
    assert "Sales:Big Team:40100:" in open(site.path("etc/group")).read()  # above the users' 40000
    assert r.cmd("SITE GRPADD ../../etc") == [
        '200 ../../etc: a group name may only hold printable characters other than ":", "/" and blanks.']
    assert r.cmd("SITE GRPNFO sales Sellers") == ["200 Description of group Sales changed."]
    assert r.cmd("SITE GRPCHANGE sales slots 7") == ["200 Command Successful."]
    assert "SLOTS 7 0 0 0" in open(site.path("ftp-data/groups/Sales")).read()
    assert r.cmd("SITE GRPCHANGE { Sales users } max_logins 3") == [
        "200- users: changed.", "200- Sales: changed.", "200 Done."]

    a = session(site, "anna")
    assert a.cmd("SITE GROUP Sales") == ["200 You joined group Sales."]
    assert r.cmd("SITE GRPREN Sales Buyers") == ["200 Group Sales renamed to Buyers."]
    assert lines_of(site, "anna", "GROUP") == ["GROUP Buyers 0"]
    assert not os.path.exists(site.path("ftp-data/groups/Sales"))
    # The renamed group is known to the same session at once.
    assert r.cmd("SITE GRPCHANGE buyers comment renamed") == ["200 Command Successful."]
    assert r.cmd("SITE GRPDEL Buyers") == ["200 Group Buyers is still the primary group of some users."]
    # Other sessions read the group list at login: a new one knows the new name.
    assert session(site, "anna").cmd("SITE GROUP Buyers") == ["200 You left group Buyers."]
    assert r.cmd("SITE GRPDEL Buyers") == ["200 Group Buyers deleted."]
    assert "Buyers" not in open(site.path("etc/group")).read()
    assert not os.path.exists(site.path("ftp-data/groups/Buyers"))
    assert not os.path.exists(site.path("etc/group.lock"))
    log = site.log("sysop.log")
    for line in ("'boss' added group (Sales)", "'boss' changed groupnfo of (Sales) to (Sellers)",
                 "'boss' changed group name of (Sales) to (Buyers)", "'boss' deleted group (Buyers)"):
        assert line in log


def test_grpchange_group_alone_is_answered(site):
    site.conf("-grpchange *")
    site.add_group("Staff")
    site.add_user("boss", "secret")
    site.start()
    r = session(site)
    assert r.cmd("SITE GRPCHANGE Staff")[-1][:3] in ("200", "502")
    assert r.cmd("SITE GRPCHANGE nosuch slots 1") == ["200 nosuch: no such group."]


def test_group_names_and_counter_ranges(site):
    for right in ("-grpadd", "-grpren", "-grpchange"):
        site.conf(right + " *")
    site.add_group("Staff", slots=(5, 0, 0, 0))
    site.add_user("boss", "secret")
    site.start()
    r = session(site)
    # A dot-name hides among the dot files of the groups directory.
    bad = '200 %s: a group name may only hold printable characters other than ":", "/" and blanks.'
    for command, name in [("SITE GRPADD .hidden", ".hidden"), ("SITE GRPADD ..", ".."),
                          ("SITE GRPREN Staff .Staff", ".Staff")]:
        assert r.cmd(command) == [bad % name], command
    assert not [n for n in os.listdir(site.path("ftp-data/groups")) if n.startswith(".")]

    # Counters are 16 bits: what does not fit is refused, not wrapped.
    slots = lambda: [l for l in open(site.path("ftp-data/groups/Staff")).read().splitlines() if l.startswith("SLOTS")]
    for value, reply, stored in [("70000", "200 Invalid value.", "SLOTS 5 0 0 0"),
                                 ("-32769", "200 Invalid value.", "SLOTS 5 0 0 0"),
                                 ("0x10000", "200 Invalid value.", "SLOTS 5 0 0 0"),
                                 ("32767", "200 Command Successful.", "SLOTS 32767 0 0 0"),
                                 ("-32768", "200 Command Successful.", "SLOTS -32768 0 0 0"),
                                 ("0x10", "200 Command Successful.", "SLOTS 16 0 0 0")]:
        assert r.cmd("SITE GRPCHANGE Staff slots " + value) == [reply], value
        assert slots() == [stored], value
    assert r.cmd("SITE GRPCHANGE Staff max_logins 40000") == ["200 Invalid value."]
    assert "'boss' changed group slots for 'Staff' from '5' to '32767'" in site.log("sysop.log")
    assert "70000" not in site.log("sysop.log")


def test_text_fields_with_a_hash_or_control_characters_are_refused(site):
    # The user and group account file readers end a line at "#": a text
    # holding one was confirmed and then read back cut, the cut kept by the
    # next rewrite. Control characters would reach every reader raw.
    site.conf("-change *")
    site.conf("-grpchange *")
    site.add_group("Staff")
    site.add_user("boss", "secret")
    site.add_user("anna", "secret", flags="3")
    site.conf("-grpadd *")
    site.conf("-grpnfo *")
    site.start()
    r = session(site)
    before = (user_file(site, "anna"), open(site.path("ftp-data/groups/Staff")).read(),
              open(site.path("etc/group")).read())
    for command in ["SITE CHANGE anna tagline Rock#1 crew", "SITE CHANGE anna comment C#2 x",
                    "SITE CHANGE anna startup_dir /a#b", "SITE GRPCHANGE Staff comment Crew#1",
                    "SITE GRPNFO Staff Crew#1", "SITE GRPADD Sales Big#Team",
                    "SITE CHANGE anna tagline clear\x1b[2Jscreen", "SITE CHANGE anna comment bell\x07",
                    "SITE GRPCHANGE Staff comment bell\x07"]:
        assert r.cmd(command) == ["200 Invalid value."], command
    assert (user_file(site, "anna"), open(site.path("ftp-data/groups/Staff")).read(),
            open(site.path("etc/group")).read()) == before
    assert not os.path.exists(site.path("ftp-data/groups/Sales"))
    assert r.cmd("SITE CHANGE anna comment plain text") == ["200 Command Successful."]
    assert r.cmd("SITE CHANGE anna startup_dir /incoming") == ["200 Command Successful."]
    assert lines_of(site, "anna", "USER") == ["USER plain text"]
    assert lines_of(site, "anna", "DIR") == ["DIR /incoming"]
