"""LIST, NLST and STAT of a path against real clients: ftplib, curl, lftp.

STAT runs on the control connection; the others need data connections and
are skipped while those are not in the build."""
import ftplib
import os
import subprocess
import time

import pytest


def build_tree(site):
    for rel, size in [("site/a.zip", 10), ("site/c.nfo", 20), ("site/b.zip/inner.rar", 30),
                      ("site/b.zip/inner.sfv", 5), ("site/incoming/new.txt", 7), ("site/.message", 1),
                      ("outside/secret.txt", 3)]:
        site.write(rel, "x" * size)
    os.symlink("../outside", site.path("site/away"))


@pytest.fixture
def tree(site):
    site.add_user("alice", "secret")
    build_tree(site)
    return site


def login(site):
    try:
        return site.login("alice", "secret")
    except ftplib.error_perm as e:
        pytest.fail("logins are not served in this build: %s" % e)


def data_or_skip(ftp):
    try:
        ftp.sendcmd("PASV")
    except ftplib.error_perm as e:
        pytest.fail("data connections are not in this build: %s" % e)
    ftp.sendcmd("NOOP")  # the passive socket is replaced by the next one


def test_stat_of_a_path_lists_on_the_control_connection(tree):
    tree.start()
    r = tree.raw_login("alice", "secret")
    lines = r.cmd("STAT /incoming")
    assert lines[0] == "213- status of /incoming:"
    assert lines[1] == "total 1"
    assert lines[2].startswith("-rw-r--r--") and lines[2].endswith(" new.txt")
    assert lines[-1].startswith("213 ") and len(lines) == 4
    # Options, and a path that tries to leave the home.
    assert len(r.cmd("STAT -la ../../outside")) == 2  # the home's "outside": not there
    lines = r.cmd("STAT -la /../..")
    names = [l.split(" -> ")[0].split()[-1] for l in lines[2:-1]]
    assert names == [".", "..", ".message", "a.zip", "away", "b.zip", "c.nfo", "incoming"]
    lines = r.cmd("STAT -1 away")
    assert not any("secret" in l for l in lines)
    assert r.cmd("NOOP")[-1].startswith("200")


def test_list_and_nlst_with_ftplib(tree):
    tree.conf("lslong -A 2")  # default options of every listing
    tree.start()
    ftp = login(tree)
    data_or_skip(ftp)
    lines = []
    ftp.dir(lines.append)
    names = [l.split(" -> ")[0].split()[-1] for l in lines if not l.startswith("total")]
    assert names == [".message", "a.zip", "away", "b.zip", "c.nfo", "incoming"]
    assert ftp.lastresp == "226"

    assert sorted(ftp.nlst()) == [".message", "a.zip", "away", "b.zip", "c.nfo", "incoming"]
    # A glob sends matching files, and the regular files inside a matching directory.
    assert sorted(ftp.nlst("*.zip")) == ["a.zip", "b.zip/inner.rar", "b.zip/inner.sfv"]
    assert sorted(ftp.nlst("b.zip")) == ["b.zip/inner.rar", "b.zip/inner.sfv"]
    # NLST with options is a one-per-line listing with those options.
    long = []
    ftp.retrlines("NLST -l", long.append)
    assert any(l.startswith("drwx") and l.endswith(" incoming") for l in long)

    # Options and a glob together: the glob applies to the path.
    lines = []
    ftp.dir("-l *.nfo", lines.append)
    assert len(lines) == 1 and lines[0].endswith(" /c.nfo")


def test_listing_refusals_keep_the_session(tree):
    """Refused before any data connection is opened, so no passive socket is
    needed: the reply comes on the control connection at once."""
    os.makedirs(tree.path("site/empty"))
    tree.start()
    ftp = login(tree)
    cases = [
        ("LIST ***", "550 Too many wildcards (3 stars)"),
        ("LIST nodir/*", "550 Bad directory components"),
        ("NLST nomatch*", "550 nomatch*: No such file or directory."),
        ("LIST " + "{a,b}" * 24 + "?", "550 Arguments too long"),
        ("NLST " + "x" * 1000 + "?", "550 "),
        ("NLST away/*", "550 Bad directory components"),
        ("NLST empty", "550 No files found"),
        ("NLST missing", "550 missing: No such file or directory."),
    ]
    for line, want in cases:
        with pytest.raises(ftplib.error_perm) as e:
            ftp.sendcmd(line)
        assert str(e.value).startswith(want), line
        assert ftp.voidcmd("NOOP").startswith("200")


def test_listing_over_tls(tree):
    tree.start()
    ftp = ftplib.FTP_TLS()
    ftp.connect("127.0.0.1", tree.port, timeout=10)
    try:
        ftp.login("alice", "secret")
        ftp.prot_p()
    except ftplib.all_errors as e:
        pytest.fail("TLS login is not served in this build: %s" % e)
    data_or_skip(ftp)
    assert "c.nfo" in ftp.nlst()
    lines = []
    ftp.dir("incoming", lines.append)
    assert lines[-1].endswith(" new.txt")


def client_or_skip(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        pytest.fail("%s failed (rc %d): %s" % (cmd[0], out.returncode, out.stderr.strip()[-300:]))
    return out.stdout


def started_with_data(tree):
    tree.start()
    ftp = login(tree)
    data_or_skip(ftp)
    ftp.quit()
    return tree


def test_curl_list(tree):
    started_with_data(tree)
    url = "ftp://alice:secret@127.0.0.1:%d/" % tree.port
    listing = client_or_skip(["curl", "-s", "-S", "--disable-epsv", url])
    assert any(l.endswith(" c.nfo") for l in listing.splitlines())
    names = client_or_skip(["curl", "-s", "-S", "--disable-epsv", "--list-only", url]).split()
    assert sorted(names) == [".message", "a.zip", "away", "b.zip", "c.nfo", "incoming"]


def test_lftp_ls(tree):
    started_with_data(tree)
    out = client_or_skip(["lftp", "-u", "alice,secret", "-p", str(tree.port), "-e",
                          "set ftp:ssl-allow no; set ftp:prefer-epsv no; set net:max-retries 1; ls; cls -1 incoming; quit", "127.0.0.1"])
    lines = out.splitlines()
    assert any(l.endswith(" b.zip") and l.startswith("d") for l in lines)
    assert "incoming/new.txt" in lines or "new.txt" in lines


def big_tree(site, dirs=100, files=400):
    for d in range(dirs):
        base = site.path("site/big/d%03d" % d)
        os.makedirs(base)
        for f in range(files):
            open(os.path.join(base, "file-with-a-longish-name-%04d.bin" % f), "w").close()


def test_abor_and_a_lost_data_connection_stop_a_long_listing(tree):
    big_tree(tree)
    tree.start()
    ftp = login(tree)
    data_or_skip(ftp)
    # ABOR right after the 150: the lister notices it between lines.
    conn = ftp.transfercmd("LIST -lR big")
    ftp.sock.sendall(b"ABOR\r\n")
    got = 0
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        got += len(chunk)
    conn.close()
    assert ftp.getmultiline().startswith("426")
    assert ftp.getmultiline().startswith("226")
    assert got < 100 * 400 * 60  # far from the whole listing
    assert ftp.voidcmd("NOOP").startswith("200")
    # Nothing of the aborted listing leaks into the next one.
    assert ftp.nlst("incoming") == ["incoming/new.txt"]

    # A client that drops the data connection gets a failure, not a 226.
    conn = ftp.transfercmd("LIST -lR big")
    conn.recv(1000)
    conn.close()
    reply = ftp.getmultiline()
    assert reply.startswith("550 Data connection"), reply
    assert ftp.voidcmd("NOOP").startswith("200")


def test_hidden_names_stay_hidden_from_globs(tree):
    tree.conf("hidden_files /site *.nfo .message")
    tree.start()
    ftp = login(tree)
    data_or_skip(ftp)
    assert "c.nfo" not in ftp.nlst()
    lines = []
    ftp.dir("-la", lines.append)
    assert not any(l.endswith((" c.nfo", " .message")) for l in lines)
    for line in ("NLST *.nfo", "NLST .mess*"):
        with pytest.raises(ftplib.error_perm) as e:
            ftp.retrlines(line, lambda l: None)
        assert str(e.value).startswith("550 No files found"), line


def test_private_paths_stay_out_of_listings(tree):
    tree.conf("privpath /site/private =staff")
    tree.write("site/private/plan.txt", "p")
    tree.start()
    ftp = login(tree)
    for line in ("NLST private/*", "LIST private/*"):
        with pytest.raises(ftplib.error_perm) as e:
            ftp.sendcmd(line)
        assert str(e.value).startswith("550 Bad directory components"), line
    r = tree.raw()
    r.cmd("USER alice")
    r.cmd("PASS secret")
    assert r.cmd("STAT private") == ["213- status of private:", "213 End of status."]
    data_or_skip(ftp)
    assert "private" not in ftp.nlst()
    with pytest.raises(ftplib.error_perm) as e:
        ftp.nlst("private")
    assert str(e.value).startswith("550 No files found")
    lines = []
    ftp.dir("-R", lines.append)
    assert not any("plan.txt" in l or l.endswith(" private") for l in lines)


def test_the_226_after_a_short_listing_does_not_wait_for_an_acknowledgement(tree):
    # 150 and 226 go out back to back; with Nagle's algorithm the 226 waits
    # for the client's delayed acknowledgement of the 150, some 40 ms.
    tree.start()
    ftp = login(tree)
    times = []
    for _ in range(9):
        start = time.monotonic()
        ftp.retrlines("LIST", lambda line: None)
        times.append(time.monotonic() - start)
    ftp.quit()
    assert sorted(times)[4] < 0.025, times


@pytest.mark.parametrize("options", ["-1", "-C", "-1R", "-la", "-1s"])
def test_digit_led_names_stay_inside_the_stat_reply(tree, options):
    tree.write("site/213 injected-end", "x")
    tree.write("site/2024/500 more", "y")
    tree.start()
    r = tree.raw_login("alice", "secret")
    lines = r.cmd("STAT " + options)
    assert lines[0] == "213- status of %s:" % options
    assert lines[-1] == "213 End of status."
    body = lines[1:-1]
    # No line inside the reply can pass for a reply line; the names are
    # there with one blank in front.
    assert not any(l[:1].isdigit() for l in body), body
    assert any("213 injected-end" in l for l in body), body
    if "R" in options:
        assert any(l.endswith(" 500 more") for l in body), body
    # The reply stream stays in step.
    assert r.cmd("NOOP") == ["200 NOOP command successful."]


@pytest.mark.parametrize("command", ["LIST -1", "NLST -1", "LIST -C"])
def test_digit_led_names_go_unpadded_over_the_data_connection(tree, command):
    # The leading blank keeps a name from passing for a reply line on the
    # control connection (STAT above); a data connection carries names as
    # they are, and a client that takes them would not find a padded one.
    tree.write("site/213 injected-end", "x")
    tree.start()
    ftp = login(tree)
    lines = []
    ftp.retrlines(command, lines.append)
    assert not [l for l in lines if l.startswith(" ")], lines
    if command.endswith("-1"):
        assert sorted(lines) == ["213 injected-end", "a.zip", "away", "b.zip", "c.nfo", "incoming"]
    else:
        assert lines[0].startswith("213 injected-end") and "c.nfo" in " ".join(lines), lines
    assert ftp.lastresp == "226"


def test_following_links_stops_at_the_home(tree):
    os.symlink("../outside/secret.txt", tree.path("site/leak"))
    os.symlink("a.zip", tree.path("site/inlink"))
    tree.start()
    r = tree.raw_login("alice", "secret")
    for command in ("STAT -laL", "STAT -lL", "STAT -lLR"):
        lines = {l.split()[-1] if " -> " not in l else l.split(" -> ")[0].split()[-1]: l
                 for l in r.cmd(command)[1:-1] if l.strip() and not l.startswith("total")}
        # The link out of the home is shown as the link itself, not as the file it names.
        assert lines["leak"].startswith("l") and lines["leak"].endswith(" -> ../outside/secret.txt"), command
        assert " 3 " not in lines["leak"].split(" -> ")[0], command
        assert lines["away"].startswith("l"), command
        # A link that stays inside is followed.
        assert lines["inlink"].startswith("-rw-r--r--") and " 10 " in lines["inlink"], command
    assert r.cmd("NOOP")[-1].startswith("200")


@pytest.mark.parametrize("options", ["-1R", "-lR", "-CR"])
def test_control_characters_in_names_never_reach_the_client(tree, options):
    # Directory names carry escape sequences, a bell and a bare CR; the
    # recursive listing names each directory again in its own header line.
    for name in ("esc\x1b[2Jx", "bel\x07l", "cr\rx"):
        tree.write("site/%s/f" % name, "z")
    tree.start()
    r = tree.raw_login("alice", "secret")
    lines = r.cmd("STAT " + options)
    body = lines[1:-1]
    # (-C lays its columns out with tabs of its own.)
    assert not [l for l in body if any((ord(c) < 0x20 and c != "\t") or ord(c) == 0x7f for c in l)], body
    for shown in ("/esc?[2Jx:", "/bel?l:", "/cr?x:"):
        assert shown in body, (shown, body)
    assert r.cmd("NOOP") == ["200 NOOP command successful."]
