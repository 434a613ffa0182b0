# SPDX-License-Identifier: MIT
import pytest

import standin


@pytest.fixture
def rig():
    with standin.Rig() as r:
        yield r
