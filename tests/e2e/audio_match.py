#!/usr/bin/python3
"""Whether a received recording carries a WAV file as the host played it: looped, at its own speed,
its first channel on the left and its second (or its only one) on the right.

The recording is cut into blocks of BLOCK_SECONDS after the decoder's start-up. The first blocks find
where in the file the stream began; from there each block is matched against the stretch of the file
where the previous one ended, within MARGIN_SECONDS either way, at the lag (to a sixteenth of a sample)
where the two correlate best. Per channel that gives the correlation of the whole recording with the
file as aligned, the worst block's, and the recording's level against the file's, over the blocks
where the file's channel has sound; where it is silent (quieter than SILENT_DB), the recording's
loudest block there. The recording is read block by block, so an hour of it costs no more memory than
a minute.

A recording matches when, for each channel, where the file's has sound the recording's level is within
LEVEL_TOLERANCE_DB of the file's and its correlation is at least MIN_CORRELATION over the whole
recording and MIN_BLOCK_CORRELATION in every block, and where the file's is silent the recording's is
quieter than RECEIVED_SILENT_DB: silence, another signal, swapped channels, sound where there was none
or a stretch of lost audio all fail. A channel silent throughout (or a file silent throughout) is
judged by that level alone. The file is read as the host reads it, RIFF or RF64 (wav_layout).

  audio_match.py SENT.wav RECEIVED.wav     prints what it measured; exit 1 when they do not match
"""

import json
import math
import os
import struct
import sys
import wave

import numpy
from scipy import signal as scipy_signal

BLOCK_SECONDS = 1.0
SKIP_SECONDS = 0.3  # the decoder's start-up
SEARCH_SECONDS = 2.0  # of the recording, to find where in the file the stream began
MARGIN_SECONDS = 0.05
SILENT_DB = -60.0  # RMS, dBFS: a block of the file this quiet is silent
RECEIVED_SILENT_DB = -50.0  # and the recording's block must then be quieter than this
LEVEL_TOLERANCE_DB = 1.0
MIN_CORRELATION = 0.95
MIN_BLOCK_CORRELATION = 0.8
STEPS = 16  # sub-sample steps of the lag
GUID_TAIL = bytes.fromhex("00001000800000aa00389b71")  # of the PCM and float sub-formats, after the tag


class Unreadable(Exception):
    pass


def wav_layout(path):
    """Where a WAV file's audio is and what it holds, read as the host reads it: RIFF, or RF64 with its
    sizes in a ds64 chunk right after its header; its chunks walked within the size its header gives
    and the file's; its format before its audio. (format tag, channels, rate, bits, offset, bytes)."""
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            head = f.read(48)
            if len(head) < 12 or head[:4] not in (b"RIFF", b"RF64") or head[8:12] != b"WAVE":
                raise Unreadable(f"{path} is not a WAV file (no RIFF WAVE header)")
            data_64 = None
            if head[:4] == b"RIFF":
                end, at = struct.unpack("<I", head[4:8])[0] + 8, 12
            else:
                if len(head) < 48 or head[12:16] != b"ds64" or struct.unpack("<I", head[16:20])[0] < 28:
                    raise Unreadable(f"{path} is an RF64 file without its ds64 chunk of sizes")
                length, riff_64, data_64 = struct.unpack("<IQQ", head[16:36])
                if riff_64 + 8 != size or data_64 == 0:
                    raise Unreadable(f"{path} gives sizes in its ds64 chunk that do not fit it")
                end, at = riff_64 + 8, 20 + length + length % 2
            fmt = None
            while at < min(end, size):
                f.seek(at)
                header = f.read(8)
                if len(header) < 8:
                    break
                kind, length = header[:4], struct.unpack("<I", header[4:])[0]
                if kind == b"fmt ":
                    body = f.read(min(length, 40))
                    if len(body) < 16:
                        raise Unreadable(f"{path} has a format chunk too short to read")
                    tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
                    if tag == 0xFFFE:
                        extensible = len(body) >= 40 and body[28:40] == GUID_TAIL
                        tag = struct.unpack("<I", body[24:28])[0] if extensible else -1
                    fmt = (tag, channels, rate, bits)
                elif kind == b"data":
                    if fmt is None:
                        raise Unreadable(f"{path} has no format chunk before its audio")
                    length = data_64 if data_64 is not None else length
                    if at + 8 + length > size:
                        raise Unreadable(f"{path} gives {length} bytes of audio, more than the {size - at - 8} "
                                         "it holds")
                    return fmt + (at + 8, length)
                at += 8 + length + length % 2
    except OSError as error:
        raise Unreadable(f"cannot read {path}: {error}")
    raise Unreadable(f"{path} holds no audio (no data chunk)")


def read_sent(path):
    """The file as the host plays it: (frames, 2) float64 in [-1, 1], its first channel and its second
    (or its only one again), and its rate."""
    tag, channels, rate, bits, offset, length = wav_layout(path)
    if (tag, bits) not in ((1, 8), (1, 16), (1, 24), (1, 32), (3, 32)) or channels < 1 or rate < 1:
        raise Unreadable(f"{path} holds format {tag} of {bits} bits in {channels} channel(s) at {rate} Hz: the run "
                         "plays PCM of 8, 16, 24 or 32 bits, or 32-bit float")
    width = bits // 8
    frames = length // (channels * width)
    if frames == 0:
        raise Unreadable(f"{path} holds no audio")
    raw = numpy.memmap(path, dtype=numpy.uint8, mode="r", offset=offset, shape=(frames, channels, width))
    played = []
    for c in (0, min(1, channels - 1)):
        b = numpy.ascontiguousarray(raw[:, c, :])
        if bits == 8:
            x = (b[:, 0].astype(numpy.float64) - 128.0) / 128.0
        elif bits == 24:
            whole = b.astype(numpy.int32)
            x = ((whole[:, 0] << 8 | whole[:, 1] << 16 | whole[:, 2] << 24) >> 8) / float(1 << 23)
        elif tag == 3:
            x = b.view("<f4")[:, 0].astype(numpy.float64)
        else:
            x = b.view(f"<i{width}")[:, 0] / float(1 << (bits - 1))
        played.append(x)
    del raw
    return numpy.stack(played, axis=1), rate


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


def level_db(x):
    """RMS level, dBFS."""
    return 20 * math.log10(max(1e-6, math.sqrt(float(numpy.mean(x * x)))))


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
    quiet = [0, 0]  # blocks where the file's channel is silent
    loudest_quiet = [-math.inf, -math.inf]  # the recording's level in the loudest of them, dBFS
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
        silent = [level_db(y[:, c]) < SILENT_DB for c in (0, 1)]
        lags = []
        for c in (0, 1):
            if silent[c]:
                # Nothing to correlate: the recording must be silent too.
                quiet[c] += 1
                loudest_quiet[c] = max(loudest_quiet[c], level_db(x[:, c]))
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
        channel = {"blocks_compared": compared[c], "silent_blocks": quiet[c]}
        if quiet[c]:
            channel["loudest_silent_block_db"] = loudest_quiet[c]
        result["channels"].append(channel)
        if compared[c] == 0:
            continue
        channel.update({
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
        if c["silent_blocks"] and c["loudest_silent_block_db"] >= RECEIVED_SILENT_DB:
            out.append(f"{name} channel carries sound at {c['loudest_silent_block_db']:.1f} dBFS where the file's is "
                       f"silent (at most {RECEIVED_SILENT_DB:g} dBFS there)")
        if c["blocks_compared"] == 0:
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
        part = []
        if c["blocks_compared"]:
            part.append(f"correlation {c['correlation']:.4f} (worst block {c['worst_block_correlation']:.4f}), "
                        f"level {c['level_difference_db']:+.2f} dB")
        if c["silent_blocks"]:
            part.append((f"silent in the file throughout" if not c["blocks_compared"] else
                         f"silent in the file in {c['silent_blocks']} block(s)")
                        + f", at most {c['loudest_silent_block_db']:.1f} dBFS there")
        parts.append(f"{name} " + ", ".join(part))
    alone = "" if any(c["blocks_compared"] for c in result["channels"]) else \
        " (the file is silent throughout: judged by level alone)"
    return f"{result['seconds_compared']:.0f} s compared{alone}: " + "; ".join(parts)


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
