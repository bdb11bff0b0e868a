"""What one user stores, other users' clients show: every display of stored
text is valid UTF-8 without C0 or C1 controls, whatever bytes the user put
in, while well-formed UTF-8 (names in any script) stays as it is."""
import ftplib
import io
import os
import unicodedata

import pytest

# C1 controls as bare bytes (CSI, NEL), as UTF-8 (U+009B), and bytes that are
# no UTF-8 at all (0xff is left out: on the control connection it is the
# telnet escape); the client sends and reads bytes as latin-1 text.
HOSTILE = "c1\x9b2J\x85 \xc2\x9b31m bad\xfe\xc0\xaf\xe2\x82 ok-\xc3\xa9"
CLEANED = "c1?2J? ?31m bad????? ok-\u00e9"

RIGHTS = ("-dirs *", "makedir /* *", "dirlog /* *", "upload /* *", "dupe_check 7", "oneliners 5",
          "-onel *", "-oneladd *", "requests /ftp-data/requests.txt 10", "-request *", "-requestadd *",
          "-msg *", "-who *", "-swho *")


def check_utf8(reply_lines, command):
    """Each line as bytes (the raw client reads latin-1): valid UTF-8 with no
    control character of C0, DEL or C1. Returns the decoded lines."""
    out = []
    for line in reply_lines:
        text = line.encode("latin-1").decode("utf-8")  # raises on invalid UTF-8
        bad = [c for c in text if unicodedata.category(c) == "Cc"]
        assert not bad, (command, line)
        out.append(text)
    return out


@pytest.fixture
def hostile(site):
    for line in RIGHTS + ("welcome_msg /ftp-data/text/welcome *",):
        site.conf(line)
    site.write("ftp-data/text/welcome", "Welcome %[%s]Iu\n%NEW05 /site\n")
    site.write("ftp-data/text/new.body", "N|%[%s]ND\n")
    site.write("ftp-data/text/onel.body", "O|%[%s]ou|%[%s]om\n")
    site.write("ftp-data/text/who.body", "W|%[%s]Wu|%[%s]Wa|%[%s]Wd\n")
    site.write("ftp-data/requests.txt", "")
    site.add_user("anna", "secret", flags="3")
    site.add_user("bob", "secret", flags="3")
    os.chmod(site.path("site"), 0o777)
    site.start()
    return site


def test_hostile_bytes_reach_other_clients_as_clean_utf8(hostile):
    site = hostile
    a = site.raw_login("anna", "secret")
    assert a.cmd("MKD " + HOSTILE)[-1].startswith("257")
    assert a.cmd("SITE ONEL " + HOSTILE) == ["200 Oneliner added."]
    assert a.cmd("SITE REQUEST " + HOSTILE)[-1] == "200 Request added."
    assert a.cmd("SITE MSG bob " + HOSTILE)[-1] == "200 Message sent to bob."
    up = ftplib.FTP(encoding="latin-1")
    up.connect("127.0.0.1", site.port, timeout=10)
    up.login("anna", "secret")
    up.storbinary("STOR " + HOSTILE + "/up" + HOSTILE, io.BytesIO(b"data"))
    up.quit()
    # anna stays in the directory, so that WHO shows it.
    assert a.cmd("CWD " + HOSTILE)[-1].startswith("250")

    # The welcome text lists the new directory: Python's ftplib decodes
    # replies as UTF-8 and could not log in at all while it was there raw.
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.port, timeout=10)
    welcome = ftp.login("bob", "secret")
    assert "N|/site/" + CLEANED in welcome
    ftp.quit()

    b = site.raw_login("bob", "secret")
    for command, shown in [("SITE NEW", "N|/site/" + CLEANED),
                           ("SITE SEARCH ok", "/" + CLEANED),
                           ("SITE DUPE ok", CLEANED),
                           ("SITE FDUPE up", "up" + CLEANED),
                           ("SITE ONEL", "O|anna|" + CLEANED),
                           ("SITE REQUEST", CLEANED),
                           ("SITE MSG READ", CLEANED),
                           ("SITE WHO", "W|anna|CWD c1?2J? ?31m|/site/" + CLEANED)]:
        lines = check_utf8(b.cmd(command), command)
        assert any(shown in l for l in lines), (command, lines)
    # A listing on the control connection (what bob typed is his own).
    assert b.cmd("CWD " + HOSTILE)[-1].startswith("250")
    lines = check_utf8(b.cmd("STAT ."), "STAT")
    assert any(l.endswith(" up" + CLEANED) for l in lines), lines
    assert b.cmd("NOOP") == ["200 NOOP command successful."]


def test_a_long_remark_is_cut_between_two_characters(hostile):
    a = hostile.raw_login("anna", "secret")
    assert a.cmd("SITE ONEL x" + "\xc3\xa9" * 60)[-1].startswith("200")  # 121 bytes, 100 kept
    lines = check_utf8(hostile.raw_login("bob", "secret").cmd("SITE ONEL"), "ONEL")
    assert "200- O|anna|x" + "\u00e9" * 49 in lines, lines


def test_uploaded_diz_reaches_other_clients_cleaned(site):
    for line in ("makedir /* *", "upload /* *", "show_diz file_id.diz"):
        site.conf(line)
    site.add_user("anna", "secret", flags="3")
    site.add_user("bob", "secret", flags="3")
    os.makedirs(site.path("site/rel"))
    os.chmod(site.path("site/rel"), 0o777)
    site.start()
    diz = (b"\x1b[2J\x1b]0;pwned\x07 title\n"
           b"bell\x07 csi\x9b31m nel\x85 u009b\xc2\x9b end\n"
           b"caf\xc3\xa9 \xe2\x94\x80\xe2\x94\x80 \xff\xfe ok\n")
    ftp = site.login("anna", "secret")
    ftp.storbinary("STOR rel/file_id.diz", io.BytesIO(diz))
    ftp.quit()
    b = site.raw_login("bob", "secret")
    reply = b.cmd("CWD rel")
    assert reply[-1].startswith("250 ")
    lines = check_utf8(reply, "CWD")
    assert [l[5:] for l in lines[:-1]] == ["?[2J?]0;pwned? title",
                                            "bell? csi?31m nel? u009b? end",
                                            "caf\u00e9 \u2500\u2500 ?? ok"]


def test_who_shows_the_command_of_a_message_not_its_words(site):
    for line in ("-msg *", "-who *", "-swho *"):
        site.conf(line)
    site.write("ftp-data/text/who.body", "W|%[%s]Wu|%[%s]Wa\n")
    site.write("ftp-data/text/swho.body", "S|%[%s]Wu|%[%s]Wa\n")
    site.add_user("anna", "secret", flags="3")
    site.add_user("bob", "secret", flags="3")
    site.add_user("carl", "secret", flags="3")
    site.start()
    a = site.raw_login("anna", "secret")
    c = site.raw_login("carl", "secret")
    assert a.cmd("site msg bob meet me at the old mill")[-1] == "200 Message sent to bob."
    assert c.cmd("SITE MSG { bob } secret plans")[-1].startswith("200")
    b = site.raw_login("bob", "secret")
    for command, tag in (("SITE WHO", "W|"), ("SITE SWHO", "S|")):
        reply = b.cmd(command)
        assert not [l for l in reply if "meet" in l or "plans" in l or "bob }" in l], reply
        rows = sorted(l[5:] for l in reply if l.startswith("200- " + tag) and "|bob|" not in l)
        assert rows == [tag + "anna|site msg", tag + "carl|SITE MSG"], reply


def test_account_texts_with_hostile_bytes_are_shown_cleaned(site):
    # A tagline as an older site or a site tool may have stored it: SITE
    # SHOW renders the account file, WHO the online table's copy.
    for line in ("-show *", "-who *"):
        site.conf(line)
    site.write("ftp-data/text/who.body", "W|%[%s]Wu|%[%s]Wt\n")
    site.add_user("anna", "secret", flags="3")
    site.add_user("bob", "secret", flags="3")
    path = site.path("ftp-data/users/anna")
    text = open(path, "rb").read().replace(b"TAGLINE No TagLine Set", b"TAGLINE " + HOSTILE.encode("latin-1"))
    open(path, "wb").write(text)
    site.start()
    a = site.raw_login("anna", "secret")
    b = site.raw_login("bob", "secret")
    lines = check_utf8(b.cmd("SITE SHOW anna"), "SHOW")
    assert "200- TAGLINE " + CLEANED in lines, lines
    lines = check_utf8(b.cmd("SITE WHO"), "WHO")
    assert "200- W|anna|" + CLEANED in lines, lines
    a.close()
