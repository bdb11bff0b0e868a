"""Accounting whose account file cannot be written (disk full, I/O error:
here an immutable file): the amounts that were not booked are in error.log,
and no reply says they were."""
import ftplib
import os
import socket
import time

import pytest

from test_account_writes import unwritable
from test_download import PASSWORD, credits, epsv_port, login_raw, start_big_download
from test_nuke import BOB, login as nuke_login, nuke_site, put_file
from test_upload import UID, put_raw, serve


def test_transfers_delete_and_logout_log_what_was_not_booked(site):
    """The upload is kept unpaid (its DELE takes nothing back), the download
    whose price cannot be held is refused before a byte moves, and the
    deletion of a paid file logs what it did not take back."""
    serve(site, credits=5000, conf=["deleteown /site/* *"])
    site.write("site/get.bin", "g" * 300 * 1024, 0o644)
    site.write("site/old.bin", "o" * 100 * 1024, 0o644)
    os.chown(site.path("site/old.bin"), UID, 100)  # anna's, paid whole
    r = login_raw(site)
    ftp = site.login("anna", PASSWORD)  # a login writes the account file too
    with unwritable(site.path("ftp-data/users/anna")):
        up = put_raw(r, "up.bin", b"u" * 100 * 1024)
        assert up[-1].startswith("226") and any("anna" in l for l in up[:-1] if l.startswith("226-")), up
        with pytest.raises(ftplib.error_temp, match="^450 .*try the download again later"):
            ftp.retrbinary("RETR get.bin", lambda b: None)
        ftp.quit()
        assert r.cmd("DELE up.bin") == ["250 DELE command successful."]  # it earned nothing
        assert r.cmd("DELE old.bin")[-1].startswith("550")
        time.sleep(1.1)  # a session that ends within its first second has no time online to book
        r.cmd("QUIT")
        assert site.wait_no_daemons(10)
    assert credits(site) == 5000
    log = site.log("error.log")
    for line in ("Err: userfile of anna could not be written, upload of /site/up.bin not accounted: "
                 "1 file(s), 100K, 1s in stat section 0; 300K credits in credit section 0",
                 "Err: userfile of anna could not be written, deletion of /site/old.bin not taken back: "
                 "1 file, 100K in stat section 0; 300K credits in credit section 0",
                 "Err: userfile of anna could not be written at logout"):
        assert line in log, (line, log)
    assert "download of /site/get.bin" not in log


def test_empty_nuke_says_what_really_happened(site):
    nuke_site(site, "nukedir_style NUKED-%N 0 50000", "empty_nuke 100")
    os.makedirs(site.path("site/small"))
    os.chown(site.path("site/small"), BOB, 100)
    put_file(site, "site/small/f", 40000, BOB)
    r = nuke_login(site)
    with unwritable(site.path("ftp-data/users/bob")):
        reply = r.cmd("SITE NUKE small 3 empty")
    assert not any("bob is charged" in l for l in reply), reply
    assert "200- Unable to write the account file of bob." in reply, reply
    assert ("Err: userfile of bob could not be locked or written, empty nuke of /site/small not booked: "
            "1 nuke, 100K nuked, 300K credits in credit section 0") in site.log("error.log")


def test_upload_of_a_deleted_account_says_the_file_is_missing(site):
    """The account file goes while the upload is running: the file is kept
    unpaid, and error.log says what was owed and why."""
    serve(site, credits=5000)
    r = login_raw(site)
    d = socket.create_connection(("127.0.0.1", epsv_port(r.cmd("EPSV"))), timeout=10)
    assert r.cmd("STOR up.bin")[-1].startswith("150")
    d.sendall(b"u" * 100 * 1024)
    os.unlink(site.path("ftp-data/users/anna"))
    d.close()
    assert r.reply()[-1].startswith("226")
    r.close()
    log = site.log("error.log")
    assert "Err: userfile of anna is missing, upload of /site/up.bin not accounted: 1 file(s), 100K" in log, log
    assert "stayed locked" not in log


def test_download_of_a_deleted_account_says_the_file_is_missing(site):
    """The account file goes while the download is running: error.log says
    what was owed and why, as for an upload."""
    r, d, _ = start_big_download(site)
    os.unlink(site.path("ftp-data/users/anna"))
    d.close()  # far less than the file is sent
    assert r.reply()[-1][:3] in ("226", "426")
    r.close()
    assert site.wait_no_daemons(10)
    log = site.log("error.log")
    assert "Err: userfile of anna is missing, download of /site/f.bin not accounted: 1 file(s)" in log, log
