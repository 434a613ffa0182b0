# SPDX-License-Identifier: MIT
import os
import sys

import pytest

tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [tests, os.path.join(tests, "standins")]
import standin  # noqa: E402


@pytest.fixture
def rig():
    with standin.Rig() as r:
        yield r
