"""README's "Stopping, upgrading and removing a site", run as written on a
site that the installed newsite.py made and korvexd served: its commands
with this run's prefix, site and configuration in place of /usr/local,
/korvex and /etc/korvex.conf."""
import os
import re
import signal
import subprocess

from kvsite import BUILD, SRC
from test_install import NAME, PASSWORD, Activated, conf_value, exec_start, newsite


def section_blocks(title):
    """The command blocks (lines indented by four blanks) of a README section."""
    with open(os.path.join(SRC, "README.md")) as f:
        text = f.read()
    section = text.split("\n### %s\n" % title, 1)[1].split("\n#", 1)[0]
    blocks, current = [], []
    for line in section.splitlines():
        if line.startswith("    "):
            current.append(line[4:])
        elif line.strip() or not current:
            if current:
                blocks.append(current)
            current = []
    return blocks + ([current] if current else [])


def as_here(lines, prefix, root, conf, manifest):
    text = "\n".join(lines)
    text = text.replace("/usr/local", "@PREFIX@").replace("/etc/korvex.conf", "@CONF@")
    text = re.sub(r"(?<![\w@/])/korvex\b", "@ROOT@", text)
    text = text.replace("build/install_manifest.txt", manifest)
    return text.replace("@PREFIX@", prefix).replace("@CONF@", conf).replace("@ROOT@", root)


def ipc_objects(key):
    out = subprocess.run(["ipcs", "-m", "-s"], capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if l.lower().startswith(("0x%08x" % key, "0x%08x" % (key + 1)))]


def test_upgrade_and_removal_lines_work_on_a_new_site_and_leave_nothing(tmp_path):
    # /usr/local as Debian has it before the install: sbin, share and lib.
    prefix = str(tmp_path / "usr-local")
    for d in ("sbin", "share", "lib"):
        os.makedirs(os.path.join(prefix, d))
    # The install writes build/install_manifest.txt, which tests beside
    # this one rewrite with their own installs: this one's goes to a file
    # of its own, bound over it in a mount namespace.
    manifest = str(tmp_path / "install_manifest.txt")
    open(manifest, "w").close()
    shared = os.path.join(BUILD, "install_manifest.txt")
    if not os.path.exists(shared):
        open(shared, "a").close()
    subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount --bind "$0" "$1" && exec cmake --install "$2" --strip --prefix "$3"',
                    manifest, shared, BUILD, prefix], check=True, capture_output=True, timeout=120)
    root, conf = str(tmp_path / "korvex"), str(tmp_path / "etc" / "korvex.conf")
    os.makedirs(os.path.dirname(conf))
    r = newsite(prefix, root, conf)
    assert r.returncode == 0, r.stderr
    key = int(conf_value(conf, "ipc_key"), 16)
    site = Activated(exec_start(prefix), conf)
    try:
        site.login(NAME, PASSWORD).quit()
        os.killpg(site.proc.pid, signal.SIGTERM)  # the launcher stopped, as the section begins
        site.proc.wait(timeout=10)
        assert ipc_objects(key)  # the directory-log cache stays once made
        run_section(prefix, root, conf, manifest)
        assert ipc_objects(key) == []
    finally:
        # However the test ends, nothing of the site stays in System V IPC.
        for k in (key, key + 1):
            for flag in ("-M", "-S"):
                subprocess.run(["ipcrm", flag, "0x%x" % k], capture_output=True)
    assert not os.path.exists(root) and not os.path.exists(conf)
    left = sorted(os.path.relpath(os.path.join(d, n), prefix) for d, dirs, files in os.walk(prefix)
                  for n in dirs + files)
    assert left == ["lib", "sbin", "share"]


def run_section(prefix, root, conf, manifest):
    blocks = section_blocks("Stopping, upgrading and removing a site")
    upgrade = [b for b in blocks if "mkstrings.py" in b[0]]
    assert len(upgrade) == 1, blocks
    strings = os.path.join(root, "bin", "kvstrings.bin")
    before = open(strings, "rb").read()
    r = subprocess.run(["sh", "-c", as_here(upgrade[0], prefix, root, conf, manifest)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert open(strings, "rb").read() == before  # the same defaults, compiled anew
    for block in blocks:
        if block is not upgrade[0]:
            r = subprocess.run(["sh", "-c", as_here(block, prefix, root, conf, manifest)], capture_output=True, text=True)
            assert "not found" not in r.stderr and "syntax error" not in r.stderr, r.stderr
