"""Rendered site texts: the start-up banner goes out as 220 continuation
lines before the greeting, with cookies, line directives and the limits that
keep a hostile text from harming the daemon."""


def banner_site(site, text, extra_files=()):
    site.write("ftp-data/text/banner", text)
    for path, body in extra_files:
        site.write(path, body)
    site.conf("banner /ftp-data/text/banner")
    site.conf("sitename_long Test[:space:]Site")
    site.conf("sitename_short TS")
    site.start()
    return site.raw()


def test_banner_with_cookies_and_directives(site):
    r = banner_site(site,
                    "Welcome to %[%s]S (%[%-4s]s|)\n"
                    "100%% for %[%d]M slots, from %[%s]R\n"
                    "%!/ftp-data/text/inner\n"
                    "%=1/ftp-data/text/inner\n"
                    "%ONEL\n"
                    "%?1:siteop:guest:?\n",
                    [("ftp-data/text/inner", "inner %[%s]Q line\n")])
    assert r.greeting == [
        "220- Welcome to Test Site (TS  |)",
        "220- 100% for 20 slots, from 127.0.0.1",
        "220- inner %? line",
        "220- guest",
    ] + r.greeting[4:]
    assert len(r.greeting) == 5 and r.greeting[-1].startswith("220 ")


def test_hostile_banner_is_answered_without_a_crash(site):
    r = banner_site(site,
                    "a[%[%n]Iu]b\n"
                    "c[%[%s%s%s%s%s%s%s%s]R]d\n"
                    "e[%[%s]IL]f\n"
                    "g[%[%.*f]IG]h\n"
                    "i[%[%99999999999999999999d]M]j\n"
                    "k[%[%1000s]R]l\n"
                    "%!/ftp-data/text/banner\n")
    lines = r.greeting
    assert lines[:4] == ["220- a[]b", "220- c[]d", "220- e[0]f", "220- g[]h"]
    assert lines[4] == "220- i[]j"
    assert len(lines[5]) == len("220- k[") + 1000 + 2
    # The text includes itself: it is shown a bounded number of times.
    assert 2 <= sum(1 for l in lines if l == "220- a[]b") <= 16
    assert lines[-1].startswith("220 ")
    assert r.cmd("QUIT")[-1].startswith("221")


def test_logout_cookie_ends_the_session(site):
    r = banner_site(site, "Bye %LOGOUT never shown\nnor this\n")
    assert r.greeting[0] == "220- Bye "
    assert len(r.greeting) == 2 and r.greeting[-1].startswith("220 ")
    assert r.closed()


def test_who_directive_renders_the_online_table_through_its_template(site):
    site.write("ftp-data/text/who.body", "who: [%[%s]Wu] [%[%s]Ws] pid %[%d]Wp\n")
    r = banner_site(site, "before\n%WHO\nafter\n")
    assert r.greeting[0] == "220- before"
    rows = [l for l in r.greeting if l.startswith("220- who: ")]
    assert len(rows) >= 1
    assert any(row.startswith("220- who: [-NEW-] [none] pid ") for row in rows)
    assert r.greeting[len(rows) + 1] == "220- after"


def test_welcome_text_after_login(site):
    site.write("ftp-data/text/welcome",
               "Hi %[%s]Iu [%[%-6s]IZ] ratio %[%s]Ir, %[%d]IL logins\n"
               "%?1:siteop:user:?\n"
               "%=1/ftp-data/text/ops\n"
               "%=9/ftp-data/text/ops\n"
               "%@users /ftp-data/text/grp\n"
               "%[%s]Iy|%[%s]b|%[%d]Im\n")
    site.write("ftp-data/text/ops", "ops only\n")
    site.write("ftp-data/text/grp", "users only %[%.1f]IG MB\n")
    site.conf("welcome_msg /ftp-data/text/welcome *")
    site.add_user("alice", "secret", flags="13")
    site.start()
    r = site.raw()
    assert r.cmd("USER alice")[-1].startswith("331")
    lines = r.cmd("PASS secret")
    assert lines[-1].startswith("230 ")
    body = [l for l in lines if l.startswith("230-")]
    assert body[:5] == [
        "230- Hi alice [13    ] ratio 1:3, 0 logins",
        "230- siteop",
        "230- ops only",
        "230- users only 0.0 MB",
        "230-  users|DEFAULT|1",
    ]


def test_site_syslog_filters_the_log(site):
    site.conf("-syslog *")
    site.add_user("alice", "secret")
    site.start()
    site.write("ftp-data/logs/sysop.log",
               "Mon Jan  1 00:00:00 2024 alice did one\n"
               "Mon Jan  1 00:00:01 2024 bob did two\n"
               "Mon Jan  1 00:00:02 2024 alice did three")
    ftp = site.login("alice", "secret")
    resp = ftp.sendcmd("SITE SYSLOG alice")
    lines = resp.split("\n")
    assert [l for l in lines if l.startswith("200-")] == [
        "200- Mon Jan  1 00:00:00 2024 alice did one",
        "200- Mon Jan  1 00:00:02 2024 alice did three",
    ]
    assert lines[-1].startswith("200 ")
    # Lines older than the number of days are left out.
    resp = ftp.sendcmd("SITE SYSLOG 3 alice")
    assert "alice did" not in resp


def test_site_show_renders_a_user_file(site):
    site.conf("-show *")
    site.add_user("alice", "secret")
    site.add_user("bob", "other")
    site.start()
    ftp = site.login("alice", "secret")
    lines = ftp.sendcmd("SITE SHOW bob").split("\n")
    assert "200- USER Added by harness" in lines
    assert "200- FLAGS 1" in lines
    assert lines[-1].startswith("200 ")
    # An unknown user gets one line naming it, under the same code.
    assert ftp.sendcmd("SITE SHOW nobody") == "200 User nobody does not exist."
