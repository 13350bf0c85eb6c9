#!/usr/bin/python3
"""A run that plays a WAV file passes only when what the receiver recorded is that file.

Whole runs (e2e_run.py --wav): a stereo file of notes and noise bursts, different on each channel,
passes whether the host's rate is the file's or not, and so do a file whose right channel is silent, a
file silent throughout (judged by level alone) and an RF64 file; the same run fails when the receiver
records silence. Then the check itself against the recording of a passing run: the file that was
played matches, another file, the file with its channels swapped, the file 3 dB louder and the file
with its right channel silent do not, nor does the recording with a tenth of a second cut out of it.

  run-in-netns wav_test.py --host-tool PATH --out DIR
"""

import pathlib
import struct
import subprocess
import sys
import unittest
import wave

import numpy

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/e2e"))

import audio_match  # noqa: E402
import e2e_test_main  # noqa: E402

RUN = ROOT / "tests/e2e/e2e_run.py"
SECONDS = 4


def music(seconds, rate, seed):
    """Quarter-second notes with a few harmonics on the left, other notes over noise bursts on the
    right, each decaying: something like a song, never the same twice within the file."""
    rng = numpy.random.default_rng(seed)
    n = int(seconds * rate)
    t = numpy.arange(n) / rate
    out = numpy.zeros((n, 2))
    note = int(0.25 * rate)
    for a in range(0, n, note):
        b = min(n, a + note)
        envelope = numpy.exp(-6.0 * numpy.arange(b - a) / rate)
        f = 220.0 * 2 ** (rng.integers(0, 24) / 12)
        for h in (1, 2, 3):
            out[a:b, 0] += 0.25 / h * envelope * numpy.sin(2 * numpy.pi * f * h * t[a:b])
        g = 330.0 * 2 ** (rng.integers(0, 24) / 12)
        out[a:b, 1] += envelope * (0.2 * numpy.sin(2 * numpy.pi * g * t[a:b]) + 0.05 * rng.standard_normal(b - a))
    return out


def write_pcm(path, data, rate, tag, bits, channels, rf64=False):
    """A WAV of these bytes of audio: RIFF, or RF64 with its sizes in a ds64 chunk (as a file past
    4 GB must be)."""
    fmt = b"fmt " + struct.pack("<IHHIIHH", 16, tag, channels, rate, rate * channels * bits // 8, channels * bits // 8,
                                bits)
    chunks = fmt + b"data" + struct.pack("<I", 0xFFFFFFFF if rf64 else len(data)) + data
    if rf64:
        ds64 = b"ds64" + struct.pack("<IQQQI", 28, 4 + 36 + len(chunks), len(data), 0, 0)
        path.write_bytes(b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + ds64 + chunks)
    else:
        path.write_bytes(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)
    return path


def write_wav(path, audio, rate, rf64=False):
    """A 16-bit WAV of audio, (frames, channels) in [-1, 1]."""
    data = (numpy.clip(audio, -1.0, 1.0) * 32767.0).astype("<i2").tobytes()
    return write_pcm(path, data, rate, 1, 16, audio.shape[1], rf64)


class WavRun(unittest.TestCase):
    host_tool = None
    out = None

    @classmethod
    def run_e2e(cls, name, wav, rate, receiver_args=()):
        out = cls.out / name
        cmd = [sys.executable, RUN, "--host-tool", cls.host_tool, "--out", out, "--seconds", SECONDS,
               "--rate", rate, "--wav", wav] + [f"--receiver-arg={a}" for a in receiver_args]
        done = subprocess.run([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=240)
        return done.returncode, done.stdout.strip().splitlines(), out

    @classmethod
    def setUpClass(cls):
        cls.out.mkdir(parents=True, exist_ok=True)
        cls.song = cls.out / "song-44k1.wav"
        write_wav(cls.song, music(2.5, 44100, seed=1), 44100)
        cls.song_48k = cls.out / "song-48k.wav"
        write_wav(cls.song_48k, music(3.0, 48000, seed=3), 48000)
        cls.right_silent = write_wav(cls.out / "right-silent.wav", music(2.5, 44100, seed=4) * [1.0, 0.0], 44100)
        cls.silence = write_wav(cls.out / "silence.wav", numpy.zeros((2 * 48000, 2)), 48000)
        cls.rf64 = write_wav(cls.out / "song-rf64.wav", music(2.5, 48000, seed=5), 48000, rf64=True)
        # The run whose recording the check is also tried against other files.
        cls.played = cls.run_e2e("file-44k1-host-48k", cls.song, 48000)

    def test_runs(self):
        cases = [
            # name, file, host rate, receiver options, passes
            ("file-44k1-host-48k", self.song, 48000, [], True),
            ("file-48k-host-44k1", self.song_48k, 44100, [], True),
            ("right-channel-silent", self.right_silent, 48000, [], True),
            ("silent-throughout", self.silence, 48000, [], True),
            ("rf64", self.rf64, 48000, [], True),
            ("receiver-hears-silence", self.song, 48000, ["--silence"], False),
        ]
        for name, wav, rate, receiver_args, passes in cases:
            with self.subTest(name):
                done = self.played if name == "file-44k1-host-48k" else self.run_e2e(name, wav, rate, receiver_args)
                status, lines, out = done
                said = "\n".join(lines)
                self.assertTrue(any(l.startswith("receiver 1 against the file: ") for l in lines), said)
                if passes:
                    self.assertEqual(status, 0, said)
                    self.assertEqual(lines[-1], "result: the audio arrived", said)
                    self.assertEqual(audio_match.problems(audio_match.compare(wav, out / "receiver-1.wav")), [])
                else:
                    self.assertEqual(status, 1, said)
                    self.assertTrue(lines[-1].startswith("failed: receiver 1 did not hear the file: "), said)

    def test_the_check_against_other_files(self):
        status, lines, out = self.played
        self.assertEqual(status, 0, "\n".join(lines))
        recording = out / "receiver-1.wav"
        song = music(2.5, 44100, seed=1)
        cases = [
            # name, the file checked against, matches
            ("the file played", song, True),
            ("another file", music(2.5, 44100, seed=2), False),
            ("channels swapped", song[:, ::-1], False),
            ("3 dB louder", song * 10 ** (3 / 20), False),
            ("its right channel silent", song * [1.0, 0.0], False),
        ]
        for name, audio, matches in cases:
            with self.subTest(name):
                path = self.out / f"check-{name.replace(' ', '-')}.wav"
                write_wav(path, audio, 44100)
                found = audio_match.problems(audio_match.compare(path, recording))
                self.assertEqual(found == [], matches, found)

    def test_the_check_of_a_recording_that_lost_a_stretch(self):
        # A tenth of a second gone from the middle of the recording: what follows comes early.
        status, lines, out = self.played
        self.assertEqual(status, 0, "\n".join(lines))
        with wave.open(str(out / "receiver-1.wav"), "rb") as w:
            rate = w.getframerate()
            audio = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2) / 32768.0
        middle = audio.shape[0] // 2
        cut = self.out / "recording-lost-a-stretch.wav"
        write_wav(cut, numpy.concatenate([audio[:middle], audio[middle + rate // 10 :]]), rate)
        self.assertNotEqual(audio_match.problems(audio_match.compare(self.song, cut)), [])


if __name__ == "__main__":
    e2e_test_main.main(WavRun)
