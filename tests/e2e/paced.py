"""Sessions that move data in a speed-limited section, for the pacing tests
and bench/pace_bench.py: each runs one RETR or STOR in a thread of its own
(reading or sending as fast as it can, or at a client rate), counts what it
moved and the longest stand-still of its data connection; the control
connection stays free for STAT and NOOP from the caller meanwhile."""
import ftplib
import os
import socket
import threading
import time

BLOCK = 64 * 1024


class Transfer(threading.Thread):
    def __init__(self, port, user, password, command, name, client_rate=None, ascii=False, data=None):
        super().__init__(daemon=True)
        self.command, self.name = command, name
        self.client_rate, self.data = client_rate, data or bytes(BLOCK)
        self.moved = 0
        self.max_pause = 0.0
        self.pause_from = None  # monotonic time from which stand-stills count
        self.failed = None
        self.stop = threading.Event()
        self.started = threading.Event()
        self.ftp = ftplib.FTP()
        self.ftp.connect("127.0.0.1", port, timeout=30)
        self.ftp.login(user, password)
        self.ftp.voidcmd("TYPE A" if ascii else "TYPE I")
        self.conn = None

    def run(self):
        try:
            self.conn = self.connect()
            self.conn.settimeout(30)
            self.started.set()
            start = last = time.monotonic()
            while not self.stop.is_set():
                if self.command == "RETR":
                    got = self.conn.recv(BLOCK)
                    if not got:
                        break
                    n = len(got)
                else:
                    n = self.conn.send(self.data)
                now = time.monotonic()
                if self.pause_from is not None and last >= self.pause_from:
                    self.max_pause = max(self.max_pause, now - last)
                last = now
                self.moved += n
                if self.client_rate:
                    ahead = start + self.moved / self.client_rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
        except (OSError, EOFError, ftplib.Error) as e:
            if not self.stop.is_set():  # not the close() that ends it
                self.failed = e
        finally:
            self.started.set()

    def connect(self):
        """The data connection of the transfer. A client that reads slowly
        keeps a small receive buffer, so that the server soon sees it slow
        (the kernel's default would take megabytes before it fills)."""
        if not (self.client_rate and self.command == "RETR"):
            return self.ftp.transfercmd("%s %s" % (self.command, self.name))
        host, port = self.ftp.makepasv()
        conn = socket.socket()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BLOCK)
        conn.settimeout(30)
        conn.connect((host, port))
        resp = self.ftp.sendcmd("%s %s" % (self.command, self.name))
        if not resp.startswith("1"):
            conn.close()
            raise ftplib.error_reply(resp)
        return conn

    def control(self, command):
        """Sends command on the control connection during the transfer:
        (seconds to the reply, reply)."""
        start = time.monotonic()
        self.ftp.putcmd(command)
        answer = self.ftp.getmultiline()
        return time.monotonic() - start, answer

    def close(self):
        self.stop.set()
        self.join(10)
        for s in (self.conn, self.ftp.sock):
            try:
                if s:
                    s.close()
            except OSError:
                pass


def section_rate(moved, warm, window):
    """Bytes per second moved together over `window` seconds after `warm`
    seconds: `moved()` gives the running total."""
    time.sleep(warm)
    t0, b0 = time.monotonic(), moved()
    time.sleep(window)
    return (moved() - b0) / (time.monotonic() - t0)


def daemon_io(pid):
    """The kernel's I/O counters of a process (/proc/<pid>/io)."""
    with open("/proc/%d/io" % pid) as f:
        return {k: int(v) for k, v in (line.split(":") for line in f)}


def daemon_cpu(pid):
    """User and system CPU seconds of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = float(os.sysconf("SC_CLK_TCK"))
    return (int(fields[11]) + int(fields[12])) / tick
