"""Signals ending a session, and the log line format."""
import re
import signal
import time

from direct import read_reply, spawn

LINE = re.compile(r"^(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) \[(\d+) *\] (.*)$")


def log_lines(site, name):
    out = []
    for line in site.log(name).splitlines():
        m = LINE.match(line)
        assert m, "not a level-2 log line: %r" % line
        out.append((m.group(1), int(m.group(2)), m.group(3)))
    return out


def test_sigterm_before_login_exits_33_with_shifted_log_lines(site):
    site.conf("timezone 2")
    site.start()
    proc, client = spawn(site)
    assert read_reply(client)[-1].startswith("220 ")
    now = time.time()
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 33  # still root before login: no logout steps
    lines = log_lines(site, "error.log")
    assert [l[2] for l in lines] == [
        "WARNING : korvex was terminated from outside by other process",
        "ERROR:signal was received while we were blocking signals or while we were uid 0 -> "
        "skipping logout procedures and stoping korvex",
    ]
    for date, pid, _ in lines:
        assert pid == proc.pid
        shift = time.mktime(time.strptime(date, "%a %b %d %H:%M:%S %Y")) - now
        assert 7200 - 3 <= shift <= 7200 + 3
    client.close()


def test_pid_field_is_padded_to_six(site):
    site.start()
    proc, client = spawn(site)
    read_reply(client)
    proc.send_signal(signal.SIGUSR1)
    assert proc.wait(timeout=10) == 33
    text = site.log("error.log")
    assert re.search(r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} \[%-6.6s\] WARNING : korvex received signal %d$"
                     % (proc.pid, signal.SIGUSR1), text, re.M), text
    client.close()
