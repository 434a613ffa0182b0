# SPDX-License-Identifier: MIT
# The whole path heard: an emulated USB kit plays through the bridge into Debian's
# FluidSynth, set up as the README says (scenarios/synth.sh), and what the synth
# rendered is checked against the hits arecordmidi recorded, from the audio alone.
# On this machine's own release and architecture only: the guest runs the host's FluidSynth
# (boot-synth).
import array
import itertools
import math
import os
import random
import re
import statistics
import subprocess
import tarfile
import wave

from listen import TOLERANCE, Sound, note_ons, timbre_distance
from scenario_files import judge, runs

import kit

here = os.path.dirname(os.path.abspath(__file__))

# (pad, milliseconds to the next hit or the end).  First each pad alone, every sound
# dying away before the next hit, then all five in quick succession, none right
# after one that rings in the same bands.  This soundfont's open hi-hat is some
# 20 dB softer than the other drums and its crash rings for over a second, so the
# hi-hat is never hit while the crash rings.
ALONE = [(kit.YELLOW, 1200), (kit.ORANGE, 700), (kit.RED, 700), (kit.BLUE, 1100), (kit.GREEN, 2100)]
QUICK = [(kit.YELLOW, 300), (kit.BLUE, 300), (kit.ORANGE, 300), (kit.GREEN, 300), (kit.RED, 1800)]
PLAN = ALONE + QUICK

SILENT = -60.0     # dBFS: nothing sounds (the softest pad, the hi-hat, peaks near -47)
DISTINCT = 3.0     # dB: spectral shapes of two pads differ at least this much on average
BY_NOTE = {pad.note: pad for pad in kit.PADS}


def boot(tmp_path, scenario, *args):
    """Runs a scenario with FluidSynth in the guest; the directory its files went to."""
    data, log = tmp_path / 'data.tgz', tmp_path / 'console.log'
    rc = subprocess.call([os.path.join(here, '..', 'harness', 'host', 'boot-synth'), '--data', str(data), '--logs', str(tmp_path),
                          scenario, *args])
    console = log.read_text(errors='replace')
    if rc != 0:
        print(console)
    judge(rc, console, scenario, re.search(r'^PASS\r?$', console, re.M) is not None)
    out = tmp_path / 'out'
    with tarfile.open(data) as tar:
        tar.extractall(out)
    return out


def heard(onsets, hits):
    """The audio's start on the hits' clock, taking the onsets to be the hits in
    time order (the median of their differences), and a table of both."""
    assert len(onsets) == len(hits), f'{len(onsets)} onsets for {len(hits)} hits:\n' \
        f'onsets {[round(t, 3) for t in onsets]}\nhits   {[round(t, 3) for t, _ in hits]}'
    offset = statistics.median(o - t for o, (t, _) in zip(onsets, hits))
    rows = [f'{t:7.3f}  {BY_NOTE[n].colour:<7}{o - offset:7.3f} {(o - offset - t) * 1000:+4.0f} ms'
            for o, (t, n) in zip(onsets, hits)]
    return offset, '\n'.join(['hit at   pad     onset  off by'] + rows)


@runs('vm', 'synth.sh')
def test_synth(tmp_path):
    out = boot(tmp_path, 'synth.sh', *(f'{pad.colour}:{ms}' for pad, ms in PLAN))
    hits, _ = note_ons((out / 'hits.mid').read_bytes())
    assert [note for _, note in hits] == [pad.note for pad, _ in PLAN], hits

    sound = Sound(out / 'synth.wav')
    onsets = sound.onsets()
    offset, table = heard(onsets, hits)
    print(f'{sound.seconds:.2f} s of audio, from {-offset:.3f} s on the recording\'s clock\n{table}')
    for o, (t, _) in zip(onsets, hits):
        assert abs(o - offset - t) <= TOLERANCE, table

    # Silence before the first hit, where each pad alone has died away, and at the end.
    quiet = [(0.0, hits[0][0] + offset - TOLERANCE)]
    quiet += [(t + offset - 0.2, t + offset - TOLERANCE) for t, _ in hits[1:len(ALONE) + 1]]
    quiet += [(sound.seconds - 0.3, sound.seconds)]
    for start, end in quiet:
        level = sound.loudest(start, end)
        assert level < SILENT, f'{level:.0f} dBFS from {start:.2f} s to {end:.2f} s\n{table}'

    # The pads alone: no two sound alike.  The drums are 4.5 dB apart or more; a
    # piano playing the same notes has a pair under 2 dB, differing in pitch, not kind.
    timbres = {BY_NOTE[n].colour: sound.timbre(o) for o, (_, n) in zip(onsets, hits[:len(ALONE)])}
    for a, b in itertools.combinations(timbres, 2):
        distance = timbre_distance(timbres[a], timbres[b])
        assert distance >= DISTINCT, f'{a} and {b} sound alike ({distance:.1f} dB apart): {timbres}'


def test_listening(tmp_path):
    """The analysis on sounds made to measure: tone and noise bursts at known times,
    one soft noise burst over a loud low tone's tail (as a hi-hat over a tom), a
    silent stretch, and bursts of one kind alike, of two kinds apart."""
    rate, rng = 44100, random.Random(1)
    bursts = [  # start, seconds, dBFS, decay time constant, kind
        (0.5, 0.4, -20, 0.05, 'tone'), (1.0, 0.4, -25, 0.08, 'noise'), (1.6, 0.8, -20, 0.4, 'tone'),
        (1.9, 0.3, -45, 0.05, 'noise'), (3.5, 0.4, -20, 0.05, 'tone')]
    x = [0.0] * int(4 * rate)
    for start, length, dbfs, decay, kind in bursts:
        for i in range(int(length * rate)):
            wave_ = math.sin(2 * math.pi * 150 * i / rate) if kind == 'tone' else rng.uniform(-1, 1)
            x[int(start * rate) + i] += 10 ** (dbfs / 20) * math.exp(-i / rate / decay) * wave_
    frames = array.array('h', (max(-32768, min(32767, round(v * 32767))) for v in x for _ in (0, 1)))
    with wave.open(str(tmp_path / 'made.wav'), 'wb') as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames.tobytes())

    sound = Sound(tmp_path / 'made.wav')
    onsets = sound.onsets()
    assert len(onsets) == len(bursts), onsets
    for o, (start, *_) in zip(onsets, bursts):
        assert abs(o - start) <= 0.01, onsets
    assert sound.loudest(2.7, 3.4) < SILENT
    assert sound.loudest(1.6, 1.8) > SILENT
    tone, noise, tone_again = (sound.timbre(o) for o in (onsets[0], onsets[1], onsets[4]))
    assert timbre_distance(tone, tone_again) < DISTINCT < timbre_distance(tone, noise)
