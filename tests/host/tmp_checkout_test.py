#!/usr/bin/python3
"""The host checks pass from a checkout under /tmp, where many people and CI systems clone, with a
space in its path: the checks, the plug-ins and tools they load and the run's temporary directory all
live under /tmp, and the checks that run in namespaces of their own (the foreign display's, the JACK
round trip's) must still reach them. The foreign-display check runs all three host checks; it runs
from a copy of the test scripts, on copies of the built plug-ins and tools, in a folder made under /tmp,
and must pass and leave its temporary directory empty.

  tmp_checkout_test.py ROUNDTRIP_TOOL LV2_FOLDER PLUGIN_URI PLUGIN_HOST VST3_BUNDLE
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
ARGS = []


class CheckoutUnderTmp(unittest.TestCase):
    def test_host_checks_pass_from_a_checkout_under_tmp(self):
        tool, lv2, uri, host, vst3 = ARGS
        top = pathlib.Path(tempfile.mkdtemp(prefix="zov checkout ", dir="/tmp"))
        try:
            for part in ("tests/host", "tests/support"):
                shutil.copytree(ROOT / part, top / part, symlinks=True)
            built = top / "build tree"
            built.mkdir()
            copies = []
            for path in (tool, lv2, host, vst3):
                path = pathlib.Path(path)
                copy = built / path.name
                if path.is_dir():
                    shutil.copytree(path, copy, symlinks=True)
                else:
                    shutil.copy2(path, copy)
                copies.append(copy)
            tmp = top / "temporary files"
            tmp.mkdir()
            tool, lv2, host, vst3 = copies
            run = subprocess.run(["/usr/bin/python3", top / "tests/host/foreign_display_test.py",
                                  tool, lv2, uri, host, vst3], env=dict(os.environ, TMPDIR=str(tmp)),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=170)
            self.assertEqual(run.returncode, 0, run.stdout)
            self.assertEqual(os.listdir(tmp), [], run.stdout)
        finally:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    ARGS[:] = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2)
