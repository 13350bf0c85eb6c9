#!/usr/bin/python3
"""The run's verdict on what a session left behind: e2e_run.py's report judges the host's summary, the
receiver's summary and the service's record of a session, here written by hand the way those
processes write them. A good session passes; each way a session can carry less than it should fails
with its own reason: no host summary, too few frames (none at all, or just past the slack), a
live/stop the service did not acknowledge, a tenth of the packets missing at the source, a long gap,
drift. The same for a run against a service of one's own (--base-url), which has no receiver.
"""

import argparse
import copy
import json
import pathlib
import sys
import tempfile
import types
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/e2e"))

import e2e_run  # noqa: E402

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


def verdict(host, receiver, base_url=""):
    """(exit status, problems) of the report on these summaries."""
    with tempfile.TemporaryDirectory() as scratch:
        out = pathlib.Path(scratch)
        args = types.SimpleNamespace(seconds=LIVE_SECONDS, rate=48000.0, block=512, instances=1, wav="",
                                     rss_margin_mb=2.0, base_url=base_url, code="123456", out=str(out))
        run = e2e_run.Run(args)
        run.home = out / "home"
        settings = run.home / ".config/ZovVelomar/ZovVelomar.settings"
        settings.parent.mkdir(parents=True)
        settings.write_text('<PROPERTIES><VALUE name="token" val="t"/></PROPERTIES>')
        run.host = types.SimpleNamespace(proc=types.SimpleNamespace(returncode=0))
        (out / "host.log").write_text("")
        if host is not None:
            (out / "host.json").write_text(json.dumps(host))
        if receiver is not None:
            (out / "receiver-1.json").write_text(json.dumps(receiver))
        record = out / "service-requests.jsonl"
        record.write_text(json.dumps(LIVE_STOP) + "\n")
        run.say = lambda line="": None
        status = run.write_report(LIVE_SECONDS + 1.0, record)
        return status, [what for what, _log in run.problems]


def changed(summary, path, value):
    """A copy of the summary with the value at path (keys and indices) replaced."""
    out = copy.deepcopy(summary)
    at = out
    for key in path[:-1]:
        at = at[key]
    at[path[-1]] = value
    return out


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
        ]
        for name, host, receiver, reason in cases:
            with self.subTest(name):
                status, problems = verdict(host, receiver)
                if reason:
                    self.assertEqual(status, 1)
                    self.assertTrue(any(reason in p for p in problems), problems)
                else:
                    self.assertEqual((status, problems), (0, []))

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
