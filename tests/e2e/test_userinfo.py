"""User and group displays: SITE USER, USERS, STATS, FLAGS, SEEN and GRP."""


def build(site):
    for line in ("-users *", "-user *", "-stats *", "-flags *", "-seen *", "-grp *", "-userothers 1",
                 "hideuser -ghost", "sitename_short KV", "-readd 1"):
        site.conf(line)
    site.add_group("Staff", "The staff", comment="The staff of KV")
    site.add_user("anna", "secret", flags="1", groups=("Staff",),
                  extra=["ALLUP 3 5120 10 ", "TIME 4 86400 0 0"])
    site.add_user("bert", "secret", flags="3", ratio=0, credits=2048)
    site.add_user("ghost", "secret", flags="3")
    site.add_user("gone", "secret", flags="36")
    site.write("ftp-data/text/user.txt", "User %[%s]Iu, flags %[%s]IZ, ratio %[%s]Ir\n")
    site.write("ftp-data/text/user.stats", "%[%s]Iu uploaded %[%d]If files\n")
    site.write("ftp-data/text/flags.txt", "Flags of %[%s]Iu: %[%s]IZ\n")
    site.write("ftp-data/text/group.txt", "Group %[%s]Cg: %[%s]Cc\n")


def login(site, name):
    return site.raw_login(name, "secret")


def test_user_lists(site):
    build(site)
    site.start()
    r = login(site, "bert")
    out = r.cmd("SITE USER")
    assert out[0] == "200- Users of KV:"
    names = out[2][5:]
    assert len(names) == 77 and sorted(names.split()) == ["anna", "bert"]  # not hidden, not deleted
    assert out[-1] == "200 2 users listed."

    out = r.cmd("SITE USERS")
    assert out[0].startswith("200- Users (")
    assert sorted(l.split()[1] for l in out[1:3]) == ["anna", "bert"]
    assert out[3:] == ["200- Uploaded 5MB, downloaded 0MB in 3 and 0 files.",
                       "200- Siteops: 1, group administrators: 0, leeches: 1, deleted: 1.",
                       "200 2 users listed."]
    assert r.cmd("SITE USERS deleted")[1].split()[1] == "gone"
    assert r.cmd("SITE USERS foo")[-1] == "200 Unknown user class; SITE USERS HELP lists the classes."
    assert r.cmd("SITE USERS =nosuch") == ["200 nosuch: no such group."]
    r.close()

    r = login(site, "anna")
    out = r.cmd("SITE READD")
    assert [l.split() for l in out[:-1]] == [["200-", "gone"]]
    assert out[-1] == "200 Command Successful."


def test_one_user_and_group(site):
    build(site)
    site.start()
    r = login(site, "bert")
    # Others are for siteops here; bert still sees himself.
    assert r.cmd("SITE USER anna") == ["200 User anna does not exist."]
    assert r.cmd("SITE USER bert") == ["200- User bert, flags 3, ratio Unlimited", "200 Command Successful."]
    assert r.cmd("SITE STATS anna") == ["200 Please give the name of an existing user."]
    assert r.cmd("SITE FLAGS") == ["200- Flags of bert: 3", "200 Command Successful."]
    assert r.cmd("SITE GRP staff") == ["200- Group Staff: The staff of KV", "200 Command Successful."]
    assert r.cmd("SITE GRP nosuch") == ["200 nosuch: no such group."]
    r.close()

    r = login(site, "anna")
    assert r.cmd("SITE USER bert") == ["200- User bert, flags 3, ratio Unlimited", "200 Command Successful."]
    assert r.cmd("SITE STATS") == ["200- anna uploaded 3 files", "200 Command Successful."]
    assert r.cmd("SITE SEEN bert")[0].startswith("200 bert was last seen ")
    assert r.cmd("SITE SEEN nosuch") == ["200 User nosuch does not exist."]
