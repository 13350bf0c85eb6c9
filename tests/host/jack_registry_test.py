#!/usr/bin/python3
"""A JACK registry already full from elsewhere makes the jalv round trip (jalv_roundtrip.sh) fail at
once with one line that names the registry and the servers it holds, not a hang or a later symptom.

  jack_registry_test.py ROUNDTRIP_TOOL LV2_FOLDER PLUGIN_URI

It runs in a mount namespace of its own with a private /dev/shm, which it fills as JACK servers killed
outright leave it: the machine's own registry is never touched.
"""

import os
import pathlib
import subprocess
import sys
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tests/host/jalv_roundtrip.sh"
ARGS = []
REGISTRY_PLACES = 8  # JACK's registry holds this many servers


def start_and_kill(name):
    env = dict(os.environ, JACK_NO_START_SERVER="1", JACK_DEFAULT_SERVER=name)
    server = subprocess.Popen(["jackd", "--no-realtime", "-n", name, "-d", "dummy", "-r", "48000", "-p", "4096"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10.0
    while time.monotonic() < deadline and server.poll() is None:
        if subprocess.run(["jack_lsp"], env=env, capture_output=True, timeout=5).returncode == 0:
            break
        time.sleep(0.1)
    server.kill()
    server.wait()


class FullRegistry(unittest.TestCase):
    def test_full_registry_is_named(self):
        left = [f"left-behind-{i}" for i in range(REGISTRY_PLACES)]
        for name in left:
            start_and_kill(name)
        started = time.monotonic()
        run = subprocess.run(["bash", SCRIPT, *ARGS], capture_output=True, text=True, timeout=60)
        took = time.monotonic() - started
        said = run.stdout + run.stderr
        self.assertEqual(run.returncode, 1, said)
        first = said.splitlines()[0] if said else ""
        self.assertTrue(first.startswith("failed: the machine's JACK registry (/dev/shm/jack-shm-registry) is full"),
                        said)
        for name in left:
            self.assertIn(name, first)
        self.assertLess(took, 30.0, said)  # at once, not after waiting out a server that cannot start


def in_own_namespace():
    if os.environ.get("ZOV_JACK_REGISTRY_CHILD"):
        return
    flags = ["-m"] if os.getuid() == 0 else ["-r", "-m"]
    script = 'mount -t tmpfs tmpfs /dev/shm && exec "$@"'
    env = dict(os.environ, ZOV_JACK_REGISTRY_CHILD="1")
    sys.exit(subprocess.call(["unshare", *flags, "--", "sh", "-c", script, "sh", sys.executable, *sys.argv], env=env))


if __name__ == "__main__":
    in_own_namespace()
    ARGS[:] = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
