# SPDX-License-Identifier: MIT
# The tier's pytest hooks from the harness: the alone mark, the slowest guests
# first, and a run in which every scenario was skipped is a skipped tier, for
# ctest.
from scenario_files import pytest_collection_modifyitems, pytest_configure, pytest_sessionfinish  # noqa: F401
