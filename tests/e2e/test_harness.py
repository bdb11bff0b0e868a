"""The harness itself: a passed test leaves no site behind, a failed one
keeps its site and names it; test sites have ids no account of the machine
has."""
import os
import subprocess
import sys

from kvsite import Site

E2E = os.path.dirname(os.path.abspath(__file__))

INNER = '''
import os
def test_passes(site):
    site.start()
    site.login("kvtest", "kvtest").quit()
    with open(os.path.join(site.root, "big.bin"), "wb") as f:
        f.truncate(1 << 20)
def test_fails(site):
    site.start()
    assert False, "on purpose"
'''


def run_inner(tmp_path, *args):
    (tmp_path / "inner").mkdir(exist_ok=True)
    # The harness's own conftest, word for word.
    with open(os.path.join(E2E, "conftest.py")) as f:
        (tmp_path / "inner" / "conftest.py").write_text("import sys\nsys.path.insert(0, %r)\n" % E2E + f.read())
    (tmp_path / "inner" / "test_inner.py").write_text(INNER)
    base = tmp_path / "base"
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--basetemp", str(base),
                        str(tmp_path / "inner" / "test_inner.py")] + list(args),
                       capture_output=True, text=True, timeout=120, env=os.environ)
    return r, base


def test_a_passed_test_leaves_nothing_and_a_failed_one_keeps_its_site(tmp_path):
    r, base = run_inner(tmp_path)
    assert r.returncode == 1, r.stdout
    kept = str(base / "test_fails0")
    assert "kept for a look: " + kept in r.stdout
    assert os.path.isdir(os.path.join(kept, "site"))
    assert not os.path.exists(base / "test_passes0")
    # A run without failures leaves not even the shared directories.
    r, base = run_inner(tmp_path, "-k", "passes")
    assert r.returncode == 0, r.stdout
    assert not os.path.exists(base)


def test_site_ids_are_the_sites_own(tmp_path):
    s = Site(tmp_path)
    s.add_group("Staff")
    s.add_user("anna", "pw")
    s.add_user("bob", "pw", groups=("Staff",))
    s._finish()
    with open(s.path("etc/passwd")) as f:
        ids = [(int(l.split(":")[2]), int(l.split(":")[3])) for l in f]
    with open(s.path("etc/group")) as f:
        gids = [int(l.split(":")[2]) for l in f]
    assert all(uid > 40000 for uid, _ in ids) and all(g >= 40000 and g % 100 == 0 for g in gids), (ids, gids)
