# SPDX-License-Identifier: MIT
# The tier's pytest hooks from the harness: the alone mark, the alone tests
# first and the others' guests at idle priority beside them, and a run in which
# every scenario was skipped is a skipped tier, for ctest.
from scenario_files import (guest_priority, pytest_collection_modifyitems,  # noqa: F401
                            pytest_configure, pytest_sessionfinish)
