"""Top lists, the top-list line directives and SITE TRAFFIC."""


def stats(kb_week_up=0, kb_all_up=0, nuked=0):
    return ["WKUP 1 %d 10 " % kb_week_up, "ALLUP 2 %d 10 " % kb_all_up, "NUKE 0 %d 0 " % nuked]


def build(site):
    site.conf("-stats *")
    site.conf("-traffic *")
    site.add_group("Staff", "The staff")
    site.add_user("anna", "secret", groups=("Staff",), extra=stats(4096, 1024, nuked=1))
    site.add_user("bert", "secret", extra=stats(2048, 3072))
    site.add_user("carl", "secret", extra=stats(0, 0))
    site.write("ftp-data/text/wkup.head", "Week uploaders\n")
    site.write("ftp-data/text/wkup.body", "%[%d]c. %[%-6s]Gu %[%s]GbMB %[%s]Gp\n")
    site.write("ftp-data/text/wkup.foot", "End\n")
    site.write("ftp-data/text/alup.body", "%[%s]Gu %[%s]Gf\n")
    site.write("ftp-data/text/gpal.body", "%[%s]Gg %[%s]Gu members %[%s]GbMB\n")
    site.write("ftp-data/text/nuketop.body", "%[%s]Gu nuked %[%s]Gb\n")


def test_week_list_rows_count_and_group_filter(site):
    build(site)
    site.start()
    r = site.raw()
    assert r.cmd("USER anna")[-1].startswith("331")
    assert r.cmd("PASS secret")[-1].startswith("230")
    assert r.cmd("SITE WKUP") == ["200- Week uploaders", "200- 1. anna   4MB 66.7%", "200- 2. bert   2MB 33.3%",
                                  "200- End", "200 Command Successful."]
    assert r.cmd("SITE WKUP 1") == ["200- Week uploaders", "200- 1. anna   4MB 66.7%", "200- End",
                                    "200 Command Successful."]
    # Nobody may filter by a group here: the filter is dropped.
    assert r.cmd("SITE ALUP =Staff") == ["200- bert 2", "200- anna 2", "200 Command Successful."]
    assert r.cmd("SITE GPAL") == ["200- users 2 members 3MB", "200- Staff 1 members 1MB", "200 Command Successful."]
    assert r.cmd("SITE NUKETOP") == ["200- anna nuked 1", "200 Command Successful."]


def test_grpstats_right_filters_and_directive_renders_a_list(site):
    build(site)
    site.conf("-grpstats 1")
    site.conf("welcome_msg /ftp-data/text/welcome *")
    site.conf("-info *")
    site.write("ftp-data/text/welcome", "Top of the week:\n%WEEKUP 1\nbye\n")
    site.start()
    r = site.raw()
    assert r.cmd("USER anna")[-1].startswith("331")
    assert r.cmd("PASS secret")[-1].startswith("230")
    assert r.cmd("SITE ALUP =Staff") == ["200- anna 2", "200 Command Successful."]
    assert r.cmd("SITE WELCOME") == ["200- Top of the week:", "200- Week uploaders", "200- 1. anna   4MB 66.7%",
                                     "200- End", "200- bye", "200 Command Successful."]


def test_traffic_sums_every_account(site):
    build(site)
    site.write("ftp-data/text/traffic.head", "Traffic\n")
    site.start()
    r = site.raw()
    assert r.cmd("USER anna")[-1].startswith("331")
    assert r.cmd("PASS secret")[-1].startswith("230")
    out = r.cmd("SITE TRAFFIC")
    assert out[0] == "200- Traffic"
    # Three accounts of the site plus the starting megabyte; ten seconds each.
    assert out[1] == "200- | Total Uploads   |      6 |       5 |  165 K/s  |"
    assert out[5] == "200- | Week Uploads    |      3 |       7 |  231 K/s  |"
    assert out[-1] == "200 Command Successful."
