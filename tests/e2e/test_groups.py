"""Group membership and administrators: SITE GROUP, GROUPS, CHGRP, CHGADMIN, GINFO."""
import os

RIGHTS = ["-group *", "-groups *", "-chgrp 1", "-chgadmin 1", "-ginfo *"]


def build(site, *extra_conf):
    for line in RIGHTS + list(extra_conf):
        site.conf(line)


def user_file(site, name):
    return open(site.path("ftp-data/users/" + name)).read()


def group_lines(site, name):
    return [l for l in user_file(site, name).splitlines() if l.startswith(("GROUP ", "PRIVATE "))]


def passwd_gid(site, name):
    for line in open(site.path("etc/passwd")):
        if line.startswith(name + ":"):
            return int(line.split(":")[3])


def slots_line(site, group):
    return [l for l in open(site.path("ftp-data/groups/" + group)).read().splitlines() if l.startswith("SLOTS")][0]


def session(site, name="boss"):
    r = site.raw()
    assert r.cmd("USER " + name)[-1].startswith("331")
    assert r.cmd("PASS secret")[-1].startswith("230")
    return r


def test_group_join_refuse_and_leave(site):
    build(site)
    site.add_group("Staff", "The staff", gid=101)
    site.add_user("anna", "secret", flags="3", groups=())
    site.start()
    r = session(site, "anna")
    assert r.cmd("SITE GROUP nosuch") == ["200 nosuch: no such group."]
    # The name is taken in its stored spelling and becomes the primary group.
    assert r.cmd("SITE GROUP staff") == ["200 You joined group Staff."]
    assert group_lines(site, "anna") == ["GROUP Staff 0"]
    assert passwd_gid(site, "anna") == 101
    assert r.cmd("SITE GROUP users") == ["200 You are in group Staff already; ask an administrator to add you to users."]
    listing = r.cmd("SITE GROUP")
    assert listing[-1] == "200 Command Successful."
    assert any("Staff" in l for l in listing)
    assert r.cmd("SITE GROUP Staff") == ["200 You left group Staff."]
    assert group_lines(site, "anna") == []
    assert passwd_gid(site, "anna") == 100
    log = site.log("sysop.log")
    assert "'anna': has joined group Staff." in log
    assert "'anna': has been removed from group 'Staff'" in log


def test_leaving_a_middle_group_moves_later_slots_with_marks(site):
    build(site)
    for g in ("a", "b", "c", "d"):
        site.add_group(g)
    site.add_user("anna", "secret", flags="23", groups=(),
                  extra=["GROUP a 0", "GROUP b 0", "GROUP c 1", "GROUP d 0"])
    site.start()
    r = session(site, "anna")
    assert r.cmd("SITE GROUP b") == ["200 You left group b."]
    assert group_lines(site, "anna") == ["GROUP a 0", "GROUP c 1", "GROUP d 0"]


def test_chgrp_adds_and_removes_with_slot_counts(site):
    build(site)
    site.add_group("a", slots=(0, 0, 0, 0), gid=201)
    site.add_group("b", slots=(2, 0, 0, 0), gid=202)
    site.add_group("free", slots=(-1, 0, 0, 0), gid=203)
    site.add_group("full", slots=(0, 0, 0, 0), gid=204)
    site.add_user("boss", "secret")
    site.add_user("bob", "secret", flags="3", groups=("a",))
    site.start()
    r = session(site)
    out = r.cmd("SITE CHGRP bob a b")
    assert out == ["200- bob removed from group a.", "200- bob added to group b.", "200 Command Successful."]
    assert group_lines(site, "bob") == ["GROUP b 0"]
    assert passwd_gid(site, "bob") == 202
    assert slots_line(site, "a") == "SLOTS 1 0 0 0"
    assert slots_line(site, "b") == "SLOTS 1 0 0 0"
    assert "'bob': successfully added to 'b' by boss" in site.log("sysop.log")

    before = user_file(site, "bob")
    assert r.cmd("SITE CHGRP bob full") == ["200 Group full has no free slots left."]
    assert user_file(site, "bob") == before
    assert not os.path.exists(site.path("ftp-data/users/bob.lock"))
    assert not os.path.exists(site.path("ftp-data/groups/full.lock"))

    assert r.cmd("SITE CHGRP bob free nosuch")[-1] == "200 Command Successful."
    assert slots_line(site, "free") == "SLOTS -1 0 0 0"
    assert group_lines(site, "bob") == ["GROUP b 0", "GROUP free 0"]

    # Without a group: the user's groups are listed.
    listing = r.cmd("SITE CHGRP bob")
    assert listing[-1] == "200 Groups of bob listed."
    assert listing[0] == "200- Groups of bob:"
    assert r.cmd("SITE CHGRP nobody a") == ["200 nobody: no such user."]


def test_chgrp_private_groups_need_the_right(site):
    build(site, "privgroup Secret the hidden ones", "-chgrp-priv -boss")
    site.add_user("boss", "secret")
    site.add_user("other", "secret")
    site.add_user("bob", "secret", flags="3")
    site.start()
    r = session(site, "other")
    assert r.cmd("SITE CHGRP bob secret") == ["200- secret: no such group.", "200 Command Successful."]
    r = session(site, "boss")
    assert r.cmd("SITE CHGRP bob secret") == ["200- bob added to group Secret.", "200 Command Successful."]
    assert group_lines(site, "bob") == ["GROUP users 0", "PRIVATE Secret"]
    groups = r.cmd("SITE GROUPS")
    assert groups[-1] == "200 1 groups and 1 private groups."
    assert "200- private  Secret          the hidden ones" in groups
    r.cmd("SITE CHGRP bob Secret")
    assert group_lines(site, "bob") == ["GROUP users 0"]


def test_chgadmin_toggles_mark_and_flag(site):
    build(site)
    site.add_group("Staff")
    site.add_user("boss", "secret")
    site.add_user("bob", "secret", flags="3", groups=("users", "Staff"))
    site.start()
    r = session(site)
    assert r.cmd("SITE CHGADMIN bob users2") == ["200 users2: no such group."]
    assert r.cmd("SITE CHGADMIN bob staff") == ["200- bob now administers group Staff.", "200 Command Successful."]
    assert group_lines(site, "bob") == ["GROUP users 0", "GROUP Staff 1"]
    assert "FLAGS 23" in user_file(site, "bob")
    assert r.cmd("SITE CHGADMIN bob Staff") == ["200- bob no longer administers group Staff.",
                                                 "200 Command Successful."]
    assert group_lines(site, "bob") == ["GROUP users 0", "GROUP Staff 0"]
    assert "FLAGS 3\n" in user_file(site, "bob")
    assert "'boss' added gadmin rights to bob for group Staff" in site.log("sysop.log")


def test_groups_counts_members(site):
    build(site)
    site.add_group("Staff", "The staff")
    site.add_user("boss", "secret", groups=("users", "Staff"))
    site.add_user("bob", "secret", flags="3", groups=("Staff",))
    site.add_user("gone", "secret", flags="36", groups=("Staff",))
    site.start()
    site.write("ftp-data/users/default.user", "GROUP Staff 0\n")
    r = session(site)
    out = r.cmd("SITE GROUPS")
    assert "200-    2  Staff           The staff" in out
    assert "200-    1  users           Default users" in out
    assert out[-1] == "200 2 groups."


def test_ginfo_renders_members_and_totals(site):
    build(site)
    site.add_group("Staff", "The staff", slots=(5, -2, -1, 0))
    site.add_user("boss", "secret", groups=("users",))
    site.add_user("bob", "secret", flags="23", groups=(), extra=["GROUP Staff 1"])  # administers Staff
    site.add_user("leech", "secret", flags="3", groups=("Staff",), ratio=0)
    site.write("ftp-data/text/ginfo.head", "members of the group\n")
    site.write("ftp-data/text/ginfo.body", "[%[%s]gu] [%[%s]ga]\n")
    site.write("ftp-data/text/ginfo.foot", "%[%d]gk members, %[%d]gl leech, slots %[%s]gh %[%s]gi %[%s]gj\n")
    site.start()
    r = session(site)
    out = r.cmd("SITE GINFO staff")
    assert out[0] == "200- members of the group"
    assert sorted(out[1:3]) == ["200- [ leech] [leech]", "200- [+bob] [ 1:3 ]"]
    assert out[3] == "200- 2 members, 1 leech, slots 5 Disabled Unlimited"
    assert out[-1] == "200 Command Successful."
    assert r.cmd("SITE GINFO nosuch") == ["200 nosuch: no such group."]

    # A group administrator sees only groups it administers.
    r = session(site, "bob")
    refused = "users: you are not an administrator of that group."
    # Blanks around the name are no way past the test.
    for arg in ("users", "users ", "  users", "users\t", "\tUSERS ", "users" + " " * 18 + "zzz"):
        assert r.cmd("SITE GINFO " + arg)[-1].lower() == "200 " + refused, repr(arg)
    assert r.cmd("SITE GINFO staff ")[0] == "200- members of the group"
    assert r.cmd("SITE GINFO")[0] == "200- members of the group"


def test_group_login_limit_and_private_paths(site):
    build(site, "privpath /site/priv =Staff")
    site.add_group("Staff", simult=1, gid=101)
    site.add_user("anna", "secret", flags="3", groups=("Staff",), gid=101)
    site.add_user("bob", "secret", flags="3", groups=("Staff",), gid=101)
    site.add_user("carl", "secret", flags="3")
    site.start()
    os.makedirs(site.path("site/priv"))
    first = session(site, "anna")
    assert first.cmd("CWD /priv")[-1].startswith("250")
    r = site.raw()
    r.cmd("USER bob")
    assert r.cmd("PASS secret")[-1].startswith("530")
    first.cmd("QUIT")
    other = session(site, "carl")
    assert other.cmd("CWD /priv")[-1].startswith("550")


def test_slot_counters_at_the_top_stay_there(site):
    build(site, "-change *", "-changeratio *", "-changeallot *")
    site.add_group("Staff", slots=(32767, 32767, 32767, 0))
    site.add_user("boss", "secret")
    site.add_user("gad", "secret", flags="23", groups=(), extra=["GROUP Staff 1"])
    site.add_user("anna", "secret", flags="3", groups=("Staff",), ratio=0, extra=["GENERAL 0,500 -1 0 0"])
    site.start()
    gad, boss = session(site, "gad"), session(site)
    # Each gives a slot back: a leech made a ratio user, an allotment taken
    # away, a member removed. 32768 would read as -32768, unlimited.
    for r, command, changed in [(gad, "SITE CHANGE anna ratio 3", "RATIO 3 "),
                                (gad, "SITE CHANGE anna wkly_allotment 0", "GENERAL 0,0 -1 0 0"),
                                (boss, "SITE CHGRP anna Staff", "FLAGS 3")]:
        assert r.cmd(command)[-1] == "200 Command Successful.", command
        assert changed in user_file(site, "anna").splitlines(), command
        assert slots_line(site, "Staff") == "SLOTS 32767 32767 32767 0", command
    assert group_lines(site, "anna") == []
