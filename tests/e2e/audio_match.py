#!/usr/bin/python3
"""Whether a received recording carries a WAV file as the host played it: looped, at its own speed,
its first channel on the left and its second (or its only one) on the right.

The recording is cut into blocks of BLOCK_SECONDS after the decoder's start-up. The first blocks find
where in the file the stream began; from there each block is matched against the stretch of the file
where the previous one ended, within MARGIN_SECONDS either way, at the lag (to a sixteenth of a sample)
where the two correlate best. Per channel that gives the correlation of the whole recording with the
file as aligned (blocks of the file quieter than SILENT_DB are not compared), the worst block's, and the
recording's level against the file's. The recording is read block by block, so an hour of it costs no
more memory than a minute.

A recording matches when each channel's level is within LEVEL_TOLERANCE_DB of the file's and its
correlation is at least MIN_CORRELATION over the whole recording and MIN_BLOCK_CORRELATION in every
block: silence, another signal, swapped channels or a stretch of lost audio all fail.

  audio_match.py SENT.wav RECEIVED.wav     prints what it measured; exit 1 when they do not match
"""

import json
import math
import sys
import wave

import numpy
from scipy import signal as scipy_signal
from scipy.io import wavfile

BLOCK_SECONDS = 1.0
SKIP_SECONDS = 0.3  # the decoder's start-up
SEARCH_SECONDS = 2.0  # of the recording, to find where in the file the stream began
MARGIN_SECONDS = 0.05
SILENT_DB = -60.0  # RMS, dBFS
LEVEL_TOLERANCE_DB = 1.0
MIN_CORRELATION = 0.95
MIN_BLOCK_CORRELATION = 0.8
STEPS = 16  # sub-sample steps of the lag


class Unreadable(Exception):
    pass


def read_sent(path):
    """The file as the host plays it: (frames, 2) float64 in [-1, 1], and its rate."""
    try:
        rate, data = wavfile.read(path)
    except (OSError, ValueError) as error:
        raise Unreadable(f"cannot read {path}: {error}")
    if data.dtype == numpy.uint8:
        data = (data.astype(numpy.float64) - 128.0) / 128.0
    elif data.dtype.kind == "i":
        data = data.astype(numpy.float64) / float(-numpy.iinfo(data.dtype).min)
    else:
        data = data.astype(numpy.float64)
    if data.ndim == 1:
        data = data[:, None]
    if data.shape[0] == 0:
        raise Unreadable(f"{path} holds no audio")
    return numpy.stack([data[:, 0], data[:, min(1, data.shape[1] - 1)]], axis=1), rate


class Received:
    """The recording, read a block at a time."""

    def __init__(self, path):
        try:
            self.wav = wave.open(str(path), "rb")
        except (OSError, EOFError, wave.Error) as error:
            raise Unreadable(f"cannot read {path}: {error}")
        self.rate = self.wav.getframerate()
        self.channels = self.wav.getnchannels()
        if self.wav.getsampwidth() != 2:
            raise Unreadable(f"{path} is not 16-bit")

    def read(self, frames):
        raw = self.wav.readframes(frames)
        x = numpy.frombuffer(raw, dtype="<i2").astype(numpy.float64) / 32768.0
        return x.reshape(-1, self.channels)

    def close(self):
        self.wav.close()


class FileAtRate:
    """Stretches of the looped file at the recording's rate. A stretch always starts on a file sample
    that falls on the recording's sample grid, so that an aligned recording lines up on whole samples."""

    def __init__(self, audio, rate, to_rate):
        self.audio, self.rate, self.to_rate = audio, rate, to_rate
        g = math.gcd(int(rate), int(to_rate))
        self.up, self.down = int(to_rate) // g, int(rate) // g

    def stretch(self, start_seconds, seconds):
        """(start in seconds, (frames, 2) at the recording's rate) covering at least the asked stretch."""
        first = math.floor(start_seconds * self.rate / self.down) * self.down
        count = math.ceil((start_seconds + seconds) * self.rate) - first + 2 * self.down
        index = numpy.arange(first, first + count) % self.audio.shape[0]
        part = self.audio[index]
        if self.up != self.down:
            pad = 64 * self.down  # room for the filter at both ends
            wide = self.audio[numpy.arange(first - pad, first + count + pad) % self.audio.shape[0]]
            part = scipy_signal.resample_poly(wide, self.up, self.down, axis=0)[pad * self.up // self.down :]
            part = part[: count * self.up // self.down]
        return first / self.rate, part


def _norms(y, length):
    """sqrt(sum of y[k:k+length]**2) for every k."""
    c = numpy.concatenate([[0.0], numpy.cumsum(y * y)])
    return numpy.sqrt(numpy.maximum(c[length:] - c[:-length], 0.0))


def best_lag(x, y, refine=True):
    """Where x sits in y (y is the longer): (lag in samples of y, to 1/STEPS of a sample when refine,
    correlation there, the correlation's sum there, |x|, |y at the lag|)."""
    n = 1 << int(math.ceil(math.log2(len(x) + len(y))))
    product = numpy.conj(numpy.fft.rfft(x, n)) * numpy.fft.rfft(y, n)
    lags = len(y) - len(x) + 1
    sums = numpy.fft.irfft(product, n)[:lags]
    norms = _norms(y, len(x))
    x_norm = math.sqrt(float(numpy.dot(x, x)))
    floor = max(1e-9, 1e-3 * float(numpy.max(norms)))

    def norm_at(lag):
        lo = int(math.floor(lag))
        hi = min(lo + 1, lags - 1)
        return max(norms[lo] + (norms[hi] - norms[lo]) * (lag - lo), floor)

    r = sums / (x_norm * numpy.maximum(norms, floor) + 1e-30)
    k = int(numpy.argmax(r))
    best = (float(r[k]), float(sums[k]), float(k))
    if refine:
        # The correlation between whole samples, from the same cross-spectrum: halving steps either side.
        weighted = product.copy()
        weighted[1:] *= 2.0
        if n % 2 == 0:
            weighted[-1] /= 2.0
        radians = 2.0 * math.pi * numpy.arange(len(product)) / n
        step = 0.5
        while step >= 1.0 / STEPS:
            centre = best[2]
            for lag in (centre - step, centre + step):
                if 0 <= lag <= lags - 1:
                    s = float(numpy.real(numpy.dot(weighted, numpy.exp(1j * radians * lag)))) / n
                    value = s / (x_norm * norm_at(lag) + 1e-30)
                    if value > best[0]:
                        best = (value, s, lag)
            step /= 2
    return best[2], best[0], best[1], x_norm, float(norm_at(best[2]))


def compare(sent_path, received_path):
    """What the recording holds of the sent file; see the top of this file."""
    sent, sent_rate = read_sent(sent_path)
    received = Received(received_path)
    try:
        return _compare(sent, sent_rate, received)
    finally:
        received.close()


def _compare(sent, sent_rate, received):
    rate = received.rate
    result = {"seconds_compared": 0.0, "blocks": 0, "channels": [], "lag_wander_ms": 0.0}
    if received.channels != 2:
        result["problem"] = f"the recording has {received.channels} channel(s), not 2"
        return result
    received.read(int(SKIP_SECONDS * rate))
    block = int(BLOCK_SECONDS * rate)
    file = FileAtRate(sent, sent_rate, rate)
    loop_seconds = sent.shape[0] / sent_rate

    # Where the stream began: the first seconds of the recording against the whole file, both channels.
    search = received.read(int(SEARCH_SECONDS * rate))
    if search.shape[0] < block:
        result["problem"] = "too little audio in the recording to compare"
        return result
    whole_start, whole = file.stretch(0.0, loop_seconds + search.shape[0] / rate)
    lag = best_lag(search[:, 0] + search[:, 1], whole[:, 0] + whole[:, 1], refine=False)[0]
    at = whole_start + lag / rate  # file time of the recording's current block
    first_at = at

    sums = numpy.zeros(2)
    x_energy = numpy.zeros(2)
    y_energy = numpy.zeros(2)
    worst = [1.0, 1.0]
    compared = [0, 0]
    pending = search
    expected_drift = 0.0
    while True:
        if pending.shape[0] < block:
            more = received.read(block - pending.shape[0])
            pending = numpy.concatenate([pending, more]) if more.shape[0] else pending
        if pending.shape[0] < block:
            break
        x, pending = pending[:block], pending[block:]
        start, y = file.stretch(at - MARGIN_SECONDS, BLOCK_SECONDS + 2 * MARGIN_SECONDS)
        silent = [20 * math.log10(max(1e-12, math.sqrt(float(numpy.mean(y[:, c] ** 2))))) < SILENT_DB for c in (0, 1)]
        lags = []
        for c in (0, 1):
            if silent[c]:
                continue
            lag, r, s, xn, yn = best_lag(x[:, c], y[:, c])
            sums[c] += s
            x_energy[c] += xn * xn
            y_energy[c] += yn * yn
            worst[c] = min(worst[c], r)
            compared[c] += 1
            lags.append(lag)
        result["blocks"] += 1
        expected_drift += BLOCK_SECONDS
        if lags:
            at = start + float(numpy.mean(lags)) / rate + BLOCK_SECONDS
        else:
            at += BLOCK_SECONDS
        wander = (at - first_at - expected_drift + loop_seconds / 2) % loop_seconds - loop_seconds / 2
        result["lag_wander_ms"] = max(result["lag_wander_ms"], abs(wander) * 1000.0)
    result["seconds_compared"] = result["blocks"] * BLOCK_SECONDS
    for c in (0, 1):
        if compared[c] == 0:
            result["channels"].append({"blocks_compared": 0})
            continue
        result["channels"].append({
            "blocks_compared": compared[c],
            "correlation": float(sums[c] / math.sqrt(max(x_energy[c] * y_energy[c], 1e-30))),
            "worst_block_correlation": float(worst[c]),
            "level_difference_db": float(10 * math.log10(max(x_energy[c], 1e-30) / max(y_energy[c], 1e-30))),
        })
    return result


def problems(result):
    """What keeps the recording from matching the file, as sentences; [] when it matches."""
    if "problem" in result:
        return [result["problem"]]
    out = []
    for name, c in zip(("left", "right"), result["channels"]):
        if c["blocks_compared"] == 0:
            out.append(f"the file's {name} channel is silent throughout: nothing to compare")
            continue
        if abs(c["level_difference_db"]) > LEVEL_TOLERANCE_DB:
            out.append(f"{name} channel {c['level_difference_db']:+.1f} dB from the file's level")
        if c["correlation"] < MIN_CORRELATION:
            out.append(f"{name} channel correlates {c['correlation']:.3f} with the file (at least {MIN_CORRELATION})")
        elif c["worst_block_correlation"] < MIN_BLOCK_CORRELATION:
            out.append(f"{name} channel correlates {c['worst_block_correlation']:.3f} with the file in its worst "
                       f"{BLOCK_SECONDS:g} s block (at least {MIN_BLOCK_CORRELATION})")
    return out


def describe(result):
    if "problem" in result:
        return result["problem"]
    parts = []
    for name, c in zip(("left", "right"), result["channels"]):
        if c["blocks_compared"]:
            parts.append(f"{name} correlation {c['correlation']:.4f} (worst block {c['worst_block_correlation']:.4f}), "
                         f"level {c['level_difference_db']:+.2f} dB")
    return f"{result['seconds_compared']:.0f} s compared: " + "; ".join(parts)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        result = compare(sys.argv[1], sys.argv[2])
    except Unreadable as error:
        print(error, file=sys.stderr)
        return 2
    print(json.dumps(result, indent=1))
    found = problems(result)
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
