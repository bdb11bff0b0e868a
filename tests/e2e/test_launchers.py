"""The packaged launchers as a site runs them: after a burst of connections
from one peer, another peer still logs in within a few seconds; and
systemd's own checks of the units, with the service's exposure rating."""
import ftplib
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

from kvsite import DAEMON, SRC, own_run
from test_install import listening

BURST = 300
XINETD = shutil.which("xinetd") or "/opt/korvex-tests/xinetd/usr/sbin/xinetd"  # see scripts/install-deps.sh


def packaged(name):
    with open(os.path.join(SRC, "packaging", name + ".in" if not name.endswith(".socket") else name)) as f:
        return f.read().replace("@KORVEXD@", DAEMON)


def burst(port):
    """BURST bare connections from 127.0.0.1, each closed at once."""
    for _ in range(BURST):
        with socket.socket() as s:
            s.settimeout(2)
            try:
                s.connect(("127.0.0.1", port))
            except OSError:
                pass


def login_from_elsewhere(port, within=8):
    """Seconds until a login from 127.0.0.2 is answered 230."""
    start = time.monotonic()
    last = None
    while time.monotonic() - start < within:
        try:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", port, timeout=5, source_address=("127.0.0.2", 0))
            reply = ftp.login("anna", "secret")
            ftp.quit()
            assert reply.startswith("230"), reply
            return time.monotonic() - start
        except (OSError, EOFError, ftplib.Error) as e:
            last = e
            time.sleep(0.2)
    raise AssertionError("no login from 127.0.0.2 within %ds: %r" % (within, last))


def inetd(site, tmp):
    line = packaged("korvex.inetd").splitlines()[-1].split()
    assert line[0] == "ftp" and line[3].startswith("nowait.")
    conf = os.path.join(tmp, "inetd.conf")
    with open(conf, "w") as f:
        f.write(" ".join(["127.0.0.1:%d" % site.port] + line[1:] + ["-r", site.conf_path]) + "\n")
    return own_run(os.path.join(tmp, "inetd-run")) + ["inetd", "-d", conf]


def xinetd(site, tmp):
    if not os.access(XINETD, os.X_OK):
        pytest.skip("xinetd's program is not unpacked (scripts/install-deps.sh test)")
    text = packaged("korvex.xinetd")
    for key in ("per_source", "instances", "cps"):
        assert re.search(r"^\s+%s\s+=" % key, text, re.M), key
    text = text.replace("service ftp", "service korvex-test")
    text = re.sub(r"(server_args\s+=.*)", r"\1 -r " + site.conf_path, text)
    text = text.replace("{", "{\n    type = UNLISTED\n    port = %d\n    bind = 127.0.0.1\n    disable = no" % site.port, 1)
    conf = os.path.join(tmp, "xinetd.conf")
    with open(conf, "w") as f:
        f.write(text)
    return [XINETD, "-dontfork", "-f", conf, "-pidfile", os.path.join(tmp, "xinetd.pid")]


def socket_activate(site, tmp):
    start = next(l for l in packaged("korvex@.service").splitlines() if l.startswith("ExecStart="))
    return ["systemd-socket-activate", "-l", "127.0.0.1:%d" % site.port, "-a", "--inetd"] + \
        start.split("=", 1)[1].split() + ["-r", site.conf_path]


@pytest.mark.parametrize("launcher", [inetd, xinetd, socket_activate], ids=lambda l: l.__name__)
def test_a_burst_from_one_peer_does_not_shut_out_another(site, tmp_path, launcher):
    site.add_user("anna", "secret", masks=("*@127.0.0.2",))
    site.conf("max_users 50")
    site._finish()
    command = launcher(site, str(tmp_path))
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    site.procs.append(proc)  # stopped with the site
    deadline = time.monotonic() + 10
    while not listening(site.port) and time.monotonic() < deadline:
        assert proc.poll() is None, "the launcher ended"
        time.sleep(0.05)
    burst(site.port)
    login_from_elsewhere(site.port)
    assert proc.poll() is None


@pytest.fixture
def units(tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("no systemd-analyze")
    for name in ("korvex.socket", "korvex@.service"):
        (tmp_path / name).write_text(packaged(name))
    return str(tmp_path)


def test_units_pass_systemd_s_checks_and_the_service_is_hardened(units):
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", "korvex.socket", "korvex@.service"],
                       cwd=units, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and not r.stderr.strip(), r.stderr
    socket_unit = open(os.path.join(units, "korvex.socket")).read()
    for key in ("MaxConnectionsPerSource=", "MaxConnections=", "TriggerLimitIntervalSec=0"):
        assert "\n" + key in socket_unit, key
    r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", "korvex@.service"],
                       cwd=units, capture_output=True, text=True, timeout=60)
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
    assert level and float(level.group(1)) <= 5.0, r.stdout[-2000:]
