# SPDX-License-Identifier: MIT
"""What comes out of the VM, read on the host: the note-ons of a recorded MIDI
file, and the onsets, levels and timbres of a WAV file, found from the audio
alone.  Standard library only.

As a command, for scripts/demo:
    listen.py grid FILE.mid          the hits as a drum grid, one column a sixteenth
    listen.py trim IN.wav OUT.wav    IN without its silent start
"""
import array
import cmath
import math
import statistics
import sys
import wave

from kit import BLUE, PADS

TOLERANCE = 0.025  # seconds between a hit and its onset, the audio's start aside

# The General MIDI percussion names of the pads' notes.
DRUMS = {36: 'kick', 40: 'snare', 45: 'low tom', 46: 'open hi-hat', 49: 'crash'}


def _number(data, at):
    """A MIDI variable-length number at data[at:]: (value, where it ends)."""
    value = 0
    while True:
        value = value << 7 | data[at] & 0x7f
        at += 1
        if not data[at - 1] & 0x80:
            return value, at


def note_ons(data):
    """The note-ons (velocity > 0) of a standard MIDI file, in time order, as
    (seconds, note), and the length of a quarter note in seconds at the file's
    tempo (arecordmidi writes one)."""
    assert data[:4] == b'MThd', data[:16]
    division = int.from_bytes(data[12:14], 'big')
    assert not division & 0x8000, 'time code division'
    at = 8 + int.from_bytes(data[4:8], 'big')
    tempos, notes = set(), []
    while at < len(data):
        assert data[at:at + 4] == b'MTrk', (at, data[at:at + 8])
        end = at + 8 + int.from_bytes(data[at + 4:at + 8], 'big')
        at += 8
        tick = status = 0
        while at < end:
            delta, at = _number(data, at)
            tick += delta
            if data[at] & 0x80:
                status = data[at]
                at += 1
            if status == 0xff:  # meta: type, length, data
                kind = data[at]
                length, at = _number(data, at + 1)
                if kind == 0x51:
                    tempos.add(int.from_bytes(data[at:at + length], 'big'))
                at += length
            elif status in (0xf0, 0xf7):  # system exclusive: length, data
                length, at = _number(data, at)
                at += length
            else:
                if status & 0xf0 == 0x90 and data[at + 1] > 0:
                    notes.append((tick, data[at]))
                at += 1 if status & 0xf0 in (0xc0, 0xd0) else 2
    assert len(tempos) <= 1, tempos
    quarter = (tempos.pop() if tempos else 500000) / 1e6
    return sorted((tick * quarter / division, note) for tick, note in notes), quarter


def grid(hits, quarter):
    """The hits as lines of a drum grid: a row per pad, a column per sixteenth
    from the first hit, whole bars of four beats."""
    sixteenth = quarter / 4
    start = hits[0][0]
    marks = {(note, round((t - start) / sixteenth)) for t, note in hits}
    columns = -(-(max(column for _, column in marks) + 1) // 16) * 16
    label = '{:<7}{:>4}  {:<12}'
    head = ''.join(str(c // 4 % 4 + 1) if c % 4 == 0 else '.' for c in range(columns))
    lines = [label.format('pad', 'note', 'drum') + bars(head)]
    for pad in PADS:
        row = ''.join('x' if (pad.note, c) in marks else '-' for c in range(columns))
        lines.append(label.format(pad.colour, pad.note, DRUMS[pad.note]) + bars(row))
    return lines


def bars(cells):
    """Cells laid out a character each, spaced, a bar line every sixteen."""
    return ''.join(('|' if c % 16 == 0 else ' ') + cell for c, cell in enumerate(cells)) + '|'


class Sound:
    """A 16-bit WAV file, its channels mixed to one."""

    def __init__(self, path):
        with wave.open(str(path)) as w:
            assert w.getsampwidth() == 2, w.getparams()
            self.rate, channels = w.getframerate(), w.getnchannels()
            frames = array.array('h', w.readframes(w.getnframes()))
        if sys.byteorder == 'big':
            frames.byteswap()
        self.samples = [sum(frames[i:i + channels]) / channels / 32768
                        for i in range(0, len(frames), channels)]
        self.seconds = len(self.samples) / self.rate
        self.hop = int(self.rate * 0.005)  # samples between the starts of level windows

    def levels(self, window=0.010, changes=False):
        """dBFS of each window, one every hop; of the sample-to-sample changes
        instead of the samples if asked (which weighs high frequencies up)."""
        x = self.samples
        if changes:
            x = [b - a for a, b in zip(x, x[1:])]
        size = int(self.rate * window)
        power = [v * v for v in x]
        return [10 * math.log10(sum(power[i:i + size]) / size + 1e-12)
                for i in range(0, len(power) - size, self.hop)]

    def time(self, k):
        """When the level window k starts."""
        return k * self.hop / self.rate

    def onsets(self, rise=9.0, floor=-58.0, apart=0.06):
        """Times at which the sound, above FLOOR dBFS, is RISE dB or more above
        where it was 10 to 20 ms before, overall or in its changes (a hi-hat over
        a ringing drum), at least APART seconds from each other."""
        level, changes = self.levels(), self.levels(changes=True)
        found = []
        for k in range(4, len(level)):
            grew = max(level[k] - max(level[k - 4:k - 1]), changes[k] - max(changes[k - 4:k - 1]))
            if level[k] > floor and grew >= rise and (not found or self.time(k - found[-1]) > apart):
                found.append(k)
        return [self.time(k) for k in found]

    def loudest(self, start, end, window=0.020):
        """The highest level, in dBFS, of the windows between two times."""
        a, b = max(0, int(start * self.rate)), int(end * self.rate)
        part = self.samples[a:b]
        size = int(self.rate * window)
        return max(10 * math.log10(sum(v * v for v in part[i:i + size]) / size + 1e-12)
                   for i in range(0, max(1, len(part) - size + 1), size // 2))

    EDGES = (0,) + tuple(50 * 2 ** (k / 2) for k in range(17))  # Hz: half octaves to 12.8 kHz

    def bands(self, t, size=2048):
        """The power in each band of the SIZE samples from time t."""
        i = max(0, int(t * self.rate))
        part = self.samples[i:i + size]
        part += [0.0] * (size - len(part))
        spectrum = _fft([v * (0.5 - 0.5 * math.cos(2 * math.pi * k / size)) for k, v in enumerate(part)])
        power = [abs(c) ** 2 for c in spectrum[:size // 2]]
        return [sum(power[int(lo * size / self.rate):int(hi * size / self.rate)])
                for lo, hi in zip(self.EDGES, self.EDGES[1:])]

    def timbre(self, t, size=2048):
        """What an onset at time t adds to each band, in dB below the
        band it adds most to: its spectral shape, over whatever still rang."""
        before = self.bands(t - 0.005 - size / self.rate, size)
        after = self.bands(t - 0.005, size)
        added = [max(a - b, 0.0) for a, b in zip(after, before)]
        top = max(added)
        return [max(10 * math.log10(v / top), -40.0) if v > 0 else -40.0 for v in added]


def timbre_distance(a, b):
    """Mean difference in dB between two spectral shapes."""
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def _fft(x):
    n = len(x)
    if n == 1:
        return list(x)
    even, odd = _fft(x[0::2]), _fft(x[1::2])
    turned = [cmath.exp(-2j * math.pi * k / n) * odd[k] for k in range(n // 2)]
    return [e + t for e, t in zip(even, turned)] + [e - t for e, t in zip(even, turned)]


def trim(source, target, before=0.25, quiet=-70.0):
    """Copies a WAV file without the silence at its start: from BEFORE seconds
    ahead of the first 10 ms louder than QUIET dBFS."""
    sound = Sound(source)
    first = next((k for k, level in enumerate(sound.levels()) if level > quiet), 0)
    skip = max(0, int((sound.time(first) - before) * sound.rate))
    with wave.open(str(source)) as r, wave.open(str(target), 'wb') as w:
        w.setparams(r.getparams())
        r.setpos(skip)
        w.writeframes(r.readframes(r.getnframes() - skip))



def assert_beat_heard(wav, midi):
    """A rendering of a recorded beat has an onset on every step of it that strikes
    more than the open hi-hat, and none off the beat.  The hi-hat alone is not
    looked for: in this soundfont it is some 20 dB softer than the other drums
    and rings under whatever was struck a step before."""
    hits, _ = note_ons(midi)
    steps = []  # (time, notes) of the pads struck together
    for t, note in hits:
        if steps and t - steps[-1][0] <= TOLERANCE:
            steps[-1][1].add(note)
        else:
            steps.append((t, {note}))
    onsets = Sound(wav).onsets()
    assert onsets, 'no onset at all'
    nearest = [min(steps, key=lambda s: abs(o - onsets[0] + steps[0][0] - s[0])) for o in onsets]
    offset = statistics.median(o - t for o, (t, _) in zip(onsets, nearest))
    table = f'steps  {[round(t, 3) for t, _ in steps]}\nonsets {[round(o - offset, 3) for o in onsets]}'
    assert all(abs(o - offset - t) <= TOLERANCE for o, (t, _) in zip(onsets, nearest)), f'onsets off the beat\n{table}'
    unheard = [round(t, 3) for t, notes in steps
               if notes != {BLUE.note} and not any(abs(o - offset - t) <= TOLERANCE for o in onsets)]
    assert not unheard, f'steps not heard: {unheard}\n{table}'

def main(argv):
    if len(argv) == 3 and argv[1] == 'grid':
        with open(argv[2], 'rb') as f:
            hits, quarter = note_ons(f.read())
        if not hits:
            sys.exit('listen.py: no hits in ' + argv[2])
        print('\n'.join(grid(hits, quarter)))
    elif len(argv) == 4 and argv[1] == 'trim':
        trim(argv[2], argv[3])
    else:
        sys.exit(__doc__.split('As a command, for scripts/demo:\n')[1])


if __name__ == '__main__':
    main(sys.argv)
