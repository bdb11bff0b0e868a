import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from kvsite import Site  # noqa: E402


@pytest.fixture
def site(tmp_path):
    s = Site(tmp_path)
    yield s
    s.stop()
