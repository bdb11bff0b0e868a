"""Signals ending a session, and the log line format."""
import re
import signal
import time

import pytest

from direct import read_reply, spawn

LINE = re.compile(r"^(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) \[(\d+) *\] (.*)$")


def log_lines(site, name):
    out = []
    for line in site.log(name).splitlines():
        m = LINE.match(line)
        assert m, "not a level-2 log line: %r" % line
        out.append((m.group(1), int(m.group(2)), m.group(3)))
    return out


def test_sigterm_before_login_ends_the_session_with_shifted_log_lines(site):
    site.conf("timezone 2")
    site.start()
    proc, client = spawn(site)
    assert read_reply(client)[-1].startswith("220 ")
    now = time.time()
    proc.send_signal(signal.SIGTERM)
    # Before login too the handler only asks: the session end logs the cause.
    assert proc.wait(timeout=10) == 255
    lines = log_lines(site, "error.log")
    assert [l[2] for l in lines] == ["WARNING : korvex was terminated from outside by other process"]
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
    assert proc.wait(timeout=10) == 255
    text = site.log("error.log")
    assert re.search(r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} \[%-6.6s\] WARNING : korvex received signal %d$"
                     % (proc.pid, signal.SIGUSR1), text, re.M), text
    client.close()


def logged_in_session(site, name):
    site.add_user(name, "secret")
    site.start()
    proc, client = spawn(site)
    read_reply(client)
    client.sendall(b"USER %s\r\n" % name.encode())
    read_reply(client)
    client.sendall(b"PASS secret\r\n")
    if not read_reply(client)[-1].startswith("230"):
        proc.kill()
        pytest.fail("logins are not served in this build")
    return proc, client


def test_sigterm_after_login_logs_out_with_status_255(site):
    proc, client = logged_in_session(site, "termuser")
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 255
    assert [l[2] for l in log_lines(site, "error.log")] == [
        "WARNING : korvex was terminated from outside by other process"]
    assert any(text.startswith("LOGOUT: ") and '"termuser"' in text for _, _, text in log_lines(site, "login.log"))
    client.close()


def test_idle_time_out_after_login_exits_1(site):
    site.args += ["-t", "2"]
    proc, client = logged_in_session(site, "idleuser")
    assert read_reply(client)[-1].startswith("421 ")
    assert proc.wait(timeout=10) == 1
    texts = [text for _, _, text in log_lines(site, "login.log")]
    assert any(t.startswith("TIMEOUT: idleuser (") and t.endswith("timed out after being idle 2 seconds.")
               for t in texts), texts
    assert not any(t.startswith("LOGOUT:") for t in texts)
    client.close()
