"""Start one daemon directly on an accepted loopback connection, so that a
test can read its exit status (a super-server does not report it)."""
import socket
import subprocess


def spawn(site):
    """(process, client socket) for one session of an already built site."""
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    client = socket.create_connection(lsock.getsockname(), timeout=10)
    conn, _ = lsock.accept()
    lsock.close()
    proc = subprocess.Popen(site.command(), stdin=conn, stdout=conn, stderr=subprocess.DEVNULL)
    conn.close()
    return proc, client


def read_reply(sock):
    """Lines of one reply, up to the final "NNN " line ([] when the server closes)."""
    buf, lines = b"", []
    while True:
        while b"\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return lines
            buf += chunk
        line, buf = buf.split(b"\n", 1)
        text = line.rstrip(b"\r").decode("latin-1")
        lines.append(text)
        if len(text) >= 4 and text[:3].isdigit() and text[3] == " ":
            return lines
