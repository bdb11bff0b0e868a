"""SIGHUP re-reads the configuration named by reload_config."""
import os
import signal
import time


def one_daemon(site):
    deadline = time.time() + 5
    while time.time() < deadline:
        pids = site.daemons()
        if len(pids) == 1:
            return pids[0]
        time.sleep(0.05)
    raise AssertionError("expected one daemon, found %r" % site.daemons())


def test_reload_applies_to_keys_read_at_use_time(site):
    # The session runs inside the site root, so the reload file lies there.
    site.conf("reload_config /etc/korvex.conf")
    site.add_user("u", "pw", flags="3")
    site.start()
    site.wait_no_daemons()
    r = site.raw()
    with open(site.conf_path) as src, open(site.path("etc/korvex.conf"), "w") as dst:
        dst.write(src.read() + "shutdown 1\n")
    os.kill(one_daemon(site), signal.SIGHUP)
    time.sleep(0.2)
    assert r.cmd("USER u")[-1].startswith("331")
    assert r.cmd("PASS pw")[-1].startswith("530")


def test_reload_of_an_unreadable_file_ends_the_session(site):
    site.conf("reload_config /etc/missing.conf")
    site.start()
    site.wait_no_daemons()
    r = site.raw()
    os.kill(one_daemon(site), signal.SIGHUP)
    assert r.reply()[-1] == "530 Error reading config file"
    assert r.closed()
    assert "Error reading config file" in site.log("error.log")


def test_without_reload_config_sighup_changes_nothing(site):
    site.add_user("u", "pw", flags="3")
    site.start()
    site.wait_no_daemons()
    r = site.raw()
    with open(site.conf_path, "a") as f:
        f.write("shutdown 1\n")
    os.kill(one_daemon(site), signal.SIGHUP)
    time.sleep(0.2)
    assert r.cmd("USER u")[-1].startswith("331")
    assert r.cmd("PASS pw")[-1].startswith("230")
