"""The grammar after login: HELP layouts and the SITE commands that change
the session's own settings. Skipped while logins are not served."""
import os
import re
import stat
import time

import pytest

RIGHTS = ["-help *", "-misc *", "-chmod *", "-user *", "-emulate =admins", "-dirs *"]


def login(site, name="alice", password="secret"):
    r = site.raw()
    r.cmd("USER " + name)
    last = r.cmd("PASS " + password)[-1]
    if not last.startswith("230"):
        pytest.fail("logins are not served yet: " + last)
    return r


@pytest.fixture
def alice(site):
    site.add_user("alice", "secret", flags="3", groups=("users",))
    site.add_user("bob", "hunter2", flags="3", groups=("users",))
    for line in RIGHTS:
        site.conf(line)
    return site


def user_file(site, name):
    with open(os.path.join(site.data, "users", name)) as f:
        return f.read()


def test_help_layouts(alice):
    alice.conf("email ops@example.org")
    alice.start()
    r = login(alice)
    lines = r.cmd("HELP")
    assert lines[0].startswith("214- ")
    assert lines[1:8] == [
        "   USER    PORT    RETR    MSAM*   ABOR    SITE    RMD     SIZE ",
        "   PASS    PASV    STOR    MRSQ*   FEAT    SYST    XRMD    MDTM ",
        "   IDNT    EPSV    APPE    MRCP*   DELE    STAT    PWD     AUTH ",
        "   ACCT*   EPRT    MLFL*   ALLO    CWD     HELP    XPWD    PBSZ ",
        "   SMNT*   TYPE    MAIL*   REST    XCWD    NOOP    CDUP    PROT ",
        "   REIN*   STRU    MSND*   RNFR    LIST    MKD     XCDUP   CPSV ",
        "   QUIT    MODE    MSOM*   RNTO    NLST    XMKD    STOU    SSCN ",
    ]
    assert "ops@example.org" in lines[-1] and lines[-1].startswith("214 ")
    site_lines = r.cmd("HELP SITE ")
    assert len(site_lines) == 24
    assert site_lines[1] == "   CHMOD           HELP            CHANGE          GPWD "
    assert site_lines[21] == "   VERS            DELIP           GPWK "
    assert r.cmd("SITE HELP")[1:22] == site_lines[1:22]
    assert r.cmd("HELP retr")[-1] == "214 Syntax: RETR <sp> file-name"
    assert r.cmd("HELP SITE WHO")[-1] == "214 Syntax: SITE WHO [ <sp> ]: Show who's online"
    assert r.cmd("HELP XYZZY")[-1].startswith("502 ")
    # An unimplemented word's row: its column width comes as an argument.
    assert r.cmd("HELP ACCT") == ["214 ACCT     (specify account); unimplemented."]
    assert "format does not fit" not in alice.log("error.log")


def test_tagline_and_color_are_stored(alice):
    alice.start()
    r = login(alice)
    assert r.cmd("SITE TAGLINE bad!tag")[-1].startswith("200 ")
    assert "TAGLINE No TagLine Set" in user_file(alice, "alice")
    long_tag = "x" * 70
    assert r.cmd("SITE TAGLINE " + long_tag)[-1].startswith("200 ")
    assert "TAGLINE " + "x" * 63 + "\n" in user_file(alice, "alice")
    assert '"alice" "users" "%s"' % ("x" * 63) in alice.log("korvex.log")
    # The account file reads "#" as the start of a comment.
    assert r.cmd("SITE TAGLINE Rock#1 crew") == [
        '200 Tagline refused: unprintable characters, "!", "#", double quote and "%" are not allowed.']
    # The refusal's text is a well-formed format: nothing to report.
    assert "string #234" not in alice.log("error.log")
    assert "TAGLINE " + "x" * 63 + "\n" in user_file(alice, "alice")

    flags = lambda: re.search(r"^FLAGS (\S*)", user_file(alice, "alice"), re.M).group(1)
    assert "5" not in flags()
    r.cmd("SITE COLOR")
    assert "5" in flags()
    r.cmd("SITE COLOR ON")  # only the lower-case words switch
    assert "5" in flags()
    r.cmd("SITE COLOR off")
    assert "5" not in flags()


def test_idle_and_chmod(alice):
    alice.start()
    home = os.path.join(alice.root, "site")
    with open(os.path.join(home, "f"), "w") as f:
        f.write("x")
    os.chmod(os.path.join(home, "f"), 0o600)
    r = login(alice)
    assert r.cmd("SITE CHMOD 755 f")[-1].startswith("200 ")
    assert stat.S_IMODE(os.stat(os.path.join(home, "f")).st_mode) == 0o755
    assert r.cmd("SITE CHMOD 1755 f")[-1].startswith("501 ")
    assert r.cmd("SITE IDLE 0")[-1].startswith("501 ")
    assert r.cmd("SITE IDLE 1")[-1].startswith("200 ")
    start = time.monotonic()
    assert r.reply()[-1].startswith("421 ")
    assert time.monotonic() - start < 3
    assert r.closed()


def test_chmod_keeps_off_private_paths_and_the_home_root(alice):
    alice.conf("privpath /site/priv =siteops")
    alice.write("site/priv/secret.txt", "s", mode=0o640)
    alice.write("site/open.txt", "o", mode=0o600)
    alice.start()
    mode = lambda rel: stat.S_IMODE(os.stat(alice.path(rel)).st_mode)
    before = {rel: mode(rel) for rel in ("site", "site/priv", "site/priv/secret.txt")}
    r = login(alice)
    for line, answer in [
            # What the user may not see is answered as what is not there.
            ("SITE CHMOD 666 priv/secret.txt", "550 priv/secret.txt: No such file or directory."),
            ("SITE CHMOD 666 priv/nosuch", "550 priv/nosuch: No such file or directory."),
            ("SITE CHMOD 777 /priv", "550 /priv: No such file or directory."),
            # The home is every user's root.
            ("SITE CHMOD 000 /", "550 That directory can not be wiped."),
            ("SITE CHMOD 000 .", "550 That directory can not be wiped."),
            ("SITE CHMOD 644 open.txt", "200 CHMOD command successful.")]:
        assert r.cmd(line) == [answer], line
    assert {rel: mode(rel) for rel in before} == before
    assert mode("site/open.txt") == 0o644


def test_emulate(alice):
    alice.add_user("root1", "pw", flags="1", groups=("admins",))
    alice.start()
    r = login(alice)
    assert r.cmd("SITE EMULATE bob")[-1].startswith("200 ")  # refused quietly: no right
    assert "is now emulating" not in alice.log("sysop.log")
    r = login(alice, "root1", "pw")
    assert r.cmd("SITE EMULATE nobody")[-1].startswith("200 ")
    assert r.cmd("SITE EMULATE bob")[-1] == "200 You are now bob."
    assert "User 'root1' is now emulating 'bob'" in alice.log("sysop.log")
    # Once emulating, the right is no longer needed.
    assert r.cmd("SITE EMULATE alice")[-1] == "200 You are now alice."


def site_words():
    src = os.path.join(os.environ.get("KORVEX_SRC", "."), "src/control/cmdtab.cpp")
    text = open(src).read()
    table = text[text.index("const tab sitetab[]"):]
    return re.findall(r'\{"([A-Z]+)", ', table[:table.index("nullptr")])


def test_every_site_word_gets_one_final_reply(alice):
    words = site_words()
    assert len(words) == 83
    rights = set()
    with open(os.path.join(os.environ.get("KORVEX_SRC", "."), "src/control/sitecmd.cpp")) as f:
        rights.update(re.findall(r'"(-[a-z]+)"', f.read()))
    for right in sorted(rights):
        alice.conf(right + " *")
    alice.start()
    r = login(alice)
    for word in words:
        if word == "PASSWD":
            continue  # would change the password of the session
        for line in ("SITE " + word, "SITE %s arg" % word):
            if word == "CHMOD":
                line = "SITE CHMOD 644 nofile" if line.endswith("arg") else "SITE CHMOD"
            r.send(line)
            final = r.reply()[-1]
            assert re.match(r"^\d\d\d ", final), line
            assert r.cmd("NOOP")[-1].startswith("200 NOOP"), "after " + line


def test_argument_shapes_after_login(alice):
    alice.start()
    home = os.path.join(alice.root, "site")
    with open(os.path.join(home, "f"), "w") as f:
        f.write("x" * 27 + "\n\n\n")
    os.utime(os.path.join(home, "f"), (0, 1236262029))  # 2009-03-05 14:07:09 UTC
    r = login(alice)
    cases = [
        ("NOOP ", "500"), ("TYPE L8", "200"), ("TYPE X", "500"), ("STOU x", "504"), ("RETR ", "500"),
        ("XYZZY", "500"), ("ACCT x", "502"), ("RNTO b", "503"), ("SIZE", "500"),
        ("PORT 127,0,0,1,4,1", "200"), ("PORT 127, 0,0,1,4,1", "500"), ("EPSV 3", "522"),
        ("EPRT |2|::1|2000|", "522"), ("EPRT |1|127.0.0.1|0|", "500"),
        ("TYPE I", "200"), ("SIZE f", "213 30"), ("SIZE /f", "213 30"), ("TYPE A", "200"),
        ("SIZE f", "213 33"), ("SIZE .", "550"), ("MDTM f", "213 20090305140709"),
        ("MDTM ../../etc/passwd", "550"), ("SITE WHO x", "500"), ("SITE CHMOD 789 f", "501"),
        ("EPSV ALL", "200"), ("PORT 127,0,0,1,4,1", "500"), ("PASV", "500"),
    ]
    for line, want in cases:
        got = r.cmd(line)[-1]
        assert got.startswith(want), (line, got)
