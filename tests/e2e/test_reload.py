"""SIGHUP re-reads the configuration named by reload_config."""
import os
import signal
import time

import pytest


def test_reload_applies_to_keys_read_at_use_time(site):
    # The session runs inside the site root, so the reload file lies there.
    site.conf("reload_config /etc/korvex.conf")
    site.add_user("u", "pw", flags="3")
    site.start()
    r = site.raw()
    with open(site.conf_path) as src, open(site.path("etc/korvex.conf"), "w") as dst:
        dst.write(src.read() + "shutdown 1\n")
    os.kill(site.one_daemon(), signal.SIGHUP)
    time.sleep(0.2)
    assert r.cmd("USER u")[-1].startswith("331")
    assert r.cmd("PASS pw")[-1].startswith("530")


# What a reload may find in place of a configuration: each would have left
# the session without its privpath line.
UNFIT = [
    ("junk", b"\x7fELF\x02\x01\x01\x00 binary junk\n\xff\xfe garbage line\n", "it names no rootpath"),
    ("empty", b"", "it cannot be read or is empty"),
    ("missing", None, "it cannot be read or is empty"),
    ("unreadable", "mode 0600", "it cannot be read or is empty"),
    ("comments only", b"# being written\n\n", "nothing in it was read as a setting"),
    ("cut before datapath", "first line", "it names no datapath"),
]


@pytest.mark.parametrize("case,content,why", UNFIT, ids=[c[0] for c in UNFIT])
def test_a_reload_of_an_unfit_file_keeps_the_configuration_in_force(site, case, content, why):
    site.conf("reload_config /etc/korvex.conf")
    site.conf("privpath /site/private =siteops")
    site.add_user("u", "pw", flags="3")
    site.write("site/private/secret.bin", "s")
    site.start()
    good = open(site.conf_path, "rb").read()
    reload_file = site.path("etc/korvex.conf")
    with open(reload_file, "wb") as f:
        f.write(good)
    os.chmod(reload_file, 0o644)
    r = site.raw_login("u", "pw")
    assert r.cmd("CWD /private")[-1].startswith("550")
    if content is None:
        os.unlink(reload_file)
    elif content == "mode 0600":
        os.chmod(reload_file, 0o600)  # the session reads it with the user's ids
    else:
        with open(reload_file, "wb") as f:
            f.write(good.split(b"\n")[0] + b"\n" if content == "first line" else content)
    os.kill(site.one_daemon(), signal.SIGHUP)
    time.sleep(0.2)  # the reload runs before the next command is read
    assert r.cmd("NOOP")[-1].startswith("200")
    assert r.cmd("CWD /private")[-1].startswith("550")
    assert r.cmd("RETR /private/secret.bin")[-1].startswith(("550", "553"))
    assert ("Reload of config file /etc/korvex.conf refused, %s: the configuration in force stays" % why
            in site.log("error.log"))
    # A whole file put in place by a rename is taken at the next reload:
    # this one opens /private.
    with open(reload_file + ".new", "wb") as f:
        f.write(good.replace(b"privpath /site/private =siteops\n", b""))
    os.chmod(reload_file + ".new", 0o644)
    os.rename(reload_file + ".new", reload_file)
    os.kill(site.one_daemon(), signal.SIGHUP)
    time.sleep(0.2)
    assert r.cmd("NOOP")[-1].startswith("200")
    assert r.cmd("CWD /private")[-1].startswith("250")


def test_without_reload_config_sighup_changes_nothing(site):
    site.add_user("u", "pw", flags="3")
    site.start()
    r = site.raw()
    with open(site.conf_path, "a") as f:
        f.write("shutdown 1\n")
    os.kill(site.one_daemon(), signal.SIGHUP)
    time.sleep(0.2)
    assert r.cmd("USER u")[-1].startswith("331")
    assert r.cmd("PASS pw")[-1].startswith("230")


def test_sighup_storm_during_listings_and_downloads_ends_no_session(site):
    import ftplib
    import io
    import threading
    site.conf("reload_config /etc/korvex.conf")
    site.add_user("u", "pw", flags="3", ratio=0)
    for i in range(3000):
        site.write("site/many/file%04d.with.a.longer.name" % i, "")
    big = os.urandom(1 << 16) * 256  # 16 MiB
    with open(site.path("site/big.bin"), "wb") as f:
        f.write(big)
    site.write("site/secret.bin", "s")
    site.start()
    # The reload file refuses one name, so its taking effect shows.
    with open(site.conf_path) as src, open(site.path("etc/korvex.conf"), "w") as dst:
        dst.write(src.read() + "noretrieve secret.bin\n")
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.port, timeout=20)
    ftp.login("u", "pw")
    pid = site.one_daemon()
    stop = threading.Event()

    def storm():
        while not stop.is_set():
            os.kill(pid, signal.SIGHUP)
            time.sleep(0.02)

    t = threading.Thread(target=storm)
    t.start()
    try:
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            lines = []
            ftp.retrlines("LIST many", lines.append)
            assert len(lines) == 3001  # and the "total" line
            got = io.BytesIO()
            ftp.retrbinary("RETR big.bin", got.write)
            assert got.getvalue() == big
    finally:
        stop.set()
        t.join()
    assert ftp.voidcmd("NOOP").startswith("200")
    with pytest.raises(ftplib.error_perm, match="^553"):
        ftp.retrbinary("RETR secret.bin", lambda b: None)
    ftp.quit()
    assert "signal" not in site.log("error.log")
