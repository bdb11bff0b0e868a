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


def test_reload_of_an_unreadable_file_ends_the_session(site):
    site.conf("reload_config /etc/missing.conf")
    site.start()
    r = site.raw()
    os.kill(site.one_daemon(), signal.SIGHUP)
    assert r.reply()[-1] == "530 Error reading config file"
    assert r.closed()
    assert "Error reading config file" in site.log("error.log")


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
        deadline = time.time() + 4
        while time.time() < deadline:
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
