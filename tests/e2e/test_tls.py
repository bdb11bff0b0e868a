"""TLS on the control connection: implicit, AUTH TLS, and refusals."""
import socket
import ssl
import subprocess
import time

import pytest


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def tls_reply(sock):
    buf = b""
    while not any(len(l) >= 4 and l[3:4] == b" " for l in buf.split(b"\r\n")):
        chunk = sock.recv(4096)
        if not chunk:
            break
        buf += chunk
    return buf.decode("latin-1").split("\r\n")[:-1]


def test_implicit_tls_greets_inside_the_handshake(site):
    site.conf("TLS_FTPS 1")
    site.start()
    raw = socket.create_connection(("127.0.0.1", site.port), timeout=10)
    with client_context().wrap_socket(raw) as s:
        assert s.version().startswith("TLSv1.")
        assert tls_reply(s)[-1].startswith("220 ")
        s.sendall(b"QUIT\r\n")
        assert tls_reply(s)[-1].startswith("221 ")


def test_implicit_tls_sends_the_banner_after_the_handshake(site):
    site.write("ftp-data/text/banner", "Welcome to the site\nsecond line\n")
    site.conf("banner /ftp-data/text/banner")
    site.conf("TLS_FTPS 1")
    site.start()
    raw = socket.create_connection(("127.0.0.1", site.port), timeout=10)
    with client_context().wrap_socket(raw) as s:
        greeting = tls_reply(s)
        assert greeting[:2] == ["220- Welcome to the site", "220- second line"], greeting
        assert greeting[-1].startswith("220 ")


def ipc_keys(kind):
    out = subprocess.run(["ipcs", kind], capture_output=True, text=True).stdout
    return {int(line.split()[0], 16) for line in out.splitlines() if line.startswith("0x")}


def test_implicit_tls_without_a_handshake_releases_the_online_table(site):
    site.conf("TLS_FTPS 1")
    site.start()
    silent = socket.create_connection(("127.0.0.1", site.port), timeout=10)
    # Its daemon attaches the table at start-up; on a loaded machine the
    # start can take seconds.
    deadline = time.time() + 30
    while site.ipc_key not in ipc_keys("-m") and time.time() < deadline:
        time.sleep(0.05)
    assert site.ipc_key in ipc_keys("-m") and site.ipc_key in ipc_keys("-s"), (site.daemons(), site.log("error.log"))
    # The connection says nothing; after the 60-second cut-off the session
    # ends as every other does, and the last one out removes the table.
    assert site.wait_no_daemons(timeout=70)
    silent.close()
    assert site.ipc_key not in ipc_keys("-m")
    assert site.ipc_key not in ipc_keys("-s")
    assert "Failed TLS negotiation on control channel, disconnected." in site.log("error.log")


def test_plain_client_on_implicit_site_is_dropped_without_reply(site):
    site.conf("TLS_FTPS 1")
    site.start()
    s = socket.create_connection(("127.0.0.1", site.port), timeout=10)
    s.sendall(b"USER someone\r\n")
    got = b""
    try:
        while chunk := s.recv(4096):
            got += chunk
    except ConnectionResetError:
        pass
    assert not got.startswith(b"2") and b"\r\n" not in got  # at most a TLS alert, no FTP reply
    deadline = time.time() + 5
    while "Failed TLS negotiation" not in site.log("error.log") and time.time() < deadline:
        time.sleep(0.05)
    assert "Failed TLS negotiation on control channel, disconnected." in site.log("error.log")


@pytest.mark.parametrize("setting", ["RSA_CERT_FILE /nonexistent/ftpd.pem", "RSA_CERT_FILE ftpd-missing.pem"])
def test_no_certificate_refuses_every_connection(site, setting):
    site.omit.add("RSA_CERT_FILE")
    site.conf(setting)
    site.start()
    r = site.raw(greeting=False)
    assert r.reply() == ["530 TLS subsystem failed. Check ftp-data/logs/error.log for details..."]
    assert r.closed()


def auth_wired(site):
    r = site.raw()
    answer = r.cmd("AUTH TLS")
    r.close()
    return not answer[-1].startswith("502")


def test_auth_tls_with_openssl_s_client(site):
    site.start()
    if not auth_wired(site):
        pytest.fail("the command reader does not answer AUTH in this build")
    p = subprocess.run(["openssl", "s_client", "-quiet", "-starttls", "ftp", "-connect",
                        "127.0.0.1:%d" % site.port],
                       input=b"NOOP\r\nQUIT\r\n", capture_output=True, timeout=20)
    out = p.stdout.decode("latin-1")
    assert "200 " in out
    assert "221 " in out


@pytest.mark.parametrize("args", [
    ["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"],   # needs DH parameters from the server
    ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"],
    ["-tls1_3"],
])
def test_implicit_tls_with_openssl_s_client(site, args):
    site.conf("TLS_FTPS 1")
    site.start()
    p = subprocess.run(["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % site.port] + args,
                       input=b"QUIT\r\n", capture_output=True, timeout=20)
    out = p.stdout.decode("latin-1")
    assert out.startswith("220 "), p.stderr.decode("latin-1")[-500:]
    assert "\n221 " in out


def login_available(site):
    import ftplib
    try:
        site.login("tlsuser", "secret").quit()
        return True
    except ftplib.all_errors:
        return False


def test_lftp_forces_tls_on_the_control_connection(site):
    site.add_user("tlsuser", "secret")
    site.start()
    if not (auth_wired(site) and login_available(site)):
        pytest.fail("AUTH or login is not answered in this build")
    script = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
              "open -u tlsuser,secret ftp://127.0.0.1:%d; quote NOOP" % site.port)
    p = subprocess.run(["lftp", "-d", "-c", script], capture_output=True, timeout=30)
    err = p.stderr.decode("latin-1")
    assert p.returncode == 0, err[-2000:]
    assert "AUTH TLS" in err and "234 " in err
    assert "200 " in p.stdout.decode("latin-1")
