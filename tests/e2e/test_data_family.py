"""Data connections have the control connection's family and address: on an
IPv6 control connection PASV, CPSV, EPSV 1, PORT and EPRT |1| are refused and
EPSV listens on the connection's own IPv6 address; an IPv4 client's EPSV
gets an IPv4 port whatever the `ipv6` setting; no data socket listens on a
wildcard address."""
import ipaddress
import os
import re
import socket

import pytest

PASSWORD = "secret12"


def serve(site, bind, conf=()):
    site.add_user("anna", PASSWORD, masks=("*@127.0.0.1", "*@::1"))
    site.write("site/f.txt", "data\n", 0o644)
    for line in conf:
        site.conf(line)
    site.start(bind=bind)
    return site


def login(site, host):
    r = site.raw(host=host)
    r.cmd("USER anna")
    assert r.cmd("PASS " + PASSWORD)[-1].startswith("230")
    return r


def listeners(pid):
    """(address, port) of every listening TCP socket the process holds."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    found = []
    for table, size in (("tcp", 4), ("tcp6", 16)):
        with open("/proc/net/" + table) as f:
            for line in list(f)[1:]:
                cols = line.split()
                if cols[3] != "0A" or cols[9] not in inodes:
                    continue
                hexaddr, port = cols[1].split(":")
                raw = bytes.fromhex(hexaddr)
                # The kernel prints each 32-bit word in host (little-endian) order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, size, 4))
                found.append((str(ipaddress.ip_address(raw)), int(port, 16)))
    return found


def port_of(reply):
    return int(re.search(r"\|(\d+)\|\)$", reply[-1]).group(1))


def test_ipv6_control_connection_keeps_its_data_on_its_own_address(site):
    serve(site, "::1", conf=("ipv6 1", "ipv6_rfc_response 1"))
    r = login(site, "::1")
    pid = site.one_daemon()
    for command in ("PASV", "CPSV"):
        answer = r.cmd(command)
        assert answer[-1].startswith("425 Can't open passive connection"), (command, answer)
    for command in ("EPSV 1", "EPRT |1|127.0.0.1|2000|", "PORT 127,0,0,1,7,208"):
        assert r.cmd(command) == ["522 Network protocol 1 not supported, use (2)"], command
    assert listeners(pid) == []

    epsv = r.cmd("EPSV")
    assert re.fullmatch(r"229 Entering Extended Passive Mode \(\|\|\|\d+\|\)", epsv[-1]), epsv
    assert listeners(pid) == [("::1", port_of(epsv))]
    d = socket.create_connection(("::1", port_of(epsv)), timeout=10)
    assert r.cmd("NLST")[-1].startswith("150")
    assert d.makefile("rb").read().strip() == b"f.txt"
    d.close()
    assert r.reply()[-1].startswith("226")

    assert r.cmd("EPSV EXTENDED")[-1].startswith("200")
    assert re.fullmatch(r"229 Entering Extended Passive Mode \(\|2\|::1\|\d+\|\)", r.cmd("EPSV 2")[-1])
    assert r.cmd("EPSV ALL")[-1].startswith("200")
    assert r.cmd("EPSV 1") == ["522 Network protocol 1 not supported, use (2)"]
    r.close()


@pytest.mark.parametrize("bind,conf", [
    ("127.0.0.1", ("ipv6 1", "pasv_addr6 ::1")),
    ("::", ("ipv6 1", "pasv_addr6 ::1")),
    ("127.0.0.1", ()),
], ids=["ipv6-on", "ipv4-mapped", "ipv6-off"])
def test_ipv4_client_gets_ipv4_ports_whatever_the_ipv6_setting(site, bind, conf):
    serve(site, bind, conf=conf)
    r = login(site, "127.0.0.1")
    pid = site.one_daemon()
    epsv = r.cmd("EPSV")
    assert re.fullmatch(r"229 Entering Extended Passive Mode \(\|1\|127\.0\.0\.1\|\d+\|\)", epsv[-1]), epsv
    assert listeners(pid) == [("127.0.0.1", port_of(epsv))]
    pasv = r.cmd("PASV")[-1]
    assert pasv.startswith("227") and "(127,0,0,1," in pasv, pasv
    assert [a for a, _ in listeners(pid)] == ["127.0.0.1"]
    for command in ("EPSV 2", "EPRT |2|::1|2000|"):
        assert r.cmd(command) == ["522 Network protocol 2 not supported, use (1)"], command
    r.close()
