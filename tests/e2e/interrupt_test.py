#!/usr/bin/python3
"""Ctrl-C or SIGTERM ends a run of the main command at any stage, as the user would end it.

Each case starts the run (e2e_run.py, which scripts/demo's last stage becomes) as a terminal's job,
signals it at a stage, and checks: it exits 128 + the signal's number within 15 s, its last line says
"interrupted: ...", every session the service granted was stopped with a live/stop the service
acknowledged, and no process the run started is left. The local runs use their own development service;
the --base-url run uses one this test starts, with a WHIP receiver of its own.

  run-in-netns interrupt_test.py --host-tool PATH --out DIR
"""

import json
import pathlib
import signal
import sys
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))
sys.path.insert(0, str(ROOT / "tests/e2e"))

import e2e_run  # noqa: E402
import e2e_test_main  # noqa: E402
import terminal_job  # noqa: E402

RUN = ROOT / "tests/e2e/e2e_run.py"
END_WITHIN = 15.0
SESSION_SECONDS = 60  # longer than any case takes to reach its stage: each is cut short


def requests(record):
    if not record.exists():
        return []
    return [json.loads(line) for line in record.read_text().splitlines() if line.strip()]


def answered(record, path):
    return [r for r in requests(record) if r["path"] == path and r["status"] == 200]


class Fixtures:
    """A development service and a WHIP receiver of the test's own, for the --base-url run."""

    def __init__(self, out):
        self.children = []
        receiver = self.start("WHIP receiver", [sys.executable, e2e_run.RECEIVER, "--host", e2e_run.MEDIA_ADDRESS,
                                                "--key", e2e_run.STREAM_KEY], out / "fixture-receiver.log")
        port = receiver.next_line()
        self.record = out / "fixture-requests.jsonl"
        self.record.unlink(missing_ok=True)
        service = self.start("development service",
                             [sys.executable, e2e_run.SERVICE, "--host", "127.0.0.1", "--stream-key", e2e_run.STREAM_KEY,
                              "--record", self.record, "--whip-url", f"http://{e2e_run.MEDIA_ADDRESS}:{port}/whip/1"],
                             out / "fixture-service.log")
        self.base_url = service.next_line().split()[-1]
        self.code = service.next_line().split()[-1]

    def start(self, name, cmd, log):
        child = e2e_run.Child(name, cmd, log)
        self.children.append(child)
        return child

    def pids(self):
        return {c.proc.pid for c in self.children}

    def stop(self):
        e2e_run.stop_all(self.children)


# The stages to interrupt at: each gives, for a case's service record and job, whether the stage is reached.
def once_live(_record, _job):
    return lambda line: line is not None and "] live: " in line


def once_granted(record, job):
    # The run names its stage after the host's own line, which can come after the service answered: a
    # session is granted within milliseconds of the press.
    return lambda _line: bool(answered(record, "/api/plugin/live/start")) and any(
        "] go live pressed: " in seen for seen in job.lines)


def after_a_second(_record, job):
    return lambda _line: time.monotonic() - job.started > 1.0


class InterruptedRun(unittest.TestCase):
    host_tool = None
    out = None

    def run_case(self, name, *, base_url=False, signum=signal.SIGINT, whole_group=True, when=None,
                 sessions=None, receiver_args=()):
        out = self.out / name
        out.mkdir(parents=True, exist_ok=True)
        fixtures = Fixtures(out) if base_url else None
        try:
            cmd = [sys.executable, RUN, "--host-tool", self.host_tool, "--out", out, "--seconds", SESSION_SECONDS]
            if fixtures:
                cmd += ["--base-url", fixtures.base_url, "--code", fixtures.code]
            for a in receiver_args:
                cmd += [f"--receiver-arg={a}"]
            record = fixtures.record if fixtures else out / "service-requests.jsonl"
            record.unlink(missing_ok=True)  # an earlier run's would show this one's stage reached
            job = terminal_job.Job(cmd)
            try:
                reached = job.wait_until(when(record, job), 90.0)
                self.assertTrue(reached, f"the run never reached the stage to interrupt:\n{job.output()}")
                job.interrupt(signum, whole_group)
                status, took = job.finish(60.0)
                left = terminal_job.leftovers(besides=fixtures.pids() if fixtures else ())
            finally:
                job.end()
        finally:
            if fixtures:
                fixtures.stop()

        said = job.output()
        self.assertEqual(status, 128 + signum, f"exit status {status}:\n{said}")
        self.assertLessEqual(took, END_WITHIN, said)
        self.assertTrue(job.lines and job.lines[-1].startswith("interrupted: "), said)
        self.assertEqual(left, {}, f"processes of the run left:\n{said}")
        starts = answered(record, "/api/plugin/live/start")
        stops = answered(record, "/api/plugin/live/stop")
        if sessions is not None:
            self.assertEqual(len(starts), sessions, said)
        self.assertEqual(len(stops), len(starts), f"every granted session's live/stop acknowledged:\n{said}")
        if starts:
            self.assertIn("live/stop acknowledged for", job.lines[-1])
        return job

    def test_local_run_ctrl_c_once_live(self):
        self.run_case("local-live", when=once_live, sessions=1)

    def test_local_run_sigterm_once_live(self):
        self.run_case("local-live-term", signum=signal.SIGTERM, whole_group=False, when=once_live, sessions=1)

    def test_local_run_ctrl_c_while_connecting(self):
        # The receiver holds its answer, so the plug-in is still connecting: it is closed, and the
        # session it was granted is stopped as it closes.
        job = self.run_case("local-connecting", when=once_granted, sessions=1, receiver_args=["--answer-delay", "6"])
        self.assertIn("while going live", job.lines[-1])

    def test_local_run_ctrl_c_while_starting(self):
        # The receiver is slow to start, so the run is still starting however fast the rest is.
        job = self.run_case("local-starting", when=after_a_second, sessions=0, receiver_args=["--start-delay", "30"])
        self.assertIn("while starting", job.lines[-1])

    def test_base_url_run_ctrl_c_once_live(self):
        self.run_case("base-url-live", base_url=True, when=once_live, sessions=1)


if __name__ == "__main__":
    terminal_job.adopt_orphans()
    e2e_test_main.main(InterruptedRun)
