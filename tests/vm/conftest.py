# SPDX-License-Identifier: MIT
# The tier's pytest hook from the harness: a run in which every scenario was
# skipped is a skipped tier, for ctest.
from scenario_files import pytest_sessionfinish  # noqa: F401
