"""The command reader and grammar before login, over a real super-server."""
import pytest


def codes(r, lines):
    out = []
    for line in lines:
        r.send(line)
        out.append(r.reply()[-1][:3])
    return out


def test_telnet_refusals_byte_for_byte(site):
    site.start()
    r = site.raw()
    r.sock.sendall(b"NO\xff\xfd\x01OP\r\n")
    want = b"\xff\xfc\x01"
    got = b""
    while len(got) < len(want):
        got += r.sock.recv(3 - len(got))
    assert got == want
    assert r.reply()[-1].startswith("200")
    r.sock.sendall(b"\xff\xfb\x18\xff\xfe\x22NOOP\r\n")
    got = b""
    while len(got) < 6:
        got += r.sock.recv(6 - len(got))
    assert got == b"\xff\xfe\x18\xff\xfc\x22"
    assert r.reply()[-1].startswith("200")


def test_long_lines_keep_the_session(site):
    site.start()
    r = site.raw()
    r.send("NOOP" + "x" * 3000)
    # The first 1023 bytes are answered; the rest of the line is dropped.
    assert r.reply()[-1][:3] == "530"
    assert r.cmd("NOOP")[-1].startswith("200")
    # A megabyte on one line is still one answer.
    r.send("NOOP" + "y" * (1 << 20))
    assert r.reply()[-1][:3] == "530"
    assert r.cmd("NOOP")[-1].startswith("200")


@pytest.mark.parametrize("line,code", [
    ("NOOP", "200"), ("noop", "200"), ("NOOP ", "530"), ("XYZZY", "530"), (" NOOP", "530"),
    ("ACCT x", "502"), ("REIN", "502"), ("MAIL", "502"),
    ("RETR x", "530"), ("RETR", "530"), ("CWD", "530"), ("LIST", "530"), ("PWD", "530"),
    ("HELP", "530"), ("SIZE x", "530"), ("MDTM x", "530"), ("PASV", "530"), ("EPSV", "530"),
    ("STOU x", "530"), ("PORT 127,0,0,1,4,1", "530"), ("SITE WHO", "530"), ("SITE NUKE x", "530"),
    ("SITE XYZZY", "530"), ("SITE CHMOD 755 x", "530"),
    ("TYPE A", "200"), ("TYPE A N", "200"), ("TYPE I", "200"), ("TYPE L8", "200"), ("TYPE L 8", "200"),
    ("TYPE A T", "504"), ("TYPE E", "504"), ("TYPE L 7", "504"), ("TYPE X", "530"), ("TYPE I ", "530"),
    ("TYPE A ", "530"), ("TYPE L ", "530"), ("TYPE L", "200"),
    ("STRU F", "200"), ("STRU R", "504"), ("MODE S", "200"), ("MODE B", "502"),
    ("ALLO 100", "202"), ("ALLO 100 R 10", "202"), ("REST 100", "350"), ("REST abc", "350"),
    ("PBSZ 0", "200"), ("PBSZ 4294967296", "504"), ("PROT C", "200"), ("PROT X", "504"),
    ("AUTH KERBEROS", "504"), ("SYST", "215"), ("ABOR", "225"),
    ("EPRT |1|127.0.0.1|2000|", "200"), ("EPRT |1|127.0.0.1|70000|", "500"), ("EPRT |3|x|1|", "522"),
])
def test_before_login(site, line, code):
    site.start()
    r = site.raw()
    assert codes(r, [line, "NOOP"]) == [code, "200"]


def test_feat_idnt_and_quit(site):
    site.start()
    r = site.raw()
    assert r.cmd("FEAT") == ["211- Extensions supported:", " AUTH TLS", " AUTH SSL", " EPSV", " EPRT",
                             " PBSZ", " PROT", " CPSV", " SSCN", " MDTM", " SIZE", " REST STREAM",
                             " SYST", "211 END"]
    # IDNT after start-up is written to error.log and not answered.
    r.send("IDNT someone@10.0.0.1")
    assert r.cmd("NOOP")[-1].startswith("200")
    assert "SECURITY : attempt to reissue IDNT command : someone@10.0.0.1" in site.log("error.log")
    assert r.cmd("QUIT")[-1].startswith("221")
    assert r.closed()


def test_status_and_debug_log_hide_passwords(site):
    from test_online import used_slots
    site.args.append("-d")
    site.conf("site_cmd NEWPW is CHPASS")
    site.start()
    r = site.raw()

    def status_after(line):
        r.cmd(line)
        return used_slots(site, 1)[0]["status"]

    assert status_after("NOOP") == "NOOP"
    for line in ("PASS s3cr3t-1", "SITE CHPASS bob s3cr3t-2", "site newpw bob s3cr3t-3",
                 "PORT 127,0,0,1,4,1", "SITE GADDUSER g u s3cr3t-4"):
        assert status_after(line) == "NOOP", line
    assert status_after("SYST") == "SYST"
    log = site.log("error.log")
    assert "command: SYST" in log
    assert "s3cr3t" not in log
