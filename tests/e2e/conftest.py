import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from kvsite import Site  # noqa: E402


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "kv_" + report.when, report)


@pytest.fixture(autouse=True)
def _site_removed_when_passed(request):
    """A test's directory (its sites, some of them gigabytes) goes when the
    test passed; a failed test keeps it and names it in its report."""
    # Asked for before the test's own fixtures, so that the site fixture
    # has stopped its servers before the directory goes.
    if "tmp_path" not in request.fixturenames:
        yield
        return
    path = request.getfixturevalue("tmp_path")
    yield
    reports = [getattr(request.node, "kv_" + w, None) for w in ("setup", "call")]
    if all(r is not None and r.passed for r in reports):
        shutil.rmtree(path, ignore_errors=True)
    else:
        request.node.add_report_section("teardown", "site", "kept for a look: %s" % path)


def pytest_sessionfinish(session, exitstatus):
    """After a run without failures nothing is left: also the directories
    that fixtures shared by several tests made (a demo site, a certificate)."""
    if exitstatus == 0 and not hasattr(session.config, "workerinput"):
        factory = getattr(session.config, "_tmp_path_factory", None)
        if factory is not None and factory._basetemp is not None:
            shutil.rmtree(factory._basetemp, ignore_errors=True)


# What the daemon logs when a reply would reach the client under a lock, or
# a command left a lock held: no test may see it.
LOCK_FAULTS = ("a write to the client while a lock is held", "a lock was still held when the session began to wait")


@pytest.fixture
def site(tmp_path):
    s = Site(tmp_path)
    yield s
    s.stop()
    errors = s.log("error.log")
    assert not [f for f in LOCK_FAULTS if f in errors], errors
