"""Adding, deleting, re-adding, renaming and purging users; their IP masks."""
import os

import pytest

RIGHTS = ["-adduser 1 =Staff", "-gadduser 1 =Staff", "-deluser 1 =Staff", "-readd 1 =Staff",
          "-renuser 1", "-addip 1 =Staff", "-delip 1", "-delownip *", "-purge 1 =Staff"]

TEMPLATE = "\n".join(["USER template", "FLAGS 3", "HOMEDIR /site/$kvuser/in", "GROUP users 0",
                      "RATIO 3 ", "CREDITS 100 "]) + "\n"


def build(site, *extra_conf):
    for line in RIGHTS + list(extra_conf):
        site.conf(line)
    site.write("ftp-data/users/default.user", TEMPLATE)


def session(site, name="boss", password="secret"):
    r = site.raw()
    assert r.cmd("USER " + name)[-1].startswith("331")
    assert r.cmd("PASS " + password)[-1].startswith("230")
    return r


def user_file(site, name):
    return open(site.path("ftp-data/users/" + name)).read()


def passwd_line(site, name):
    for line in open(site.path("etc/passwd")):
        if line.startswith(name + ":"):
            return line.rstrip("\n").split(":")
    return None


def slots_line(site, group):
    return [l for l in open(site.path("ftp-data/groups/" + group)).read().splitlines() if l.startswith("SLOTS")][0]


def test_adduser_from_template_with_masks(site):
    build(site)
    site.add_user("boss", "secret")
    site.start()
    r = session(site)
    out = r.cmd("SITE ADDUSER anna pw1234 *@127.0.0.1 nohost a@ b@10.0.0.1 c@10.0.0.2 d@10.0.0.3")
    assert out[0] == "200- IP masks:"
    assert "200- A mask needs an ident part before the @." in out
    assert "200- A mask needs a host after the @." in out
    assert out[-1] == "200 User anna added."
    text = user_file(site, "anna")
    # The sixth mask is ignored; the refused ones are not stored.
    assert [l for l in text.splitlines() if l.startswith("IP ")] == ["IP *@127.0.0.1", "IP b@10.0.0.1",
                                                                        "IP c@10.0.0.2"]
    assert "USER Added by boss" in text and "GROUP users 0" in text and "CREDITS 100 " in text
    assert "ADDED " in text and text.split("ADDED ")[1].split("\n")[0].endswith(" boss")
    assert os.stat(site.path("ftp-data/users/anna")).st_mode & 0o777 == 0o644
    pw = passwd_line(site, "anna")
    assert pw[3] == "100" and pw[5] == "/site/anna/in" and pw[6] == "/bin/false" and len(pw[1]) == 50
    assert "'boss' added user 'anna'." in site.log("sysop.log")
    os.makedirs(site.path("site/anna/in"))
    session(site, "anna", "pw1234").cmd("QUIT")

    assert r.cmd("SITE ADDUSER anna x") == ["200 anna exists already."]
    for bad in ("a:b", "default.x", "x.lock", "..", "a%s"):
        assert r.cmd("SITE ADDUSER %s pw" % bad) == ["200 That is not a valid user name (no / or :, no template or lock file name)."], bad
    assert r.cmd("SITE ADDUSER bob") == ["200 No password given."]
    assert r.cmd("SITE ADDUSER " + "x" * 30 + " pw")[-1] == "200 The user could not be added to the passwd file."
    assert not os.path.exists(site.path("ftp-data/users/" + "x" * 30))


def test_adduser_site_rules(site):
    build(site, "banned_users root Admin", "total_users 4", "secure_pass Aa1.. *", "secure_pass 1111 *")
    site.add_user("boss", "secret")
    site.start()
    r = session(site)
    assert r.cmd("SITE ADDUSER ADMIN Pass1") == ["200 That name may not be used."]
    assert r.cmd("SITE ADDUSER bob abc") == [
        "200- Password refused. It must have at least:",
        "200- 1 capital letter, 1 lowercase letter, 1 digit, 0 others, 5 length.",
        "200- OR 0 capital letters, 0 lowercase letters, 4 digits, 0 others, 4 length.",
        "200 The user was not added."]
    # The second rule passes; a long password is cut to 20 characters first.
    out = r.cmd("SITE ADDUSER bob 1234567890123456789012345 *@127.0.0.1")
    assert out[0] == "200- Password shortened to 20 characters."
    assert out[-1] == "200 User bob added."
    os.makedirs(site.path("site/bob/in"))
    session(site, "bob", "12345678901234567890").cmd("QUIT")
    r.cmd("SITE ADDUSER carl 1111")
    r.cmd("SITE ADDUSER dave 1111")
    assert r.cmd("SITE ADDUSER erin 1111") == ["200 This site has all the users it may have."]


def test_gadduser_slots_and_gadmin_adduser(site):
    build(site)
    site.add_group("Staff", slots=(1, 0, 0, 0), gid=300)
    site.add_group("Free", slots=(-1, 0, 0, 0), gid=301)
    site.add_user("boss", "secret")
    site.add_user("gad", "secret", flags="23", groups=(), extra=["GROUP users 0", "GROUP Staff 1"])
    site.write("ftp-data/users/default.Staff", "USER staff template\nFLAGS 3\nGROUP Staff 1\nGROUP users 0\n")
    site.start()
    r = session(site)
    assert r.cmd("SITE GADDUSER nosuch ann pw") == ["200 nosuch: no such group."]
    assert r.cmd("SITE GADDUSER staff") == ["530 Usage: SITE GADDUSER <group> <user> <password> [<ident@ip> ...]"]
    assert r.cmd("SITE GADDUSER staff ann pw") == ["200 User ann added to group Staff."]
    assert slots_line(site, "Staff") == "SLOTS 0 0 0 0"
    assert r.cmd("SITE GADDUSER Staff bea pw") == ["200 Group Staff has no free slots left."]
    assert not os.path.exists(site.path("ftp-data/groups/Staff.lock"))
    # The group's template is used; slot 0 carries no administrator mark.
    text = user_file(site, "ann")
    assert [l for l in text.splitlines() if l.startswith("GROUP")] == ["GROUP Staff 0", "GROUP users 0"]
    assert "USER Added by boss" in text and "FLAGS 3\n" in text
    assert passwd_line(site, "ann")[3] == "300"
    for _ in range(3):
        assert r.cmd("SITE GADDUSER Free f%d pw" % _)[-1] == "200 User f%d added to group Free." % _
    assert slots_line(site, "Free") == "SLOTS -1 0 0 0"
    assert "'boss' added user 'ann' to group 'Staff'." in site.log("sysop.log")

    # A group administrator adds into its first marked group.
    open(site.path("ftp-data/groups/Staff"), "w").write("GROUP Staff\nSLOTS 2 0 0 0\n")
    g = session(site, "gad")
    assert g.cmd("SITE ADDUSER gus pw") == ["200 User gus added to group Staff."]
    assert g.cmd("SITE GADDUSER Free gil pw") == ["200 You do not administer group Free."]
    assert slots_line(site, "Staff") == "SLOTS 1 0 0 0"


def test_deluser_readd_and_slots(site):
    build(site, "master boss")
    site.add_group("Staff", slots=(0, 2, 0, 0))
    site.add_user("boss", "secret")
    site.add_user("op", "secret", flags="1")
    site.add_user("bob", "secret", flags="3", groups=("Staff",), ratio=0)
    site.add_user("nogroup", "secret", flags="3", groups=())
    site.start()
    site.write("ftp-data/byefiles/bob.bye", "bye\n")
    r = session(site)
    other = session(site, "op")
    assert other.cmd("SITE DELUSER boss") == ["200 Only a master may delete a siteop."]
    bob = session(site, "bob")
    out = r.cmd("SITE DELUSER bob")
    assert out[0] == "200- User (bob) deleted."
    assert "FLAGS 36" in user_file(site, "bob")
    assert slots_line(site, "Staff") == "SLOTS 1 3 0 0"
    assert bob.closed()
    assert r.cmd("SITE DELUSER bob") == ["200 bob is deleted already."]
    assert r.cmd("SITE DELUSER ghost") == ["200 User ghost does not exist."]
    assert r.cmd("SITE DELUSER nogroup")[0] == "200- User (nogroup) deleted."
    assert "'boss' deleted user 'bob'." in site.log("sysop.log")

    # READD takes the slots again and refuses when none are left.
    open(site.path("ftp-data/groups/Staff"), "w").write("GROUP Staff\nSLOTS 1 0 0 0\n")
    assert r.cmd("SITE READD bob") == ["200 The group has no leech slots left."]
    assert "FLAGS 36" in user_file(site, "bob")
    open(site.path("ftp-data/groups/Staff"), "w").write("GROUP Staff\nSLOTS 1 -2 0 0\n")
    assert r.cmd("SITE READD bob") == ["200 bob is active again."]
    assert "FLAGS 3\n" in user_file(site, "bob")
    assert slots_line(site, "Staff") == "SLOTS 0 -2 0 0"
    assert not os.path.exists(site.path("ftp-data/byefiles/bob.bye"))
    assert os.stat(site.path("ftp-data/users/bob")).st_uid == 0
    assert r.cmd("SITE READD bob") == ["200 bob is not deleted."]
    assert r.cmd("SITE READD boss") == ["200 You cannot re-add yourself."]
    assert not [f for f in os.listdir(site.path("ftp-data/groups")) if f.endswith(".lock")]
    assert not [f for f in os.listdir(site.path("ftp-data/users")) if f.endswith(".lock")]

    # Deleting oneself ends the session.
    assert other.cmd("SITE DELUSER op") == ["200 You deleted yourself. Goodbye."]
    assert other.closed()
    assert "FLAGS 16" in user_file(site, "op")


def test_gadmin_deletes_only_its_group(site):
    build(site)
    site.add_group("Staff", slots=(0, 0, 0, 0))
    site.add_user("gad", "secret", flags="23", groups=(), extra=["GROUP Staff 1"])
    site.add_user("bob", "secret", flags="3", groups=("Staff",))
    site.add_user("carl", "secret", flags="3", groups=("users", "Staff"))
    site.add_user("dop", "secret", flags="136", groups=("Staff",))  # a siteop a master deleted
    site.start()
    g = session(site, "gad")
    assert g.cmd("SITE DELUSER carl") == ["200 Invalid Access. Users primary group is not your gadmin group."]
    assert g.cmd("SITE DELUSER bob")[0] == "200- User (bob) deleted."
    assert slots_line(site, "Staff") == "SLOTS 1 0 0 0"
    # Nor does the administrator bring a deleted siteop back.
    assert g.cmd("SITE READD dop") == ["200 Siteops and user editors are changed by siteops only."]
    assert "FLAGS 136" in user_file(site, "dop") and slots_line(site, "Staff") == "SLOTS 1 0 0 0"
    assert g.cmd("SITE READD bob") == ["200 bob is active again."]


def test_renuser(site):
    build(site)
    site.add_user("boss", "secret")
    site.add_user("bob", "secret", flags="3")
    site.add_user("anna", "secret", flags="3")
    site.start()
    r = session(site)
    bob = session(site, "bob")
    assert r.cmd("SITE RENUSER bob robert") == ["200 bob is online; the name cannot be changed now."]
    bob.cmd("QUIT")
    assert bob.closed()
    assert r.cmd("SITE RENUSER bob") == ["200 No new name given."]
    assert r.cmd("SITE RENUSER bob anna") == ["200 anna exists already."]
    assert r.cmd("SITE RENUSER bob ../x") == ["200 That is not a valid user name (no / or :, no template or lock file name)."]
    before = open(site.path("etc/passwd")).read().splitlines()
    long = "r" * 30
    assert r.cmd("SITE RENUSER bob " + long) == ["200 User bob is now %s." % long[:23]]
    after = open(site.path("etc/passwd")).read().splitlines()
    assert [l.split(":")[0] for l in after] == [long[:23] if l.startswith("bob:") else l.split(":")[0] for l in before]
    assert not os.path.exists(site.path("ftp-data/users/bob"))
    assert "FLAGS 3" in user_file(site, long[:23])
    session(site, long[:23]).cmd("QUIT")
    assert "'boss' renamed user 'bob' to '%s'." % long[:23] in site.log("sysop.log")


def test_addip_and_delip(site):
    build(site)
    site.add_user("boss", "secret")
    site.add_user("bob", "secret", flags="3", masks=("*@127.0.0.1", "*@10.0.0.5", "x@10.1.*"))
    site.add_user("own", "secret", flags="3")
    site.start()
    r = session(site)
    out = r.cmd("SITE ADDIP bob *@10.0.0.* *@10.0.0.9 *@127.0.0.1")
    assert out == ["200- Removed the mask *@10.0.0.5, which the new one covers.",
                   "200- Added *@10.0.0.* to bob.",
                   "200- *@10.0.0.9 is covered by a mask the user has already.",
                   "200- *@127.0.0.1 is covered by a mask the user has already.",
                   "200 Command Successful."]
    ips = lambda: [l[3:] for l in user_file(site, "bob").splitlines() if l.startswith("IP ")]
    assert ips() == ["*@127.0.0.1", "x@10.1.*", "*@10.0.0.*"]
    assert r.cmd("SITE ADDIP bob") == ["200- No mask given.", "200 Command Successful."]
    assert r.cmd("SITE ADDIP ghost a@b") == ["200- User ghost does not exist.", "200 Command Successful."]

    # Positions do not shift within one command; a missing one is reported.
    out = r.cmd("SITE DELIP bob 0 1 7 nosuch")
    assert out == ["200- Removed *@127.0.0.1 from bob.", "200- Removed x@10.1.* from bob.",
                   "200- No mask at position 7.", "200- nosuch is not one of the user's masks.",
                   "200 Done."]
    assert ips() == ["*@10.0.0.*"]
    assert r.cmd("SITE DELIP bob") == ["200 No mask or position given."]
    assert "'boss' removed ip 'x@10.1.*' from 'bob'" in site.log("sysop.log")

    # -delownip alone: the own masks only.
    o = session(site, "own")
    assert o.cmd("SITE DELIP bob 0") == ["200 You are not allowed to do that."]
    assert ips() == ["*@10.0.0.*"]
    assert o.cmd("SITE DELIP own 9") == ["200- No mask at position 9.", "200 Done."]



def test_gadmin_cannot_take_over_a_siteop(site):
    # gad administers Staff; op2 is a siteop in Staff, bob a plain member.
    for line in ("-chpass 1 2", "-addip 1 2", "-delip 1 2"):
        site.conf(line)
    site.add_group("Staff")
    site.add_user("gad", "secret", flags="23", groups=(), extra=["GROUP Staff 1"])
    site.add_user("op2", "secret", flags="13", groups=("Staff",))
    site.add_user("bob", "secret", flags="3", groups=("Staff",))
    site.add_user("boss", "secret", flags="1")
    site.start()
    g = session(site, "gad")
    before = user_file(site, "op2"), passwd_line(site, "op2")
    not_yours = "You administer none of this user's groups (your group: Staff)."
    for line, answer in [
            ("SITE CHPASS op2 Takeover1", ["200- op2 is not one of your users.", "200 Password not changed."]),
            ("SITE ADDIP op2 *@10.9.9.9", ["200- " + not_yours, "200 Command Successful."]),
            ("SITE DELIP op2 0", ["200 " + not_yours])]:
        assert g.cmd(line) == answer, line
    assert (user_file(site, "op2"), passwd_line(site, "op2")) == before
    session(site, "op2").cmd("QUIT")
    # Members who are not siteops stay the administrator's to manage, and a
    # siteop still manages another siteop.
    for r, name in ((g, "bob"), (session(site, "boss"), "op2")):
        assert r.cmd("SITE CHPASS %s Changed1" % name)[-1] == "200 Command Successful."
        assert r.cmd("SITE ADDIP %s *@10.9.9.9" % name)[0] == "200- Added *@10.9.9.9 to %s." % name
        assert r.cmd("SITE DELIP %s 1" % name)[-1] == "200 Done."
        session(site, name, "Changed1").cmd("QUIT")


def test_gadmin_changes_only_its_own_users(site):
    # With -change granted to group administrators (as the sample site
    # does), gad could set an expiry date on a siteop or on anybody of the
    # site, and lock them all out at once with the "*" form.
    site.conf("-change 1 2")
    site.add_group("Staff")
    site.add_group("Other")
    site.add_user("gad", "secret", flags="23", groups=(), extra=["GROUP Staff 1"])
    site.add_user("op2", "secret", flags="13", groups=("Staff",))
    site.add_user("ed", "secret", flags="37", groups=("Staff",))
    site.add_user("bob", "secret", flags="3", groups=("Staff",))
    site.add_user("eve", "secret", flags="3", groups=("Other",))
    site.start()
    g = session(site, "gad")
    kept = {n: user_file(site, n) for n in ("op2", "ed", "eve")}
    siteops_only = ["200 Siteops and user editors are changed by siteops only."]
    for line, answer in [
            ("SITE CHANGE op2 expires 2001-01-01", siteops_only),
            ("SITE CHANGE op2 num_logins 0 0", siteops_only),
            ("SITE CHANGE ed credits 0", siteops_only),
            ("SITE CHANGE eve expires 2001-01-01", ["200 eve is not one of your users."]),
            ("SITE CHANGE eve tagline owned", ["200 eve is not one of your users."]),
            ("SITE CHANGE * time_limit 1", ["200 2 users changed."]),  # gad and bob
            ("SITE CHANGE { op2 eve } time_limit 1", ["200- eve: not changed.", "200- op2: not changed.",
                                                      "200 Done."]),
            ("SITE CHANGE bob max_sim_down 2", ["200- Max simultaneous downloads of bob set to 2.",
                                                "200 Command Successful."])]:
        assert g.cmd(line) == answer, line
    assert {n: user_file(site, n) for n in kept} == kept
    assert "TIME 0 0 1 0" in user_file(site, "bob") and "LOGINS 3 0 2 -1" in user_file(site, "bob")


def test_purge(site):
    build(site)
    site.add_user("boss", "secret")
    site.add_user("gone", "secret", flags="36")
    site.add_user("live", "secret", flags="3")
    site.add_user("kept", "secret", flags="3")
    site.add_user("nopw", "secret", flags="36")
    site.start()
    os.remove(site.path("ftp-data/users/nopw"))
    live = session(site, "live")  # logged in before it was deleted
    site.write("ftp-data/users/live", user_file(site, "live").replace("FLAGS 3\n", "FLAGS 36\n"))
    site.write("ftp-data/users/nopw", user_file(site, "gone"))
    lines = [l for l in open(site.path("etc/passwd")) if not l.startswith("nopw:")]
    open(site.path("etc/passwd"), "w").write("".join(lines))
    site.write("ftp-data/byefiles/gone.bye", "bye\n")
    site.write("ftp-data/msgs/gone", "msg\n")
    site.write("ftp-data/msgs/gone.purge", "old\n")
    r = session(site)
    assert r.cmd("SITE PURGE kept") == ["200 That user is not deleted."]
    assert r.cmd("SITE PURGE nopw") == ["200 nopw could not be removed from the passwd file."]
    assert os.path.exists(site.path("ftp-data/users/nopw"))
    assert "Could not delete nopw from passwd: can't find user" in site.log("error.log")
    assert r.cmd("SITE PURGE ../users/gone") == ["200 ../users/gone: no such user."]
    out = r.cmd("SITE PURGE *")
    assert "200- live is online and was not purged." in out
    assert "200- gone purged." in out
    assert out[-1] == "200 1 users purged."
    assert not os.path.exists(site.path("ftp-data/users/gone"))
    assert not os.path.exists(site.path("ftp-data/byefiles/gone.bye"))
    assert not os.path.exists(site.path("ftp-data/msgs/gone"))
    assert os.path.exists(site.path("ftp-data/msgs/gone.purge"))
    assert passwd_line(site, "gone") is None and passwd_line(site, "kept")
    assert "'boss' purged 'gone'" in site.log("sysop.log")
    live.cmd("QUIT")


def test_gadmin_purges_only_its_users(site):
    build(site, "-purge 1 2")
    site.add_group("Staff")
    site.add_group("Other")
    site.add_user("gad", "secret", flags="23", groups=(), extra=["GROUP Staff 1"])
    site.add_user("mine", "secret", flags="36", groups=("Staff",))
    site.add_user("theirs", "secret", flags="36", groups=("Other",))
    site.start()
    g = session(site, "gad")
    assert g.cmd("SITE PURGE theirs") == ["200 theirs is not one of your users."]
    assert g.cmd("SITE PURGE *") == ["200- mine purged.", "200 1 users purged."]
    assert os.path.exists(site.path("ftp-data/users/theirs"))
    assert passwd_line(site, "theirs") and passwd_line(site, "mine") is None


ADDIP_CASES = [
    # (mask lines the user has, the mask added, what is told, the mask lines after)
    (["IP a*@1.2.3.4"], "??@1.2.3.4", ["Added ??@1.2.3.4 to u."],  # abc is no ??
     ["IP a*@1.2.3.4", "IP ??@1.2.3.4"]),
    (["IP ??@1.2.3.4"], "a*@1.2.3.4", ["Added a*@1.2.3.4 to u."],  # nor zz an a*
     ["IP ??@1.2.3.4", "IP a*@1.2.3.4"]),
    (["IP a*@1.2.3.4"], "*@1.2.3.4", ["Removed the mask a*@1.2.3.4, which the new one covers.",
                                      "Added *@1.2.3.4 to u."], ["IP *@1.2.3.4"]),
    (["IP *@1.2.3.*"], "a?@1.2.3.4", ["a?@1.2.3.4 is covered by a mask the user has already."], ["IP *@1.2.3.*"]),
    (["IP *@10.0.0.5", "IP x@10.0.1.5"], "*@10.0.0.", ["Removed the mask *@10.0.0.5, which the new one covers.",
                                                       "Added *@10.0.0. to u."], ["IP x@10.0.1.5", "IP *@10.0.0."]),
    (["DNS *@Host.Example.org"], "*@*.example.ORG", ["Removed the mask *@Host.Example.org, which the new one covers.",
                                                     "Added *@*.example.ORG to u."], ["DNS *@*.example.ORG"]),
    # A host name mask is matched against names, an address mask against addresses.
    (["DNS *@10.0.0.5.example.org"], "*@10.0.0.*", ["Added *@10.0.0.* to u."],
     ["DNS *@10.0.0.5.example.org", "IP *@10.0.0.*"]),
    (["IP [ab]@1.2.3.4"], "[a-c]@1.2.3.4", ["Removed the mask [ab]@1.2.3.4, which the new one covers.",
                                            "Added [a-c]@1.2.3.4 to u."], ["IP [a-c]@1.2.3.4"]),
]


@pytest.mark.parametrize("have,new,told,after", ADDIP_CASES)
def test_addip_removes_only_masks_the_new_one_covers(site, have, new, told, after):
    build(site)
    site.add_user("boss", "secret")
    site.add_user("u", "secret", flags="3", masks=(), extra=have)
    site.start()
    out = session(site).cmd("SITE ADDIP u " + new)
    assert out == ["200- " + line for line in told] + ["200 Command Successful."]
    assert [l for l in user_file(site, "u").splitlines() if l.startswith(("IP ", "DNS "))] == after
