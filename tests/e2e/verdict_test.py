#!/usr/bin/python3
"""The run's verdict on what a session left behind: e2e_run.py's report judges the host's summary, the
receiver's summary and the service's record of a session, here written by hand the way those
processes write them. A good session passes; each way a session can carry less than it should fails
with its own reason: no host summary, too few frames (none at all, or just past the slack), a
live/stop the service did not acknowledge, a tenth of the packets missing at the source, a long gap,
drift, a receiver that decoded nothing (whatever the session's length), the host's memory growing past
its allowance for the instances it runs. The same for a run against a service of one's own
(--base-url), which has no receiver. The failed line names what failed first: the host's own cause
before what followed from it. A run that plays a file (--wav) is judged on each channel against the
file's: one silent in the file must arrive silent, a file silent throughout by level alone, an RF64
file as a RIFF one; the judge reads each format the run plays as the host plays it.
"""

import argparse
import copy
import json
import pathlib
import shutil
import sys
import tempfile
import types
import unittest

import numpy

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/e2e"))

import audio_match  # noqa: E402
import e2e_run  # noqa: E402
from wav_test import music, write_pcm, write_wav  # noqa: E402

LIVE_SECONDS = 5.0
FRAMES = 250  # 50 a second

GOOD_HOST = {
    "instances": [{"instance": 1, "goLiveToLiveMs": 300.0, "sessionId": "dev-session-1", "liveSeconds": LIVE_SECONDS,
                   "framesSent": FRAMES, "liveStop": "ok", "blocks": 470, "alteredBlocks": 0}],
    "paired": True, "roundName": "local round", "interrupted": "",
    "process": {"rssAtStreamStartMb": 30.0, "rssAtStreamEndMb": 30.2, "peakRssMb": 31.0, "streamedSeconds": LIVE_SECONDS,
                "cpuSecondsStreaming": 0.3, "cpuSecondsTotal": 0.7},
}
GOOD_RECEIVER = {
    "packets": FRAMES, "missing": 0, "timestamp_steps": [960], "bye": True, "seconds_decoded": LIVE_SECONDS,
    "sender_reports": {"count": 5},
    "channels": [{"frequency_hz": 1000.0, "level_db": -6.03}, {"frequency_hz": 1000.0, "level_db": -12.05}],
    "timing": {"longest_gap_ms": 30.0, "wall_seconds": 5.0, "media_seconds": 5.0, "drift_ms": 0.5,
               "lag_min_ms": -5.0, "lag_max_ms": 12.0},
}
LIVE_STOP = {"method": "POST", "path": "/api/plugin/live/stop", "status": 200}


def verdict(host, receiver, base_url="", seconds=LIVE_SECONDS, instances=1, host_exit=0, host_said="",
            sent=None, received=None, rf64=False):
    """(exit status, problems) of the report on these summaries; every instance's receiver heard the same.
    With sent (audio at RATE), the run played it from a WAV file (RF64 with rf64) and each receiver
    recorded received."""
    with tempfile.TemporaryDirectory() as scratch:
        out = pathlib.Path(scratch)
        wav = ""
        if sent is not None:
            wav = write_wav(out / "sent.wav", sent, RATE, rf64=rf64)
            for n in range(1, instances + 1):
                write_wav(out / f"receiver-{n}.wav", received, RATE)
        args = types.SimpleNamespace(seconds=seconds, rate=48000.0, block=512, instances=instances, wav=str(wav),
                                     rss_margin_mb=2.0, base_url=base_url, code="123456", out=str(out))
        run = e2e_run.Run(args)
        run.home = out / "home"
        settings = run.home / ".config/ZovVelomar/ZovVelomar.settings"
        settings.parent.mkdir(parents=True)
        settings.write_text('<PROPERTIES><VALUE name="token" val="t"/></PROPERTIES>')
        run.host = types.SimpleNamespace(proc=types.SimpleNamespace(returncode=host_exit))
        (out / "host.log").write_text(host_said)
        if host is not None:
            (out / "host.json").write_text(json.dumps(host))
        if receiver is not None:
            for n in range(1, instances + 1):
                (out / f"receiver-{n}.json").write_text(json.dumps(receiver))
        record = out / "service-requests.jsonl"
        record.write_text((json.dumps(LIVE_STOP) + "\n") * instances)
        run.say = lambda line="": None
        status = run.write_report(seconds + 1.0, record)
        return status, [what for what, _log in run.problems]


def host_of(instances, rss_growth_mb):
    """The good session's host summary with this many instances, its memory grown this much."""
    out = changed(GOOD_HOST, ["process", "rssAtStreamEndMb"], GOOD_HOST["process"]["rssAtStreamStartMb"] + rss_growth_mb)
    out["instances"] = [dict(out["instances"][0], instance=n, sessionId=f"dev-session-{n}") for n in range(1, instances + 1)]
    return out


def changed(summary, path, value):
    """A copy of the summary with the value at path (keys and indices) replaced."""
    out = copy.deepcopy(summary)
    at = out
    for key in path[:-1]:
        at = at[key]
    at[path[-1]] = value
    return out


RATE = 48000


def recording(audio, seconds=LIVE_SECONDS, start_seconds=0.37):
    """What a receiver records of a file at RATE looped from start_seconds on: two channels (a file's
    only one on both), as the host plays it."""
    stereo = audio[:, [0, min(1, audio.shape[1] - 1)]]
    return stereo[(int(start_seconds * RATE) + numpy.arange(int(seconds * RATE))) % audio.shape[0]]


class Verdict(unittest.TestCase):
    def test_local_runs(self):
        slack = e2e_run.FRAME_SLACK
        cases = [
            # name, host summary, receiver summary, the reason it fails ("" when it passes)
            ("a good session", GOOD_HOST, GOOD_RECEIVER, ""),
            ("no host summary", None, GOOD_RECEIVER, "zov-host wrote no summary"),
            ("no frames sent", changed(GOOD_HOST, ["instances", 0, "framesSent"], 0), GOOD_RECEIVER, "sent 0 frames"),
            ("frames within the slack", changed(GOOD_HOST, ["instances", 0, "framesSent"], FRAMES - slack),
             GOOD_RECEIVER, ""),
            ("frames just past the slack", changed(GOOD_HOST, ["instances", 0, "framesSent"], FRAMES - slack - 1),
             GOOD_RECEIVER, f"sent {FRAMES - slack - 1} frames"),
            ("live/stop missed", changed(GOOD_HOST, ["instances", 0, "liveStop"], "missed"), GOOD_RECEIVER,
             "did not acknowledge live/stop"),
            ("a tenth of the packets missing at the source", GOOD_HOST,
             changed(GOOD_RECEIVER, ["packets"], FRAMES * 9 // 10), f"heard {FRAMES * 9 // 10} packets"),
            ("packets within the slack", GOOD_HOST, changed(GOOD_RECEIVER, ["packets"], FRAMES - slack), ""),
            ("a gap of 1.5 s", GOOD_HOST, changed(GOOD_RECEIVER, ["timing", "longest_gap_ms"], 1500.0),
             "between two packets"),
            ("drift of 400 ms", GOOD_HOST, changed(GOOD_RECEIVER, ["timing", "drift_ms"], 400.0), "drifted"),
            ("drift of -400 ms", GOOD_HOST, changed(GOOD_RECEIVER, ["timing", "drift_ms"], -400.0), "drifted"),
            ("no receiver summary", GOOD_HOST, None, "receiver 1 wrote no summary"),
            ("a receiver that decoded nothing", GOOD_HOST,
             changed(changed(GOOD_RECEIVER, ["seconds_decoded"], 0.0), ["channels"], []), "receiver 1 decoded no audio"),
        ]
        for name, host, receiver, reason in cases:
            with self.subTest(name):
                status, problems = verdict(host, receiver)
                if reason:
                    self.assertEqual(status, 1)
                    self.assertTrue(any(reason in p for p in problems), problems)
                else:
                    self.assertEqual((status, problems), (0, []))

    def test_nothing_decoded_fails_whatever_the_length(self):
        # A session of no length carries no frames and no packets, so nothing but the decoded audio tells.
        nothing = changed(changed(GOOD_RECEIVER, ["seconds_decoded"], 0.0), ["channels"], [])
        for seconds in (0.0, 1.0, LIVE_SECONDS):
            with self.subTest(seconds=seconds):
                host = changed(changed(GOOD_HOST, ["instances", 0, "liveSeconds"], seconds),
                               ["instances", 0, "framesSent"], int(50 * seconds))
                receiver = changed(nothing, ["packets"], int(50 * seconds))
                status, problems = verdict(host, receiver, seconds=seconds)
                self.assertEqual(status, 1)
                self.assertIn("receiver 1 decoded no audio", problems)

    def test_memory_allowance_follows_the_instances(self):
        cases = [
            # instances, growth while streaming (MB), passes
            (1, 1.9, True),
            (1, 2.5, False),
            (2, 2.9, True),
            (8, 4.9, True),  # eight instances for a minute, as measured
            (8, 8.9, True),
            (8, 9.5, False),
            (8, 30.0, False),  # a buffer kept per block
        ]
        for instances, growth, passes in cases:
            with self.subTest(instances=instances, growth=growth):
                status, problems = verdict(host_of(instances, growth), GOOD_RECEIVER, instances=instances)
                if passes:
                    self.assertEqual((status, problems), (0, []))
                else:
                    self.assertEqual(status, 1)
                    self.assertTrue(problems[0].startswith(f"the host's resident memory grew {growth:.1f} MB"), problems)

    def test_the_host_s_own_cause_comes_first(self):
        said = ("host: 1 instance(s)\nzov-host: pairing failed: \"invalid or expired code\" "
                "(POST api/plugin/pair/claim -> 404 in 3ms)\n")
        for base_url in ("", "https://zov.example"):
            with self.subTest(base_url=base_url):
                status, problems = verdict(None, None, base_url=base_url, host_exit=3, host_said=said)
                self.assertEqual(status, 1)
                self.assertEqual(problems[0], "pairing failed: \"invalid or expired code\" (POST api/plugin/pair/claim "
                                              "-> 404 in 3ms) (zov-host exited 3)")
                self.assertIn("zov-host wrote no summary (host.json)", problems[1:])

    def test_runs_that_play_a_file(self):
        song = music(2.0, RATE, seed=1)
        right_silent = song * [1.0, 0.0]
        tone = 0.3 * numpy.sin(2 * numpy.pi * 1000.0 * numpy.arange(2 * RATE) / RATE)[:, None] * [1.0, 1.0]
        silence = numpy.zeros((2 * RATE, 2))
        cases = [
            # name, the file played, RF64, what the receiver recorded, the reason it fails ("" when it passes)
            ("a stereo file", song, False, recording(song), ""),
            ("its right channel silent, arriving silent", right_silent, False, recording(right_silent), ""),
            ("its right channel silent, arriving with sound", right_silent, False, recording(song),
             "right channel carries sound"),
            ("its right channel silent, the left arriving silent too", right_silent, False, recording(silence),
             "left channel"),
            ("a mono file", song[:, :1], False, recording(song[:, :1]), ""),
            ("silent throughout, arriving silent", silence, False, recording(silence), ""),
            ("silent throughout, arriving as a tone", silence, False, recording(tone), "carries sound"),
            ("music arriving silent", song, False, recording(silence), "left channel"),
            ("an RF64 file", song, True, recording(song), ""),
            ("an RF64 file, another arriving", song, True, recording(music(2.0, RATE, seed=2)), "correlates"),
        ]
        for name, sent, rf64, received, reason in cases:
            with self.subTest(name):
                status, problems = verdict(GOOD_HOST, GOOD_RECEIVER, sent=sent, received=received, rf64=rf64)
                if reason:
                    self.assertEqual(status, 1)
                    self.assertTrue(any(p.startswith("receiver 1 did not hear the file: ") and reason in p
                                        for p in problems), problems)
                else:
                    self.assertEqual((status, problems), (0, []))

    def test_the_judge_reads_each_format_as_played(self):
        # Full scale either way and steps between, three channels: the judge takes the first two.
        steps = numpy.linspace(-1.0, 1.0, 301)[:, None] * [1.0, -0.5, 0.25]
        for tag, bits in ((1, 8), (1, 16), (1, 24), (1, 32), (3, 32)):
            for rf64 in (False, True):
                with self.subTest(tag=tag, bits=bits, rf64=rf64):
                    if tag == 3:
                        samples, expected = steps.astype("<f4"), steps.astype("<f4").astype(float)
                    else:
                        top = 1 << (bits - 1)
                        whole = numpy.clip(numpy.round(steps * top), -top, top - 1).astype(numpy.int64)
                        expected = whole / top
                        samples = (whole + top).astype("u1") if bits == 8 else \
                            whole.astype("<i4").view("u1").reshape(-1, 3, 4)[:, :, :3] if bits == 24 else \
                            whole.astype(f"<i{bits // 8}")
                    path = pathlib.Path(self.scratch) / "format.wav"
                    write_pcm(path, samples.tobytes(), RATE, tag, bits, 3, rf64)
                    audio, rate = audio_match.read_sent(path)
                    self.assertEqual(rate, RATE)
                    numpy.testing.assert_array_equal(audio, expected[:, :2])

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="zov-verdict-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_runs_against_a_service(self):
        cases = [
            ("a good session", GOOD_HOST, ""),
            ("no host summary", None, "zov-host wrote no summary"),
            ("no frames sent on a closed track", changed(GOOD_HOST, ["instances", 0, "framesSent"], 0),
             "sent 0 frames"),
            ("live/stop missed", changed(GOOD_HOST, ["instances", 0, "liveStop"], "missed"),
             "did not acknowledge live/stop"),
        ]
        for name, host, reason in cases:
            with self.subTest(name):
                status, problems = verdict(host, None, base_url="https://zov.example")
                if reason:
                    self.assertEqual(status, 1)
                    self.assertTrue(any(reason in p for p in problems), problems)
                else:
                    self.assertEqual((status, problems), (0, []))


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__).parse_known_args()
    unittest.main(verbosity=2)
