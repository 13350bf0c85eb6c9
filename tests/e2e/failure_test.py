#!/usr/bin/python3
"""A run that fails says what failed first, with its log, and a run that carried nothing never passes.

Whole runs of the main command's own path (e2e_run.py), each of which must end with exit 1 and the
failed line of its first cause: a wrong pairing code against a development service of the test's own
(the service's refusal, and the pairing's message), a service that does not listen, a media server
that refuses the stream (the instance's message and its log line), a malformed --base-url, a receiver
that decoded nothing, and a host that keeps a buffer per block (a leak of ZOV_HOST_TEST_LEAK=1) in
eight instances. zov-host itself refuses more instances than it opens. Eight instances streaming for
a minute without the leak pass: e2e_eight_instances_minute.

  run-in-netns failure_test.py --host-tool PATH --out DIR
"""

import os
import pathlib
import socket
import subprocess
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/e2e"))

import e2e_run  # noqa: E402
import e2e_test_main  # noqa: E402

RUN = ROOT / "tests/e2e/e2e_run.py"


def free_port():
    """A loopback port that nothing listens on once this returns."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FailedRun(unittest.TestCase):
    host_tool = None
    out = None

    @classmethod
    def setUpClass(cls):
        cls.out.mkdir(parents=True, exist_ok=True)
        cls.service = e2e_run.Child("development service",
                                    [sys.executable, e2e_run.SERVICE, "--host", "127.0.0.1", "--stream-key",
                                     e2e_run.STREAM_KEY, "--whip-url", "http://127.0.0.1:9/whip/1"],
                                    cls.out / "fixture-service.log")
        cls.base_url = cls.service.next_line().split()[-1]
        code = cls.service.next_line().split()[-1]
        cls.wrong_code = f"{(int(code) + 1) % 1_000_000:06d}"

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def run_e2e(self, name, args, timeout=240, **env):
        out = self.out / name
        cmd = [sys.executable, RUN, "--host-tool", self.host_tool, "--out", out] + args
        done = subprocess.run([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout, env=dict(os.environ, **env), stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout.strip().splitlines(), out

    def test_the_first_cause_names_the_failure(self):
        cases = [
            # name, options, environment, how the failed line starts, the log it names
            ("wrong-code", ["--seconds", "3", "--base-url", self.base_url, "--code", self.wrong_code], {},
             'failed: pairing failed: "invalid or expired code" (POST api/plugin/pair/claim -> 404 in ', "host.log"),
            ("no-service", ["--seconds", "3", "--base-url", f"http://127.0.0.1:{free_port()}", "--code", "123456"], {},
             "failed: pairing failed: \"couldn't reach zov\" (POST api/plugin/pair/claim -> 0 in ", "host.log"),
            ("media-server-refuses", ["--seconds", "3", "--receiver-arg=--status", "--receiver-arg=403"], {},
             'failed: instance 1 did not go live: "stream failed: media server refused the stream (403)" '
             "(connect failed: media server refused the stream (403)) (zov-host exited 1)", "host.log"),
            ("malformed-base-url", ["--seconds", "3", "--base-url", "htp://127.0.0.1", "--code", "123456"], {},
             "failed: --base-url takes an http or https URL, such as https://zov.example (not 'htp://127.0.0.1')", None),
            ("decoded-nothing", ["--seconds", "3", "--receiver-arg=--decode-nothing"], {},
             "failed: receiver 1 decoded no audio", "receiver-1.log"),
            ("leak-eight-instances", ["--seconds", "15", "--instances", "8"], {"ZOV_HOST_TEST_LEAK": "1"},
             "failed: the host's resident memory grew ", "host.log"),
        ]
        for name, args, env, starts, log in cases:
            with self.subTest(name):
                status, lines, out = self.run_e2e(name, args, **env)
                said = "\n".join(lines)
                self.assertEqual(status, 1, said)
                self.assertTrue(lines[-1].startswith(starts), said)
                if log:
                    self.assertIn(f" (log: {out / log})", lines[-1])
                if name == "leak-eight-instances":
                    self.assertIn("at most 9 MB for 8 instance(s)", lines[-1])

    def test_the_host_refuses_instances_past_its_limit(self):
        for value in ("0", "9", "50", "two", ""):
            with self.subTest(value=value):
                # A display no server answers and a home of its own: zov-host must stop before either.
                env = dict(os.environ, DISPLAY=":65535", HOME=str(self.out))
                done = subprocess.run([self.host_tool, "--base-url", self.base_url, "--instances", value,
                                       "--out", str(self.out / "refused")], capture_output=True, text=True,
                                      timeout=30, stdin=subprocess.DEVNULL, env=env)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertEqual(done.stderr.strip().splitlines()[-1],
                                 f"zov-host: --instances must be from 1 to 8, not '{value}'")


if __name__ == "__main__":
    e2e_test_main.main(FailedRun)
