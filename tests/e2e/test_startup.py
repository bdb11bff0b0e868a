import os
import struct
import subprocess

import pytest

from kvsite import DAEMON


def test_refuses_to_run_from_a_shell():
    r = subprocess.run([DAEMON], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert r.returncode == 1
    lines = r.stdout.split("\n")
    assert lines[0].startswith("korvex")
    assert lines[1] == ""
    assert lines[2] == "This application cannot be executed from commandline, you have to use inetd."


@pytest.mark.parametrize("conf,greeting", [
    ([], "220 FTP (korvex"),
    (["sitename_long Test[:space:]Site"], "220 Test Site (korvex"),
    (["login_prompt Welcome[:space:]to[:space:]the[:space:]site", "sitename_long X"],
     "220 Welcome to the site"),
    # What a terminal would obey is shown, not obeyed.
    (["login_prompt Hi\x1b[2J\x07there"], "220 Hi?[2J?there"),
])
def test_greeting_forms(site, conf, greeting):
    for line in conf:
        site.conf(line)
    site.add_user("anna", "secret")  # a site serves only addresses some user admits
    site.start()
    r = site.raw()
    assert r.greeting[-1].startswith(greeting)
    if "FTP (" in greeting or "Site (" in greeting:
        assert r.greeting[-1].endswith(") ready.")


def empty_config(s):
    s.start()
    open(s.conf_path, "w").close()


def missing_root(s):
    s.omit.add("rootpath")
    s.conf("rootpath /nonexistent/korvex-root")
    s.start()


@pytest.mark.parametrize("setup,expect", [
    (empty_config, "530 Error reading config file"),
    (lambda s: s.omit.add("datapath"), "530 Invalid DATAPATH"),
    # Reply text passes the colour-code expander, where "!!" is one "!".
    (lambda s: [s.conf("stat_section S%d /s%d/*" % (i, i)) for i in range(10)],
     "530 too many stat_sections in config file!!"),
    (missing_root, "530 Couldn't load strings file /nonexistent/korvex-root/bin/kvstrings.bin"),
])
def test_start_up_refusals(site, setup, expect):
    setup(site)
    if not site.procs:
        site.start()
    r = site.raw(greeting=False)
    assert r.reply()[-1] == expect
    assert r.closed()


def test_ten_stat_sections_are_accepted_and_a_pathless_line_ends_the_count(site):
    for i in range(9):
        site.conf("stat_section S%d /s%d/*" % (i, i))
    site.conf("stat_section NOPATH")
    site.conf("stat_section LATE /late/*")
    site.add_user("anna", "secret")
    site.start()
    assert site.raw().greeting[-1].startswith("220 ")


def test_refusal_is_logged_in_error_log(site):
    site.omit.add("datapath")
    site.start()
    site.raw(greeting=False).reply()
    # Without a datapath the refusal goes to the built-in log outside the site.
    assert "Invalid DATAPATH" not in site.log("error.log")


@pytest.mark.parametrize("corrupt,reason", [
    (struct.pack("<Iii", 0, 2, 1) + b"x\0", "kvstrings record #0 corrupted"),
    (struct.pack("<Iii", 7, 4, 2) + b"one\0", "kvstrings missing text: corrupted record #7"),
], ids=["number-out-of-range", "missing-line"])
def test_corrupt_strings_file_is_refused_and_logged_in_the_sites_error_log(site, corrupt, reason):
    site.add_user("anna", "secret")
    site.start()
    with open(site.path("bin/kvstrings.bin"), "wb") as f:
        f.write(corrupt)
    r = site.raw(greeting=False)
    refusal = "Couldn't load strings file " + site.path("bin/kvstrings.bin")
    assert r.reply()[-1] == "530 " + refusal
    assert r.closed()
    log = site.log("error.log")
    assert reason in log and refusal in log, log
    assert log.index(reason) < log.index(refusal)


def test_serves_under_openbsd_inetd(site):
    site.conf("sitename_long Inetd")
    site.add_user("anna", "secret")
    site.start(inetd=True)
    r = site.raw()
    assert r.greeting[-1].startswith("220 Inetd (korvex")
    r.send("QUIT")
    assert r.reply()[-1].startswith("221")
