# SPDX-License-Identifier: MIT
"""Short forms of the bench's endurance runs (bench/host_bench.py), with the same
checks: random records, and a sequencer refusing every tenth write."""
import random

import endurance
from drums import started


def test_random_records_play_only_their_pads(rig):
    records = endurance.random_records(10000, random.Random(5))
    outcome = endurance.random_run(started(rig), rig.ctl[0], records, timeout=20)
    assert outcome.passed, (outcome.fault_count, outcome.faults)
    # Enough of them hit pads for a wrong note to show.
    assert outcome.figures["pad_records"] > 1000


def test_every_tenth_write_refused(rig):
    outcome = endurance.refusing_run(started(rig), rig.ctl[0], 100)
    assert outcome.passed, (outcome.fault_count, outcome.faults)
    # Each refusal is followed by the note-off of every played pad that is up:
    # three after the first (blue, green, red), then four after a press and five
    # after a release, by turns.
    assert (outcome.figures["refused"], outcome.figures["sent_again"], outcome.figures["written"]) == \
        (10, 3 + 4 * 5 + 5 * 4, 90 + 43)
