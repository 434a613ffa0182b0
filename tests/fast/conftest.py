import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "standins"))
import standin  # noqa: E402


@pytest.fixture
def rig():
    with standin.Rig() as r:
        yield r
