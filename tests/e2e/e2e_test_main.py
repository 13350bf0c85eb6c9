"""The command line of the e2e test programs: --host-tool PATH --out DIR, then unittest's own."""

import argparse
import pathlib
import sys
import unittest


def main(test_class):
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-tool", required=True)
    parser.add_argument("--out", required=True)
    args, rest = parser.parse_known_args()
    test_class.host_tool = args.host_tool
    test_class.out = pathlib.Path(args.out).resolve()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
