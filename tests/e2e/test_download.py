"""Downloads end to end: real clients in passive and active mode, plain and
with PROT P, REST, credits, xferlog, ABOR, and refused bounce targets."""
import ftplib
import io
import os
import re
import socket
import subprocess
import time

import kvsite
import pytest

PASSWORD = "secret12"


def serve(site, credits=1 << 20, ratio=3, conf=(), extra=(), files=None):
    """Start a site with user anna and the given files under /site."""
    site.args.append("-o")  # downloads go to xferlog
    for line in ("ipv6 1", "ipv6_rfc_response 1") + tuple(conf):
        site.conf(line)
    site.add_user("anna", PASSWORD, credits=credits, ratio=ratio, extra=extra)
    for name, content in (files or {}).items():
        path = site.path("site/" + name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o644)
    site.start()
    r = site.raw()
    answer = r.cmd("USER anna")
    r.close()
    if answer[-1].startswith("502"):
        pytest.fail("the daemon does not take logins yet")
    return site


def payload(n):
    block = os.urandom(min(n, 1 << 16))
    return (block * (n // len(block) + 1))[:n]


def credits(site):
    with open(site.path("ftp-data/users/anna")) as f:
        for line in f:
            if line.startswith("CREDITS "):
                return int(line.split()[1])
    raise AssertionError("no CREDITS line")


def counter(site, key):
    with open(site.path("ftp-data/users/anna")) as f:
        for line in f:
            if line.startswith(key + " "):
                return [int(v, 0) for v in line.split()[1:4]]
    raise AssertionError("no %s line" % key)


def tls_login(site):
    """An FTP_TLS session of anna with PROT P."""
    tls = ftplib.FTP_TLS()
    tls.context.check_hostname = False
    tls.context.verify_mode = 0
    tls.connect("127.0.0.1", site.port, timeout=10)
    tls.login("anna", PASSWORD)
    tls.prot_p()
    return tls


def run(cmd, tmp_path, timeout=60):
    return subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=timeout)


def url(site, name):
    return "ftp://anna:%s@127.0.0.1:%d/%s" % (PASSWORD, site.port, name)


def lftp(site, commands, tls=False):
    settings = ["set ssl:verify-certificate no", "set ftp:ssl-allow %s" % ("yes" if tls else "no")]
    if tls:
        settings += ["set ftp:ssl-force yes", "set ftp:ssl-protect-data yes"]
    script = "; ".join(settings + commands + ["quit"])
    return ["lftp", "-u", "anna,%s" % PASSWORD, "-p", str(site.port), "-e", script, "127.0.0.1"]


CLIENTS = {
    "curl": lambda s, passive, tls: ["curl", "-s", "-S", "-o", "out.bin"]
    + ([] if passive else ["--ftp-port", "127.0.0.1"])
    + (["--ssl-reqd", "-k"] if tls else []) + [url(s, "f.bin")],
    "wget": lambda s, passive, tls: ["wget", "-q", "-O", "out.bin"]
    + ([] if passive else ["--no-passive-ftp"]) + [url(s, "f.bin")],
    "lftp": lambda s, passive, tls: lftp(s, ["set ftp:passive-mode %s" % ("on" if passive else "off"),
                                             "get f.bin -o out.bin"], tls),
}


@pytest.mark.parametrize("client", sorted(CLIENTS))
@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_clients_download(site, tmp_path, client, passive):
    content = payload(3 * 1024 * 1024 + 7)
    serve(site, files={"f.bin": content})
    p = run(CLIENTS[client](site, passive, False), tmp_path)
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "out.bin").read_bytes() == content


@pytest.mark.parametrize("client", ["curl", "lftp"])
def test_clients_download_prot_p(site, tmp_path, client):
    content = payload(1024 * 1024)
    serve(site, files={"f.bin": content})
    p = run(CLIENTS[client](site, True, True), tmp_path)
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "out.bin").read_bytes() == content


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_ftplib_plain_and_prot_p(site, passive):
    content = payload(700000)
    serve(site, files={"f.bin": content})
    ftp = site.login("anna", PASSWORD)
    ftp.set_pasv(passive)
    got = []
    ftp.retrbinary("RETR f.bin", got.append)
    assert b"".join(got) == content
    ftp.quit()
    tls = tls_login(site)
    tls.set_pasv(passive)
    got = []
    tls.retrbinary("RETR f.bin", got.append)
    assert b"".join(got) == content
    tls.quit()


def test_rest_and_the_credit_test(site, tmp_path):
    content = payload(10240)
    # 9 KB of credits: the whole file (10 KB) is refused, the rest after
    # REST 2048 (8 KB) is allowed.
    serve(site, credits=9, files={"f.bin": content})
    ftp = site.login("anna", PASSWORD)
    with pytest.raises(ftplib.error_perm, match="^550"):
        ftp.retrbinary("RETR f.bin", lambda b: None)
    got = []
    ftp.retrbinary("RETR f.bin", got.append, rest=2048)
    assert b"".join(got) == content[2048:]
    ftp.quit()
    assert credits(site) == 1  # 8192 bytes sent: 8 KB charged
    files, kb, _ = counter(site, "ALLDN")
    assert (files, kb) == (0, 8)  # REST: kilobytes counted, no file
    p = run(["curl", "-s", "-S", "-C", "4096", "-o", "part.bin", url(site, "f.bin")], tmp_path)
    assert p.returncode != 0  # 6 KB needed, 1 KB left
    # Past the end there is nothing to send: refused at once, charging nothing.
    ftp = site.login("anna", PASSWORD)
    with pytest.raises(ftplib.error_perm, match="^550 f.bin: Illegal seek"):
        ftp.retrbinary("RETR f.bin", lambda b: None, rest=20000)
    ftp.quit()
    assert credits(site) == 1


def test_ascii_rest_is_judged_by_the_bytes_left_in_the_file(site):
    # 20 KB of line ends are 40 KB on the wire in TYPE A: REST 20480 leaves
    # 10 KB of the file, more than the 9 KB of credits.
    serve(site, credits=9, files={"lines.txt": b"\n" * 20480})
    ftp = site.login("anna", PASSWORD)
    ftp.voidcmd("TYPE A")  # retrbinary would ask for TYPE I
    with pytest.raises(ftplib.error_perm, match="^550 Not enough credits"):
        ftp.transfercmd("RETR lines.txt", rest=20480)
    with ftp.transfercmd("RETR lines.txt", rest=40000) as conn:  # 480 bytes left
        got = b""
        while chunk := conn.recv(65536):
            got += chunk
    assert ftp.voidresp().startswith("226")
    assert got == b"\r\n" * 480
    ftp.quit()
    assert credits(site) == 9


@pytest.mark.parametrize("case", [
    # (credits, ratio, file size, refused, credits after)
    (100, 3, 20480, False, 80),
    (10, 3, 20480, True, 10),     # beyond the credits
    (0, 3, 49, False, 0),         # under 50 bytes: free
    (0, 0, 20480, False, 0),      # leech
    (100, 3, 1000, False, 100),   # 1000 bytes sent: not charged
], ids=["charged", "beyond", "tiny", "leech", "under-1k"])
def test_credits(site, case):
    before, ratio, size, refused, after = case
    serve(site, credits=before, ratio=ratio, files={"f.bin": payload(size)})
    ftp = site.login("anna", PASSWORD)
    if refused:
        with pytest.raises(ftplib.error_perm, match="^550"):
            ftp.retrbinary("RETR f.bin", lambda b: None)
    else:
        got = []
        ftp.retrbinary("RETR f.bin", got.append)
        assert len(b"".join(got)) == size
    ftp.quit()
    assert credits(site) == after
    if not refused and size > 1023:
        files, kb, _ = counter(site, "DAYDN")
        assert (files, kb) == (1, size // 1024)


def test_creditloss_multiplier(site):
    serve(site, credits=100, conf=["creditloss 2 yes /site/* *"], files={"f.bin": payload(10240)})
    ftp = site.login("anna", PASSWORD)
    ftp.retrbinary("RETR f.bin", lambda b: None)
    ftp.quit()
    assert credits(site) == 80


def test_xferlog_line_fields(site):
    content = payload(5000)
    serve(site, files={"a b.bin": content})
    ftp = site.login("anna", PASSWORD)
    ftp.retrbinary("RETR a b.bin", lambda b: None)
    ftp.quit()
    lines = site.log("xferlog").splitlines()
    assert len(lines) == 1
    assert re.match(r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$", lines[0][:24])
    rest = lines[0][25:].split(" ")
    assert rest[0].isdigit()            # seconds
    assert rest[1] in ("127.0.0.1", "localhost")
    assert rest[2:] == ["5000", "/site/a?b.bin", "b", "_", "o", "r", "anna", "users", "0", "*"], lines[0]


def epsv_port(reply):
    return int(re.search(r"\(\|\|\|(\d+)\|\)", reply[-1]).group(1))


def login_raw(site, timeout=10):
    r = site.raw(timeout=timeout)
    r.cmd("USER anna")
    assert r.cmd("PASS " + PASSWORD)[-1].startswith("230")
    r.cmd("TYPE I")
    return r


# A file larger than the loopback socket buffers: while the client does not
# read, the transfer is still running when its command arrives.
BIG = 64 * 1024 * 1024


def start_big_download(site):
    """A RETR of BIG bytes under way: the control and data connections, and
    the first bytes read."""
    serve(site, files={"f.bin": payload(BIG)})
    r = login_raw(site)
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    r.send("RETR f.bin")
    assert r.reply()[-1].startswith("150")
    first = d.recv(65536)
    assert first
    return r, d, len(first)


def test_abor_mid_transfer(site):
    r, d, _ = start_big_download(site)
    r.send("ABOR")
    first, second = r.reply(), r.reply()
    assert first[-1].startswith("426"), first
    assert second[-1].startswith("226"), second
    d.close()
    assert r.cmd("NOOP")[-1].startswith("200")
    r.close()


def test_stat_and_noop_during_transfer(site):
    r, d, got = start_big_download(site)
    stat = r.cmd("STAT")[-1]
    assert stat.startswith("213"), stat
    assert r.cmd("NOOP")[-1].startswith("200")
    while True:
        b = d.recv(1 << 20)
        if not b:
            break
        got += len(b)
    d.close()
    assert got == BIG
    assert r.reply()[-1].startswith("226")
    r.close()


@pytest.mark.parametrize("target,log", [
    ("127,0,0,1,0,21", "'anna' attempting a data connection to the privileged port 21 of 127.0.0.1"),
    ("192,0,2,1,19,136", "'anna' attempting download to a foreign address 192.0.2.1"),
], ids=["low-port", "foreign"])
def test_bounce_targets_refused(site, target, log):
    serve(site, conf=["allow_fxp no no yes *"], files={"f.bin": payload(5000)})
    r = login_raw(site)
    assert r.cmd("PORT " + target)[-1].startswith("200")
    answer = r.cmd("RETR f.bin")
    assert answer[-1].startswith("500"), answer
    assert not any(l.startswith("150") for l in answer)
    eprt = "|1|%s|%d|" % (".".join(target.split(",")[:4]),
                          int(target.split(",")[4]) * 256 + int(target.split(",")[5]))
    assert r.cmd("EPRT " + eprt)[-1].startswith("200")
    assert r.cmd("RETR f.bin")[-1].startswith("500")
    r.close()
    assert log in site.log("sysop.log")


def test_passive_without_connection_times_out(site):
    serve(site, files={"f.bin": payload(5000)})
    r = login_raw(site, timeout=30)
    epsv_port(r.cmd("EPSV"))
    start = time.monotonic()
    answer = r.cmd("RETR f.bin")
    waited = time.monotonic() - start
    assert [l for l in answer if l.startswith("150")] == []
    assert answer[-1].startswith("425"), answer
    assert 9 <= waited <= 13
    r.close()


def test_user_speed_limit_holds_the_rate(site):
    # 256 KB/s for this user: sendfile is off and the limiter paces the loop.
    content = payload(1024 * 1024)
    serve(site, extra=["GENERAL 0,0 -1 262144 0"], files={"f.bin": content})
    ftp = site.login("anna", PASSWORD, timeout=30)
    got = []
    start = time.monotonic()
    ftp.retrbinary("RETR f.bin", got.append)
    elapsed = time.monotonic() - start
    ftp.quit()
    assert b"".join(got) == content
    assert elapsed >= 2.5, elapsed


def test_plain_data_refused_by_denydatauncrypted(site):
    content = payload(20000)
    serve(site, conf=["denydatauncrypted *"], files={"f.bin": content})
    ftp = site.login("anna", PASSWORD)
    with pytest.raises(ftplib.error_perm, match="^522"):
        ftp.retrbinary("RETR f.bin", lambda b: None)
    ftp.quit()
    tls = tls_login(site)
    got = []
    tls.retrbinary("RETR f.bin", got.append)
    assert b"".join(got) == content
    tls.quit()


@pytest.mark.parametrize("how", ["CPSV", "SSCN"])
def test_server_as_tls_client_on_data(site, how):
    """After CPSV, or SSCN ON, the server takes the TLS client role on the
    data connection: the client side runs the handshake as the server."""
    import ssl
    content = payload(300000)
    serve(site, files={"f.bin": content})
    tls = tls_login(site)
    if how == "SSCN":
        assert tls.sendcmd("SSCN ON").startswith("200")
        host, port = tls.makepasv()
    else:
        host, port = ftplib.parse227(tls.sendcmd("CPSV"))
    data = socket.create_connection(("127.0.0.1", port), timeout=10)
    tls.putcmd("RETR f.bin")
    assert tls.getresp().startswith("150")
    server_side = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_side.load_cert_chain(site.cert)
    conn = server_side.wrap_socket(data, server_side=True, suppress_ragged_eofs=False)
    got = b""
    while True:
        b = conn.recv(65536)
        if not b:
            break
        got += b
    conn.close()
    assert got == content
    assert tls.voidresp().startswith("226")
    tls.quit()


@pytest.mark.parametrize("ratio,middle", [(3, "[Credits:"), (0, "[Unlimited]")], ids=["ratio", "leech"])
def test_status_line_closes_the_download(site, ratio, middle):
    serve(site, credits=100, ratio=ratio, conf=["-stat *"], files={"f.bin": payload(20480)})
    r = login_raw(site)
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    assert r.cmd("RETR f.bin")[-1].startswith("150")
    while d.recv(65536):
        pass
    d.close()
    final = r.reply()[-1]
    r.close()
    assert re.match(r"^226 \[>>[\d.]+MB\]\[<<[\d.]+MB\]", final), final
    assert middle in final and re.search(r"\[Speed:[\d.]+K/s\]\[Free:\d+MB\]$", final), final


class ResumingTLS(ftplib.FTP_TLS):
    """PROT P whose data connections offer the control session, as curl,
    lftp and FileZilla do."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size


def test_prot_p_resumes_the_control_session_and_waits_out_full_buffers(site):
    content = payload(16 * 1024 * 1024 + 5)
    serve(site, files={"f.bin": content})
    tls = ResumingTLS()
    tls.context.check_hostname = False
    tls.context.verify_mode = 0
    tls.connect("127.0.0.1", site.port, timeout=20)
    tls.login("anna", PASSWORD)
    tls.prot_p()
    tls.voidcmd("TYPE I")
    conn = tls.transfercmd("RETR f.bin")
    assert conn.session_reused
    time.sleep(0.5)  # the server fills the socket buffer and must wait
    got = bytearray()
    while chunk := conn.recv(1 << 20):
        got += chunk
    conn.close()
    assert tls.voidresp().startswith("226")
    assert bytes(got) == content
    conn = tls.transfercmd("LIST")
    assert conn.session_reused
    while conn.recv(4096):
        pass
    conn.close()
    tls.voidresp()
    tls.quit()
    assert "Panic" not in site.log("error.log")


def test_tls_transfers_ask_for_kernel_tls_and_go_on_without_it(site, tmp_path):
    # Each data connection asks the kernel to take over the encryption (the
    # "tls" upper layer protocol); where the kernel refuses, as here, both
    # directions go on in user space, whole, down to the odd end of a record.
    content = payload(5 * 1024 * 1024 + 12345)
    site.args.append("-i")  # uploads go to xferlog too
    serve(site, files={"f.bin": content})
    os.chmod(site.path("site"), 0o777)
    tls = tls_login(site)
    trace = tmp_path / "setsockopt.txt"
    with kvsite.strace_log(site.one_daemon(), "setsockopt", trace):
        got = []
        tls.retrbinary("RETR f.bin", got.append)
        tls.storbinary("STOR up.bin", io.BytesIO(content))
    tls.quit()
    asked = [line for line in trace.read_text().splitlines() if "TCP_ULP" in line]
    assert len(asked) == 2, asked  # one per data connection
    with open("/proc/sys/net/ipv4/tcp_available_ulp") as f:
        if "tls" not in f.read().split():
            assert all("= -1" in line for line in asked), asked
    assert b"".join(got) == content
    with open(site.path("site/up.bin"), "rb") as f:
        assert f.read() == content
    log = site.log("xferlog")
    assert log.count(" %d " % len(content)) == 2, log


@pytest.mark.parametrize("conf", [(), ("dl_sendfile 0",)], ids=["sendfile", "read-write"])
def test_commands_are_answered_while_a_growing_file_is_followed(site, conf):
    # Mode 0755 and a fresh time: another session is still uploading it.
    data = payload(100000)
    serve(site, conf=conf, files={"grow.bin": data})
    os.chmod(site.path("site/grow.bin"), 0o755)
    r = login_raw(site)
    port = epsv_port(r.cmd("EPSV"))
    d = socket.create_connection(("127.0.0.1", port), timeout=10)
    assert r.cmd("RETR grow.bin")[-1].startswith("150")
    got = b""
    while len(got) < len(data):
        got += d.recv(65536)
    # All there is has arrived; the daemon waits for more and still answers.
    for line, code in (("STAT", "213"), ("NOOP", "200")):
        start = time.monotonic()
        assert r.cmd(line)[-1].startswith(code)
        assert time.monotonic() - start < 3, line
    with open(site.path("site/grow.bin"), "ab") as f:
        f.write(b"more")
    start = time.monotonic()
    r.send("ABOR")
    assert r.reply()[-1].startswith("426")
    assert r.reply()[-1].startswith("226")
    assert time.monotonic() - start < 3
    d.close()
    assert r.cmd("NOOP")[-1].startswith("200")


def test_prot_p_downloads_cut_by_abor_charge_what_the_client_received(site):
    """PROT P RETR into a small receive window, ABOR after about 1 MiB, REST
    at what arrived, five times, then the rest: every byte the client
    received is logged (and so charged), none more. Records already on the
    socket when the ABOR comes count, however much of their batch is still
    unsent."""
    size, mib = 40 << 20, 1 << 20
    content = payload(size)
    serve(site, files={"f.bin": content})
    tls = tls_login(site)
    tls.voidcmd("TYPE I")
    got = bytearray()
    cuts = 0
    while len(got) < size:
        port = int(re.search(r"\|(\d+)\|\)", tls.sendcmd("EPSV")).group(1))
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        raw.connect(("127.0.0.1", port))
        if got:
            assert tls.sendcmd("REST %d" % len(got)).startswith("350")
        tls.putcmd("RETR f.bin")
        assert tls.getresp().startswith("150")
        d = tls.context.wrap_socket(raw, server_hostname="127.0.0.1", session=tls.sock.session)
        this, aborted = 0, False
        while True:
            try:
                b = d.recv(65536)
            except (ssl.SSLError, OSError):
                break  # a record the ABOR cut in two
            if not b:
                break
            got += b
            this += len(b)
            if cuts < 5 and not aborted and this >= mib:
                tls.putcmd("ABOR")
                while tls.getline()[:4] != "226 ":
                    pass
                aborted, cuts = True, cuts + 1
        d.close()
        if not aborted:
            assert tls.voidresp().startswith("226")
    tls.quit()
    assert cuts == 5  # each cut leaves more than its bytes in flight
    assert bytes(got) == content
    logged = sum(int(line[25:].split(" ")[2]) for line in site.log("xferlog").splitlines())
    assert logged == size, "the client received %d bytes, the log says %d" % (size, logged)
